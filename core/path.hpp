// The Viterbi path of the pooled model: the max-score recursion over loci and
// the traceback along the back-pointers. Log space throughout, additions and
// comparisons only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/views.hpp"

namespace vaskel::path {

using IndexView1 = View<std::int64_t, 1>;

// Scratch vectors of the candidate choice, allocated once by the caller: the
// scores of the three candidates of a symmetric target and of the two
// candidates of state 0, each paired with the predecessor state it comes from.
struct Candidates {
    View1 three_v;
    IndexView1 three_vi;
    View1 two_v;
    IndexView1 two_vi;
};

// Fills mp (best score of a sequence ending in state k at locus i) and, from
// column 1 on, pt (that sequence's state at locus i-1). Locus 0 takes end_p0
// as it stands; each later score is (previous score + transition) + emission,
// the candidates taken in the order state 0, best symmetric state of the
// previous locus, the state itself, the earlier one winning an exact tie.
// Throws BoundsError at the first access outside a view, after the writes
// before it. `work` (viterbi_work_doubles) and `index_work`
// (viterbi_work_indices), allocated by the caller, hold contiguous copies of
// the columns in use; with less the same results come from the loops over
// the views.
template <class I>
void viterbi_scores(const View2& e_mat0, const View3& t_mat0, const View1& end_p0, const View2& mp,
                    const View<I, 2>& pt, const Candidates& cand, std::int32_t n_states,
                    std::int32_t n_loci, std::span<double> work, std::span<I> index_work);
std::size_t viterbi_work_doubles(std::int32_t n_states, std::int32_t n_loci) noexcept;
std::size_t viterbi_work_indices(std::int32_t n_states, std::int32_t n_loci) noexcept;

// Writes x as the state of the last locus, follows pt back to locus 0 and
// returns the score of the path, mp[x, n_loci-1]. Throws BoundsError at the
// first access outside a view.
template <class I>
double traceback(const View2& mp, const View<I, 2>& pt, const View<I, 1>& path, I x,
                 std::int32_t n_loci);

extern template void viterbi_scores<std::int16_t>(const View2&, const View3&, const View1&,
                                                  const View2&, const View<std::int16_t, 2>&,
                                                  const Candidates&, std::int32_t, std::int32_t,
                                                  std::span<double>, std::span<std::int16_t>);
extern template void viterbi_scores<std::int32_t>(const View2&, const View3&, const View1&,
                                                  const View2&, const View<std::int32_t, 2>&,
                                                  const Candidates&, std::int32_t, std::int32_t,
                                                  std::span<double>, std::span<std::int32_t>);
extern template double traceback<std::int16_t>(const View2&, const View<std::int16_t, 2>&,
                                               const View<std::int16_t, 1>&, std::int16_t,
                                               std::int32_t);
extern template double traceback<std::int32_t>(const View2&, const View<std::int32_t, 2>&,
                                               const View<std::int32_t, 1>&, std::int32_t,
                                               std::int32_t);

}  // namespace vaskel::path
