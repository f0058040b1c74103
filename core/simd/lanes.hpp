// Registers of doubles and their lane-wise operations, for kernels written
// once and compiled per instruction set (internal).
//
//   vaskel::lanes::scalar::D   1 double, plain C++ (every platform)
//   vaskel::lanes::avx2::D     4 doubles (__m256d), AVX2 + FMA
//   vaskel::lanes::avx512::D   8 doubles (__m512d), AVX-512 F/DQ/VL
//
// Every operation is one IEEE operation per lane, exactly as the scalar code
// would do it element by element: no contraction, no reassociation. A kernel
// includes its source inside the matching target region (core/simd/per_isa.inc)
// and calls these only on a CPU that has the set, i.e. when
// vmath::active_path() says so. The vector sets on x86-64 only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/isa.hpp"
#include "core/vmath/exp_log.hpp"

namespace vaskel::lanes::scalar {

struct D {
    using R = double;
    using Narrow = D;
    static constexpr std::int64_t n = 1;
    static R load(const double* p) { return *p; }
    static void store(double* p, R x) { *p = x; }
    static R loadu(const double* p) { return *p; }
    static void storeu(double* p, R x) { *p = x; }
    static void stream(double* p, R x) { *p = x; }
    static R broadcast(double x) { return x; }
    static R zero() { return 0.0; }
    static R add(R a, R b) { return a + b; }
    static R sub(R a, R b) { return a - b; }
    static R mul(R a, R b) { return a * b; }
    static R div(R a, R b) { return a / b; }
    // (One lane: no block to transpose; present so that shared kernels compile.)
    template <std::size_t N>
    static void transpose(R (&)[N]) {}
    using M = bool;
    static R iota() { return 0.0; }
    static M greater(R a, R b) { return a > b; }
    static M equal(R a, R b) { return a == b; }
    static R select(M mask, R a, R b) { return mask ? b : a; }
    static R max_across(R x) { return x; }
    static R min_across(R x) { return x; }
    static double first(R x) { return x; }
    // Lanes holding whole numbers (state indices) stored as integers.
    template <class I>
    static void store_index(I* p, R x) {
        *p = static_cast<I>(x);
    }
};

}  // namespace vaskel::lanes::scalar

#ifdef VASKEL_X86

VASKEL_BEGIN_AVX2
namespace vaskel::lanes::avx2 {

struct D {
    using R = __m256d;
    using M = __m256d;  // a lane mask: all ones in the lanes that are set
    using Narrow = D;   // nothing narrower
    static constexpr std::int64_t n = 4;

    // Aligned (32 bytes) and unaligned loads and stores.
    static VASKEL_INLINE R load(const double* p) { return _mm256_load_pd(p); }
    static VASKEL_INLINE void store(double* p, R x) { _mm256_store_pd(p, x); }
    static VASKEL_INLINE R loadu(const double* p) { return _mm256_loadu_pd(p); }
    static VASKEL_INLINE void storeu(double* p, R x) { _mm256_storeu_pd(p, x); }
    // An aligned store that bypasses the caches (for data not read again soon).
    static VASKEL_INLINE void stream(double* p, R x) { _mm256_stream_pd(p, x); }
    static VASKEL_INLINE R broadcast(double x) { return _mm256_set1_pd(x); }
    static VASKEL_INLINE R zero() { return _mm256_setzero_pd(); }
    static VASKEL_INLINE R add(R a, R b) { return _mm256_add_pd(a, b); }
    static VASKEL_INLINE R sub(R a, R b) { return _mm256_sub_pd(a, b); }
    static VASKEL_INLINE R mul(R a, R b) { return _mm256_mul_pd(a, b); }
    static VASKEL_INLINE R div(R a, R b) { return _mm256_div_pd(a, b); }
    // x > m ? x : m, lane by lane (MAXPD returns its second operand for
    // equal values, zeros of either sign and NaN on either side).
    static VASKEL_INLINE R keep_greater(R x, R m) { return _mm256_max_pd(x, m); }
    static VASKEL_INLINE M greater(R a, R b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static VASKEL_INLINE M equal(R a, R b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    // Every lane the largest (smallest) of x's lanes, for x without NaN; of
    // equal zeros of both signs either may come out.
    static VASKEL_INLINE R max_across(R x) {
        x = _mm256_max_pd(x, _mm256_permute2f128_pd(x, x, 0x01));
        return _mm256_max_pd(x, _mm256_permute_pd(x, 0x5));
    }
    static VASKEL_INLINE R min_across(R x) {
        x = _mm256_min_pd(x, _mm256_permute2f128_pd(x, x, 0x01));
        return _mm256_min_pd(x, _mm256_permute_pd(x, 0x5));
    }
    static VASKEL_INLINE double first(R x) { return _mm256_cvtsd_f64(x); }
    static VASKEL_INLINE M infinite(R x) {
        const R abs = _mm256_and_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff)));
        return _mm256_cmp_pd(abs, _mm256_set1_pd(__builtin_inf()), _CMP_EQ_OQ);
    }
    // mask ? b : a, lane by lane
    static VASKEL_INLINE R select(M mask, R a, R b) { return _mm256_blendv_pd(a, b, mask); }
    static VASKEL_INLINE R exp(R x) { return vmath::exp4(x); }
    static VASKEL_INLINE R log(R x) { return vmath::log4(x); }
    static VASKEL_INLINE R iota() { return _mm256_setr_pd(0, 1, 2, 3); }
    // Lanes holding whole numbers (state indices) stored as integers.
    template <class I>
    static VASKEL_INLINE void store_index(I* p, R x) {
        const __m128i v = _mm256_cvttpd_epi32(x);
        if constexpr (sizeof(I) == 2) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(v, v));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
        }
    }
    // r[q][p] becomes r[p][q]: a 4 x 4 block of doubles transposed.
    static VASKEL_INLINE void transpose(R (&r)[4]) {
        const R t0 = _mm256_unpacklo_pd(r[0], r[1]);
        const R t1 = _mm256_unpackhi_pd(r[0], r[1]);
        const R t2 = _mm256_unpacklo_pd(r[2], r[3]);
        const R t3 = _mm256_unpackhi_pd(r[2], r[3]);
        r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }
};

}  // namespace vaskel::lanes::avx2
VASKEL_END_AVX2

VASKEL_BEGIN_AVX512
namespace vaskel::lanes::avx512 {

struct D {
    using R = __m512d;
    using M = __mmask8;
    using Narrow = avx2::D;  // a last block that fills at most half a register
    static constexpr std::int64_t n = 8;

    // Aligned (64 bytes) and unaligned loads and stores.
    static VASKEL_INLINE R load(const double* p) { return _mm512_load_pd(p); }
    static VASKEL_INLINE void store(double* p, R x) { _mm512_store_pd(p, x); }
    static VASKEL_INLINE R loadu(const double* p) { return _mm512_loadu_pd(p); }
    static VASKEL_INLINE void storeu(double* p, R x) { _mm512_storeu_pd(p, x); }
    // An aligned store that bypasses the caches (for data not read again soon).
    static VASKEL_INLINE void stream(double* p, R x) { _mm512_stream_pd(p, x); }
    static VASKEL_INLINE R broadcast(double x) { return _mm512_set1_pd(x); }
    static VASKEL_INLINE R zero() { return _mm512_setzero_pd(); }
    static VASKEL_INLINE R add(R a, R b) { return _mm512_add_pd(a, b); }
    static VASKEL_INLINE R sub(R a, R b) { return _mm512_sub_pd(a, b); }
    static VASKEL_INLINE R mul(R a, R b) { return _mm512_mul_pd(a, b); }
    static VASKEL_INLINE R div(R a, R b) { return _mm512_div_pd(a, b); }
    static VASKEL_INLINE R keep_greater(R x, R m) { return _mm512_max_pd(x, m); }
    static VASKEL_INLINE M greater(R a, R b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static VASKEL_INLINE M equal(R a, R b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static VASKEL_INLINE R max_across(R x) {
        x = _mm512_max_pd(x, _mm512_shuffle_f64x2(x, x, 0x4E));
        x = _mm512_max_pd(x, _mm512_shuffle_f64x2(x, x, 0xB1));
        return _mm512_max_pd(x, _mm512_permute_pd(x, 0x55));
    }
    static VASKEL_INLINE R min_across(R x) {
        x = _mm512_min_pd(x, _mm512_shuffle_f64x2(x, x, 0x4E));
        x = _mm512_min_pd(x, _mm512_shuffle_f64x2(x, x, 0xB1));
        return _mm512_min_pd(x, _mm512_permute_pd(x, 0x55));
    }
    static VASKEL_INLINE double first(R x) { return _mm512_cvtsd_f64(x); }
    static VASKEL_INLINE M infinite(R x) {
        return _mm512_fpclass_pd_mask(x, 0x08 | 0x10);  // +inf, -inf
    }
    static VASKEL_INLINE R select(M mask, R a, R b) { return _mm512_mask_mov_pd(a, mask, b); }
    static VASKEL_INLINE R exp(R x) { return vmath::exp8(x); }
    static VASKEL_INLINE R log(R x) { return vmath::log8(x); }
    static VASKEL_INLINE R iota() { return _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7); }
    // Lanes holding whole numbers (state indices) stored as integers.
    template <class I>
    static VASKEL_INLINE void store_index(I* p, R x) {
        const __m256i v = _mm512_cvttpd_epi32(x);
        if constexpr (sizeof(I) == 2) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtepi32_epi16(v));
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
        }
    }
    // r[q][p] becomes r[p][q]: an 8 x 8 block of doubles transposed.
    static VASKEL_INLINE void transpose(R (&r)[8]) {
        // t: pairs of rows interleaved (even elements, odd elements)
        const R t0 = _mm512_unpacklo_pd(r[0], r[1]);
        const R t1 = _mm512_unpackhi_pd(r[0], r[1]);
        const R t2 = _mm512_unpacklo_pd(r[2], r[3]);
        const R t3 = _mm512_unpackhi_pd(r[2], r[3]);
        const R t4 = _mm512_unpacklo_pd(r[4], r[5]);
        const R t5 = _mm512_unpackhi_pd(r[4], r[5]);
        const R t6 = _mm512_unpacklo_pd(r[6], r[7]);
        const R t7 = _mm512_unpackhi_pd(r[6], r[7]);
        // u: four rows' elements of columns c and c + 4
        const __m512i lo = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
        const __m512i hi = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
        const R u0 = _mm512_permutex2var_pd(t0, lo, t2);
        const R u1 = _mm512_permutex2var_pd(t1, lo, t3);
        const R u2 = _mm512_permutex2var_pd(t0, hi, t2);
        const R u3 = _mm512_permutex2var_pd(t1, hi, t3);
        const R u4 = _mm512_permutex2var_pd(t4, lo, t6);
        const R u5 = _mm512_permutex2var_pd(t5, lo, t7);
        const R u6 = _mm512_permutex2var_pd(t4, hi, t6);
        const R u7 = _mm512_permutex2var_pd(t5, hi, t7);
        r[0] = _mm512_shuffle_f64x2(u0, u4, 0x44);
        r[1] = _mm512_shuffle_f64x2(u1, u5, 0x44);
        r[2] = _mm512_shuffle_f64x2(u2, u6, 0x44);
        r[3] = _mm512_shuffle_f64x2(u3, u7, 0x44);
        r[4] = _mm512_shuffle_f64x2(u0, u4, 0xEE);
        r[5] = _mm512_shuffle_f64x2(u1, u5, 0xEE);
        r[6] = _mm512_shuffle_f64x2(u2, u6, 0xEE);
        r[7] = _mm512_shuffle_f64x2(u3, u7, 0xEE);
    }
};

}  // namespace vaskel::lanes::avx512
VASKEL_END_AVX512

#endif  // VASKEL_X86
