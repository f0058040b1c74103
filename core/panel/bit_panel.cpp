#include "core/panel/bit_panel.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vaskel::panel {

BitPanel::BitPanel(const std::int8_t* codes, std::int64_t n_haplotypes, std::int64_t n_sites,
                   std::int64_t row_stride)
    : n_(n_haplotypes), m_(n_sites), words_((n_haplotypes + 63) / 64) {
    const auto at = [&](std::int64_t h, std::int64_t s) { return codes[h * row_stride + s]; };
    // The planes each site needs: its largest code, and whether it has missing entries.
    std::vector<std::int8_t> largest(static_cast<std::size_t>(m_), 0);
    missing_.assign(static_cast<std::size_t>(m_), 0);
    for (std::int64_t h = 0; h < n_; ++h) {
        for (std::int64_t s = 0; s < m_; ++s) {
            const std::int8_t c = at(h, s);
            largest[s] = std::max(largest[s], c);
            missing_[s] |= static_cast<std::uint8_t>(c < 0);
        }
    }
    first_.resize(static_cast<std::size_t>(m_) + 1);
    std::int64_t planes = 0;
    for (std::int64_t s = 0; s < m_; ++s) {
        first_[s] = planes;
        planes += largest[s] + missing_[s];
    }
    first_[m_] = planes;
    bits_.assign(static_cast<std::size_t>(planes * words_), 0);
    // A word is 64 haplotypes of one plane: filled from a block of 64 rows,
    // site by site, so that each word is written once.
    for (std::int64_t w = 0; w < words_; ++w) {
        const std::int64_t h0 = 64 * w;
        const std::int64_t h1 = std::min(h0 + 64, n_);
        for (std::int64_t s = 0; s < m_; ++s) {
            std::uint64_t* site = bits_.data() + first_[s] * words_ + w;
            const std::int64_t shift = missing_[s];
            for (std::int64_t h = h0; h < h1; ++h) {
                const std::int8_t c = at(h, s);
                if (c == 0) continue;
                // Missing: plane 0 of a site with missing entries; code c: plane c - 1 + shift.
                const std::int64_t plane = c < 0 ? 0 : c - 1 + shift;
                site[plane * words_] |= std::uint64_t{1} << (h - h0);
            }
        }
    }
}

void BitPanel::masks(std::int64_t site, int code, std::uint64_t* match,
                     std::uint64_t* missing) const {
    const std::uint64_t* planes = bits_.data() + first_[site] * words_;
    const std::int64_t n_planes = first_[site + 1] - first_[site];
    const std::int64_t shift = missing_[site];
    if (shift) {
        std::copy(planes, planes + words_, missing);
    } else {
        std::fill(missing, missing + words_, 0);
    }
    if (code == 0) {
        // No plane holds code 0: the entries in no plane at all.
        for (std::int64_t w = 0; w < words_; ++w) {
            std::uint64_t any = 0;
            for (std::int64_t p = 0; p < n_planes; ++p)
                any |= planes[p * words_ + w];
            match[w] = ~any;
        }
    } else if (code - 1 + shift < n_planes) {
        const std::uint64_t* plane = planes + (code - 1 + shift) * words_;
        std::copy(plane, plane + words_, match);
    } else {
        std::fill(match, match + words_, 0);
    }
}

int BitPanel::expand(std::int64_t site, std::uint8_t* slot) const {
    const std::uint64_t* planes = bits_.data() + first_[site] * words_;
    const std::int64_t shift = missing_[site];
    const std::int64_t largest = first_[site + 1] - first_[site] - shift;
    std::memset(slot, 0, static_cast<std::size_t>(n_));
    // The set bits only: most entries carry code 0, which no plane holds.
    const auto mark = [&](const std::uint64_t* plane, std::uint8_t value) {
        for (std::int64_t w = 0; w < words_; ++w) {
            for (std::uint64_t b = plane[w]; b != 0; b &= b - 1)
                slot[64 * w + std::countr_zero(b)] = value;
        }
    };
    for (std::int64_t c = 1; c <= largest; ++c)
        mark(planes + (c - 1 + shift) * words_, static_cast<std::uint8_t>(c));
    if (shift) mark(planes, static_cast<std::uint8_t>(largest + 1));
    return static_cast<int>(largest + 2);
}

}  // namespace vaskel::panel
