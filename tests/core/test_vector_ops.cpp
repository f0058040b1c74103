// Vector helpers: logsumexp, sum_array and argmax, on contiguous and strided
// views, and their error path through the helper error hook.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/vector_ops.hpp"
#include "tests/core/check.hpp"

using vaskel::View1;

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

struct Report {
    std::string context;
    int axis;
};
// Shared by all tests: those with good input require it to stay empty, and the error tests clear
// it before each call whose reports they count.
std::vector<Report> reports;

void record(const char* context, int axis) noexcept {
    reports.push_back({context, axis});
}

// The view does not own its elements, so v must outlive it. Strides are in bytes. A stride of -1
// starts at the last element and walks back, so {1, 2, 4} reads as 4, 2, 1; other values give the
// plain forward view.
View1 view(std::vector<double>& v, std::int64_t stride_elements = 1) {
    View1 out;
    out.shape[0] = static_cast<std::int64_t>(v.size());
    out.strides[0] = 8;
    out.data = reinterpret_cast<char*>(v.data());
    // The empty check keeps size() - 1 from wrapping round.
    if (stride_elements == -1 && !v.empty()) {
        out.data += 8 * (v.size() - 1);
        out.strides[0] = -8;
    }
    return out;
}

// The same elements in memory with gaps and in reverse order: x[i] lives at
// index 3 * (n - 1 - i) of the returned storage.
View1 spread(const std::vector<double>& x, std::vector<double>& storage) {
    // x needs at least one element, as the start index is 3 * (n - 1). For x = {1, 2} the storage
    // has 7 elements, with x[0] at index 3 and x[1] at index 0, and the view steps back 24 bytes
    // from index 3.
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    // The filler makes a wrong stride visible, since a gap read by mistake changes the result.
    storage.assign(3 * n + 1, 12345.0);
    for (std::int64_t i = 0; i < n; ++i)
        storage[3 * (n - 1 - i)] = x[i];
    View1 out;
    out.shape[0] = n;
    out.strides[0] = -24;
    out.data = reinterpret_cast<char*>(storage.data() + 3 * (n - 1));
    return out;
}

// The helper's arithmetic written out: largest by strict comparison from the
// first element; when it is infinite, the plain sum of exponentials.
double expected_logsumexp(const std::vector<double>& x) {
    volatile double largest = x[0];
    for (double v : x)
        if (v > largest) largest = v;
    double result = 0.0;
    // Subtracting an infinite largest would give NaN (-inf - -inf). The plain sum works instead:
    // all -inf adds zeros and log(0) is -inf, while a +inf makes the sum infinite.
    if (std::isinf(largest)) {
        for (double v : x)
            result = result + std::exp(v);
        return std::log(result);
    }
    // Shifted by the largest, no exponent is above 0. For {1000, 1000} the sum is 1 + 1 and the
    // result log(2) + 1000, where exp(1000) would overflow.
    for (double v : x)
        result = result + std::exp(v - largest);
    return std::log(result) + largest;
}

// Evaluates x in both layouts and requires the same bits, so each value test below covers
// contiguous and strided access.
double lse(std::vector<double> x) {
    const double direct = vaskel::logsumexp(view(x));
    std::vector<double> storage;
    const double strided = vaskel::logsumexp(spread(x, storage));
    CHECK_SAME(direct, strided);
    return direct;
}

void logsumexp_values() {
    // volatile keeps the compiler from folding std::log(two) into a constant, so the expected
    // value comes from the run-time library.
    volatile double two = 2.0;
    CHECK_SAME(lse({0.0, 0.0}), std::log(two));
    // A single finite element comes back exactly, since log(exp(0)) adds 0 to it, even where
    // exp(x) itself would overflow or vanish.
    for (double x : {0.0, -0.5, 3.25, 1e300, -1e300, 5e-324, -745.5, 710.0})
        CHECK_SAME(lse({x}), x);
    CHECK_SAME(lse({1000.0, 1000.0}), std::log(two) + 1000.0);
    CHECK_SAME(lse({-1000.0, -1000.0}), std::log(two) + -1000.0);
    CHECK_SAME(lse({-inf, 3.0}), 3.0);
    CHECK_SAME(lse({3.0, -inf, -inf}), 3.0);

    // Infinite largest element: all -inf gives -inf, any +inf gives +inf.
    CHECK_SAME(lse({-inf}), -inf);
    CHECK_SAME(lse({-inf, -inf}), -inf);
    CHECK_SAME(lse({-inf, -inf, -inf, -inf, -inf}), -inf);
    CHECK_SAME(lse({inf}), inf);
    CHECK_SAME(lse({inf, 1.0}), inf);
    CHECK_SAME(lse({1.0, inf}), inf);
    CHECK_SAME(lse({-inf, inf}), inf);
    CHECK_SAME(lse({inf, inf}), inf);

    // Any NaN gives NaN, wherever it stands.
    CHECK(std::isnan(lse({nan})));
    CHECK(std::isnan(lse({nan, 1.0})));
    CHECK(std::isnan(lse({1.0, nan})));
    CHECK(std::isnan(lse({nan, -inf})));
    CHECK(std::isnan(lse({-inf, nan})));
    CHECK(std::isnan(lse({inf, nan})));
    CHECK(std::isnan(lse({nan, inf})));

    // Ties and random vectors, against the arithmetic written out.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> uniform(-50.0, 5.0);
    for (int trial = 0; trial < 2000; ++trial) {
        // Lengths cycle from 1 to 9. Every fifth trial makes the two ends equal and every seventh
        // puts in a -inf; trial 0 is thus a lone -inf.
        std::vector<double> x(1 + trial % 9);
        for (double& v : x)
            v = uniform(gen);
        if (trial % 5 == 0) x.back() = x.front();
        if (trial % 7 == 0) x[trial % x.size()] = -inf;
        CHECK_SAME(lse(x), expected_logsumexp(x));
    }
    CHECK(reports.empty());
}

void sum_array_values() {
    std::vector<double> x = {1.0, 2.0, 4.0};
    const View1 v = view(x);
    CHECK_SAME(vaskel::sum_array(v, 2), 3.0);
    CHECK_SAME(vaskel::sum_array(v, 3), 7.0);
    CHECK_SAME(vaskel::sum_array(v, 1), 1.0);
    // The first element is read before the count matters, so counts of 0 and below still give 1.0.
    CHECK_SAME(vaskel::sum_array(v, 0), 1.0);
    CHECK_SAME(vaskel::sum_array(v, -5), 1.0);
    CHECK_SAME(vaskel::sum_array(view(x, -1), 2), 6.0);
    // In order: (1e16 + 1) + 1 loses both ones, a different order would not.
    std::vector<double> y = {1e16, 1.0, 1.0};
    CHECK_SAME(vaskel::sum_array(view(y), 3), 1e16);
    std::vector<double> storage;
    CHECK_SAME(vaskel::sum_array(spread(x, storage), 3), 7.0);
    CHECK(reports.empty());
}

void argmax_values() {
    auto am = [](std::vector<double> x) {
        const std::int64_t direct = vaskel::argmax(view(x));
        std::vector<double> storage;
        CHECK(vaskel::argmax(spread(x, storage)) == direct);
        return direct;
    };
    // Ties go to the first of the equal elements.
    CHECK(am({1.0, 3.0, 3.0}) == 1);
    // Comparisons with NaN are false, so a NaN in front is never displaced, and one further on is
    // passed over.
    CHECK(am({nan, 5.0}) == 0);
    CHECK(am({2.0, nan, 5.0}) == 2);
    CHECK(am({5.0}) == 0);
    CHECK(am({-inf, -inf}) == 0);
    CHECK(am({-inf, -1e308}) == 1);
    CHECK(am({1.0, inf, inf, 2.0}) == 1);
    CHECK(am({0.0, -0.0}) == 0);
    CHECK(am({-0.0, 0.0}) == 0);
    CHECK(reports.empty());
}

// On a bounds error a helper returns 0 and reports once, naming itself and the axis.
void error_path_through_the_hook() {
    std::vector<double> none;
    const View1 empty = view(none);
    reports.clear();
    CHECK_SAME(vaskel::logsumexp(empty), 0.0);
    CHECK(reports.size() == 1 && reports[0].context == "vaskel.cfunc.logsumexp" &&
          reports[0].axis == 0);

    reports.clear();
    CHECK(vaskel::argmax(empty) == 0);
    CHECK(reports.size() == 1 && reports[0].context == "vaskel.cfunc.argmax" &&
          reports[0].axis == 0);

    reports.clear();
    // Even a count of 0 reads the first element, which an empty view does not have.
    CHECK_SAME(vaskel::sum_array(empty, 0), 0.0);
    CHECK(reports.size() == 1 && reports[0].context == "vaskel.cfunc.sum_array" &&
          reports[0].axis == 0);

    // A count beyond the extent drops the partial sum.
    std::vector<double> x = {1.0, 2.0, 4.0};
    reports.clear();
    CHECK_SAME(vaskel::sum_array(view(x), 4), 0.0);
    CHECK(reports.size() == 1 && reports[0].context == "vaskel.cfunc.sum_array" &&
          reports[0].axis == 0);
    reports.clear();
    // The helper stops at the first bad index: one report, not one for each of the 997 missing
    // elements.
    CHECK_SAME(vaskel::sum_array(view(x), 1000), 0.0);
    CHECK(reports.size() == 1);

    // The empty view from None has no storage at all.
    reports.clear();
    CHECK_SAME(vaskel::logsumexp(View1{}), 0.0);
    CHECK(vaskel::argmax(View1{}) == 0);
    CHECK_SAME(vaskel::sum_array(View1{}, 3), 0.0);
    CHECK(reports.size() == 3);
    reports.clear();
}

// Without a hook the fallback values stay the same and nothing is recorded. The hook is put back
// at the end for whatever runs next.
void error_path_without_a_hook() {
    vaskel::set_helper_error_hook(nullptr);
    CHECK_SAME(vaskel::logsumexp(View1{}), 0.0);
    CHECK(vaskel::argmax(View1{}) == 0);
    CHECK_SAME(vaskel::sum_array(View1{}, 1), 0.0);
    CHECK(reports.empty());
    vaskel::set_helper_error_hook(record);
}

}  // namespace

int main() {
    // Installed before the first test, as the checks for an empty reports list would otherwise
    // hold even when a helper failed.
    vaskel::set_helper_error_hook(record);
    logsumexp_values();
    sum_array_values();
    argmax_values();
    error_path_through_the_hook();
    // Relies on the test before it having left reports empty.
    error_path_without_a_hook();
    return check::report("vector_ops");
}
