// The pooled forward and backward steps on contiguous columns.
//
// These are the steps of pooled_model.hpp with the same operands in the same
// order, taken on plain arrays of k doubles instead of views: the pooled passes
// gather each column they need into such an array once, so that the loops over
// the states are unit-stride and free of bounds checks, and run the steps with
// the exp/log path in force (vmath::active_path()):
//
// - scalar: the library's exp and log per element (vmath::lib_exp, lib_log:
//   std::exp's and std::log's values and errno), skipping exp of a difference
//   that is exactly 0 (exp(0) is exactly 1), and computing the exponentials
//   of the shared entries 0 and 1 of the symmetric states' three-term sums
//   once per locus, only when some state's maximum is one of them;
// - every path: where entry 0 of those sums is -inf (state 0 out of reach, as
//   in a copying model), a state whose own term is its maximum needs one
//   exponential, not two (exp(-inf) is +0, and 0 + 0 = +0);
// - avx2 / avx512: the same sums with the exponentials and logarithms of 4 or
//   8 states at once (bit-identical to the scalar calls, see vec_math.hpp);
//   the one serial sum of a step, the pooled log-mass f_l, stays in index
//   order.
//
// Every path yields exactly the values of the view-based steps, including the
// rule of logsumexp for an infinite maximum.
#pragma once

#include <cstdint>

#include "core/pooled_model.hpp"
#include "core/simd/tiles.hpp"
#include "core/vmath/vmath.hpp"

namespace vaskel::pooled {

// A contiguous column holds k values followed by this much slack: the steps
// load and store whole registers, so the last partial register of a column
// reaches past its k values (never past the slack).
inline constexpr std::int64_t kColumnSlack = 16;

// The lines a step fetches along the way (tiles::LineStream, a row's lines
// per register of states): those of the next part of a block to be moved.
struct Prefetch {
    tiles::LineStream read;   // lines to be read soon
    tiles::LineStream write;  // lines to be written soon
};

// Doubles of the `work` scratch a step needs: three columns with their slack.
constexpr std::int64_t step_work_size(std::int64_t n_states) {
    return 3 * (n_states + kColumnSlack);
}

// One step over k = n_states states. Forward: `src` is the column of locus
// i-1, `next` receives the column of locus i. Backward: `src` is the column
// of locus i, `next` receives the column of locus i-1. `e` is column i of the
// log emissions. `work` is scratch of step_work_size(k) doubles. None of them
// may overlap.
// The step fetches the lines of `prefetch` into the cache along the way.
using StepFn = void (*)(const StepTerms& terms, std::int64_t n_states, const double* src,
                        const double* e, double* next, double* work, Prefetch& prefetch) noexcept;

// The tile moves of the same instruction set (core/simd/tiles_lanes.inc):
// rows [s0, s1) of the columns [first, first + count) of m between the view
// and contiguous columns kp doubles apart (s0 a multiple of 8).
using LoadFn = void (*)(const View2 m, std::int64_t first, std::int64_t count, std::int64_t s0,
                        std::int64_t s1, std::int64_t kp, double* to);
using StoreFn = void (*)(const double* from, const View2 m, std::int64_t first, std::int64_t count,
                         std::int64_t s0, std::int64_t s1, std::int64_t kp);

struct StepKernels {
    StepFn forward;
    StepFn backward;
    LoadFn load;
    StoreFn store;
    std::int64_t stream_bytes;  // of the stores' registers (tiles::streams)
};

// The steps of one exp/log path (the scalar steps for a path this build or
// CPU does not have).
StepKernels step_kernels(vmath::Path path) noexcept;

}  // namespace vaskel::pooled
