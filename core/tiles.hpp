// Tiles: a block of consecutive columns of a k x l view copied to or from
// contiguous scratch, one scratch column of kp elements per view column
// (internal). The recursions run locus by locus, i.e. column by column, over
// views laid out row by row; moving a tile of columns in one sweep along the
// rows touches each row's memory once per tile instead of once per locus.
//
// These are the element-by-element forms, for any strides and element type;
// core/tiles_lanes.inc adds the forms that move whole registers.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/views.hpp"

namespace vaskel::tiles {

// Rows moved together, so that the pages in use at once stay few.
constexpr std::int64_t kRows = 8;

// to[b * kp + s] = m[s, first + b] for b < n and s in [s0, s1). The view is a
// local copy, so that the stores cannot be taken to change it.
template <class T>
void load_elements(const View<T, 2> m, std::int64_t first, std::int64_t n, std::int64_t s0,
                   std::int64_t s1, std::int64_t kp, T* to) {
    for (; s0 < s1; s0 += kRows) {
        const std::int64_t rows = std::min(kRows, s1 - s0);
        const char* p = m.address(s0, first);
        for (std::int64_t b = 0; b < n; ++b, p += m.strides[1]) {
            T* col = to + b * kp + s0;
            for (std::int64_t r = 0; r < rows; ++r)
                col[r] = View<T, 2>::load(p + r * m.strides[0]);
        }
    }
}

// m[s, first + b] = from[b * kp + s] for b < n and s in [s0, s1).
template <class T>
void store_elements(const T* from, const View<T, 2> m, std::int64_t first, std::int64_t n,
                    std::int64_t s0, std::int64_t s1, std::int64_t kp) {
    for (; s0 < s1; s0 += kRows) {
        const std::int64_t rows = std::min(kRows, s1 - s0);
        char* p = m.address(s0, first);
        for (std::int64_t b = 0; b < n; ++b, p += m.strides[1]) {
            const T* col = from + b * kp + s0;
            for (std::int64_t r = 0; r < rows; ++r)
                View<T, 2>::store(p + r * m.strides[0], col[r]);
        }
    }
}

}  // namespace vaskel::tiles
