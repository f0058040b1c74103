// Strided views: typed windows onto memory that some other object owns.
//
// A view records a data address, an extent and a byte stride per axis and
// copies nothing. Element access through operator() and set() is checked on
// every axis: a negative index or one not below the extent fails, and the
// failure names the highest-numbered failing axis. Nothing is read or written
// by a failing access. Element loads and stores go through memcpy because the
// exporter may hand out memory with any alignment and any stride.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

namespace vaskel {

// The one failure the core raises: an element index outside a view.
struct BoundsError {
    int axis;
};

template <class T, int D>
struct View {
    static_assert(D >= 1 && D <= 3);
    using value_type = T;
    static constexpr int ndim = D;

    char* data = nullptr;  // address of the element whose indices are all 0
    std::int64_t shape[D] = {};
    std::int64_t strides[D] = {};  // in bytes

    // Checked read.
    template <class... I>
    T operator()(I... idx) const {
        return load(checked(idx...));
    }

    // Checked write; the value is computed before the target is checked.
    template <class... I>
    void set(T value, I... idx) const {
        store(checked(idx...), value);
    }

    // Unchecked access for loops whose ranges were validated beforehand.
    template <class... I>
    T get_unchecked(I... idx) const {
        return load(address(idx...));
    }
    template <class... I>
    void set_unchecked(T value, I... idx) const {
        store(address(idx...), value);
    }

    template <class... I>
    char* address(I... idx) const {
        static_assert(sizeof...(I) == D, "one index per axis");
        const std::int64_t index[D] = {static_cast<std::int64_t>(idx)...};
        char* p = data;
        for (int a = 0; a < D; ++a)
            p += index[a] * strides[a];
        return p;
    }

    template <class... I>
    char* checked(I... idx) const {
        static_assert(sizeof...(I) == D, "one index per axis");
        const std::int64_t index[D] = {static_cast<std::int64_t>(idx)...};
        int failing = -1;
        for (int a = 0; a < D; ++a) {
            if (index[a] < 0 || index[a] >= shape[a]) failing = a;
        }
        if (failing >= 0) throw BoundsError{failing};
        char* p = data;
        for (int a = 0; a < D; ++a)
            p += index[a] * strides[a];
        return p;
    }

    // True when every index vector in [0, extent) on each axis is valid.
    bool covers(const std::int64_t (&extent)[D]) const {
        for (int a = 0; a < D; ++a) {
            if (extent[a] > shape[a]) return false;
        }
        return true;
    }

    static T load(const char* p) {
        T v;
        std::memcpy(&v, p, sizeof(T));
        return v;
    }
    static void store(char* p, T v) { std::memcpy(p, &v, sizeof(T)); }
};

using View1 = View<double, 1>;
using View2 = View<double, 2>;
using View3 = View<double, 3>;

// The bytes [lo, hi) spanned by the elements [0, extent) of a view, empty
// when an extent is 0: what the fast forms compare to tell that no write
// through one view can change what another view reads.
struct Span {
    const char* lo = nullptr;
    const char* hi = nullptr;
    bool meets(const Span& o) const { return lo != hi && o.lo != o.hi && lo < o.hi && o.lo < hi; }
};

template <class T, int D>
Span span_of(const View<T, D>& v, const std::int64_t (&extent)[D]) {
    for (int a = 0; a < D; ++a) {
        if (extent[a] <= 0) return {};
    }
    const char* lo = v.data;
    const char* hi = v.data;
    for (int a = 0; a < D; ++a) {
        const std::int64_t reach = (extent[a] - 1) * v.strides[a];
        (reach < 0 ? lo : hi) += reach;
    }
    return {lo, hi + sizeof(T)};
}

// No two of the elements [0, extent) of a 1-D or 2-D view share a byte, so
// writing one never changes another and the order of the writes cannot matter.
template <class T, int D>
bool distinct_elements(const View<T, D>& v, const std::int64_t (&extent)[D]) {
    static_assert(D == 1 || D == 2);
    std::int64_t sizes[D], steps[D];
    int n = 0;  // the axes with more than one element
    for (int a = 0; a < D; ++a) {
        if (extent[a] <= 0) return true;
        if (extent[a] > 1) {
            sizes[n] = extent[a];
            steps[n] = v.strides[a] < 0 ? -v.strides[a] : v.strides[a];
            ++n;
        }
    }
    if constexpr (D == 2) {
        if (n == 2 && steps[0] > steps[1]) {
            std::swap(sizes[0], sizes[1]);
            std::swap(steps[0], steps[1]);
        }
    }
    // Each axis, the inner one first, must step over everything the axes
    // inside it span.
    auto reach = static_cast<std::int64_t>(sizeof(T));
    for (int a = 0; a < n; ++a) {
        if (steps[a] < reach) return false;
        reach = steps[a] * (sizes[a] - 1) + reach;
    }
    return true;
}

// A 1-dimensional view of rows [first, shape[0]) of column `col` of a 2-D view
// (the slice m[first:, col]). The caller guarantees 0 <= col < shape[1] or an
// empty result.
template <class T>
View<T, 1> column_tail(const View<T, 2>& m, std::int64_t first, std::int64_t col) {
    View<T, 1> v;
    const std::int64_t rows = m.shape[0] > first ? m.shape[0] - first : 0;
    v.shape[0] = rows;
    v.strides[0] = m.strides[0];
    v.data = rows > 0 ? m.data + first * m.strides[0] + col * m.strides[1] : nullptr;
    return v;
}

}  // namespace vaskel

namespace vaskel {

// Element access that is bounds-checked or not, chosen at compile time, so a
// kernel is written once and instantiated in both forms: the unchecked one for
// calls whose extents were validated up front, the checked one otherwise (it
// fails at exactly the access that is out of range, after the same writes).
template <bool Checked>
struct Access {
    template <class V, class... I>
    static typename V::value_type get(const V& v, I... idx) {
        if constexpr (Checked) {
            return v(idx...);
        } else {
            return v.get_unchecked(idx...);
        }
    }
    template <class V, class... I>
    static void set(const V& v, typename V::value_type x, I... idx) {
        if constexpr (Checked) {
            v.set(x, idx...);
        } else {
            v.set_unchecked(x, idx...);
        }
    }
};

}  // namespace vaskel
