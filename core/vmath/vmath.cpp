// Vectorised exp and log, bit-identical to the system math library; see vec_math.hpp.
//
// This file is compiled for baseline x86-64: the AVX2 and AVX-512 functions carry target
// attributes and are only called after runtime CPU detection and the self-check.
#include "core/vmath/vmath.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <mutex>

#include "core/vmath/exp_log.hpp"

// GNU libc on x86-64 exports the inner routines of exp and log for old binaries. A build
// with VASKEL_NO_LIBM_INNER defined leaves them alone, as on every other C library.
#if defined(VASKEL_X86) && defined(__GLIBC__) && !defined(VASKEL_NO_LIBM_INNER)
#define VASKEL_LIBM_INNER 1
#include <dlfcn.h>
#endif

namespace vaskel::vmath {

namespace detail {

namespace {
double public_exp(double x) noexcept {
    return std::exp(x);
}
double public_log(double x) noexcept {
    return std::log(x);
}
}  // namespace

std::atomic<ScalarFn> g_exp_entry{public_exp};
std::atomic<ScalarFn> g_log_entry{public_log};

[[gnu::cold]] [[gnu::noinline]] void exp_lanes_scalar(const double* x, double* y,
                                                      unsigned mask) noexcept {
    for (; mask != 0; mask &= mask - 1) {
        const int l = std::countr_zero(mask);
        y[l] = std::exp(x[l]);
    }
}

[[gnu::cold]] [[gnu::noinline]] void log_lanes_scalar(const double* x, double* y,
                                                      unsigned mask) noexcept {
    for (; mask != 0; mask &= mask - 1) {
        const int l = std::countr_zero(mask);
        y[l] = std::log(x[l]);
    }
}

namespace {

// Edge values of exp: zeros, subnormals, infinities, NaNs with payloads, DBL_MAX, the bounds of
// the library's tiny (|x| < 2^-54) and special (|x| >= 512) ranges, the overflow threshold, the
// thresholds of subnormal and zero results, and a few ordinary points.
constexpr std::uint64_t kExpEdges[] = {
    0x0000000000000000, 0x8000000000000000,  // +-0
    0x0000000000000001, 0x8000000000000001,  // +-smallest subnormal
    0x000fffffffffffff, 0x800fffffffffffff,  // +-largest subnormal
    0x0010000000000000, 0x8010000000000000,  // +-DBL_MIN
    0x7fefffffffffffff, 0xffefffffffffffff,  // +-DBL_MAX
    0x7ff0000000000000, 0xfff0000000000000,  // +-inf
    0x7ff8000000000000, 0xfff8000000000000, 0x7ff8000000000123, 0xfffc0000deadbeef,  // qNaN
    0x7ff0000000000001, 0xfff0000000000001, 0x7ff4000000000abc, 0x7fffffffffffffff,  // sNaN..
    0x3c8fffffffffffff, 0x3c90000000000000, 0x3c90000000000001,  // 2^-54 and neighbours
    0xbc8fffffffffffff, 0xbc90000000000000, 0xbc90000000000001, 0x407fffffffffffff,
    0x4080000000000000, 0x4080000000000001,                                          // 512
    0xc07fffffffffffff, 0xc080000000000000, 0xc080000000000001,                      // -512
    0x408fffffffffffff, 0x4090000000000000, 0xc08fffffffffffff, 0xc090000000000000,  // +-1024
    0x40862e42fefa39ef, 0x40862e42fefa39f0,  // largest finite result, first overflow
    0xc086232bdd7abcd2, 0xc086232bdd7abcd3,  // last normal result, first subnormal result
    0xc0874910d52d3051, 0xc0874910d52d3052,  // last nonzero result, first zero result
    0x3ff0000000000000, 0xbff0000000000000, 0x3fe0000000000000,  // 1, -1, 0.5
    0x3f762e42fefa39ef, 0x3fe62e42fefa39ef, 0xbfe62e42fefa39ef,  // ln2/128, +-ln2
    0xc049000000000000, 0xc086200000000000, 0x4086200000000000,  // -50, -708, 708
};

// Edge values of log: zeros, subnormals, negatives, infinities, NaNs, DBL_MIN/DBL_MAX, 1 and its
// neighbours, the bounds of the near-1 range, the table's reduction boundary 0x3fe6 << 48.
constexpr std::uint64_t kLogEdges[] = {
    0x0000000000000000, 0x8000000000000000,                      // +-0
    0x0000000000000001, 0x8000000000000001,                      // +-smallest subnormal
    0x000fffffffffffff, 0x0008000000000000,                      // largest subnormal, 2^-1023
    0x0010000000000000, 0x8010000000000000, 0x0010000000000001,  // +-DBL_MIN
    0x7fefffffffffffff, 0xffefffffffffffff,                      // +-DBL_MAX
    0x7ff0000000000000, 0xfff0000000000000,                      // +-inf
    0x7ff8000000000000, 0xfff8000000000000, 0x7ff8000000000123, 0xfffc0000deadbeef,  // qNaN
    0x7ff0000000000001, 0xfff0000000000001, 0x7ff4000000000abc, 0x7fffffffffffffff,  // sNaN..
    0xbff0000000000000, 0xc000000000000000,                                          // -1, -2
    0x3ff0000000000000, 0x3fefffffffffffff, 0x3ff0000000000001,  // 1 and neighbours
    0x3fedffffffffffff, 0x3fee000000000000, 0x3fee000000000001,  // 1 - 2^-4
    0x3ff108ffffffffff, 0x3ff1090000000000, 0x3ff1090000000001,  // 1 + 0x1.09p-4
    0x3fe5ffffffffffff, 0x3fe6000000000000, 0x3fe6000000000001,  // reduction boundary
    0x3fe0000000000000, 0x4000000000000000, 0x4010000000000000,  // 0.5, 2, 4
    0x4005bf0a8b145769, 0x4024000000000000, 0x7e37e43c8800759c,  // e, 10, 1e300
    0x01a56e1fc2f8f359, 0x3cb0000000000000, 0x7fe0000000000000,  // 1e-300, 2^-52, 2^1023
};

}  // namespace

const std::uint64_t* exp_edge_bits(std::size_t* count) noexcept {
    *count = sizeof kExpEdges / sizeof kExpEdges[0];
    return kExpEdges;
}

const std::uint64_t* log_edge_bits(std::size_t* count) noexcept {
    *count = sizeof kLogEdges / sizeof kLogEdges[0];
    return kLogEdges;
}

bool cpu_has(Path p) noexcept {
#ifdef VASKEL_TEST_HOOKS
    // Test builds: VASKEL_TEST_BASELINE_CPU makes every kernel run as it does on an x86-64
    // CPU without AVX2 (the code this machine would otherwise never run).
    if (p != Path::scalar && std::getenv("VASKEL_TEST_BASELINE_CPU") != nullptr) return false;
#endif
#ifdef VASKEL_X86
    switch (p) {
        case Path::scalar:
            return true;
        case Path::avx2:
            return isa::cpu_has_avx2();
        case Path::avx512:
            return isa::cpu_has_avx512();
    }
    return false;
#else
    return p == Path::scalar;
#endif
}

}  // namespace detail

namespace {

using ArrayFn = void (*)(const double*, double*, std::size_t) noexcept;

// out[i] = call(in[i]) for i < n.
template <class Call>
void each(Call call, const double* in, double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = call(in[i]);
}

// The public library functions: what every path must reproduce.
void exp_library(const double* in, double* out, std::size_t n) noexcept {
    each([](double x) { return std::exp(x); }, in, out, n);
}

void log_library(const double* in, double* out, std::size_t n) noexcept {
    each([](double x) { return std::log(x); }, in, out, n);
}

void exp_scalar(const double* in, double* out, std::size_t n) noexcept {
    each(exp_call(), in, out, n);
}

void log_scalar(const double* in, double* out, std::size_t n) noexcept {
    each(log_call(), in, out, n);
}

#ifdef VASKEL_X86

// Each full register is loaded before its results are stored, so in == out is safe.  The tail
// runs through the same register function with masked loads and stores; the unused lanes hold
// a plain value (0.0 for exp, 1.0 for log) so they never reach the scalar fallback.

VASKEL_TARGET_AVX2 inline __m256i tail_mask4(std::size_t rem) noexcept {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(rem)),
                              _mm256_setr_epi64x(0, 1, 2, 3));
}

VASKEL_TARGET_AVX2 void exp_avx2(const double* in, double* out, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(out + i, avx2::exp(_mm256_loadu_pd(in + i)));
    if (i < n) {
        const __m256i mask = tail_mask4(n - i);
        _mm256_maskstore_pd(out + i, mask, avx2::exp(_mm256_maskload_pd(in + i, mask)));
    }
}

VASKEL_TARGET_AVX2 void log_avx2(const double* in, double* out, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(out + i, avx2::log(_mm256_loadu_pd(in + i)));
    if (i < n) {
        const __m256i mask = tail_mask4(n - i);
        const __m256d x = _mm256_blendv_pd(_mm256_set1_pd(1.0), _mm256_maskload_pd(in + i, mask),
                                           _mm256_castsi256_pd(mask));
        _mm256_maskstore_pd(out + i, mask, avx2::log(x));
    }
}

VASKEL_TARGET_AVX512 void exp_avx512(const double* in, double* out, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm512_storeu_pd(out + i, avx512::exp(_mm512_loadu_pd(in + i)));
    if (i < n) {
        const __mmask8 mask = static_cast<__mmask8>((1u << (n - i)) - 1);
        _mm512_mask_storeu_pd(out + i, mask, avx512::exp(_mm512_maskz_loadu_pd(mask, in + i)));
    }
}

VASKEL_TARGET_AVX512 void log_avx512(const double* in, double* out, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm512_storeu_pd(out + i, avx512::log(_mm512_loadu_pd(in + i)));
    if (i < n) {
        const __mmask8 mask = static_cast<__mmask8>((1u << (n - i)) - 1);
        const __m512d x = _mm512_mask_loadu_pd(_mm512_set1_pd(1.0), mask, in + i);
        _mm512_mask_storeu_pd(out + i, mask, avx512::log(x));
    }
}

#endif  // VASKEL_X86

ArrayFn exp_fn(Path p) noexcept {
#ifdef VASKEL_X86
    if (p == Path::avx2) return exp_avx2;
    if (p == Path::avx512) return exp_avx512;
#endif
    (void)p;
    return exp_scalar;
}

ArrayFn log_fn(Path p) noexcept {
#ifdef VASKEL_X86
    if (p == Path::avx2) return log_avx2;
    if (p == Path::avx512) return log_avx512;
#endif
    (void)p;
    return log_scalar;
}

// ------------------------------------------------------------------------------------------
// Self-check

// SplitMix64: a small fixed-seed generator, so every process checks the same inputs.
struct SplitMix64 {
    std::uint64_t s;
    std::uint64_t next() noexcept {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double uniform(double lo, double hi) noexcept {  // in [lo, hi)
        const double u12 = std::bit_cast<double>((next() >> 12) | 0x3ff0000000000000ULL);  // [1, 2)
        return lo + (hi - lo) * (u12 - 1.0);
    }
};

// How the inputs of one segment are drawn.
enum class Draw { uniform, bits, positive_bits };

struct Segment {
    Draw draw;
    double lo, hi;
    std::size_t count;
};

// 2^18 inputs in all, 2^17 per function: enough to catch a library build that differs from the
// one measured on 1e-4 of inputs (about 13 expected differences per function).  Mostly where
// the kernels use them (exp of differences x - max, log of sums in [1, k]), plus the whole
// finite range and random bit patterns.  Lanes outside the plain range go to the scalar call
// in both paths, so the segments made mostly of such lanes are kept small.
constexpr Segment kExpSegments[] = {
    {Draw::uniform, -50.0, 0.0, 98304},
    {Draw::uniform, -745.2, 710.0, 16384},
    {Draw::uniform, -1.0, 1.0, 8192},
    {Draw::bits, 0, 0, 8192},
};
constexpr Segment kLogSegments[] = {
    {Draw::uniform, 1.0, 4.0, 65536},   {Draw::uniform, 0.9375, 1.0647, 16384},
    {Draw::uniform, 0.0, 1.0, 16384},   {Draw::uniform, 1.0, 1e6, 16384},
    {Draw::positive_bits, 0, 0, 12288}, {Draw::bits, 0, 0, 4096},
};

bool same_bits(double a, double b) noexcept {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void draw(const Segment& seg, SplitMix64& rng, double* x, std::size_t n) noexcept {
    switch (seg.draw) {
        case Draw::uniform:
            for (std::size_t i = 0; i < n; ++i)
                x[i] = rng.uniform(seg.lo, seg.hi);
            break;
        case Draw::bits:
            for (std::size_t i = 0; i < n; ++i)
                x[i] = std::bit_cast<double>(rng.next());
            break;
        case Draw::positive_bits:
            for (std::size_t i = 0; i < n; ++i)
                x[i] = std::bit_cast<double>(rng.next() >> 1);
            break;
    }
}

bool check_segments(const Segment* segs, std::size_t nseg, ArrayFn vec, ArrayFn ref,
                    std::uint64_t seed) noexcept {
    constexpr std::size_t kChunk = 512;
    double x[kChunk], want[kChunk], got[kChunk];
    SplitMix64 rng{seed};
    for (std::size_t s = 0; s < nseg; ++s) {
        for (std::size_t done = 0; done < segs[s].count; done += kChunk) {
            const std::size_t n = std::min(segs[s].count - done, kChunk);
            draw(segs[s], rng, x, n);
            ref(x, want, n);
            vec(x, got, n);
            if (std::memcmp(want, got, n * sizeof(double)) != 0) return false;  // bitwise
        }
    }
    return true;
}

// Each edge value, alone among plain values at every lane position: same bits, same errno.
bool check_edges(const std::uint64_t* edges, std::size_t count, double plain, ArrayFn vec,
                 ArrayFn ref) noexcept {
    constexpr std::size_t kBlock = 8;
    double x[kBlock], got[kBlock], want;
    for (std::size_t e = 0; e < count; ++e) {
        const double v = std::bit_cast<double>(edges[e]);
        errno = 0;
        ref(&v, &want, 1);
        const int want_errno = errno;
        for (std::size_t lane = 0; lane < kBlock; ++lane) {
            for (std::size_t i = 0; i < kBlock; ++i)
                x[i] = plain;
            x[lane] = v;
            errno = 0;
            vec(x, got, kBlock);
            if (errno != want_errno || !same_bits(got[lane], want)) return false;
        }
        // The tail (masked) form as well.
        errno = 0;
        vec(&v, got, 1);
        if (errno != want_errno || !same_bits(got[0], want)) return false;
    }
    return true;
}

#ifdef VASKEL_TEST_HOOKS
// Test builds: VASKEL_TEST_LIBM_DRIFT naming "exp" and/or "log" makes the self-check compare
// against a system library that differs from the vector sequence by one ulp on about 1e-4 of
// inputs, as another build of the library does; the check must then choose the scalar path.
bool drifts(const char* fn) noexcept {
    const char* names = std::getenv("VASKEL_TEST_LIBM_DRIFT");
    return names != nullptr && std::strstr(names, fn) != nullptr;
}

void drift(const double* in, double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t h = std::bit_cast<std::uint64_t>(in[i]) * 0x9e3779b97f4a7c15ULL;
        if ((h >> 32) % 10000 == 0) out[i] = std::nextafter(out[i], INFINITY);
    }
}

void exp_drifted(const double* in, double* out, std::size_t n) noexcept {
    exp_library(in, out, n);
    drift(in, out, n);
}

void log_drifted(const double* in, double* out, std::size_t n) noexcept {
    log_library(in, out, n);
    drift(in, out, n);
}
#endif

// What the self-check compares the vector functions with: the system library.
ArrayFn exp_reference() noexcept {
#ifdef VASKEL_TEST_HOOKS
    if (drifts("exp")) return exp_drifted;
#endif
    return exp_library;
}

ArrayFn log_reference() noexcept {
#ifdef VASKEL_TEST_HOOKS
    if (drifts("log")) return log_drifted;
#endif
    return log_library;
}

// exp_fn and log_fn give the library's values and errno on the validation set.
bool pair_passes(ArrayFn exp_fn, ArrayFn log_fn) noexcept {
    std::size_t nexp = 0, nlog = 0;
    const std::uint64_t* exp_edges = detail::exp_edge_bits(&nexp);
    const std::uint64_t* log_edges = detail::log_edge_bits(&nlog);
    const ArrayFn exp_ref = exp_reference(), log_ref = log_reference();
    return check_edges(exp_edges, nexp, 0.5, exp_fn, exp_ref) &&
           check_edges(log_edges, nlog, 2.5, log_fn, log_ref) &&
           check_segments(kExpSegments, std::size(kExpSegments), exp_fn, exp_ref,
                          0x243f6a8885a308d3ULL) &&
           check_segments(kLogSegments, std::size(kLogSegments), log_fn, log_ref,
                          0x13198a2e03707344ULL);
}

bool path_passes(Path p) noexcept {
    if (!detail::cpu_has(p)) return false;
    if (p == Path::scalar) return true;
    return pair_passes(exp_fn(p), log_fn(p));
}

std::atomic<bool> g_inner{false};

#ifdef VASKEL_LIBM_INNER
// The routines under test, called the way ExpCall and LogCall call them.
detail::ScalarFn g_exp_candidate = nullptr;
detail::ScalarFn g_log_candidate = nullptr;

void exp_candidate(const double* in, double* out, std::size_t n) noexcept {
    each(ExpCall{g_exp_candidate}, in, out, n);
}

void log_candidate(const double* in, double* out, std::size_t n) noexcept {
    each(LogCall{g_log_candidate}, in, out, n);
}
#endif

// Points lib_exp and lib_log (and ExpCall, LogCall) at the library's inner routines if
// they are exported and, called as those call them, pass the self-check (values and
// errno); otherwise leaves them at std::exp and std::log.
void install_inner_entries() noexcept {
#ifdef VASKEL_LIBM_INNER
    // The module links the math library, so it is loaded and stays loaded.
    void* libm = dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (libm == nullptr) return;
    g_exp_candidate =
        reinterpret_cast<detail::ScalarFn>(dlvsym(libm, "__exp_finite", "GLIBC_2.15"));
    g_log_candidate =
        reinterpret_cast<detail::ScalarFn>(dlvsym(libm, "__log_finite", "GLIBC_2.15"));
    dlclose(libm);
    if (g_exp_candidate == nullptr || g_log_candidate == nullptr) return;
    if (pair_passes(exp_candidate, log_candidate)) {
        detail::g_exp_entry.store(g_exp_candidate);
        detail::g_log_entry.store(g_log_candidate);
        g_inner.store(true);
    }
#endif
}

// -1 until the self-check has run; then the Path in use.
std::atomic<int> g_path{-1};
std::once_flag g_once;
Path g_checked = Path::scalar;

void ensure_checked() noexcept {
    std::call_once(g_once, [] {
        const int saved_errno = errno;
        install_inner_entries();
        errno = saved_errno;
        g_checked = detail::run_self_check();
        int unset = -1;
        g_path.compare_exchange_strong(unset, static_cast<int>(g_checked),
                                       std::memory_order_acq_rel);
    });
}

inline Path current() noexcept {
    int p = g_path.load(std::memory_order_acquire);
    if (__builtin_expect(p < 0, 0)) {
        ensure_checked();
        p = g_path.load(std::memory_order_acquire);
    }
    return static_cast<Path>(p);
}

}  // namespace

Path detail::run_self_check() noexcept {
    const int saved_errno = errno;
    Path chosen = Path::scalar;
    for (Path p : {Path::avx512, Path::avx2}) {
        if (path_passes(p)) {
            chosen = p;
            break;
        }
    }
    errno = saved_errno;
    return chosen;
}

void exp_array(const double* in, double* out, std::size_t n) noexcept {
    exp_fn(current())(in, out, n);
}

void log_array(const double* in, double* out, std::size_t n) noexcept {
    log_fn(current())(in, out, n);
}

Path active_path() noexcept {
    return current();
}

bool inner_entries() noexcept {
    ensure_checked();
    return g_inner.load();
}

Path self_check_result() noexcept {
    ensure_checked();
    return g_checked;
}

void force_path(Path p) noexcept {
    ensure_checked();  // so that a later first use does not override the forced path
    if (detail::cpu_has(p)) g_path.store(static_cast<int>(p), std::memory_order_release);
}

const char* path_name(Path p) noexcept {
    switch (p) {
        case Path::scalar:
            return "scalar";
        case Path::avx2:
            return "avx2";
        case Path::avx512:
            return "avx512";
    }
    return "unknown";
}

}  // namespace vaskel::vmath
