// The instruction sets the kernels are compiled for (internal): the one place
// that names them, spells their targets for the compiler and tests the CPU.
//
// On x86-64 the whole module is compiled for the baseline CPU (SSE2), and the
// kernels once more, function by function, for two levels chosen at run time:
//
//   avx2     AVX2 + FMA                4 doubles a register
//   avx512   AVX-512 F, DQ and VL      8 doubles a register
//
// Every other platform (arm64, or an x86-64 build with VASKEL_PORTABLE
// defined, which tests that form) compiles the portable path only: plain C++
// over doubles, no intrinsics, VASKEL_X86 undefined.
//
// Code for a level is marked either function by function (VASKEL_TARGET_AVX2,
// VASKEL_TARGET_AVX512) or as a region of definitions between
// VASKEL_BEGIN_AVX2 and VASKEL_END_AVX2 (resp. _AVX512): every function
// defined there, templates and lambdas included, is compiled for that level.
// GCC and clang spell such a region differently; both spellings are here.
#pragma once

#if defined(__x86_64__) && !defined(VASKEL_PORTABLE)
#define VASKEL_X86 1
#include <immintrin.h>
#endif

#ifdef VASKEL_X86

// The target strings of the two levels.
#define VASKEL_ISA_AVX2 "avx2,fma"
#define VASKEL_ISA_AVX512 "avx2,fma,avx512f,avx512dq,avx512vl"

#define VASKEL_TARGET_AVX2 __attribute__((target(VASKEL_ISA_AVX2)))
#define VASKEL_TARGET_AVX512 __attribute__((target(VASKEL_ISA_AVX512)))

#define VASKEL_PRAGMA(tokens) _Pragma(#tokens)
#if defined(__clang__)
#define VASKEL_BEGIN_TARGET(isa) \
    VASKEL_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define VASKEL_END_TARGET VASKEL_PRAGMA(clang attribute pop)
#else
#define VASKEL_BEGIN_TARGET(isa) VASKEL_PRAGMA(GCC push_options) VASKEL_PRAGMA(GCC target(isa))
#define VASKEL_END_TARGET VASKEL_PRAGMA(GCC pop_options)
#endif

// GCC (12 at least) warns falsely about the deliberately undefined source
// operands inside several AVX-512 intrinsics (_mm512_undefined_*, GCC bug
// 105593) wherever they are inlined: code that inlines them sits between
// these two.
#if defined(__GNUC__) && !defined(__clang__)
#define VASKEL_BEGIN_AVX512_WARNINGS                        \
    VASKEL_PRAGMA(GCC diagnostic push)                      \
    VASKEL_PRAGMA(GCC diagnostic ignored "-Wuninitialized") \
    VASKEL_PRAGMA(GCC diagnostic ignored "-Wmaybe-uninitialized")
#define VASKEL_END_AVX512_WARNINGS VASKEL_PRAGMA(GCC diagnostic pop)
#else
#define VASKEL_BEGIN_AVX512_WARNINGS
#define VASKEL_END_AVX512_WARNINGS
#endif

#define VASKEL_BEGIN_AVX2 VASKEL_BEGIN_TARGET(VASKEL_ISA_AVX2)
#define VASKEL_END_AVX2 VASKEL_END_TARGET
#define VASKEL_BEGIN_AVX512 VASKEL_BEGIN_TARGET(VASKEL_ISA_AVX512) VASKEL_BEGIN_AVX512_WARNINGS
#define VASKEL_END_AVX512 VASKEL_END_AVX512_WARNINGS VASKEL_END_TARGET

// Register functions are always inlined into the caller's loop.
#define VASKEL_INLINE inline __attribute__((always_inline))

namespace vaskel::isa {

// True if this CPU, and the operating system (which must save the wider
// registers), support the instructions of the level.
inline bool cpu_has_avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

inline bool cpu_has_avx512() noexcept {
    __builtin_cpu_init();
    return cpu_has_avx2() && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

}  // namespace vaskel::isa

#endif  // VASKEL_X86
