// The pooled steps on contiguous columns for each exp/log path; the step code
// itself is pooled_steps.inc, compiled here once per path (and the scalar path
// a second time in AVX2 encoding).
//
// This file is compiled for baseline x86-64: the AVX2 and AVX-512 versions are
// compiled in target regions (core/simd/per_isa.inc) and only called when
// vmath::active_path() says the CPU has the instructions and the vector exp/log
// passed the self-check; the scalar path's AVX2 form only on a CPU with AVX2.
#include "core/pooled_steps.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/simd/lanes.hpp"
#include "core/simd/tiles.hpp"

namespace vaskel::pooled {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The library calls of the scalar path, each in a loop of its own and out of
// line, so that nothing else is live across a call (no registers to save and
// restore around it) and one call overlaps the next. exp is skipped for an
// exponent of exactly 0 (exp(0) is exactly 1): vmath::ExpCall does that.
[[gnu::noinline]] void exp_each(double* x, std::int64_t n) noexcept {
    const vmath::ExpCall exp1 = vmath::exp_call();
    for (std::int64_t i = 0; i < n; ++i)
        x[i] = exp1(x[i]);
}

// x[j] = exp(x[j]) for the indices j in list[0..n) (exact as doubles).
[[gnu::noinline]] void exp_listed(double* x, const double* list, std::int64_t n) noexcept {
    const vmath::ExpCall exp1 = vmath::exp_call();
    for (std::int64_t m = 0; m < n; ++m) {
        double& v = x[static_cast<std::int64_t>(list[m])];
        v = exp1(v);
    }
}

[[gnu::noinline]] void log_each(double* x, std::int64_t n) noexcept {
    const vmath::LogCall log1 = vmath::log_call();
    for (std::int64_t i = 0; i < n; ++i)
        x[i] = log1(x[i]);
}

// 0 + exp(x[0] - shift) + ... + exp(x[n-1] - shift), added in index order.
// The sum waits for the calls a block at a time: added after each call, it
// would go to memory and back around every call (no register survives one),
// and that chain, not the calls, would set the pace.
[[gnu::noinline]] double exp_sum(const double* x, std::int64_t n, double shift) noexcept {
    constexpr std::int64_t kBlock = 8;
    const vmath::ExpCall exp1 = vmath::exp_call();
    double result = 0.0;
    std::int64_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        double terms[kBlock];
        for (std::int64_t b = 0; b < kBlock; ++b)
            terms[b] = exp1(x[i + b] - shift);
        for (std::int64_t b = 0; b < kBlock; ++b)
            result = result + terms[b];
    }
    for (; i < n; ++i)
        result = result + exp1(x[i] - shift);
    return result;
}

// exp(x - shift), skipping the call when the difference is exactly 0: here
// the usual case (one of lse2's two terms is its maximum), so tested inline
// rather than left to ExpCall's cold branch.
inline double shifted_exp(double x, double shift) noexcept {
    const double d = x - shift;
    return d == 0.0 ? 1.0 : vmath::lib_exp(d);
}

// logsumexp of (u0, u1), with the infinite-maximum rule (shift 0).
inline double lse2(double u0, double u1) noexcept {
    const double largest = u1 > u0 ? u1 : u0;
    const double shift = std::isinf(largest) ? 0.0 : largest;
    const double sum = (0.0 + shifted_exp(u0, shift)) + shifted_exp(u1, shift);
    return vmath::lib_log(sum) + shift;
}

// Fetches the next row's lines of each stream.
inline void fetch_next(Prefetch& p) noexcept {
    tiles::fetch_row<false>(p.read);
    tiles::fetch_row<true>(p.write);
}

inline void fetch_all(Prefetch& p) noexcept {
    tiles::fetch_all<false>(p.read);
    tiles::fetch_all<true>(p.write);
}

}  // namespace
}  // namespace vaskel::pooled

// The steps, compiled once per instruction set: on the scalar path two states
// a register for the arithmetic around the library calls (four where the CPU
// has AVX2: the same IEEE operations, so the same bits, and selects in one
// instruction instead of three).
#define VASKEL_PER_ISA_NAMESPACE vaskel::pooled
#define VASKEL_PER_ISA_SOURCE "core/pooled_steps.inc"
#define VASKEL_PER_ISA_KERNEL Steps
#define VASKEL_PER_ISA_SCALAR lanes::pair::D
#define VASKEL_PER_ISA_SCALAR_AVX2 1
#include "core/simd/per_isa.inc"

namespace vaskel::pooled {

StepKernels step_kernels(vmath::Path path) noexcept {
    return with_kernel(path, []<class Kernel>() { return Kernel::kernels(); });
}

}  // namespace vaskel::pooled
