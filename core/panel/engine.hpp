// The copying model's recursions for one query at a time, on a panel in bits.
//
// The model is the one vaskel.copying builds: l = m + 2 loci (a start locus,
// the m sites, an end locus), state 0 (background or impossible) and one
// state per panel haplotype, the pooled 3 x 3 transitions of every locus.
// Each state's emission at a site comes from the bits: the query's allele
// against the haplotype's (a match value, a mismatch value, or "one" where
// the panel entry is missing), state 0's from a value per site; the values
// are the doubles the caller computed (per query and site, with "one" already
// in place where the query's allele is missing).
//
// The arithmetic of each query is the statement sequence of the pooled
// scaled forward-backward (start locus value in_val, every product with an
// exact-zero factor taken as zero, as the scaled kernel's guarded run does)
// and of the pooled Viterbi recursion with its tie rules; only the memory
// differs. The forward pass keeps one column in `segment` (checkpoints), the
// backward pass recomputes a segment's forward columns from its checkpoint
// and reduces each site's posteriors at once to the background's value and
// the best haplotype; Viterbi keeps its score columns at the same
// checkpoints and, for one segment at a time, a bit per state and site
// (stayed in itself or not) with each site's two shared predecessors.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/panel/bit_panel.hpp"

namespace vaskel::panel {

// What every query of a model shares.
struct ModelTerms {
    const BitPanel* panel;
    const double* t;      // l x 3 x 3 transitions, normal space, C order
    const double* log_t;  // their logarithms
    const double* log_start;  // the k start scores of the Viterbi recursion
    double in_val;        // the start value of the symmetric states
    std::int64_t n_loci;  // l = sites + 2
};

// One query: its allele codes and, per site, the emissions of state 0, of a
// haplotype that carries the query's allele and of one that does not, then
// the same three in log space.
struct QueryValues {
    const std::int8_t* codes;
    const double* e0;
    const double* match;
    const double* mismatch;
    const double* log_e0;
    const double* log_match;
    const double* log_mismatch;
};

// Where one query's results go. c: the l scale factors (c[0] = 1); post0,
// best, best_post: per site (best and best_post may be null); path: the
// Viterbi state per locus.
struct QueryResults {
    double* c;
    double* post0;
    std::int32_t* best;
    double* best_post;
    std::int32_t* path;
};

enum class Outcome : std::int8_t {
    done = 0,
    zero_factor = 1,  // a forward column summed to zero (the division fails)
    stopped = 2,      // the stop flag was raised
};

// Loci between checkpoints by default: about the square root of the loci.
std::int64_t default_segment(std::int64_t n_loci) noexcept;

// The scratch of one thread, for queries of one model size.
class Worker {
  public:
    Worker(std::int64_t n_states, std::int64_t n_loci, std::int64_t segment);

    // Bytes this worker holds.
    std::size_t bytes() const noexcept;

    Outcome decode(const ModelTerms& model, const QueryValues& query, const QueryResults& out,
                   const std::atomic<bool>& stop);

  private:
    struct Stop {};
    void tick();
    void emissions(const ModelTerms& model, const QueryValues& query, std::int64_t locus,
                   bool logs, double* e);
    bool posterior(const ModelTerms& model, const QueryValues& query, const QueryResults& out);
    void viterbi(const ModelTerms& model, const QueryValues& query, const QueryResults& out);

    std::int64_t k_;
    std::int64_t l_;
    std::int64_t segment_;
    std::int64_t n_segments_;
    std::vector<double> checkpoints_;  // n_segments x k: the column at each segment's start
    std::vector<double> columns_;      // segment x k: one segment's columns
    std::vector<double> ecols_;        // segment x k: their emissions
    std::vector<double> a_, b_, tmp_, tmp1_, e_;
    std::vector<std::uint64_t> own_;   // segment x words: stayed-in-itself bits
    std::vector<std::int32_t> pt0_;    // per step of a segment: state 0's predecessor
    std::vector<std::int32_t> pred01_; // per step: a symmetric state's predecessor if not itself
    std::vector<std::uint64_t> match_, missing_;
    std::int64_t words_;
    std::int64_t left_ = 0;
    const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace vaskel::panel
