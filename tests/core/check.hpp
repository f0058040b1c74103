// A minimal checking harness for the core's unit tests: each failed check
// prints its place and expression, and main() returns the number of failures.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "core/views.hpp"

namespace check {

inline int failures = 0;

inline void fail(const char* file, int line, const std::string& what) {
    ++failures;
    std::printf("%s:%d: check failed: %s\n", file, line, what.c_str());
}

// Same bits, except that any NaN matches any NaN.
inline bool same(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    std::uint64_t x, y;
    std::memcpy(&x, &a, 8);
    std::memcpy(&y, &b, 8);
    return x == y;
}

// The axis reported by `access`, -1 if it did not fail, -2 for another exception.
inline int failing_axis(const std::function<void()>& access) {
    try {
        access();
    } catch (const vaskel::BoundsError& e) {
        return e.axis;
    } catch (...) {
        return -2;
    }
    return -1;
}

inline int report(const char* name) {
    if (failures == 0) std::printf("%s: all checks passed\n", name);
    return failures == 0 ? 0 : 1;
}

}  // namespace check

#define CHECK(cond)                                          \
    do {                                                     \
        if (!(cond)) check::fail(__FILE__, __LINE__, #cond); \
    } while (0)

#define CHECK_SAME(a, b)                                                                      \
    do {                                                                                      \
        const double check_a_ = (a), check_b_ = (b);                                          \
        if (!check::same(check_a_, check_b_)) {                                               \
            char check_buf_[160];                                                             \
            std::snprintf(check_buf_, sizeof check_buf_, "%s == %s (%.17g vs %.17g)", #a, #b, \
                          check_a_, check_b_);                                                \
            check::fail(__FILE__, __LINE__, check_buf_);                                      \
        }                                                                                     \
    } while (0)

#define CHECK_AXIS(expected, expr) CHECK(check::failing_axis([&] { (void)(expr); }) == (expected))
