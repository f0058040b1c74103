// Forward-backward recursions over strided views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/pooled_model.hpp"
#include "core/views.hpp"

namespace vaskel::posterior {

// Full-matrix forward-backward with one transition matrix for all loci.
// Completes columns 1..n_loci-1 of `fwd` and 0..n_loci-2 of `bwd` in place
// and returns the total log-likelihood (log-sum over the last column of
// fwd + bwd). `trans_ll` is a scratch vector of n_states elements. Throws
// BoundsError at the first access outside a view, after the writes before it.
// `work` (full_work_size doubles, allocated by the caller) holds contiguous
// copies of the transition matrix and of the columns in use; with less (an
// empty span, say) the same results come from the loops over the views.
double full_fwd_bkwd(const View2& e_mat0, const View2& t_mat0, const View2& fwd, const View2& bwd,
                     const View1& trans_ll, std::int32_t n_states, std::int32_t n_loci,
                     std::span<double> work);
std::size_t full_work_size(std::int32_t n_states, std::int32_t n_loci) noexcept;

enum class ScaledOutcome {
    done,
    // done, and bwd holds an infinite value: a state whose forward values
    // are all 0 (it cannot be reached) and whose scaled backward values
    // overflowed. Its posterior is 0 * inf; zero_factor_posterior makes it 0.
    done_infinite,
    zero_factor,  // a scaling factor c[i] was 0.0; the passes stopped there
};

// Pooled forward-backward in normal space with per-locus rescaling, a
// product with an exact-zero factor taken as exactly 0 (also where the other
// factor is infinite). Column 0 of `fwd` holds the start distribution and
// column n_loci-1 of `bwd` ones;
// `c` (n_loci elements) receives the scaling factors, c[0] = 1. `temp` (k)
// and `temp1` (k-1) are scratch. `work` (scaled_work_size doubles, allocated
// by the caller) holds contiguous copies of the columns in use; with less
// the same results come from the loops over the views.
ScaledOutcome scaled_fwd_bkwd(const View2& e_mat, const View3& t, const View2& fwd,
                              const View2& bwd, const View1& c, const View1& temp,
                              const View1& temp1, std::int32_t n_states, std::int32_t n_loci,
                              std::span<double> work);
std::size_t scaled_work_size(std::int32_t n_states, std::int32_t n_loci) noexcept;

// After passes that ended done_infinite, in post = fwd * bwd (NumPy's
// product): each NaN that is a zero factor times inf becomes that product
// taken as the passes take it, exactly 0. Nothing is done unless the three
// views cover n_states x n_loci.
void zero_factor_posterior(const View2& post, const View2& fwd, const View2& bwd,
                           std::int32_t n_states, std::int32_t n_loci);

}  // namespace vaskel::posterior
