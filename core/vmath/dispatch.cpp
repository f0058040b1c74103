// The exp/log path in force: the self-check once per process before the first use, the
// path it chose (or the one a test forced), and the array functions of each path; see
// vmath.hpp.
//
// This file is compiled for baseline x86-64: the AVX2 and AVX-512 functions carry target
// attributes and are only called after runtime CPU detection and the self-check.
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "core/vmath/exp_log.hpp"
#include "core/vmath/internal.hpp"
#include "core/vmath/vmath.hpp"

namespace vaskel::vmath {

namespace detail {

namespace {
double public_exp(double x) noexcept {
    return std::exp(x);
}
double public_log(double x) noexcept {
    return std::log(x);
}

// out[i] = call(in[i]) for i < n.
template <class Call>
void each(Call call, const double* in, double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = call(in[i]);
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

void exp_library(const double* in, double* out, std::size_t n) noexcept {
    each([](double x) { return std::exp(x); }, in, out, n);
}

void log_library(const double* in, double* out, std::size_t n) noexcept {
    each([](double x) { return std::log(x); }, in, out, n);
}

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

bool cpu_has(Path p) noexcept {
    if (p != Path::scalar && hide_vector_paths()) return false;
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

std::atomic<bool> g_inner{false};

// -1 until the self-check has run; then the Path in use.
std::atomic<int> g_path{-1};
std::once_flag g_once;
Path g_checked = Path::scalar;

void ensure_checked() noexcept {
    std::call_once(g_once, [] {
        const int saved_errno = errno;
        g_inner.store(detail::install_inner_entries());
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

void exp_array(const double* in, double* out, std::size_t n) noexcept {
    detail::exp_fn(current())(in, out, n);
}

void log_array(const double* in, double* out, std::size_t n) noexcept {
    detail::log_fn(current())(in, out, n);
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
