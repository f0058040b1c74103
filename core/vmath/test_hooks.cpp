// The test builds' ways to run the exp/log paths as other machines would: a CPU without
// AVX2 (VASKEL_TEST_BASELINE_CPU) and a system library whose exp or log differs from the
// vector sequence (VASKEL_TEST_LIBM_DRIFT); see internal.hpp. Other builds answer plainly.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/vmath/internal.hpp"

namespace vaskel::vmath::detail {

#ifdef VASKEL_TEST_HOOKS

bool hide_vector_paths() noexcept {
    return std::getenv("VASKEL_TEST_BASELINE_CPU") != nullptr;
}

namespace {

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

}  // namespace

ArrayFn reference(ArrayFn library, const char* fn) noexcept {
    if (!drifts(fn)) return library;
    return std::strcmp(fn, "exp") == 0 ? exp_drifted : log_drifted;
}

#else

bool hide_vector_paths() noexcept {
    return false;
}

ArrayFn reference(ArrayFn library, const char*) noexcept {
    return library;
}

#endif

}  // namespace vaskel::vmath::detail
