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
#include "core/vmath/vmath.hpp"

namespace vaskel::pooled {

// A contiguous column holds k values followed by this much slack: the steps
// load and store whole registers, so the last partial register of a column
// reaches past its k values (never past the slack).
inline constexpr std::int64_t kColumnSlack = 16;

// Cache lines to fetch while a step runs: `count` rows `stride` bytes apart
// from `first`, one line per row (two when `second` is not 0: the line at
// first + second as well). The passes read and write the k x l matrices by
// columns, so a block of loci touches one line in each of k rows far apart;
// fetched all at once, k lines stall the processor on the misses it can have
// in flight, while one or two per register of states go unnoticed.
struct LineStream {
    const char* first = nullptr;
    std::int64_t stride = 0;
    std::int64_t count = 0;
    std::int64_t second = 0;
};

struct Prefetch {
    LineStream read;   // lines to be read soon
    LineStream write;  // lines to be written soon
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

// Copies between 8 neighbouring columns of a matrix whose rows are
// contiguous and 8 contiguous columns: for the rows s in [row0, row1),
// cols[b * stride + s] = m[s, b] (gather) or the reverse (scatter), where
// `first` is the address of m[0, 0] (of the first of the 8 columns) and
// `row_stride` the distance of the rows in bytes.
using GatherFn = void (*)(const char* first, std::int64_t row_stride, std::int64_t row0,
                          std::int64_t row1, double* cols, std::int64_t stride) noexcept;
using ScatterFn = void (*)(char* first, std::int64_t row_stride, std::int64_t row0,
                           std::int64_t row1, const double* cols, std::int64_t stride) noexcept;

struct StepKernels {
    StepFn forward;
    StepFn backward;
    GatherFn gather8;    // null: no faster form than element by element
    ScatterFn scatter8;  // null likewise; writes whole lines without reading them
};

// The steps of one exp/log path (the scalar steps for a path this build or
// CPU does not have).
StepKernels step_kernels(vmath::Path path) noexcept;

}  // namespace vaskel::pooled
