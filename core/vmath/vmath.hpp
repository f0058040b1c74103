// Vectorised exp and log that return exactly what the system math library's scalar
// std::exp and std::log return, bit for bit, errno included.
//
// The vector code repeats the operation sequence of the library's own routines (the FMA
// build of Arm optimized-routines' exp and log, which GNU libc runs on AVX2+FMA CPUs) lane
// by lane; every lane the library treats as a special case (overflow, underflow, zero,
// negative, subnormal, infinite or NaN input) is recomputed with the scalar call.
//
// Because "the system library's exp" is not the same function on every machine, the vector
// path is chosen at run time: only on a CPU with the instructions, and only after a self-check
// (run once per process, before the first use) found the vector results bit-identical to the
// scalar library on a validation set.  Otherwise every call goes to the scalar library.
#pragma once

#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vaskel::vmath {

enum class Path { scalar, avx2, avx512 };

namespace detail {
using ScalarFn = double (*)(double);
// The routines lib_exp and lib_log call for plain inputs; std::exp and std::log until the
// self-check.
extern std::atomic<ScalarFn> g_exp_entry;
extern std::atomic<ScalarFn> g_log_entry;
}  // namespace detail

// std::exp(x) and std::log(x): the same value and the same errno. GNU libc's public exp and
// log are wrappers around a nested call of the routine that computes the value, there only
// to set errno for results out of range. Where the self-check finds that routine (which the
// library still exports for old binaries) giving the public function's results, these call
// it directly for inputs whose results are in range, and the public function for the rest:
// the nested call costs about 40% of an exp on x86-64. Elsewhere, and before the
// self-check, every input goes to std::exp and std::log.
//
// For a loop of calls, take ExpCall/LogCall once before it: the routine's address then
// stays in a register, and the test of the input is on its bits, in integer registers,
// which the calls preserve.
struct ExpCall {
    detail::ScalarFn inner;
    double operator()(double x) const noexcept {
        // 0 < |x| <= 709: exp is neither 0 nor inf there in any rounding mode, so the
        // wrapper would set no errno. Zeros (exp(0) is exactly 1, without a call), NaN and
        // the rest take the other way.
        const std::uint64_t magnitude = std::bit_cast<std::uint64_t>(x) & ~kSignBit;
        if (__builtin_expect(magnitude - 1 < kBits709, 1)) return inner(x);
        return rest(x);
    }
    static constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
    static constexpr std::uint64_t kBits709 = 0x4086280000000000;  // 709.0
    [[gnu::cold]] static double rest(double x) noexcept { return x == 0.0 ? 1.0 : std::exp(x); }
};

struct LogCall {
    detail::ScalarFn inner;
    double operator()(double x) const noexcept {
        // Positive x (and +inf, and NaN with the sign bit clear): the wrapper sets errno
        // only for zero and negative inputs.
        if (__builtin_expect(std::bit_cast<std::int64_t>(x) > 0, 1)) return inner(x);
        return rest(x);
    }
    [[gnu::cold]] static double rest(double x) noexcept { return std::log(x); }
};

inline ExpCall exp_call() noexcept {
    return {detail::g_exp_entry.load(std::memory_order_relaxed)};
}
inline LogCall log_call() noexcept {
    return {detail::g_log_entry.load(std::memory_order_relaxed)};
}
inline double lib_exp(double x) noexcept {
    return exp_call()(x);
}
inline double lib_log(double x) noexcept {
    return log_call()(x);
}

// True once the self-check has pointed lib_exp and lib_log at the library's inner routines.
bool inner_entries() noexcept;

// out[i] = std::exp(in[i]) for i < n, bit for bit.  in == out is allowed (other overlap not).
void exp_array(const double* in, double* out, std::size_t n) noexcept;
// out[i] = std::log(in[i]) for i < n, bit for bit.  in == out is allowed (other overlap not).
void log_array(const double* in, double* out, std::size_t n) noexcept;

// The path exp_array/log_array use.  The first call (of this or of the array functions)
// runs the self-check; thread-safe, once per process.
Path active_path() noexcept;
// The path the self-check chose (runs the self-check if it has not run yet).
Path self_check_result() noexcept;
// Test and benchmark hook: use path p from now on.  The scalar path is always accepted; a
// vector path only if this CPU has its instructions (otherwise the call changes nothing).
void force_path(Path p) noexcept;
// "scalar", "avx2" or "avx512".
const char* path_name(Path p) noexcept;

}  // namespace vaskel::vmath
