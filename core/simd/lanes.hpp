// Registers of doubles and their lane-wise operations: the one vocabulary the
// kernels are written in, each kernel once, compiled per instruction set
// (core/simd/per_isa.inc) (internal).
//
//   vaskel::lanes::scalar::D   1 double, plain C++ (every platform)
//   vaskel::lanes::pair::D     2 doubles in the compiler's generic vectors
//                              (SSE2 on x86-64, NEON on arm64: every platform)
//   vaskel::lanes::avx2::D     4 doubles (__m256d), AVX2 + FMA
//   vaskel::lanes::avx512::D   8 doubles (__m512d), AVX-512 F/DQ/VL
//
// Every set spells the same operation with the same name:
//
//   R, M, n            the register, a lane mask, the lanes per register
//   Narrow             the set for a last block that fills at most half a register
//   load, store        a whole register at an address aligned to its size
//   loadu, storeu      the same at any address
//   stream             an aligned store that bypasses the caches
//   broadcast(x), zero(), iota()      x, 0.0, or l in every lane l
//   add, sub, mul, div                one IEEE operation per lane
//   keep_greater(x, m) x > m ? x : m (MAXPD: m unless x is strictly greater,
//                      so m for equal values, zeros of either sign and NaN)
//   greater, equal     ordered comparisons: a mask
//   select(m, a, b)    m ? a : b, lane by lane
//   mask_and(a, b), mask_andnot(a, b) = !a && b, any(m), bits(m) (lane l's
//                      bit at 1 << l), below(k): the lanes l < k
//   max_across, min_across   every lane the largest (smallest) of x's lanes,
//                      for x without NaN (of zeros of both signs either)
//   lane0(x)           lane 0's value
//   infinite(x)        the lanes holding +inf or -inf
//   add_lanes(r, x)    r + x[0] + x[1] + ... + x[n-1], one addition after the other
//   transpose(r)       r[q][p] becomes r[p][q]: an n x n block of doubles
//   store_index<I>     lanes holding whole numbers stored as 16- or 32-bit integers
//   exp, log           (vector sets) std::exp's and std::log's values lane by
//                      lane (core/vmath/exp_log.hpp); log_near1_aware the same
//                      log, quicker where every lane is near 1
//
// Every operation is one IEEE operation per lane, exactly as the scalar code
// would do it element by element: no contraction, no reassociation. A kernel
// includes its source inside the matching target region (core/simd/per_isa.inc)
// and calls the vector sets only on a CPU that has them, i.e. when
// vmath::active_path() says so. The vector sets on x86-64 only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/simd/isa.hpp"

namespace vaskel::lanes::scalar {

struct D {
    using R = double;
    using M = bool;
    using Narrow = D;
    static constexpr std::int64_t n = 1;
    static R load(const double* p) { return *p; }
    static void store(double* p, R x) { *p = x; }
    static R loadu(const double* p) { return *p; }
    static void storeu(double* p, R x) { *p = x; }
    static void stream(double* p, R x) { *p = x; }
    static R broadcast(double x) { return x; }
    static R zero() { return 0.0; }
    static R iota() { return 0.0; }
    static R add(R a, R b) { return a + b; }
    static R sub(R a, R b) { return a - b; }
    static R mul(R a, R b) { return a * b; }
    static R div(R a, R b) { return a / b; }
    static R keep_greater(R x, R m) { return x > m ? x : m; }
    static M greater(R a, R b) { return a > b; }
    static M equal(R a, R b) { return a == b; }
    static R select(M m, R a, R b) { return m ? a : b; }
    static R max_across(R x) { return x; }
    static R min_across(R x) { return x; }
    static double lane0(R x) { return x; }
    // (One lane: no block to transpose; present so that shared kernels compile.)
    template <std::size_t N>
    static void transpose(R (&)[N]) {}
    template <class I>
    static void store_index(I* p, R x) {
        *p = static_cast<I>(x);
    }
};

}  // namespace vaskel::lanes::scalar

namespace vaskel::lanes::pair {

// The compiler's generic vectors: its operators are the lane-wise IEEE
// operations, comparisons give lane masks (all ones where true) and m ? a : b
// picks lane by lane; GCC and clang compile `x > m ? x : m` to MAXPD.
struct D {
    using R = double __attribute__((vector_size(16)));
    using M = std::int64_t __attribute__((vector_size(16)));
    using Narrow = D;
    static constexpr std::int64_t n = 2;
    static R load(const double* p) {
        R v;
        std::memcpy(&v, __builtin_assume_aligned(p, 16), sizeof v);
        return v;
    }
    static void store(double* p, R x) {
        std::memcpy(__builtin_assume_aligned(p, 16), &x, sizeof x);
    }
    static R loadu(const double* p) {
        R v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void storeu(double* p, R x) { std::memcpy(p, &x, sizeof x); }
    static R broadcast(double x) { return R{x, x}; }
    static R zero() { return R{0.0, 0.0}; }
    static R add(R a, R b) { return a + b; }
    static R sub(R a, R b) { return a - b; }
    static R mul(R a, R b) { return a * b; }
    static R div(R a, R b) { return a / b; }
    static R keep_greater(R x, R m) { return x > m ? x : m; }
    static M greater(R a, R b) { return a > b; }
    static M equal(R a, R b) { return a == b; }
    static R select(M m, R a, R b) { return m ? a : b; }
    static M mask_and(M a, M b) { return a & b; }
    static bool any(M m) { return m[0] != 0 || m[1] != 0; }
    static unsigned bits(M m) {
        return static_cast<unsigned>(m[0] != 0) | static_cast<unsigned>(m[1] != 0) << 1;
    }
    static M below(std::int64_t k) { return M{-std::int64_t{k > 0}, -std::int64_t{k > 1}}; }
    static double lane0(R x) { return x[0]; }
};

}  // namespace vaskel::lanes::pair

#ifdef VASKEL_X86

VASKEL_BEGIN_AVX2
namespace vaskel::lanes::avx2 {

struct D {
    using R = __m256d;
    using M = __m256d;  // all ones in the lanes that are set
    using Narrow = D;   // nothing narrower
    static constexpr std::int64_t n = 4;

    static VASKEL_INLINE R load(const double* p) { return _mm256_load_pd(p); }
    static VASKEL_INLINE void store(double* p, R x) { _mm256_store_pd(p, x); }
    static VASKEL_INLINE R loadu(const double* p) { return _mm256_loadu_pd(p); }
    static VASKEL_INLINE void storeu(double* p, R x) { _mm256_storeu_pd(p, x); }
    static VASKEL_INLINE void stream(double* p, R x) { _mm256_stream_pd(p, x); }
    static VASKEL_INLINE R broadcast(double x) { return _mm256_set1_pd(x); }
    static VASKEL_INLINE R zero() { return _mm256_setzero_pd(); }
    static VASKEL_INLINE R iota() { return _mm256_setr_pd(0, 1, 2, 3); }
    static VASKEL_INLINE R add(R a, R b) { return _mm256_add_pd(a, b); }
    static VASKEL_INLINE R sub(R a, R b) { return _mm256_sub_pd(a, b); }
    static VASKEL_INLINE R mul(R a, R b) { return _mm256_mul_pd(a, b); }
    static VASKEL_INLINE R div(R a, R b) { return _mm256_div_pd(a, b); }
    static VASKEL_INLINE R keep_greater(R x, R m) { return _mm256_max_pd(x, m); }
    static VASKEL_INLINE M greater(R a, R b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static VASKEL_INLINE M equal(R a, R b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static VASKEL_INLINE R select(M m, R a, R b) { return _mm256_blendv_pd(b, a, m); }
    static VASKEL_INLINE M mask_and(M a, M b) { return _mm256_and_pd(a, b); }
    static VASKEL_INLINE M mask_andnot(M a, M b) { return _mm256_andnot_pd(a, b); }
    static VASKEL_INLINE bool any(M m) { return _mm256_movemask_pd(m) != 0; }
    static VASKEL_INLINE unsigned bits(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
    static VASKEL_INLINE M below(std::int64_t k) {
        const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
        return _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(k), lane));
    }
    static VASKEL_INLINE R max_across(R x) {
        x = _mm256_max_pd(x, _mm256_permute2f128_pd(x, x, 0x01));
        return _mm256_max_pd(x, _mm256_permute_pd(x, 0x5));
    }
    static VASKEL_INLINE R min_across(R x) {
        x = _mm256_min_pd(x, _mm256_permute2f128_pd(x, x, 0x01));
        return _mm256_min_pd(x, _mm256_permute_pd(x, 0x5));
    }
    static VASKEL_INLINE double lane0(R x) { return _mm256_cvtsd_f64(x); }
    static VASKEL_INLINE M infinite(R x) {
        const R abs = _mm256_and_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff)));
        return _mm256_cmp_pd(abs, _mm256_set1_pd(__builtin_inf()), _CMP_EQ_OQ);
    }
    static VASKEL_INLINE double add_lanes(double r, R x) {
        const __m128d lo = _mm256_castpd256_pd128(x), hi = _mm256_extractf128_pd(x, 1);
        r = r + _mm_cvtsd_f64(lo);
        r = r + _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
        r = r + _mm_cvtsd_f64(hi);
        r = r + _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
        return r;
    }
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
    template <class I>
    static VASKEL_INLINE void store_index(I* p, R x) {
        const __m128i v = _mm256_cvttpd_epi32(x);
        if constexpr (sizeof(I) == 2) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(v, v));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
        }
    }
    // Defined in core/vmath/exp_log.hpp.
    static R exp(R x);
    static R log(R x);
    static R log_near1_aware(R x);

    // The lanes' bits as 64-bit integers, for the library's exp and log
    // sequences (core/vmath/exp_log.inc) and for nothing else: fused_mul_add
    // rounds once where a * b + c written out rounds twice.
    using I = __m256i;
    static constexpr unsigned kAll = 0xf;  // bits() of a mask with every lane set
    static VASKEL_INLINE I as_bits(R x) { return _mm256_castpd_si256(x); }
    static VASKEL_INLINE R from_bits(I v) { return _mm256_castsi256_pd(v); }
    static VASKEL_INLINE I ibroadcast(std::uint64_t b) {
        return _mm256_set1_epi64x(static_cast<long long>(b));
    }
    static VASKEL_INLINE R of_bits(std::uint64_t b) { return from_bits(ibroadcast(b)); }
    static VASKEL_INLINE I iand(I a, I b) { return _mm256_and_si256(a, b); }
    static VASKEL_INLINE I iadd(I a, I b) { return _mm256_add_epi64(a, b); }
    static VASKEL_INLINE I isub(I a, I b) { return _mm256_sub_epi64(a, b); }
    template <int k>
    static VASKEL_INLINE I shl(I a) {
        return _mm256_slli_epi64(a, k);
    }
    template <int k>
    static VASKEL_INLINE I shr(I a) {
        return _mm256_srli_epi64(a, k);
    }
    // a < b, a >= b, a == b for a and b below 2^63; lo <= a < end as unsigned
    // numbers (lo and end below 2^63).
    static VASKEL_INLINE M ibelow(I a, std::uint64_t b) {
        return from_bits(_mm256_cmpgt_epi64(ibroadcast(b), a));
    }
    static VASKEL_INLINE M iat_least(I a, std::uint64_t b) {
        return from_bits(_mm256_cmpgt_epi64(a, ibroadcast(b - 1)));
    }
    static VASKEL_INLINE M iequal(I a, std::uint64_t b) {
        return from_bits(_mm256_cmpeq_epi64(a, ibroadcast(b)));
    }
    static VASKEL_INLINE M iin_range(I a, std::uint64_t lo, std::uint64_t end) {
        return from_bits(_mm256_and_si256(_mm256_cmpgt_epi64(a, ibroadcast(lo - 1)),
                                          _mm256_cmpgt_epi64(ibroadcast(end), a)));
    }
    // bits() of the lanes outside [lo, end).
    static VASKEL_INLINE unsigned ioutside(I a, std::uint64_t lo, std::uint64_t end) {
        return bits(iin_range(a, lo, end)) ^ kAll;
    }
    // (double)(a >> 52), the shift arithmetic: from the high 32 bits of each
    // lane (AVX2 has neither a 64-bit arithmetic shift nor an int64 -> double
    // conversion); exact.
    static VASKEL_INLINE R exponent_of(I a) {
        const I hi32 = _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7));
        return _mm256_cvtepi32_pd(_mm_srai_epi32(_mm256_castsi256_si128(hi32), 20));
    }
    static VASKEL_INLINE R fused_mul_add(R a, R b, R c) { return _mm256_fmadd_pd(a, b, c); }
    // m ? 0.0 : x
    static VASKEL_INLINE R zero_where(M m, R x) { return _mm256_andnot_pd(m, x); }
    // a[l] = tab[2 j_l], b[l] = tab[2 j_l + 1] where off[l] = 16 j_l (the byte
    // offset of pair j_l): two hardware gathers, or (the default, faster on
    // the CPUs measured) one 128-bit load per lane and a transpose.
    template <bool Gather>
    static VASKEL_INLINE void table_pairs(const std::uint64_t* tab, I off, R& a, R& b) {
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
};

}  // namespace vaskel::lanes::avx2
VASKEL_END_AVX2

VASKEL_BEGIN_AVX512
namespace vaskel::lanes::avx512 {

struct D {
    using R = __m512d;
    using M = __mmask8;
    using Narrow = avx2::D;
    static constexpr std::int64_t n = 8;

    static VASKEL_INLINE R load(const double* p) { return _mm512_load_pd(p); }
    static VASKEL_INLINE void store(double* p, R x) { _mm512_store_pd(p, x); }
    static VASKEL_INLINE R loadu(const double* p) { return _mm512_loadu_pd(p); }
    static VASKEL_INLINE void storeu(double* p, R x) { _mm512_storeu_pd(p, x); }
    static VASKEL_INLINE void stream(double* p, R x) { _mm512_stream_pd(p, x); }
    static VASKEL_INLINE R broadcast(double x) { return _mm512_set1_pd(x); }
    static VASKEL_INLINE R zero() { return _mm512_setzero_pd(); }
    static VASKEL_INLINE R iota() { return _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7); }
    static VASKEL_INLINE R add(R a, R b) { return _mm512_add_pd(a, b); }
    static VASKEL_INLINE R sub(R a, R b) { return _mm512_sub_pd(a, b); }
    static VASKEL_INLINE R mul(R a, R b) { return _mm512_mul_pd(a, b); }
    static VASKEL_INLINE R div(R a, R b) { return _mm512_div_pd(a, b); }
    static VASKEL_INLINE R keep_greater(R x, R m) { return _mm512_max_pd(x, m); }
    static VASKEL_INLINE M greater(R a, R b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static VASKEL_INLINE M equal(R a, R b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static VASKEL_INLINE R select(M m, R a, R b) { return _mm512_mask_mov_pd(b, m, a); }
    static VASKEL_INLINE M mask_and(M a, M b) { return static_cast<M>(a & b); }
    static VASKEL_INLINE M mask_andnot(M a, M b) { return static_cast<M>(~a & b); }
    static VASKEL_INLINE bool any(M m) { return m != 0; }
    static VASKEL_INLINE unsigned bits(M m) { return m; }
    static VASKEL_INLINE M below(std::int64_t k) {
        return k >= 8 ? M{0xff} : static_cast<M>((1u << k) - 1u);
    }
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
    static VASKEL_INLINE double lane0(R x) { return _mm512_cvtsd_f64(x); }
    static VASKEL_INLINE M infinite(R x) {
        return _mm512_fpclass_pd_mask(x, 0x08 | 0x10);  // +inf, -inf
    }
    static VASKEL_INLINE double add_lanes(double r, R x) {
        const __m128d q[4] = {_mm512_castpd512_pd128(x), _mm512_extractf64x2_pd(x, 1),
                              _mm512_extractf64x2_pd(x, 2), _mm512_extractf64x2_pd(x, 3)};
        for (const __m128d v : q) {
            r = r + _mm_cvtsd_f64(v);
            r = r + _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
        }
        return r;
    }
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
    template <class I>
    static VASKEL_INLINE void store_index(I* p, R x) {
        const __m256i v = _mm512_cvttpd_epi32(x);
        if constexpr (sizeof(I) == 2) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtepi32_epi16(v));
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
        }
    }
    // Defined in core/vmath/exp_log.hpp.
    static R exp(R x);
    static R log(R x);
    static R log_near1_aware(R x);

    // The lanes' bits as 64-bit integers, for the library's exp and log
    // sequences only (see avx2::D).
    using I = __m512i;
    static constexpr unsigned kAll = 0xff;
    static VASKEL_INLINE I as_bits(R x) { return _mm512_castpd_si512(x); }
    static VASKEL_INLINE R from_bits(I v) { return _mm512_castsi512_pd(v); }
    static VASKEL_INLINE I ibroadcast(std::uint64_t b) {
        return _mm512_set1_epi64(static_cast<long long>(b));
    }
    static VASKEL_INLINE R of_bits(std::uint64_t b) { return from_bits(ibroadcast(b)); }
    static VASKEL_INLINE I iand(I a, I b) { return _mm512_and_si512(a, b); }
    static VASKEL_INLINE I iadd(I a, I b) { return _mm512_add_epi64(a, b); }
    static VASKEL_INLINE I isub(I a, I b) { return _mm512_sub_epi64(a, b); }
    template <int k>
    static VASKEL_INLINE I shl(I a) {
        return _mm512_slli_epi64(a, k);
    }
    template <int k>
    static VASKEL_INLINE I shr(I a) {
        return _mm512_srli_epi64(a, k);
    }
    static VASKEL_INLINE M ibelow(I a, std::uint64_t b) {
        return _mm512_cmp_epu64_mask(a, ibroadcast(b), _MM_CMPINT_LT);
    }
    static VASKEL_INLINE M iat_least(I a, std::uint64_t b) {
        return _mm512_cmp_epu64_mask(a, ibroadcast(b), _MM_CMPINT_NLT);
    }
    static VASKEL_INLINE M iequal(I a, std::uint64_t b) {
        return _mm512_cmpeq_epi64_mask(a, ibroadcast(b));
    }
    static VASKEL_INLINE M iin_range(I a, std::uint64_t lo, std::uint64_t end) {
        return _mm512_cmp_epu64_mask(_mm512_sub_epi64(a, ibroadcast(lo)), ibroadcast(end - lo),
                                     _MM_CMPINT_LT);
    }
    static VASKEL_INLINE unsigned ioutside(I a, std::uint64_t lo, std::uint64_t end) {
        return _mm512_cmp_epu64_mask(_mm512_sub_epi64(a, ibroadcast(lo)), ibroadcast(end - lo),
                                     _MM_CMPINT_NLT);
    }
    static VASKEL_INLINE R exponent_of(I a) { return _mm512_cvtepi64_pd(_mm512_srai_epi64(a, 52)); }
    static VASKEL_INLINE R fused_mul_add(R a, R b, R c) { return _mm512_fmadd_pd(a, b, c); }
    static VASKEL_INLINE R zero_where(M m, R x) {
        return _mm512_mask_mov_pd(x, m, _mm512_setzero_pd());
    }
    template <bool Gather>
    static VASKEL_INLINE void table_pairs(const std::uint64_t* tab, I off, R& a, R& b) {
        const double* base = reinterpret_cast<const double*>(tab);
        if constexpr (Gather) {
            a = _mm512_i64gather_pd(off, base, 1);
            b = _mm512_i64gather_pd(off, base + 1, 1);
        } else {
            alignas(64) long long o[8];
            _mm512_store_si512(o, off);
            const __m512d p0246 = pair_rows(tab, o[0], o[2], o[4], o[6]);
            const __m512d p1357 = pair_rows(tab, o[1], o[3], o[5], o[7]);
            a = _mm512_unpacklo_pd(p0246, p1357);
            b = _mm512_unpackhi_pd(p0246, p1357);
        }
    }

  private:
    // The four 16-byte pairs at byte offsets k0..k3 of tab, as [pair0 | pair1 | pair2 | pair3].
    static VASKEL_INLINE __m512d pair_rows(const std::uint64_t* tab, long long k0, long long k1,
                                           long long k2, long long k3) {
        const char* c = reinterpret_cast<const char*>(tab);
        const auto at = [c](long long k) {
            return _mm_load_pd(reinterpret_cast<const double*>(c + k));
        };
        const __m256d lo = _mm256_insertf128_pd(_mm256_castpd128_pd256(at(k0)), at(k1), 1);
        const __m256d hi = _mm256_insertf128_pd(_mm256_castpd128_pd256(at(k2)), at(k3), 1);
        return _mm512_insertf64x4(_mm512_castpd256_pd512(lo), hi, 1);
    }
};

}  // namespace vaskel::lanes::avx512
VASKEL_END_AVX512

#endif  // VASKEL_X86

// The vector sets' exp and log.
#include "core/vmath/exp_log.hpp"
