// Per-register exp and log for kernels that fuse them into their own loops (internal).
//
//   vmath::avx2::exp, log (__m256d), for code compiled for AVX2 (lanes::avx2::D::exp, ...)
//   vmath::avx512::exp, log (__m512d), for code compiled for AVX-512
//
// Each lane's result is bit-identical to std::exp/std::log of that lane, provided the self-check
// chose the matching path (vaskel::vmath::active_path() == Path::avx2 resp. Path::avx512):
// call these only after checking that.  Lanes the library handles as special cases are
// recomputed with the scalar call (so their value and errno are the library's own), except two
// exact shortcuts taken from the library's code: exp of |x| < 2^-54 is 1.0 + x, and exp(-inf) is
// +0.0 (no errno).  The functions never allocate and never throw.  They are written once, over
// the lanes, in core/vmath/exp_log.inc.
//
// The operation sequences are those of the system library's FMA builds, which come from
// Arm optimized-routines (MIT licence, by Szabolcs Nagy); see core/vmath/libm_tables.inc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/isa.hpp"
#include "core/simd/lanes.hpp"
#include "core/vmath/libm_tables.inc"
#include "core/vmath/vmath.hpp"

namespace vaskel::vmath::detail {

// Recompute y[l] = std::exp(x[l]) (resp. std::log) for every lane l whose bit is set in mask.
// Out of line and cold: reached only for lanes outside the plain range.
void exp_lanes_scalar(const double* x, double* y, unsigned mask) noexcept;
void log_lanes_scalar(const double* x, double* y, unsigned mask) noexcept;

// True if this CPU (and OS) supports the instructions of path p.  Path::scalar is always true.
bool cpu_has(Path p) noexcept;

// Run the full self-check now (again) and return the path it would choose.  Does not change
// the active path; meant for timing the check.
Path run_self_check() noexcept;

// The edge values (as bit patterns) the self-check and the validation program test.
const std::uint64_t* exp_edge_bits(std::size_t* count) noexcept;
const std::uint64_t* log_edge_bits(std::size_t* count) noexcept;

// How the 128-entry tables are read: false = one 128-bit load per lane of the adjacent pair
// (a, b) and a transpose; true = two hardware gathers.  The loads are faster on the CPUs
// measured (bench/vec_math_speed.cpp prints both), so they are the default.
inline constexpr bool kTableGather = false;

// The library's near-1 range of log, [1 - 2^-4, 1 + 0x1.09p-4) as bit patterns, and 1.0
// (whose logarithm it returns as +0).
inline constexpr std::uint64_t kNear1Low = 0x3fee000000000000;
inline constexpr std::uint64_t kNear1End = 0x3ff1090000000000;
inline constexpr std::uint64_t kOneBits = 0x3ff0000000000000;

}  // namespace vaskel::vmath::detail

// x86-64 builds get the AVX2 and AVX-512 paths (core/simd/isa.hpp); every other platform the
// scalar path only.
#ifdef VASKEL_X86

#define VASKEL_PER_ISA_NAMESPACE vaskel::vmath
#define VASKEL_PER_ISA_SOURCE "core/vmath/exp_log.inc"
#define VASKEL_PER_ISA_IN_HEADER 1
#include "core/simd/per_isa.inc"

// The lanes' exp and log.
VASKEL_BEGIN_AVX2
namespace vaskel::lanes::avx2 {
VASKEL_INLINE D::R D::exp(R x) {
    return vmath::avx2::exp(x);
}
VASKEL_INLINE D::R D::log(R x) {
    return vmath::avx2::log(x);
}
VASKEL_INLINE D::R D::log_near1_aware(R x) {
    return vmath::avx2::log_near1_aware(x);
}
}  // namespace vaskel::lanes::avx2
VASKEL_END_AVX2

VASKEL_BEGIN_AVX512
namespace vaskel::lanes::avx512 {
VASKEL_INLINE D::R D::exp(R x) {
    return vmath::avx512::exp(x);
}
VASKEL_INLINE D::R D::log(R x) {
    return vmath::avx512::log(x);
}
VASKEL_INLINE D::R D::log_near1_aware(R x) {
    return vmath::avx512::log_near1_aware(x);
}
}  // namespace vaskel::lanes::avx512
VASKEL_END_AVX512

#endif  // VASKEL_X86
