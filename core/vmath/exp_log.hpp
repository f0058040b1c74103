// Per-register exp and log for kernels that fuse them into their own loops (internal).
//
//   exp4/log4 (__m256d), for functions compiled with VASKEL_TARGET_AVX2
//   exp8/log8 (__m512d), for functions compiled with VASKEL_TARGET_AVX512
//
// Each lane's result is bit-identical to std::exp/std::log of that lane, provided the self-check
// chose the matching path (vaskel::vmath::active_path() == Path::avx2 resp. Path::avx512):
// call these only after checking that.  Lanes the library handles as special cases are
// recomputed with the scalar call (so their value and errno are the library's own), except two
// exact shortcuts taken from the library's code: exp of |x| < 2^-54 is 1.0 + x, and exp(-inf) is
// +0.0 (no errno).  The functions never allocate and never throw.
//
// The operation sequences are those of the system library's FMA builds, which come from
// Arm optimized-routines (MIT licence, by Szabolcs Nagy); see core/vmath/libm_tables.inc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/isa.hpp"
#include "core/vmath/libm_tables.inc"
#include "core/vmath/vmath.hpp"

namespace vaskel::vmath {

namespace detail {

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

}  // namespace detail

// x86-64 builds get the AVX2 and AVX-512 paths (core/simd/isa.hpp); every other platform the
// scalar path only.
#ifdef VASKEL_X86

// The register functions are always inlined into the caller's loop; the scalar recomputation
// of special lanes stays out of line.
#define VASKEL_INLINE inline __attribute__((always_inline))

namespace detail {

// How the 128-entry tables are read: false = one 128-bit load per lane of the adjacent pair
// (a, b) and a transpose; true = two hardware gathers.  The loads are faster on the CPUs
// measured (bench/vec_math_speed.cpp prints both), so they are the default.
inline constexpr bool kTableGather = false;

// ---------------------------------------------------------------------------------------------
// AVX2 + FMA, 4 lanes

VASKEL_TARGET_AVX2 inline __m256d d4(std::uint64_t bits) noexcept {
    return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(bits)));
}
VASKEL_TARGET_AVX2 inline __m256i i4(std::uint64_t bits) noexcept {
    return _mm256_set1_epi64x(static_cast<long long>(bits));
}

// a[l] = tab[2 j_l], b[l] = tab[2 j_l + 1] where off[l] = 16 j_l (byte offset of pair j_l).
template <bool Gather>
VASKEL_TARGET_AVX2 VASKEL_INLINE void pairs4(const std::uint64_t* tab, __m256i off, __m256d& a,
                                             __m256d& b) noexcept {
    const double* base = reinterpret_cast<const double*>(tab);
    if constexpr (Gather) {
        a = _mm256_i64gather_pd(base, off, 1);
        b = _mm256_i64gather_pd(base + 1, off, 1);
    } else {
        const char* cbase = reinterpret_cast<const char*>(tab);
        alignas(32) long long o[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(o), off);
        const auto at = [cbase](long long k) {
            return _mm_load_pd(reinterpret_cast<const double*>(cbase + k));
        };
        const __m256d p02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(at(o[0])), at(o[2]), 1);
        const __m256d p13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(at(o[1])), at(o[3]), 1);
        a = _mm256_unpacklo_pd(p02, p13);
        b = _mm256_unpackhi_pd(p02, p13);
    }
}

template <bool Gather>
VASKEL_TARGET_AVX2 VASKEL_INLINE __m256d exp4_t(__m256d x) noexcept {
    using namespace tables;
    const __m256i ix = _mm256_castpd_si256(x);
    const __m256i absbits = _mm256_and_si256(ix, i4(0x7fffffffffffffff));
    const __m256d shift = d4(exp_shift);
    __m256d kd = _mm256_fmadd_pd(x, d4(exp_invln2N), shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    __m256d r = _mm256_fmadd_pd(kd, d4(exp_negln2hiN), x);
    r = _mm256_fmadd_pd(kd, d4(exp_negln2loN), r);
    __m256d tail, sb;
    pairs4<Gather>(exp_tab, _mm256_and_si256(_mm256_slli_epi64(ki, 4), i4(127 << 4)), tail, sb);
    const __m256i sbits = _mm256_add_epi64(_mm256_castpd_si256(sb), _mm256_slli_epi64(ki, 45));
    const __m256d p23 = _mm256_fmadd_pd(r, d4(exp_poly[1]), d4(exp_poly[0]));
    const __m256d tr = _mm256_add_pd(r, tail);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d p45 = _mm256_fmadd_pd(r, d4(exp_poly[3]), d4(exp_poly[2]));
    const __m256d t = _mm256_fmadd_pd(p23, r2, tr);
    const __m256d r4 = _mm256_mul_pd(r2, r2);
    const __m256d tmp = _mm256_fmadd_pd(r4, p45, t);
    const __m256d scale = _mm256_castsi256_pd(sbits);
    __m256d y = _mm256_fmadd_pd(scale, tmp, scale);
    // |x| < 2^-54 (including +-0): the library returns 1.0 + x.
    const __m256i tiny = _mm256_cmpgt_epi64(i4(0x3c90000000000000), absbits);
    y = _mm256_blendv_pd(y, _mm256_add_pd(_mm256_set1_pd(1.0), x), _mm256_castsi256_pd(tiny));
    // |x| >= 512, inf, NaN: the library's special handling.
    const __m256i big = _mm256_cmpgt_epi64(absbits, i4(0x407fffffffffffff));
    int m = _mm256_movemask_pd(_mm256_castsi256_pd(big));
    if (__builtin_expect(m != 0, 0)) {
        const __m256i neginf = _mm256_cmpeq_epi64(ix, i4(0xfff0000000000000));
        y = _mm256_andnot_pd(_mm256_castsi256_pd(neginf), y);  // exp(-inf) = +0.0
        m &= ~_mm256_movemask_pd(_mm256_castsi256_pd(neginf));
        if (m != 0) {
            alignas(32) double xs[4], ys[4];
            _mm256_store_pd(xs, x);
            _mm256_store_pd(ys, y);
            exp_lanes_scalar(xs, ys, static_cast<unsigned>(m));
            y = _mm256_load_pd(ys);
        }
    }
    return y;
}

// log for x in [1 - 2^-4, 1 + 0x1.09p-4), x != 1.
VASKEL_TARGET_AVX2 inline __m256d log4_near1(__m256d x) noexcept {
    using namespace tables;
    const __m256d r = _mm256_sub_pd(x, _mm256_set1_pd(1.0));
    const __m256d p12 = _mm256_fmadd_pd(r, d4(log_poly1[2]), d4(log_poly1[1]));
    const __m256d p45 = _mm256_fmadd_pd(r, d4(log_poly1[5]), d4(log_poly1[4]));
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d p78 = _mm256_fmadd_pd(r, d4(log_poly1[8]), d4(log_poly1[7]));
    const __m256d p123 = _mm256_fmadd_pd(r2, d4(log_poly1[3]), p12);
    const __m256d p456 = _mm256_fmadd_pd(r2, d4(log_poly1[6]), p45);
    const __m256d r3 = _mm256_mul_pd(r, r2);
    __m256d q = _mm256_fmadd_pd(r2, d4(log_poly1[9]), p78);
    q = _mm256_fmadd_pd(r3, d4(log_poly1[10]), q);
    q = _mm256_fmadd_pd(q, r3, p456);
    q = _mm256_fmadd_pd(q, r3, p123);
    const __m256d t = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1p27), r);
    const __m256d rhi = _mm256_fmadd_pd(_mm256_set1_pd(-0x1p27), r, t);
    const __m256d rhi2 = _mm256_mul_pd(rhi, rhi);
    const __m256d rlo = _mm256_sub_pd(r, rhi);
    const __m256d hi = _mm256_fmadd_pd(rhi2, d4(log_poly1[0]), r);
    const __m256d u = _mm256_sub_pd(r, hi);
    const __m256d s = _mm256_add_pd(r, rhi);
    __m256d lo = _mm256_fmadd_pd(rhi2, d4(log_poly1[0]), u);
    const __m256d v = _mm256_mul_pd(d4(log_poly1[0]), rlo);
    lo = _mm256_fmadd_pd(v, s, lo);
    const __m256d y = _mm256_fmadd_pd(q, r3, lo);
    return _mm256_add_pd(hi, y);
}

template <bool Gather>
VASKEL_TARGET_AVX2 VASKEL_INLINE __m256d log4_t(__m256d x) noexcept {
    using namespace tables;
    const __m256i ix = _mm256_castpd_si256(x);
    const __m256i tmp = _mm256_sub_epi64(ix, i4(0x3fe6000000000000));
    // k = (int64)tmp >> 52, taken from the high 32 bits of each lane (AVX2 has no 64-bit
    // arithmetic shift nor int64 -> double conversion); exact.
    const __m256i hi32 =
        _mm256_permutevar8x32_epi32(tmp, _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7));
    const __m256d kd = _mm256_cvtepi32_pd(_mm_srai_epi32(_mm256_castsi256_si128(hi32), 20));
    const __m256d z =
        _mm256_castsi256_pd(_mm256_sub_epi64(ix, _mm256_and_si256(tmp, i4(0xfff0000000000000))));
    __m256d invc, logc;
    pairs4<Gather>(log_tab, _mm256_and_si256(_mm256_srli_epi64(tmp, 41), i4(127 << 4)), invc, logc);
    const __m256d r = _mm256_fmadd_pd(z, invc, _mm256_set1_pd(-1.0));
    const __m256d w = _mm256_fmadd_pd(kd, d4(log_ln2hi), logc);
    const __m256d p12 = _mm256_fmadd_pd(r, d4(log_poly[2]), d4(log_poly[1]));
    const __m256d hi = _mm256_add_pd(r, w);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d t = _mm256_add_pd(_mm256_sub_pd(w, hi), r);
    const __m256d lo = _mm256_fmadd_pd(kd, d4(log_ln2lo), t);
    const __m256d rr2 = _mm256_mul_pd(r, r2);
    const __m256d p34 = _mm256_fmadd_pd(r, d4(log_poly[4]), d4(log_poly[3]));
    const __m256d lo2 = _mm256_fmadd_pd(r2, d4(log_poly[0]), lo);
    const __m256d p = _mm256_fmadd_pd(p34, r2, p12);
    const __m256d y0 = _mm256_fmadd_pd(rr2, p, lo2);
    __m256d y = _mm256_add_pd(y0, hi);
    // x in [1 - 2^-4, 1 + 0x1.09p-4): the library's separate polynomial; log(1) = +0.0.
    const __m256i near1 = _mm256_and_si256(_mm256_cmpgt_epi64(ix, i4(0x3fedffffffffffff)),
                                           _mm256_cmpgt_epi64(i4(0x3ff1090000000000), ix));
    if (_mm256_movemask_pd(_mm256_castsi256_pd(near1)) != 0) {
        const __m256d one = _mm256_castsi256_pd(_mm256_cmpeq_epi64(ix, i4(0x3ff0000000000000)));
        const __m256d yn = _mm256_andnot_pd(one, log4_near1(x));
        y = _mm256_blendv_pd(y, yn, _mm256_castsi256_pd(near1));
    }
    // Outside [DBL_MIN, inf) as bit patterns (zero, subnormal, negative, inf, NaN): special.
    const __m256i normal = _mm256_and_si256(_mm256_cmpgt_epi64(ix, i4(0x000fffffffffffff)),
                                            _mm256_cmpgt_epi64(i4(0x7ff0000000000000), ix));
    const int m = _mm256_movemask_pd(_mm256_castsi256_pd(normal)) ^ 0xf;
    if (__builtin_expect(m != 0, 0)) {
        alignas(32) double xs[4], ys[4];
        _mm256_store_pd(xs, x);
        _mm256_store_pd(ys, y);
        log_lanes_scalar(xs, ys, static_cast<unsigned>(m));
        y = _mm256_load_pd(ys);
    }
    return y;
}

// ---------------------------------------------------------------------------------------------
// AVX-512 (F, DQ, VL), 8 lanes

VASKEL_BEGIN_AVX512_WARNINGS

VASKEL_TARGET_AVX512 inline __m512d d8(std::uint64_t bits) noexcept {
    return _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(bits)));
}
VASKEL_TARGET_AVX512 inline __m512i i8(std::uint64_t bits) noexcept {
    return _mm512_set1_epi64(static_cast<long long>(bits));
}

// The four 16-byte pairs at byte offsets k0..k3 of tab, as [pair0 | pair1 | pair2 | pair3].
VASKEL_TARGET_AVX512 inline __m512d pair_rows8(const std::uint64_t* tab, long long k0, long long k1,
                                               long long k2, long long k3) noexcept {
    const char* c = reinterpret_cast<const char*>(tab);
    const auto at = [c](long long k) {  // SSE2 only: fine in a lambda without target attribute
        return _mm_load_pd(reinterpret_cast<const double*>(c + k));
    };
    const __m256d lo = _mm256_insertf128_pd(_mm256_castpd128_pd256(at(k0)), at(k1), 1);
    const __m256d hi = _mm256_insertf128_pd(_mm256_castpd128_pd256(at(k2)), at(k3), 1);
    return _mm512_insertf64x4(_mm512_castpd256_pd512(lo), hi, 1);
}

template <bool Gather>
VASKEL_TARGET_AVX512 VASKEL_INLINE void pairs8(const std::uint64_t* tab, __m512i off, __m512d& a,
                                               __m512d& b) noexcept {
    const double* base = reinterpret_cast<const double*>(tab);
    if constexpr (Gather) {
        a = _mm512_i64gather_pd(off, base, 1);
        b = _mm512_i64gather_pd(off, base + 1, 1);
    } else {
        alignas(64) long long o[8];
        _mm512_store_si512(o, off);
        const __m512d p0246 = pair_rows8(tab, o[0], o[2], o[4], o[6]);
        const __m512d p1357 = pair_rows8(tab, o[1], o[3], o[5], o[7]);
        a = _mm512_unpacklo_pd(p0246, p1357);
        b = _mm512_unpackhi_pd(p0246, p1357);
    }
}

template <bool Gather>
VASKEL_TARGET_AVX512 VASKEL_INLINE __m512d exp8_t(__m512d x) noexcept {
    using namespace tables;
    const __m512i ix = _mm512_castpd_si512(x);
    const __m512i absbits = _mm512_and_si512(ix, i8(0x7fffffffffffffff));
    const __m512d shift = d8(exp_shift);
    __m512d kd = _mm512_fmadd_pd(x, d8(exp_invln2N), shift);
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift);
    __m512d r = _mm512_fmadd_pd(kd, d8(exp_negln2hiN), x);
    r = _mm512_fmadd_pd(kd, d8(exp_negln2loN), r);
    __m512d tail, sb;
    pairs8<Gather>(exp_tab, _mm512_and_si512(_mm512_slli_epi64(ki, 4), i8(127 << 4)), tail, sb);
    const __m512i sbits = _mm512_add_epi64(_mm512_castpd_si512(sb), _mm512_slli_epi64(ki, 45));
    const __m512d p23 = _mm512_fmadd_pd(r, d8(exp_poly[1]), d8(exp_poly[0]));
    const __m512d tr = _mm512_add_pd(r, tail);
    const __m512d r2 = _mm512_mul_pd(r, r);
    const __m512d p45 = _mm512_fmadd_pd(r, d8(exp_poly[3]), d8(exp_poly[2]));
    const __m512d t = _mm512_fmadd_pd(p23, r2, tr);
    const __m512d r4 = _mm512_mul_pd(r2, r2);
    const __m512d tmp = _mm512_fmadd_pd(r4, p45, t);
    const __m512d scale = _mm512_castsi512_pd(sbits);
    __m512d y = _mm512_fmadd_pd(scale, tmp, scale);
    // |x| < 2^-54 (including +-0): the library returns 1.0 + x.
    const __mmask8 tiny = _mm512_cmp_epu64_mask(absbits, i8(0x3c90000000000000), _MM_CMPINT_LT);
    y = _mm512_mask_add_pd(y, tiny, _mm512_set1_pd(1.0), x);
    // |x| >= 512, inf, NaN: the library's special handling.
    __mmask8 m = _mm512_cmp_epu64_mask(absbits, i8(0x4080000000000000), _MM_CMPINT_NLT);
    if (__builtin_expect(m != 0, 0)) {
        const __mmask8 neginf = _mm512_cmpeq_epi64_mask(ix, i8(0xfff0000000000000));
        y = _mm512_mask_mov_pd(y, neginf, _mm512_setzero_pd());  // exp(-inf) = +0.0
        m = static_cast<__mmask8>(m & ~neginf);
        if (m != 0) {
            alignas(64) double xs[8], ys[8];
            _mm512_store_pd(xs, x);
            _mm512_store_pd(ys, y);
            exp_lanes_scalar(xs, ys, m);
            y = _mm512_load_pd(ys);
        }
    }
    return y;
}

VASKEL_TARGET_AVX512 inline __m512d log8_near1(__m512d x) noexcept {
    using namespace tables;
    const __m512d r = _mm512_sub_pd(x, _mm512_set1_pd(1.0));
    const __m512d p12 = _mm512_fmadd_pd(r, d8(log_poly1[2]), d8(log_poly1[1]));
    const __m512d p45 = _mm512_fmadd_pd(r, d8(log_poly1[5]), d8(log_poly1[4]));
    const __m512d r2 = _mm512_mul_pd(r, r);
    const __m512d p78 = _mm512_fmadd_pd(r, d8(log_poly1[8]), d8(log_poly1[7]));
    const __m512d p123 = _mm512_fmadd_pd(r2, d8(log_poly1[3]), p12);
    const __m512d p456 = _mm512_fmadd_pd(r2, d8(log_poly1[6]), p45);
    const __m512d r3 = _mm512_mul_pd(r, r2);
    __m512d q = _mm512_fmadd_pd(r2, d8(log_poly1[9]), p78);
    q = _mm512_fmadd_pd(r3, d8(log_poly1[10]), q);
    q = _mm512_fmadd_pd(q, r3, p456);
    q = _mm512_fmadd_pd(q, r3, p123);
    const __m512d t = _mm512_fmadd_pd(r, _mm512_set1_pd(0x1p27), r);
    const __m512d rhi = _mm512_fmadd_pd(_mm512_set1_pd(-0x1p27), r, t);
    const __m512d rhi2 = _mm512_mul_pd(rhi, rhi);
    const __m512d rlo = _mm512_sub_pd(r, rhi);
    const __m512d hi = _mm512_fmadd_pd(rhi2, d8(log_poly1[0]), r);
    const __m512d u = _mm512_sub_pd(r, hi);
    const __m512d s = _mm512_add_pd(r, rhi);
    __m512d lo = _mm512_fmadd_pd(rhi2, d8(log_poly1[0]), u);
    const __m512d v = _mm512_mul_pd(d8(log_poly1[0]), rlo);
    lo = _mm512_fmadd_pd(v, s, lo);
    const __m512d y = _mm512_fmadd_pd(q, r3, lo);
    return _mm512_add_pd(hi, y);
}

template <bool Gather>
VASKEL_TARGET_AVX512 VASKEL_INLINE __m512d log8_t(__m512d x) noexcept {
    using namespace tables;
    const __m512i ix = _mm512_castpd_si512(x);
    const __m512i tmp = _mm512_sub_epi64(ix, i8(0x3fe6000000000000));
    const __m512d kd = _mm512_cvtepi64_pd(_mm512_srai_epi64(tmp, 52));
    const __m512d z =
        _mm512_castsi512_pd(_mm512_sub_epi64(ix, _mm512_and_si512(tmp, i8(0xfff0000000000000))));
    __m512d invc, logc;
    pairs8<Gather>(log_tab, _mm512_and_si512(_mm512_srli_epi64(tmp, 41), i8(127 << 4)), invc, logc);
    const __m512d r = _mm512_fmadd_pd(z, invc, _mm512_set1_pd(-1.0));
    const __m512d w = _mm512_fmadd_pd(kd, d8(log_ln2hi), logc);
    const __m512d p12 = _mm512_fmadd_pd(r, d8(log_poly[2]), d8(log_poly[1]));
    const __m512d hi = _mm512_add_pd(r, w);
    const __m512d r2 = _mm512_mul_pd(r, r);
    const __m512d t = _mm512_add_pd(_mm512_sub_pd(w, hi), r);
    const __m512d lo = _mm512_fmadd_pd(kd, d8(log_ln2lo), t);
    const __m512d rr2 = _mm512_mul_pd(r, r2);
    const __m512d p34 = _mm512_fmadd_pd(r, d8(log_poly[4]), d8(log_poly[3]));
    const __m512d lo2 = _mm512_fmadd_pd(r2, d8(log_poly[0]), lo);
    const __m512d p = _mm512_fmadd_pd(p34, r2, p12);
    const __m512d y0 = _mm512_fmadd_pd(rr2, p, lo2);
    __m512d y = _mm512_add_pd(y0, hi);
    // x in [1 - 2^-4, 1 + 0x1.09p-4): the library's separate polynomial; log(1) = +0.0.
    const __mmask8 near1 =
        _mm512_cmp_epu64_mask(_mm512_sub_epi64(ix, i8(0x3fee000000000000)),
                              i8(0x3ff1090000000000 - 0x3fee000000000000), _MM_CMPINT_LT);
    if (near1 != 0) {
        const __mmask8 one = _mm512_cmpeq_epi64_mask(ix, i8(0x3ff0000000000000));
        y = _mm512_mask_mov_pd(y, near1, log8_near1(x));
        y = _mm512_mask_mov_pd(y, one, _mm512_setzero_pd());
    }
    // top16 - 0x0010 >= 0x7ff0 - 0x0010 (zero, subnormal, negative, inf, NaN): special.
    const __mmask8 m =
        _mm512_cmp_epu64_mask(_mm512_sub_epi64(ix, i8(0x0010000000000000)),
                              i8(0x7ff0000000000000 - 0x0010000000000000), _MM_CMPINT_NLT);
    if (__builtin_expect(m != 0, 0)) {
        alignas(64) double xs[8], ys[8];
        _mm512_store_pd(xs, x);
        _mm512_store_pd(ys, y);
        log_lanes_scalar(xs, ys, m);
        y = _mm512_load_pd(ys);
    }
    return y;
}

}  // namespace detail

VASKEL_END_AVX512_WARNINGS

// The per-register functions kernels call (table reads as chosen by detail::kTableGather).
VASKEL_TARGET_AVX2 VASKEL_INLINE __m256d exp4(__m256d x) noexcept {
    return detail::exp4_t<detail::kTableGather>(x);
}
VASKEL_TARGET_AVX2 VASKEL_INLINE __m256d log4(__m256d x) noexcept {
    return detail::log4_t<detail::kTableGather>(x);
}
VASKEL_TARGET_AVX512 VASKEL_INLINE __m512d exp8(__m512d x) noexcept {
    return detail::exp8_t<detail::kTableGather>(x);
}
VASKEL_TARGET_AVX512 VASKEL_INLINE __m512d log8(__m512d x) noexcept {
    return detail::log8_t<detail::kTableGather>(x);
}

// The library's near-1 range of log, [1 - 2^-4, 1 + 0x1.09p-4) as bit patterns, and 1.0
// (whose logarithm it returns as +0).
namespace detail {
inline constexpr std::uint64_t kNear1Low = 0x3fee000000000000;
inline constexpr std::uint64_t kNear1End = 0x3ff1090000000000;
inline constexpr std::uint64_t kOneBits = 0x3ff0000000000000;
}  // namespace detail

// log4 (log8), without its general path when every lane is in the library's near-1 range
// (where log4 takes the near-1 polynomial for the lane anyway). On the benchmark's copying
// models a quarter to a third of the sums of the pooled three-term log-sums lie in that
// range, spread over most registers: a few percent of the registers have it in every lane.
VASKEL_TARGET_AVX2 VASKEL_INLINE __m256d log4_near1_aware(__m256d x) noexcept {
    using detail::i4;
    const __m256i ix = _mm256_castpd_si256(x);
    const __m256i near1 = _mm256_and_si256(_mm256_cmpgt_epi64(ix, i4(detail::kNear1Low - 1)),
                                           _mm256_cmpgt_epi64(i4(detail::kNear1End), ix));
    if (_mm256_movemask_pd(_mm256_castsi256_pd(near1)) == 0xf) {
        const __m256d one = _mm256_castsi256_pd(_mm256_cmpeq_epi64(ix, i4(detail::kOneBits)));
        return _mm256_andnot_pd(one, detail::log4_near1(x));
    }
    return log4(x);
}

VASKEL_BEGIN_AVX512_WARNINGS
VASKEL_TARGET_AVX512 VASKEL_INLINE __m512d log8_near1_aware(__m512d x) noexcept {
    using detail::i8;
    const __m512i ix = _mm512_castpd_si512(x);
    const __mmask8 near1 =
        _mm512_cmp_epu64_mask(_mm512_sub_epi64(ix, i8(detail::kNear1Low)),
                              i8(detail::kNear1End - detail::kNear1Low), _MM_CMPINT_LT);
    if (near1 == 0xff) {
        const __mmask8 one = _mm512_cmpeq_epi64_mask(ix, i8(detail::kOneBits));
        return _mm512_mask_mov_pd(detail::log8_near1(x), one, _mm512_setzero_pd());
    }
    return log8(x);
}
VASKEL_END_AVX512_WARNINGS

#endif  // VASKEL_X86

}  // namespace vaskel::vmath
