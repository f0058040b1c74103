#include "core/path.hpp"

#include "core/vector_ops.hpp"

namespace vaskel::path {
namespace {

// The views are taken by value: local copies that no store through the
// element pointers can reach, so their fields stay in registers.
template <class I, bool Checked>
void viterbi_scores_impl(const View2 e_mat0, const View3 t_mat0, const View1 end_p0, const View2 mp,
                         const View<I, 2> pt, const Candidates cand, std::int32_t n_states,
                         std::int32_t n_loci) {
    using A = Access<Checked>;
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;

    for (std::int64_t k = 0; k < k_n; ++k) {
        A::set(mp, A::get(end_p0, k), k, 0);
        A::set(cand.two_vi, std::int64_t{0}, 0);
        A::set(cand.three_vi, std::int64_t{0}, 0);
    }

    for (std::int64_t i = 1; i < l_n; ++i) {
        // Best symmetric state b of locus i-1, the first maximum of mp[1:, i-1].
        if constexpr (Checked) {
            if (i - 1 >= mp.shape[1]) throw BoundsError{1};
        }
        const auto b = static_cast<std::int32_t>(argmax(column_tail(mp, 1, i - 1)) + 1);
        const double v_b = A::get(mp, b, i - 1);
        A::set(cand.two_vi, std::int64_t{b}, 1);
        A::set(cand.three_vi, std::int64_t{b}, 1);
        const double t10 = A::get(t_mat0, i, 1, 0);
        A::set(cand.two_v, v_b + t10, 1);
        const double t12 = A::get(t_mat0, i, 1, 2);
        A::set(cand.three_v, v_b + t12, 1);
        const double mp0 = A::get(mp, 0, i - 1);
        const double t00 = A::get(t_mat0, i, 0, 0);
        A::set(cand.two_v, mp0 + t00, 0);

        if constexpr (Checked) {
            // Literally: argmax over the scratch vectors and reads back from them.
            std::int32_t m = static_cast<std::int32_t>(argmax(cand.two_v));
            double v = A::get(cand.two_v, m);
            A::set(mp, v + A::get(e_mat0, 0, i), 0, i);
            A::set(pt, static_cast<I>(A::get(cand.two_vi, m)), 0, i);

            const double mp0_again = A::get(mp, 0, i - 1);
            const double t01 = A::get(t_mat0, i, 0, 1);
            A::set(cand.three_v, mp0_again + t01, 0);
            for (std::int64_t k = 1; k < k_n; ++k) {
                const double mp_k = A::get(mp, k, i - 1);
                const double t11 = A::get(t_mat0, i, 1, 1);
                A::set(cand.three_v, mp_k + t11, 2);
                A::set(cand.three_vi, k, 2);
                m = static_cast<std::int32_t>(argmax(cand.three_v));
                v = A::get(cand.three_v, m);
                A::set(mp, v + A::get(e_mat0, k, i), k, i);
                A::set(pt, static_cast<I>(A::get(cand.three_vi, m)), k, i);
            }
        } else {
            // The scratch vectors have exactly 2 and 3 entries here, so the
            // first-maximum scan over them is the same sequence of strict
            // comparisons on the values held in registers. Entries 0 and 1 are
            // shared by every symmetric target, so their winner is settled once.
            const double two_0 = mp0 + t00;
            const double two_1 = v_b + t10;
            const bool from_b0 = two_1 > two_0;
            mp.set_unchecked((from_b0 ? two_1 : two_0) + e_mat0.get_unchecked(0, i), 0, i);
            pt.set_unchecked(static_cast<I>(from_b0 ? b : 0), 0, i);

            const double three_0 = mp0 + t_mat0.get_unchecked(i, 0, 1);
            cand.three_v.set_unchecked(three_0, 0);
            const double three_1 = v_b + t12;
            const bool from_b = three_1 > three_0;
            const double v01 = from_b ? three_1 : three_0;
            const I pred01 = static_cast<I>(from_b ? b : 0);
            const double t11 = t_mat0.get_unchecked(i, 1, 1);
            for (std::int64_t k = 1; k < k_n; ++k) {
                const double own = mp.get_unchecked(k, i - 1) + t11;
                // Selected without branches: which candidate wins follows the
                // data and is not predictable.
                const bool from_own = own > v01;
                const double best = from_own ? own : v01;
                const auto take = static_cast<I>(-static_cast<I>(from_own));
                const auto pred = static_cast<I>(pred01 ^ ((static_cast<I>(k) ^ pred01) & take));
                mp.set_unchecked(best + e_mat0.get_unchecked(k, i), k, i);
                pt.set_unchecked(pred, k, i);
            }
        }
    }
}

}  // namespace

template <class I>
void viterbi_scores(const View2& e_mat0, const View3& t_mat0, const View1& end_p0, const View2& mp,
                    const View<I, 2>& pt, const Candidates& cand, std::int32_t n_states,
                    std::int32_t n_loci) {
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;
    // No loci: the start loop fails on mp[0, 0]. A single state with two or
    // more loci: the scan for the best symmetric state has nothing to scan
    // and the read of mp[1, 0] fails. Both go through the checked form.
    const bool safe = l_n >= 1 && (l_n == 1 || k_n >= 2) && end_p0.shape[0] >= k_n &&
                      e_mat0.covers({k_n, l_n}) && mp.covers({k_n, l_n}) && pt.covers({k_n, l_n}) &&
                      (l_n == 1 || t_mat0.covers({l_n, 2, 3})) && cand.three_v.shape[0] == 3 &&
                      cand.three_vi.shape[0] == 3 && cand.two_v.shape[0] == 2 &&
                      cand.two_vi.shape[0] == 2;
    if (safe) {
        viterbi_scores_impl<I, false>(e_mat0, t_mat0, end_p0, mp, pt, cand, n_states, n_loci);
    } else {
        viterbi_scores_impl<I, true>(e_mat0, t_mat0, end_p0, mp, pt, cand, n_states, n_loci);
    }
}

// Always checked: the row read at each locus is a state index taken from the
// data, and the loop is linear in the number of loci.
template <class I>
double traceback(const View2& mp, const View<I, 2>& pt, const View<I, 1>& path, I x,
                 std::int32_t n_loci) {
    const std::int32_t last = n_loci - 1;
    path.set(x, last);
    for (std::int64_t i = last; i >= 1; --i) {
        const std::int64_t state = path(i);
        path.set(pt(state, i), i - 1);
    }
    const std::int64_t end_state = path(last);
    return mp(end_state, last);
}

template void viterbi_scores<std::int16_t>(const View2&, const View3&, const View1&, const View2&,
                                           const View<std::int16_t, 2>&, const Candidates&,
                                           std::int32_t, std::int32_t);
template void viterbi_scores<std::int32_t>(const View2&, const View3&, const View1&, const View2&,
                                           const View<std::int32_t, 2>&, const Candidates&,
                                           std::int32_t, std::int32_t);
template double traceback<std::int16_t>(const View2&, const View<std::int16_t, 2>&,
                                        const View<std::int16_t, 1>&, std::int16_t, std::int32_t);
template double traceback<std::int32_t>(const View2&, const View<std::int32_t, 2>&,
                                        const View<std::int32_t, 1>&, std::int32_t, std::int32_t);

}  // namespace vaskel::path
