// The copying model's recursions on a panel in bits, queries side by side.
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
// and of the pooled Viterbi recursion with its tie rules; only the memory and
// the order of work on different queries differ. A pack of queries runs in
// the lanes of the registers, one query per lane (8 with AVX-512, 4 with
// AVX2, 1 on the portable path), each lane doing its query's statements in
// their order, so the results do not depend on the pack.
//
// Memory: the forward pass keeps one column in `segment` (checkpoints); the
// backward pass recomputes a segment's forward columns from its checkpoint
// and reduces each site's posteriors at once to the background's value and
// the best haplotype. Viterbi keeps its score columns at the same
// checkpoints and, for one segment at a time, a bit per state, query and
// site (the state stayed in itself or not) with each site's two shared
// predecessors (of state 0, and of a state that did not stay).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/panel/bit_panel.hpp"

namespace vaskel::panel {

// The most queries a pack holds (lanes of the widest registers).
inline constexpr int kMaxLanes = 8;

// What every query of a model shares.
struct ModelTerms {
    const BitPanel* panel;
    const double* t;          // l x 3 x 3 transitions, normal space, C order
    const double* log_t;      // their logarithms
    const double* log_start;  // the k start scores of the Viterbi recursion
    double in_val;            // the start value of the symmetric states
    std::int64_t n_loci;      // l = sites + 2
};

// One query: its allele codes and, per site, six rows of m values: the
// emissions of state 0, of a haplotype that carries the query's allele and
// of one that does not, then the same three in log space.
struct QueryValues {
    const std::int8_t* codes;
    const double* values;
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

// The register width in use: "scalar" (one query at a time), "avx2", "avx512".
enum class LaneSet { scalar = 0, avx2 = 1, avx512 = 2 };
// The widest this CPU and build offer, unless set_lanes chose another.
LaneSet lanes_in_force() noexcept;
// Chooses a width for later calls; false (nothing changed) if the CPU or the
// build lacks it.
bool set_lanes(LaneSet lanes) noexcept;
// Queries per pack for a width.
int lane_count(LaneSet lanes) noexcept;

// Loci between checkpoints by default: about the square root of the loci.
std::int64_t default_segment(std::int64_t n_loci) noexcept;

struct Scratch;

// The scratch of one thread, for packs of queries of one model size.
class Worker {
  public:
    Worker(std::int64_t n_states, std::int64_t n_loci, std::int64_t segment, LaneSet lanes);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Queries per pack.
    int width() const noexcept;
    // Bytes this worker holds.
    std::size_t bytes() const noexcept;

    // Decodes up to width() queries (n of them) side by side; each query's
    // outcome in outcome[q]. Stops (every outcome `stopped`) soon after
    // `stop` is raised. parts: 3 both recursions; for timing one alone, 1
    // the posterior passes (c, post0, best, best_post), 2 the Viterbi path.
    void decode(const ModelTerms& model, const QueryValues* queries, const QueryResults* out,
                int n, Outcome* outcome, const std::atomic<bool>& stop, int parts = 3);

  private:
    std::unique_ptr<Scratch> s_;
};

}  // namespace vaskel::panel
