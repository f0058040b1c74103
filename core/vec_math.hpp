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

#include <cstddef>

namespace vaskel::vmath {

enum class Path { scalar, avx2, avx512 };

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
