// Tiles: a block of consecutive columns of a k x l view copied to or from
// contiguous scratch, one scratch column of kp elements per view column
// (internal). The recursions run locus by locus, i.e. column by column, over
// views laid out row by row; moving a tile of columns in one sweep along the
// rows touches each row's memory once per tile instead of once per locus.
//
// These are the element-by-element forms, for any strides and element type;
// core/simd/tiles_lanes.inc adds the forms that move whole registers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "core/simd/isa.hpp"
#include "core/views.hpp"

// SSE2 is part of every x86-64 CPU: the integer tiles use it there (VASKEL_X86)
// for their transposes.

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

#ifdef VASKEL_X86
// r[q][p] becomes r[p][q]: an 8 x 8 block of 16-bit integers transposed.
inline void transpose16(__m128i (&r)[8]) {
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]);
    const __m128i a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]);
    const __m128i a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]);
    const __m128i a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]);
    const __m128i a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2);
    const __m128i b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3);
    const __m128i b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6);
    const __m128i b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7);
    const __m128i b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// r[q][p] becomes r[p][q]: a 4 x 4 block of 32-bit integers transposed.
inline void transpose32(__m128i (&r)[4]) {
    const __m128i a0 = _mm_unpacklo_epi32(r[0], r[1]);
    const __m128i a1 = _mm_unpackhi_epi32(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi32(r[2], r[3]);
    const __m128i a3 = _mm_unpackhi_epi32(r[2], r[3]);
    r[0] = _mm_unpacklo_epi64(a0, a2);
    r[1] = _mm_unpackhi_epi64(a0, a2);
    r[2] = _mm_unpacklo_epi64(a1, a3);
    r[3] = _mm_unpackhi_epi64(a1, a3);
}
#endif

// store_elements for 16- or 32-bit integers: rows laid out contiguously are
// written a transposed block of 128-bit registers at a time (x86-64). They
// go through the caches (the Viterbi traceback reads them back soon), or with
// Stream bypass them, where every row's part starts on a cache line and
// n * sizeof(I) is a multiple of 64 (the caller sees to both, and orders the
// stores: StoreFence): then no line is read only to be overwritten.
template <bool Stream = false, class I>
void store_integers(const I* from, const View<I, 2> m, std::int64_t first, std::int64_t n,
                    std::int64_t k_n, std::int64_t kp) {
    std::int64_t s0 = 0;
#ifdef VASKEL_X86
    constexpr std::int64_t w = 16 / sizeof(I);  // elements per register
    if (m.strides[1] == sizeof(I) && n >= w) {
        const std::int64_t whole = n / w * w;
        for (; s0 + w <= k_n; s0 += w) {
            char* row = m.address(s0, first);
            for (std::int64_t b = 0; b < whole; b += w) {
                __m128i r[w];
#pragma GCC unroll 8
                for (std::int64_t q = 0; q < w; ++q) {
                    r[q] =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + (b + q) * kp + s0));
                }
                if constexpr (sizeof(I) == 2) {
                    transpose16(r);
                } else {
                    transpose32(r);
                }
#pragma GCC unroll 8
                for (std::int64_t q = 0; q < w; ++q) {
                    auto* to = reinterpret_cast<__m128i*>(row + q * m.strides[0] + b * sizeof(I));
                    if constexpr (Stream) {
                        _mm_stream_si128(to, r[q]);
                    } else {
                        _mm_storeu_si128(to, r[q]);
                    }
                }
            }
        }
        store_elements(from + whole * kp, m, first + whole, n - whole, 0, s0, kp);
    }
#endif
    store_elements(from, m, first, n, s0, k_n, kp);
}

// Cache lines to fetch: `count` rows `stride` bytes apart from `first`, in
// each row the lines of the bytes [first, first + span]. The kernels read and
// write the k x l matrices by columns, so a tile touches a few lines in each
// of k rows far apart, which the hardware does not fetch ahead; fetched all at
// once, k rows' lines stall the processor on the misses it can have in
// flight, while a row's lines now and then between other work go unnoticed.
struct LineStream {
    const char* first = nullptr;
    std::int64_t stride = 0;
    std::int64_t count = 0;
    std::int64_t span = 0;
};

// The lines of m[s, first] .. m[s, first + n - 1] for the rows s in [s0, s1);
// none when m is laid out by columns (whose lines the hardware fetches ahead
// by itself).
template <class T>
LineStream row_lines(const View<T, 2>& m, std::int64_t first, std::int64_t n, std::int64_t s0,
                     std::int64_t s1) {
    const std::int64_t along = m.strides[1], across = m.strides[0];
    const std::int64_t a = along < 0 ? -along : along;
    if (a > (across < 0 ? -across : across) || s1 <= s0 || n <= 0) return {};
    const char* p = m.address(s0, first);
    const std::int64_t span = (n - 1) * a;
    const auto line = [](const char* q) { return reinterpret_cast<std::uintptr_t>(q) / 64; };
    const char* lo = along < 0 ? p - span : p;
    // Rows a multiple of 64 bytes apart with the first row in one line: one line each.
    const bool one_line = across % 64 == 0 && line(lo) == line(lo + span);
    return {lo, across, s1 - s0, one_line ? 0 : span};
}

// Fetches the lines of one row of the stream and moves on to the next row.
template <bool Write = false>
inline void fetch_row(LineStream& s) {
    if (s.count <= 0) return;
    for (std::int64_t off = 0; off < s.span; off += 64)
        __builtin_prefetch(s.first + off, Write, 3);
    __builtin_prefetch(s.first + s.span, Write, 3);
    s.first += s.stride;
    --s.count;
}

template <bool Write = false>
inline void fetch_all(LineStream& s) {
    while (s.count > 0)
        fetch_row<Write>(s);
}

// The rows to ask for at step b of a tile of n steps, so that the requests
// for a tile's k rows spread over the tile before it.
struct Ahead {
    std::int64_t k_n, n;
    std::int64_t rows(std::int64_t b) const { return b * k_n / n; }
};

// True when rows [s0, s1) of columns [first, first + n) of m are written with
// stores that bypass the caches in registers of `bytes` bytes: every row's
// part starts on a register boundary.
template <class T>
bool streams(const View<T, 2>& m, std::int64_t first, std::int64_t n, std::int64_t bytes) {
    return bytes > static_cast<std::int64_t>(sizeof(T)) && m.strides[1] == sizeof(T) &&
           n * static_cast<std::int64_t>(sizeof(T)) >= bytes && m.strides[0] % bytes == 0 &&
           reinterpret_cast<std::uintptr_t>(m.address(0, first)) % bytes == 0;
}

// The first column >= from whose address in m is a multiple of `bytes`, or
// from itself when none of the next columns is (an unaligned array).
template <class T>
std::int64_t aligned_column(const View<T, 2>& m, std::int64_t from, std::int64_t bytes) {
    for (std::int64_t c = from; c < from + bytes / static_cast<std::int64_t>(sizeof(T)); ++c) {
        if (reinterpret_cast<std::uintptr_t>(m.data + c * m.strides[1]) % bytes == 0) return c;
    }
    return from;
}

// Columns per tile for scratch of `bytes_per_column` bytes per tile column:
// the largest power of two up to 128 whose scratch fits 8 MiB, at least 32,
// Each scratch line is read back a tile's width
// of steps after it was written, so the whole scratch must stay in the
// share of the last-level cache that one call can count on; below 32
// columns the per-tile work shows.
inline std::int64_t tile_size(std::int64_t bytes_per_column) {
    constexpr std::int64_t kBudget = std::int64_t{8} << 20;
    std::int64_t w = 128;
    while (w > 32 && w * bytes_per_column > kBudget)
        w /= 2;
    return w;
}

// The columns [lo, hi) of one tile.
struct Tile {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    std::int64_t count() const { return hi - lo; }
};

// Tiles of the columns [begin, end): boundaries at anchor + j * size, so
// that each tile after the first starts on an aligned column.
struct Tiling {
    std::int64_t begin, end, anchor, size;
    // The end of the tile that starts at lo.
    std::int64_t after(std::int64_t lo) const {
        const std::int64_t hi = lo < anchor ? anchor : anchor + ((lo - anchor) / size + 1) * size;
        return std::min(hi, end);
    }
    // The start of the tile that ends at hi.
    std::int64_t before(std::int64_t hi) const {
        const std::int64_t c = hi - 1;
        return c < anchor ? begin : std::max(begin, anchor + (c - anchor) / size * size);
    }
    // The first tile of a walk up (from begin) or down (from end), and the one
    // after t; empty past the last.
    template <bool Up>
    Tile first() const {
        return Up ? Tile{begin, after(begin)} : Tile{before(end), end};
    }
    template <bool Up>
    Tile following(const Tile& t) const {
        if constexpr (Up) {
            return t.hi >= end ? Tile{end, end} : Tile{t.hi, after(t.hi)};
        } else {
            return t.lo <= begin ? Tile{begin, begin} : Tile{before(t.lo), t.lo};
        }
    }
};

// Tile moves that run apart from the steps: the pacing's calls do nothing.
struct NoPace {
    void tick() {}
};

// Orders the cache-bypassing stores before whatever comes after (x86-64).
inline void finish_stores() {
#ifdef VASKEL_X86
    _mm_sfence();
#endif
}

// finish_stores() when it goes out of scope, also when an interrupt ends a pass.
struct StoreFence {
    StoreFence() = default;
    StoreFence(const StoreFence&) = delete;
    StoreFence& operator=(const StoreFence&) = delete;
    ~StoreFence() { finish_stores(); }
};

}  // namespace vaskel::tiles
