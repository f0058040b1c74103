// Strided views: element addresses from extents and byte strides, and the
// bounds rule (every index checked, negative indices never wrapped, the
// highest failing axis reported, nothing read or written by a failing access).
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/views.hpp"
#include "tests/core/check.hpp"

using vaskel::View;
using vaskel::View1;
using vaskel::View2;
using vaskel::View3;

namespace {

View2 view2(void* data, std::int64_t rows, std::int64_t cols, std::int64_t s0, std::int64_t s1) {
    View2 v;
    v.data = static_cast<char*>(data);
    v.shape[0] = rows;
    v.shape[1] = cols;
    v.strides[0] = s0;
    v.strides[1] = s1;
    return v;
}

// 3 x 4 matrix m[i][j] = 10 i + j, C order.
std::vector<double> matrix() {
    std::vector<double> m(12);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            m[i * 4 + j] = 10.0 * i + j;
    return m;
}

void layouts_read_the_same_elements() {
    std::vector<double> c = matrix();
    const View2 vc = view2(c.data(), 3, 4, 32, 8);

    // Fortran order: the transposed copy, viewed with swapped strides.
    std::vector<double> f(12);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            f[j * 3 + i] = c[i * 4 + j];
    const View2 vf = view2(f.data(), 3, 4, 8, 24);

    // Step-sliced: every second row and third column of a 6 x 12 array.
    std::vector<double> big(72, -1.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            big[(2 * i) * 12 + 3 * j] = c[i * 4 + j];
    const View2 vs = view2(big.data(), 3, 4, 2 * 96, 24);

    // Negative strides: the data address is the last element of a reversed copy.
    std::vector<double> r(c.rbegin(), c.rend());
    const View2 vn = view2(r.data() + 11, 3, 4, -32, -8);

    // Strides that are not multiples of 8 and an odd start address.
    std::vector<unsigned char> raw(3 * 60 + 16);
    unsigned char* base = raw.data() + 3;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            std::memcpy(base + i * 60 + j * 12, &c[i * 4 + j], 8);
    const View2 vo = view2(base, 3, 4, 60, 12);

    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            const double want = 10.0 * i + j;
            CHECK_SAME(vc(i, j), want);
            CHECK_SAME(vf(i, j), want);
            CHECK_SAME(vs(i, j), want);
            CHECK_SAME(vn(i, j), want);
            CHECK_SAME(vo(i, j), want);
            CHECK_SAME(vo.get_unchecked(i, j), want);
        }
    }

    // Writes land in the viewed memory and nowhere else.
    vs.set(99.0, 1, 2);
    CHECK_SAME(big[2 * 12 + 6], 99.0);
    int changed = 0;
    for (double x : big)
        changed += x != -1.0;
    CHECK(changed == 12);
    vo.set(-5.5, 2, 3);
    double back;
    std::memcpy(&back, base + 2 * 60 + 3 * 12, 8);
    CHECK_SAME(back, -5.5);
}

void out_of_range_reports_the_highest_failing_axis() {
    std::vector<double> c = matrix();
    const View2 v = view2(c.data(), 3, 4, 32, 8);
    CHECK_AXIS(-1, v(0, 0));
    CHECK_AXIS(-1, v(2, 3));
    CHECK_AXIS(0, v(3, 0));
    CHECK_AXIS(0, v(-1, 0));
    CHECK_AXIS(1, v(0, 4));
    CHECK_AXIS(1, v(0, -1));
    CHECK_AXIS(1, v(-1, -1));
    CHECK_AXIS(1, v(3, 4));
    CHECK_AXIS(1, v(100, -100));
    CHECK_AXIS(0, v(INT64_MIN, 0));
    CHECK_AXIS(1, v(0, INT64_MAX));

    std::vector<double> cube(24, 1.0);
    View3 w;
    w.data = reinterpret_cast<char*>(cube.data());
    w.shape[0] = 2, w.shape[1] = 3, w.shape[2] = 4;
    w.strides[0] = 96, w.strides[1] = 32, w.strides[2] = 8;
    CHECK_AXIS(-1, w(1, 2, 3));
    CHECK_AXIS(0, w(2, 0, 0));
    CHECK_AXIS(1, w(2, 3, 0));
    CHECK_AXIS(1, w(-1, -1, 3));
    CHECK_AXIS(2, w(0, 0, 4));
    CHECK_AXIS(2, w(-1, 0, -1));
    CHECK_AXIS(2, w(5, 5, 5));
}

void negative_indices_are_not_wrapped() {
    std::vector<double> c = matrix();
    const View2 v = view2(c.data(), 3, 4, 32, 8);
    // A wrapped -1 would be the last row or column; the access fails instead.
    CHECK_AXIS(0, v(-1, 3));
    CHECK_AXIS(1, v(2, -1));
    View1 row;
    row.data = reinterpret_cast<char*>(c.data());
    row.shape[0] = 4;
    row.strides[0] = 8;
    CHECK_AXIS(0, row(-1));
    CHECK_AXIS(0, row(4));
    CHECK_SAME(row(3), 3.0);
}

void failing_writes_store_nothing() {
    std::vector<double> c = matrix();
    const std::vector<double> before = c;
    const View2 v = view2(c.data(), 3, 4, 32, 8);
    // (0, 4) would address element (1, 0) and (1, -1) element (0, 3) if unchecked.
    CHECK_AXIS(1, v.set(7.0, 0, 4));
    CHECK_AXIS(1, v.set(7.0, 1, -1));
    CHECK_AXIS(0, v.set(7.0, 3, 0));
    CHECK_AXIS(0, v.set(7.0, -1, 0));
    CHECK(c == before);
    CHECK_AXIS(-1, v.set(7.0, 1, 0));
    CHECK_SAME(c[4], 7.0);
}

void the_empty_view_refuses_every_access() {
    const View1 e1{};
    const View2 e2{};
    const View3 e3{};
    CHECK(e1.shape[0] == 0);
    CHECK(e2.shape[0] == 0 && e2.shape[1] == 0);
    CHECK(e3.shape[0] == 0 && e3.shape[1] == 0 && e3.shape[2] == 0);
    CHECK_AXIS(0, e1(0));
    CHECK_AXIS(0, e1(-1));
    CHECK_AXIS(1, e2(0, 0));
    CHECK_AXIS(1, e2(0, 5));
    CHECK_AXIS(2, e3(0, 0, 0));
    CHECK_AXIS(0, e1.set(1.0, 0));
    CHECK_AXIS(1, e2.set(1.0, 0, 0));
}

void a_view_with_a_zero_extent_refuses_every_access() {
    std::vector<double> c = matrix();
    const View2 no_rows = view2(c.data(), 0, 4, 32, 8);
    const View2 no_cols = view2(c.data(), 3, 0, 32, 8);
    CHECK_AXIS(0, no_rows(0, 0));
    CHECK_AXIS(1, no_cols(0, 0));
    CHECK_AXIS(1, no_rows(0, 4));
}

void integer_views() {
    std::int64_t wide[3] = {5, -6, 7};
    View<std::int64_t, 1> w;
    w.data = reinterpret_cast<char*>(wide);
    w.shape[0] = 3;
    w.strides[0] = -8;
    w.data += 16;  // reversed
    CHECK(w(0) == 7 && w(1) == -6 && w(2) == 5);
    w.set(-1, 2);
    CHECK(wide[0] == -1);
    CHECK_AXIS(0, w(3));

    std::int16_t narrow[6] = {0, 1, 2, 3, 4, 5};
    View<std::int16_t, 2> n;
    n.data = reinterpret_cast<char*>(narrow);
    n.shape[0] = 2, n.shape[1] = 3;
    n.strides[0] = 2, n.strides[1] = 4;  // Fortran order of a 2 x 3 array
    CHECK(n(1, 2) == 5 && n(0, 1) == 2);
    n.set(int16_t{-32768}, 1, 0);
    CHECK(narrow[1] == -32768);
    CHECK_AXIS(1, n(2, 3));
}

// The fast forms run only when no write through one view can change what
// another view (or the same view at another index) holds.
void spans_and_distinct_elements() {
    double m[24] = {};
    using vaskel::distinct_elements;
    using vaskel::span_of;
    struct Case {
        std::int64_t rows, cols, s0, s1;
        bool distinct;
    };
    const Case cases[] = {
        {3, 4, 32, 8, true},   // C order
        {3, 4, 8, 24, true},   // Fortran order
        {3, 4, -32, 8, true},  // rows reversed
        {3, 4, 16, 8, false},  // rows overlap
        {3, 4, 0, 8, false},   // one row repeated
        {3, 4, 32, 4, false},  // elements overlap within a row
        {1, 4, 0, 8, true},    // a single row: its stride plays no part
        {3, 1, 8, 0, true},    // a single column
        {0, 4, 0, 0, true},    // nothing at all
        {3, 4, 8, 8, false},   // diagonals meet
    };
    for (const Case& c : cases) {
        const View2 v = view2(m + 8, c.rows, c.cols, c.s0, c.s1);
        CHECK(distinct_elements(v, {c.rows, c.cols}) == c.distinct);
    }
    const View2 v = view2(m + 8, 2, 3, -64, 8);  // rows 8 doubles apart, the second below
    const vaskel::Span s = span_of(v, {2, 3});
    CHECK(s.lo == reinterpret_cast<char*>(m) && s.hi == reinterpret_cast<char*>(m + 11));
    CHECK(span_of(v, {0, 3}).lo == span_of(v, {0, 3}).hi);  // empty
    const View2 next = view2(m + 11, 1, 1, 8, 8);
    CHECK(!s.meets(span_of(next, {1, 1})));  // touching is not meeting
    CHECK(s.meets(span_of(view2(m + 10, 1, 1, 8, 8), {1, 1})));
    CHECK(!s.meets(span_of(v, {0, 3})));  // an empty span meets nothing
}

}  // namespace

int main() {
    layouts_read_the_same_elements();
    out_of_range_reports_the_highest_failing_axis();
    negative_indices_are_not_wrapped();
    failing_writes_store_nothing();
    the_empty_view_refuses_every_access();
    a_view_with_a_zero_extent_refuses_every_access();
    integer_views();
    spans_and_distinct_elements();
    return check::report("views");
}
