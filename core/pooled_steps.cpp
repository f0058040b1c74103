// The pooled steps on contiguous columns for each exp/log path; the step code
// itself is pooled_steps.inc, compiled here once per path (and the scalar path
// a second time in AVX encoding).
//
// This file is compiled for baseline x86-64: the AVX2 and AVX-512 versions are
// compiled in target regions (core/simd/isa.hpp) and only called when vmath::active_path()
// says the CPU has the instructions and the vector exp/log passed the
// self-check; the scalar path's AVX form only on a CPU with AVX2.
#include "core/pooled_steps.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/vmath/exp_log.hpp"

namespace vaskel::pooled {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Two doubles in the compiler's generic vectors (SSE2 on baseline x86-64,
// NEON on ARM), for the arithmetic around the scalar calls: the same IEEE
// operations as on single doubles. Comparisons give lane masks, and
// mask ? x : y picks lane by lane.
using Pair = double __attribute__((vector_size(16)));
using PairMask = std::int64_t __attribute__((vector_size(16)));

inline Pair pair(double x) noexcept {
    return Pair{x, x};
}
inline Pair load_pair(const double* p) noexcept {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store_pair(double* p, Pair v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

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

// Fetches the next line(s) of each stream.
inline void fetch_line(LineStream& s, bool write) noexcept {
    if (s.count <= 0) return;
    if (write) {
        __builtin_prefetch(s.first, 1, 3);
        if (s.second != 0) __builtin_prefetch(s.first + s.second, 1, 3);
    } else {
        __builtin_prefetch(s.first, 0, 3);
        if (s.second != 0) __builtin_prefetch(s.first + s.second, 0, 3);
    }
    s.first += s.stride;
    --s.count;
}

inline void fetch_next(Prefetch& p) noexcept {
    fetch_line(p.read, false);
    fetch_line(p.write, true);
}

inline void fetch_all(Prefetch& p) noexcept {
    while (p.read.count > 0 || p.write.count > 0)
        fetch_next(p);
}

// The scalar path: the library's exp and log (vmath::lib_exp, lib_log), one
// call per value (in the loops of symmetric_states_listed and exp_sum), and
// on a CPU without AVX2 two states per register for the arithmetic around
// them (ScalarAvx2Lanes below takes four where the CPU has AVX2).
struct ScalarLanes {
    using R = Pair;
    using M = PairMask;
    static constexpr std::int64_t W = 2;
    static constexpr bool kScalarCalls = true;
    static R load(const double* p) noexcept { return load_pair(p); }
    static void store(double* p, R x) noexcept { store_pair(p, x); }
    static R set1(double x) noexcept { return pair(x); }
    static R add(R a, R b) noexcept { return a + b; }
    static R sub(R a, R b) noexcept { return a - b; }
    static R vmax(R x, R acc) noexcept { return x > acc ? x : acc; }
    static M gt(R a, R b) noexcept { return a > b; }
    static M eq(R a, R b) noexcept { return a == b; }
    static R select(M m, R a, R b) noexcept { return m ? a : b; }
    static M and_(M a, M b) noexcept { return a & b; }
    static bool any(M m) noexcept { return m[0] != 0 || m[1] != 0; }
    static unsigned bits(M m) noexcept {
        return static_cast<unsigned>(m[0] != 0) | static_cast<unsigned>(m[1] != 0) << 1;
    }
    static M first(std::int64_t n) noexcept {
        return M{-std::int64_t{n > 0}, -std::int64_t{n > 1}};
    }
};

namespace scalar {
#include "core/pooled_steps.inc"
}  // namespace scalar

// The steps with the signature of StepFn, out of line.
void forward_scalar(const StepTerms& t, std::int64_t k, const double* src, const double* e,
                    double* next, double* work, Prefetch& pf) noexcept {
    scalar::forward_step<ScalarLanes>(t, k, src, e, next, work, pf);
}
void backward_scalar(const StepTerms& t, std::int64_t k, const double* src, const double* e,
                     double* next, double* work, Prefetch& pf) noexcept {
    scalar::backward_step<ScalarLanes>(t, k, src, e, next, work, pf);
}

#ifdef VASKEL_X86

// The vector exp and log are inlined from here on.
VASKEL_BEGIN_AVX512_WARNINGS

// The library's near-1 range of log, [1 - 2^-4, 1 + 0x1.09p-4) as bit
// patterns, and 1.0 (whose logarithm it returns as +0).
constexpr std::uint64_t kNear1Low = 0x3fee000000000000;
constexpr std::uint64_t kNear1End = 0x3ff1090000000000;
constexpr std::uint64_t kOneBits = 0x3ff0000000000000;

using vmath::detail::i4;
using vmath::detail::i8;

struct Avx2Lanes {
    using R = __m256d;
    using M = __m256d;  // all-ones lanes
    static constexpr std::int64_t W = 4;
    static constexpr bool kScalarCalls = false;
    VASKEL_TARGET_AVX2 VASKEL_INLINE static R load(const double* p) noexcept {
        return _mm256_loadu_pd(p);
    }
    VASKEL_TARGET_AVX2 VASKEL_INLINE static void store(double* p, R x) noexcept {
        _mm256_storeu_pd(p, x);
    }
    VASKEL_TARGET_AVX2 VASKEL_INLINE static R set1(double x) noexcept { return _mm256_set1_pd(x); }
    VASKEL_TARGET_AVX2 VASKEL_INLINE static R add(R a, R b) noexcept { return _mm256_add_pd(a, b); }
    VASKEL_TARGET_AVX2 VASKEL_INLINE static R sub(R a, R b) noexcept { return _mm256_sub_pd(a, b); }
    // maxpd returns its second operand unless the first is greater.
    VASKEL_TARGET_AVX2 VASKEL_INLINE static R vmax(R x, R acc) noexcept {
        return _mm256_max_pd(x, acc);
    }
    VASKEL_TARGET_AVX2 VASKEL_INLINE static M gt(R a, R b) noexcept {
        return _mm256_cmp_pd(a, b, _CMP_GT_OQ);
    }
    VASKEL_TARGET_AVX2 VASKEL_INLINE static M eq(R a, R b) noexcept {
        return _mm256_cmp_pd(a, b, _CMP_EQ_OQ);
    }
    VASKEL_TARGET_AVX2 VASKEL_INLINE static R select(M m, R a, R b) noexcept {
        return _mm256_blendv_pd(b, a, m);
    }
    VASKEL_TARGET_AVX2 VASKEL_INLINE static bool any(M m) noexcept {
        return _mm256_movemask_pd(m) != 0;
    }
    VASKEL_TARGET_AVX2 VASKEL_INLINE static unsigned bits(M m) noexcept {
        return static_cast<unsigned>(_mm256_movemask_pd(m));
    }
    VASKEL_TARGET_AVX2 VASKEL_INLINE static M first(std::int64_t n) noexcept {
        const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
        return _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(n), lane));
    }
    VASKEL_TARGET_AVX2 VASKEL_INLINE static M and_(M a, M b) noexcept {
        return _mm256_and_pd(a, b);
    }
    VASKEL_TARGET_AVX2 VASKEL_INLINE static M andnot(M a, M b) noexcept {
        return _mm256_andnot_pd(a, b);
    }
    VASKEL_TARGET_AVX2 VASKEL_INLINE static R exp(R x) noexcept { return vmath::exp4(x); }
    // log4, without its general path when every lane is in the library's
    // near-1 range (where log4 takes the near-1 polynomial for the lane
    // anyway). On the benchmark's copying models a quarter to a third of
    // the sums of the three-term log-sums lie in that range, spread over
    // most registers: a few percent of the registers have it in every lane.
    VASKEL_TARGET_AVX2 VASKEL_INLINE static R log(R x) noexcept {
        const __m256i ix = _mm256_castpd_si256(x);
        const __m256i near1 = _mm256_and_si256(_mm256_cmpgt_epi64(ix, i4(kNear1Low - 1)),
                                               _mm256_cmpgt_epi64(i4(kNear1End), ix));
        if (_mm256_movemask_pd(_mm256_castsi256_pd(near1)) == 0xf) {
            const __m256d one = _mm256_castsi256_pd(_mm256_cmpeq_epi64(ix, i4(kOneBits)));
            return _mm256_andnot_pd(one, vmath::detail::log4_near1(x));
        }
        return vmath::log4(x);
    }
    // r + x[0] + x[1] + x[2] + x[3], one addition after the other.
    VASKEL_TARGET_AVX2 VASKEL_INLINE static double add_lanes(double r, R x) noexcept {
        const __m128d lo = _mm256_castpd256_pd128(x), hi = _mm256_extractf128_pd(x, 1);
        r = r + _mm_cvtsd_f64(lo);
        r = r + _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
        r = r + _mm_cvtsd_f64(hi);
        r = r + _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
        return r;
    }
};

VASKEL_BEGIN_AVX2
namespace avx2 {
#include "core/pooled_steps.inc"
}  // namespace avx2
// The scalar path once more, its arithmetic around the library calls in AVX2
// registers: four states per instruction instead of two, and selects in one
// instruction (blendv) instead of three. The same IEEE operations, so the
// same bits.
struct ScalarAvx2Lanes : Avx2Lanes {
    static constexpr bool kScalarCalls = true;
};
namespace scalar_avx2 {
#include "core/pooled_steps.inc"
}  // namespace scalar_avx2
VASKEL_END_AVX2

struct Avx512Lanes {
    using R = __m512d;
    using M = __mmask8;
    static constexpr std::int64_t W = 8;
    static constexpr bool kScalarCalls = false;
    VASKEL_TARGET_AVX512 VASKEL_INLINE static R load(const double* p) noexcept {
        return _mm512_loadu_pd(p);
    }
    VASKEL_TARGET_AVX512 VASKEL_INLINE static void store(double* p, R x) noexcept {
        _mm512_storeu_pd(p, x);
    }
    VASKEL_TARGET_AVX512 VASKEL_INLINE static R set1(double x) noexcept {
        return _mm512_set1_pd(x);
    }
    VASKEL_TARGET_AVX512 VASKEL_INLINE static R add(R a, R b) noexcept {
        return _mm512_add_pd(a, b);
    }
    VASKEL_TARGET_AVX512 VASKEL_INLINE static R sub(R a, R b) noexcept {
        return _mm512_sub_pd(a, b);
    }
    VASKEL_TARGET_AVX512 VASKEL_INLINE static R vmax(R x, R acc) noexcept {
        return _mm512_max_pd(x, acc);
    }
    VASKEL_TARGET_AVX512 VASKEL_INLINE static M gt(R a, R b) noexcept {
        return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ);
    }
    VASKEL_TARGET_AVX512 VASKEL_INLINE static M eq(R a, R b) noexcept {
        return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ);
    }
    VASKEL_TARGET_AVX512 VASKEL_INLINE static R select(M m, R a, R b) noexcept {
        return _mm512_mask_blend_pd(m, b, a);
    }
    VASKEL_TARGET_AVX512 VASKEL_INLINE static bool any(M m) noexcept { return m != 0; }
    VASKEL_TARGET_AVX512 VASKEL_INLINE static M first(std::int64_t n) noexcept {
        return n >= 8 ? M{0xff} : static_cast<M>((1u << n) - 1u);
    }
    VASKEL_TARGET_AVX512 VASKEL_INLINE static M and_(M a, M b) noexcept {
        return static_cast<M>(a & b);
    }
    VASKEL_TARGET_AVX512 VASKEL_INLINE static M andnot(M a, M b) noexcept {
        return static_cast<M>(~a & b);
    }
    VASKEL_TARGET_AVX512 VASKEL_INLINE static R exp(R x) noexcept { return vmath::exp8(x); }
    // log8, without its general path when every lane is in the near-1 range
    // (as for Avx2Lanes::log).
    VASKEL_TARGET_AVX512 VASKEL_INLINE static R log(R x) noexcept {
        const __m512i ix = _mm512_castpd_si512(x);
        const __mmask8 near1 = _mm512_cmp_epu64_mask(_mm512_sub_epi64(ix, i8(kNear1Low)),
                                                     i8(kNear1End - kNear1Low), _MM_CMPINT_LT);
        if (near1 == 0xff) {
            const __mmask8 one = _mm512_cmpeq_epi64_mask(ix, i8(kOneBits));
            return _mm512_mask_mov_pd(vmath::detail::log8_near1(x), one, _mm512_setzero_pd());
        }
        return vmath::log8(x);
    }
    // r + x[0] + ... + x[7], one addition after the other.
    VASKEL_TARGET_AVX512 VASKEL_INLINE static double add_lanes(double r, R x) noexcept {
        const __m128d q[4] = {_mm512_castpd512_pd128(x), _mm512_extractf64x2_pd(x, 1),
                              _mm512_extractf64x2_pd(x, 2), _mm512_extractf64x2_pd(x, 3)};
        for (const __m128d v : q) {
            r = r + _mm_cvtsd_f64(v);
            r = r + _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
        }
        return r;
    }
};

VASKEL_BEGIN_AVX512
namespace avx512 {
#include "core/pooled_steps.inc"
}  // namespace avx512
VASKEL_END_AVX512

VASKEL_TARGET_AVX2 void forward_scalar_avx2(const StepTerms& t, std::int64_t k, const double* src,
                                            const double* e, double* next, double* work,
                                            Prefetch& pf) noexcept {
    scalar_avx2::forward_step<ScalarAvx2Lanes>(t, k, src, e, next, work, pf);
}
VASKEL_TARGET_AVX2 void backward_scalar_avx2(const StepTerms& t, std::int64_t k, const double* src,
                                             const double* e, double* next, double* work,
                                             Prefetch& pf) noexcept {
    scalar_avx2::backward_step<ScalarAvx2Lanes>(t, k, src, e, next, work, pf);
}
VASKEL_TARGET_AVX2 void forward_avx2(const StepTerms& t, std::int64_t k, const double* src,
                                     const double* e, double* next, double* work,
                                     Prefetch& pf) noexcept {
    avx2::forward_step<Avx2Lanes>(t, k, src, e, next, work, pf);
}
VASKEL_TARGET_AVX2 void backward_avx2(const StepTerms& t, std::int64_t k, const double* src,
                                      const double* e, double* next, double* work,
                                      Prefetch& pf) noexcept {
    avx2::backward_step<Avx2Lanes>(t, k, src, e, next, work, pf);
}
VASKEL_TARGET_AVX512 void forward_avx512(const StepTerms& t, std::int64_t k, const double* src,
                                         const double* e, double* next, double* work,
                                         Prefetch& pf) noexcept {
    avx512::forward_step<Avx512Lanes>(t, k, src, e, next, work, pf);
}
VASKEL_TARGET_AVX512 void backward_avx512(const StepTerms& t, std::int64_t k, const double* src,
                                          const double* e, double* next, double* work,
                                          Prefetch& pf) noexcept {
    avx512::backward_step<Avx512Lanes>(t, k, src, e, next, work, pf);
}

// Transposes of 8 x 8 doubles (AVX-512) and 4 x 4 (AVX2) for the blocks of 8
// loci; the rows that do not fill a whole tile are copied one by one.
inline void copy_rows_in(const char* first, std::int64_t row_stride, std::int64_t row0,
                         std::int64_t row1, double* cols, std::int64_t stride) noexcept {
    for (std::int64_t s = row0; s < row1; ++s) {
        const char* row = first + s * row_stride;
        for (std::int64_t b = 0; b < 8; ++b)
            std::memcpy(cols + b * stride + s, row + b * sizeof(double), sizeof(double));
    }
}

inline void copy_rows_out(char* first, std::int64_t row_stride, std::int64_t row0,
                          std::int64_t row1, const double* cols, std::int64_t stride) noexcept {
    for (std::int64_t s = row0; s < row1; ++s) {
        char* row = first + s * row_stride;
        for (std::int64_t b = 0; b < 8; ++b)
            std::memcpy(row + b * sizeof(double), cols + b * stride + s, sizeof(double));
    }
}

// r[q] (row q of an 8 x 8 tile) becomes column q.
VASKEL_TARGET_AVX512 VASKEL_INLINE void transpose8(__m512d (&r)[8]) noexcept {
    const __m512d t0 = _mm512_unpacklo_pd(r[0], r[1]), t1 = _mm512_unpackhi_pd(r[0], r[1]);
    const __m512d t2 = _mm512_unpacklo_pd(r[2], r[3]), t3 = _mm512_unpackhi_pd(r[2], r[3]);
    const __m512d t4 = _mm512_unpacklo_pd(r[4], r[5]), t5 = _mm512_unpackhi_pd(r[4], r[5]);
    const __m512d t6 = _mm512_unpacklo_pd(r[6], r[7]), t7 = _mm512_unpackhi_pd(r[6], r[7]);
    const __m512d u0 = _mm512_shuffle_f64x2(t0, t2, 0x88), u1 = _mm512_shuffle_f64x2(t1, t3, 0x88);
    const __m512d u2 = _mm512_shuffle_f64x2(t0, t2, 0xdd), u3 = _mm512_shuffle_f64x2(t1, t3, 0xdd);
    const __m512d u4 = _mm512_shuffle_f64x2(t4, t6, 0x88), u5 = _mm512_shuffle_f64x2(t5, t7, 0x88);
    const __m512d u6 = _mm512_shuffle_f64x2(t4, t6, 0xdd), u7 = _mm512_shuffle_f64x2(t5, t7, 0xdd);
    r[0] = _mm512_shuffle_f64x2(u0, u4, 0x88);
    r[1] = _mm512_shuffle_f64x2(u1, u5, 0x88);
    r[2] = _mm512_shuffle_f64x2(u2, u6, 0x88);
    r[3] = _mm512_shuffle_f64x2(u3, u7, 0x88);
    r[4] = _mm512_shuffle_f64x2(u0, u4, 0xdd);
    r[5] = _mm512_shuffle_f64x2(u1, u5, 0xdd);
    r[6] = _mm512_shuffle_f64x2(u2, u6, 0xdd);
    r[7] = _mm512_shuffle_f64x2(u3, u7, 0xdd);
}

VASKEL_TARGET_AVX512 void gather8_avx512(const char* first, std::int64_t row_stride,
                                         std::int64_t row0, std::int64_t row1, double* cols,
                                         std::int64_t stride) noexcept {
    std::int64_t s = row0;
    for (; s + 8 <= row1; s += 8) {
        __m512d r[8];
        for (int q = 0; q < 8; ++q)
            r[q] = _mm512_loadu_pd(reinterpret_cast<const double*>(first + (s + q) * row_stride));
        transpose8(r);
        for (int q = 0; q < 8; ++q)
            _mm512_storeu_pd(cols + q * stride + s, r[q]);
    }
    copy_rows_in(first, row_stride, s, row1, cols, stride);
}

// When every row's 8 values fill one cache line, they are written with
// streaming stores: the line is not read first (the k x l matrices are far
// larger than the caches, and nothing here reads them again).
bool lines_of_rows(const char* first, std::int64_t row_stride) noexcept {
    return reinterpret_cast<std::uintptr_t>(first) % 64 == 0 && row_stride % 64 == 0;
}

VASKEL_TARGET_AVX512 void scatter8_avx512(char* first, std::int64_t row_stride, std::int64_t row0,
                                          std::int64_t row1, const double* cols,
                                          std::int64_t stride) noexcept {
    const bool stream = lines_of_rows(first, row_stride);
    std::int64_t s = row0;
    for (; s + 8 <= row1; s += 8) {
        __m512d r[8];
        for (int q = 0; q < 8; ++q)
            r[q] = _mm512_loadu_pd(cols + q * stride + s);
        transpose8(r);
        for (int q = 0; q < 8; ++q) {
            double* row = reinterpret_cast<double*>(first + (s + q) * row_stride);
            if (stream) {
                _mm512_stream_pd(row, r[q]);
            } else {
                _mm512_storeu_pd(row, r[q]);
            }
        }
    }
    if (stream) _mm_sfence();
    copy_rows_out(first, row_stride, s, row1, cols, stride);
}

// r[q] (row q of a 4 x 4 tile) becomes column q.
VASKEL_TARGET_AVX2 VASKEL_INLINE void transpose4(__m256d (&r)[4]) noexcept {
    const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]), t1 = _mm256_unpackhi_pd(r[0], r[1]);
    const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]), t3 = _mm256_unpackhi_pd(r[2], r[3]);
    r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

VASKEL_TARGET_AVX2 void gather8_avx2(const char* first, std::int64_t row_stride, std::int64_t row0,
                                     std::int64_t row1, double* cols,
                                     std::int64_t stride) noexcept {
    std::int64_t s = row0;
    for (; s + 4 <= row1; s += 4) {
        for (int half = 0; half < 2; ++half) {
            __m256d r[4];
            for (int q = 0; q < 4; ++q) {
                const char* row = first + (s + q) * row_stride + half * 4 * sizeof(double);
                r[q] = _mm256_loadu_pd(reinterpret_cast<const double*>(row));
            }
            transpose4(r);
            for (int q = 0; q < 4; ++q)
                _mm256_storeu_pd(cols + (half * 4 + q) * stride + s, r[q]);
        }
    }
    copy_rows_in(first, row_stride, s, row1, cols, stride);
}

VASKEL_TARGET_AVX2 void scatter8_avx2(char* first, std::int64_t row_stride, std::int64_t row0,
                                      std::int64_t row1, const double* cols,
                                      std::int64_t stride) noexcept {
    const bool stream = lines_of_rows(first, row_stride);
    std::int64_t s = row0;
    for (; s + 4 <= row1; s += 4) {
        for (int half = 0; half < 2; ++half) {
            __m256d r[4];
            for (int q = 0; q < 4; ++q)
                r[q] = _mm256_loadu_pd(cols + (half * 4 + q) * stride + s);
            transpose4(r);
            for (int q = 0; q < 4; ++q) {
                char* row = first + (s + q) * row_stride + half * 4 * sizeof(double);
                if (stream) {
                    _mm256_stream_pd(reinterpret_cast<double*>(row), r[q]);
                } else {
                    _mm256_storeu_pd(reinterpret_cast<double*>(row), r[q]);
                }
            }
        }
    }
    if (stream) _mm_sfence();
    copy_rows_out(first, row_stride, s, row1, cols, stride);
}

VASKEL_END_AVX512_WARNINGS

#endif  // VASKEL_X86

}  // namespace

StepKernels step_kernels(vmath::Path path) noexcept {
#ifdef VASKEL_X86
    if (path == vmath::Path::avx512)
        return {forward_avx512, backward_avx512, gather8_avx512, scatter8_avx512};
    if (path == vmath::Path::avx2)
        return {forward_avx2, backward_avx2, gather8_avx2, scatter8_avx2};
    // The scalar path: the library's exp and log, whatever the CPU; the code
    // around the calls in AVX encoding where the CPU has it.
    if (vmath::detail::cpu_has(vmath::Path::avx2)) {
        return {forward_scalar_avx2, backward_scalar_avx2, gather8_avx2, scatter8_avx2};
    }
#endif
    (void)path;
    return {forward_scalar, backward_scalar, nullptr, nullptr};
}

}  // namespace vaskel::pooled
