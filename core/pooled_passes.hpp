// The pooled forward-backward passes in log space: over k x l matrices
// (fwd_bkwd_fast) and keeping one column each (fwd_bkwd_lowmem).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/pooled_model.hpp"
#include "core/views.hpp"

namespace vaskel::posterior {

// Doubles of scratch memory the passes need for n_states states and n_loci
// loci (contiguous columns and blocks of columns; none without steps). The
// caller allocates them once per call; their initial contents do not matter.
std::size_t pooled_work_size(std::int32_t n_states, std::int32_t n_loci);

// Pooled forward-backward over k x l matrices. Column 0 of `fwd` and column
// n_loci-1 of `bwd` hold the log start distribution; the passes complete the
// rest, and the total log-likelihood is the log-sum over the last column of
// fwd + bwd, taken in `trans_ll1` (k elements). Throws BoundsError where an
// access fails (a t_mat too short for the steps), after the same writes as
// the element-by-element passes. `work` holds pooled_work_size(n_states,
// n_loci) doubles.
double pooled_fwd_bkwd(const pooled::LogModel& model, const pooled::LogScratch& scratch,
                       const View1& trans_ll1, const View2& fwd, const View2& bwd,
                       std::int32_t n_states, std::int32_t n_loci, std::span<double> work);

// The same passes keeping one column each: `fwd` and `bwd` (k elements) start
// as the log start distribution and move along the loci, `tmp` takes each new
// column. `post` (n_loci elements) ends as the log posterior of state 0.
// Returns the total log-likelihood.
double pooled_fwd_bkwd_lowmem(const pooled::LogModel& model, const pooled::LogScratch& scratch,
                              const View1& trans_ll1, const View1& post, const View1& fwd,
                              const View1& bwd, const View1& tmp, std::int32_t n_states,
                              std::int32_t n_loci, std::span<double> work);

}  // namespace vaskel::posterior
