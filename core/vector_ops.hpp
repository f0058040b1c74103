// Vector helpers used inside the recursions: logsumexp, sum_array, argmax.
//
// They never throw. An out-of-range access inside a helper is handed to the
// helper error hook (installed by the Python module, which displays the
// IndexError and reports it as unraisable) and the helper returns its error
// value, so the calling kernel goes on.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/views.hpp"

namespace vaskel {

// Called with the helper's context name ("vaskel.cfunc.logsumexp", ...) and
// the failing axis (always 0 for these 1-D helpers).
using HelperErrorHook = void (*)(const char* context, int axis) noexcept;
void set_helper_error_hook(HelperErrorHook hook) noexcept;
void report_helper_error(const char* context, int axis) noexcept;

// Natural log of the sum of exponentials, computed from the largest element
// (first element, then strictly greater ones) and summed in index order.
// When that largest element is infinite, the shift is skipped and the sum is
// of exp(x) itself, so that all -inf gives -inf and any +inf gives +inf
// instead of NaN. Empty view: error path, 0.0.
inline double logsumexp(const View1& vec) noexcept {
    const std::int64_t n = vec.shape[0];
    if (n == 0) {
        report_helper_error("vaskel.cfunc.logsumexp", 0);
        return 0.0;
    }
    double largest = vec.get_unchecked(0);
    for (std::int64_t i = 1; i < n; ++i) {
        const double x = vec.get_unchecked(i);
        if (x > largest) largest = x;
    }
    double result = 0.0;
    if (std::isinf(largest)) {
        for (std::int64_t i = 0; i < n; ++i)
            result = result + std::exp(vec.get_unchecked(i));
        return std::log(result);
    }
    for (std::int64_t i = 0; i < n; ++i) {
        const double d = vec.get_unchecked(i) - largest;
        // exp(0) is exactly 1, so the call can be skipped without changing a bit.
        result = result + (d == 0.0 ? 1.0 : std::exp(d));
    }
    return std::log(result) + largest;
}

// vec[0] + vec[1] + ... + vec[n-1], in order. An extent of 0, or n beyond the
// extent, takes the error path and returns 0.0 (the partial sum is dropped).
inline double sum_array(const View1& vec, std::int32_t n) noexcept {
    if (vec.shape[0] == 0) {
        report_helper_error("vaskel.cfunc.sum_array", 0);
        return 0.0;
    }
    double s = vec.get_unchecked(0);
    for (std::int64_t i = 1; i < n; ++i) {
        if (i >= vec.shape[0]) {
            report_helper_error("vaskel.cfunc.sum_array", 0);
            return 0.0;
        }
        s = s + vec.get_unchecked(i);
    }
    return s;
}

// Index of the first largest element; NaN is never chosen after index 0.
// Empty view: error path, 0.
inline std::int64_t argmax(const View1& vec) noexcept {
    const std::int64_t n = vec.shape[0];
    if (n == 0) {
        report_helper_error("vaskel.cfunc.argmax", 0);
        return 0;
    }
    std::int32_t m = 0;
    double v = vec.get_unchecked(0);
    for (std::int64_t k = 1; k < n; ++k) {
        const double x = vec.get_unchecked(k);
        if (x > v) {
            m = static_cast<std::int32_t>(k);
            v = x;
        }
    }
    return m;
}

}  // namespace vaskel
