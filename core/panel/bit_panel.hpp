// A reference panel in bits: per site, one bit plane over the haplotypes for
// each allele code from 1 up to the site's largest code, and one plane of the
// missing entries where the site has any (code 0 is what no plane holds).
// Built once from the int8 haplotypes x sites array; read-only afterwards, so
// every query and thread shares it.
#pragma once

#include <cstdint>
#include <vector>

namespace vaskel::panel {

class BitPanel {
  public:
    // `codes` points at haplotype 0, site 0 of an n x m array of allele codes
    // (-1 missing, 0 .. 127), rows `row_stride` bytes apart.
    BitPanel(const std::int8_t* codes, std::int64_t n_haplotypes, std::int64_t n_sites,
             std::int64_t row_stride);

    std::int64_t n_haplotypes() const noexcept { return n_; }
    std::int64_t n_sites() const noexcept { return m_; }
    // 64-bit words per plane.
    std::int64_t words() const noexcept { return words_; }
    std::size_t bytes() const noexcept { return bits_.size() * sizeof(std::uint64_t); }

    // The two masks a query with allele `code` (>= 0) sees at a site, words()
    // words each: `match` the haplotypes that carry the code, `missing` those
    // whose entry is missing. Bits past the last haplotype are unspecified.
    void masks(std::int64_t site, int code, std::uint64_t* match, std::uint64_t* missing) const;

    // Each haplotype's slot at a site: its allele code, or the site's largest
    // code + 1 where the entry is missing. Writes n_haplotypes() bytes and
    // returns the number of slots (largest code + 2).
    int expand(std::int64_t site, std::uint8_t* slot) const;

  private:
    std::int64_t n_;
    std::int64_t m_;
    std::int64_t words_;
    std::vector<std::int64_t> first_;    // per site, its first plane (in planes), then the end
    std::vector<std::uint8_t> missing_;  // per site, 1 when its first plane is the missing one
    std::vector<std::uint64_t> bits_;
};

}  // namespace vaskel::panel
