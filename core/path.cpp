// The Viterbi recursion and traceback of the pooled model.
//
// The scores run in one of two forms with the same results: the literal
// statements over the views (checked where an access can fail, from the
// first locus where one can), or, for everything else, tiles of loci copied
// between the k x l views and contiguous scratch, with all symmetric states
// of a locus side by side in SIMD lanes: each lane its own candidate and
// strict comparisons, in the tie order of the statements.
#include "core/path.hpp"

#include <algorithm>

#include "core/fast_form.hpp"
#include "core/interrupt.hpp"
#include "core/simd/lanes.hpp"
#include "core/simd/tiles.hpp"
#include "core/vector_ops.hpp"
#include "core/vmath/vmath.hpp"

namespace vaskel::path {
namespace {

// The views are taken by value: local copies that no store through the
// element pointers can reach, so their fields stay in registers.
// The statements from locus `first` on (with the start at locus 0 when
// first is 1 and `start` is set).
template <class I, bool Checked>
void scores_literal(const View2 e_mat0, const View3 t_mat0, const View1 end_p0, const View2 mp,
                    const View<I, 2> pt, const Candidates cand, std::int32_t n_states,
                    std::int32_t n_loci, std::int64_t first, bool start) {
    using A = Access<Checked>;
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;

    for (std::int64_t k = 0; start && k < k_n; ++k) {
        A::set(mp, A::get(end_p0, k), k, 0);
        A::set(cand.two_vi, std::int64_t{0}, 0);
        A::set(cand.three_vi, std::int64_t{0}, 0);
    }

    InterruptCheck interrupt;
    for (std::int64_t i = first; i < l_n; ++i) {
        interrupt.done(k_n);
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

// ---------------------------------------------------------------------------
// The fast form: tiles of loci, all symmetric states side by side

// The first maximum of a column's symmetric scores: its value and state.
struct First {
    double v;
    std::int64_t j;
};

// Loci per tile. The scratch holds two tiles, the one the steps run on and
// the one whose moves run beside them, each of e_mat0, mp and predecessor
// columns (of at most 4 bytes each), in the space of one tile of twice the
// width (which short columns use as such).
std::int64_t tile_width(std::int64_t k_n, std::int64_t l_n) {
    const std::int64_t one =
        std::min(tiles::tile_size(fast::padded(k_n) * std::int64_t{2 * sizeof(double) + 4}), l_n);
    return std::max<std::int64_t>(1, one / 2);
}

// The scratch of the fast form: two tiles' columns of e_mat0, of mp and of
// pt, and the column the first tile starts from. e[1] follows e[0] (m and p
// likewise): together they hold one tile of twice the width.
template <class I>
struct ScoreScratch {
    std::int64_t k_n;
    std::int64_t kp;
    std::int64_t width;
    double* e[2];
    double* m[2];
    double* col;
    I* p[2];

    static std::int64_t doubles(std::int64_t k_n, std::int64_t l_n) {
        return (4 * tile_width(k_n, l_n) + 1) * fast::padded(k_n);
    }
    static std::int64_t indices(std::int64_t k_n, std::int64_t l_n) {
        return 2 * tile_width(k_n, l_n) * fast::padded(k_n);
    }

    ScoreScratch(std::span<double> work, std::span<I> index_work, std::int64_t k, std::int64_t l_n)
        : k_n(k), kp(fast::padded(k)), width(tile_width(k, l_n)) {
        fast::Scratch<double> scratch(work);
        for (double** tile : {&e[0], &e[1], &m[0], &m[1]})
            *tile = scratch.take(width * kp);
        col = scratch.take(kp);
        std::fill(e[0], col + kp, 0.0);
        fast::Scratch<I> index_scratch(index_work);
        p[0] = index_scratch.take(width * kp);
        p[1] = index_scratch.take(width * kp);
    }
};

}  // namespace
}  // namespace vaskel::path

// The state loops, compiled once per instruction set.
#define VASKEL_PER_ISA_NAMESPACE vaskel::path
#define VASKEL_PER_ISA_SOURCE "core/path_lanes.inc"
#define VASKEL_PER_ISA_KERNEL Scores
#define VASKEL_PER_ISA_SCALAR lanes::scalar::D
#include "core/simd/per_isa.inc"

namespace vaskel::path {
namespace {

// Columns of at least this many states move their tiles beside the steps;
// below, a tile's moves in one piece before and after its steps cost less
// than the pacing's bookkeeping. So they do with one lane (the scalar path):
// its steps leave no time to fill, and paced moves cost it 11-14 % at
// k = 1000-4000.
constexpr std::int64_t kPacedStates = 224;

// The start (locus 0) and the steps of loci [1, end), a tile at a time. For
// long columns, while a tile's steps run, the e_mat0 columns of the next tile
// are copied in and the mp columns of the one before copied out, a few units
// between the registers of each step (Kernel::Pace): the steps wait on the
// scan for the best state, and the moves fill that time. For short columns,
// the two tiles' scratch holds one tile of twice the width, moved at once.
template <class Kernel, class I>
void fast_scores(const ScoreScratch<I>& w, const View2 e_mat0, const View3 t_mat0,
                 const View1 end_p0, const View2 mp, const View<I, 2> pt, const Candidates& cand,
                 std::int64_t end) {
    using Job = typename Kernel::Move::Job;
    const std::int64_t k_n = w.k_n;
    const std::int64_t kp = w.kp;
    for (std::int64_t k = 0; k < k_n; ++k) {
        const double x = end_p0.get_unchecked(k);
        w.col[k] = x;
        mp.set_unchecked(x, k, 0);
    }
    cand.two_vi.set_unchecked(0, 0);
    cand.three_vi.set_unchecked(0, 0);
    if (end <= 1) return;
    // The first maximum of mp[1:, 0], as the helper scans it.
    First best{w.col[1], 1};
    for (std::int64_t k = 2; k < k_n; ++k) {
        if (w.col[k] > best.v) best = {w.col[k], k};
    }
    // The step of locus i from column prev to out.
    const auto step = [&](std::int64_t i, const double* prev, const double* e, double* out, I* pred,
                          auto& pace) {
        // The candidates shared by every state: from state 0 and from the
        // best symmetric state, each with the earlier one winning a tie.
        const double two_0 = prev[0] + t_mat0.get_unchecked(i, 0, 0);
        const double two_1 = best.v + t_mat0.get_unchecked(i, 1, 0);
        const bool from_b0 = two_1 > two_0;
        const double mp0 = (from_b0 ? two_1 : two_0) + e[0];
        const auto pt0 = static_cast<I>(from_b0 ? best.j : 0);
        const double three_0 = prev[0] + t_mat0.get_unchecked(i, 0, 1);
        const double three_1 = best.v + t_mat0.get_unchecked(i, 1, 2);
        const bool from_b = three_1 > three_0;
        const double v01 = from_b ? three_1 : three_0;
        const auto pred01 = static_cast<double>(from_b ? best.j : 0);
        best = Kernel::step(prev, e, out, pred, t_mat0.get_unchecked(i, 1, 1), v01, pred01, mp0,
                            pt0, k_n, pace);
    };
    // The tiles' stores bypass the caches; order them before what follows.
    const tiles::StoreFence fence;
    InterruptCheck interrupt;
    if (k_n < kPacedStates || Kernel::n == 1) {
        const std::int64_t width = 2 * w.width;
        const tiles::Tiling tiling{1, end, tiles::aligned_column(mp, 1, 64), width};
        tiles::NoPace none;
        const double* prev = w.col;
        for (std::int64_t first = 1; first < end; first = tiling.after(first)) {
            const std::int64_t n = tiling.after(first) - first;
            const std::int64_t next = first + n;
            const std::int64_t next_n = next < end ? tiling.after(next) - next : 0;
            Kernel::Move::load(e_mat0, first, n, 0, k_n, kp, w.e[0]);
            const tiles::Ahead ahead{k_n, n};
            for (std::int64_t b = 0; b < n; ++b) {
                tiles::LineStream lines =
                    tiles::row_lines(e_mat0, next, next_n, ahead.rows(b), ahead.rows(b + 1));
                tiles::fetch_all(lines);
                // And this tile's pt lines, for its stores after the steps.
                tiles::LineStream pt_lines =
                    tiles::row_lines(pt, first, n, ahead.rows(b), ahead.rows(b + 1));
                tiles::fetch_all<true>(pt_lines);
                double* const out = w.m[0] + b * kp;
                step(first + b, prev, w.e[0] + b * kp, out, w.p[0] + b * kp, none);
                prev = out;
                interrupt.done(k_n);
            }
            Kernel::Move::store(w.m[0], mp, first, n, 0, k_n, kp);
            tiles::store_integers(static_cast<const I*>(w.p[0]), pt, first, n, k_n, kp);
            std::copy(w.m[0] + (n - 1) * kp, w.m[0] + (n - 1) * kp + k_n, w.col);
            prev = w.col;
        }
        return;
    }
    // Tiles after the first start on a cache line of mp where one is near
    // enough (the first tile's columns up to it fit a tile).
    const std::int64_t anchor = w.width >= 8 ? tiles::aligned_column(mp, 1, 64) : 1;
    const tiles::Tiling tiling{1, end, anchor, w.width};
    Job(e_mat0, 1, tiling.after(1) - 1, k_n, kp, w.e[0], false).finish();
    // The predecessors go out at once after a tile's steps. Where their lines
    // are not asked for ahead (below), they go in chunks of their own (p[0] and
    // p[1] as one ring of columns) that start on a cache line of pt, so that
    // each row's part can be whole lines written past the caches: no reads of
    // lines only to be overwritten (the traceback finds pt, k x l, out of the
    // caches anyway). Otherwise a tile's go from p[t].
    // A chunk spans whole lines only when a tile's row part does (so also the
    // first chunk, before the first line, is no wider than a tile).
    const bool whole_lines = k_n > 64 * w.width && w.width * std::int64_t{sizeof(I)} % 64 == 0;
    const tiles::Tiling chunks{1, end, whole_lines ? tiles::aligned_column(pt, 1, 64) : 1, w.width};
    const std::int64_t ring = 2 * w.width;
    const auto slot_of = [&](std::int64_t i) { return (i - chunks.anchor + ring) % ring; };
    const auto tiles_of = [&]<bool WholeLines>() __attribute__((always_inline)) {
        Job store_m;              // the tile before's columns, on their way out
        std::int64_t stored = 1;  // pt's columns [1, stored) are out (WholeLines)
        const double* prev = w.col;
        int t = 0;  // e[t], m[t], p[t]: this tile's
        for (std::int64_t first = 1; first < end; first = tiling.after(first), t = 1 - t) {
            const std::int64_t n = tiling.after(first) - first;
            const std::int64_t next = first + n;
            Job load = next < end ? Job(e_mat0, next, tiling.after(next) - next, k_n, kp,
                                        w.e[1 - t], false)
                                  : Job();
            // With tiles this narrow (4000 states), the rows' few lines each
            // go far apart: asked for further ahead, more of them are in
            // flight (-6 to -8 %; 16 or 64 rows gain less).
            if constexpr (WholeLines) load.ask_rows_ahead(32);
            typename Kernel::Pace pace(Kernel::ticks(kp), n, Kernel::kStrip, store_m, load);
            // The lines of this tile's pt columns, asked for (to be written) a
            // few rows a step, so that their stores after the steps find them
            // in the cache; not at more than 64 rows a step, where those
            // requests hold up the e_mat0 loads' own (4000 states, 32 loci a
            // tile).
            const tiles::Ahead ahead{k_n, n};
            const bool ask_pt = !WholeLines && k_n <= 64 * n;
            const std::int64_t at = WholeLines ? slot_of(first) : 0;
            for (std::int64_t b = 0; b < n; ++b) {
                if (ask_pt) {
                    tiles::LineStream lines =
                        tiles::row_lines(pt, first, n, ahead.rows(b), ahead.rows(b + 1));
                    tiles::fetch_all<true>(lines);
                }
                double* const out = w.m[t] + b * kp;
                I* pred = w.p[t] + b * kp;
                if constexpr (WholeLines) {
                    const std::int64_t slot = at + b;
                    pred = w.p[0] + (slot >= ring ? slot - ring : slot) * kp;
                }
                step(first + b, prev, w.e[t] + b * kp, out, pred, pace);
                pace.end_step();
                prev = out;
                interrupt.done(k_n);
            }
            store_m.finish();
            load.finish();
            // The steps of the next tile start from this tile's last column,
            // which stays in its place until the tile after next.
            store_m = Job(mp, first, n, k_n, kp, w.m[t], true);
            // The predecessors at once: spread over the next tile's steps,
            // their stores through the caches slow the steps more than they gain.
            if constexpr (WholeLines) {
                for (std::int64_t hi = chunks.after(stored); stored < end && hi <= next;
                     stored = hi, hi = chunks.after(hi)) {
                    const I* const from = w.p[0] + slot_of(stored) * kp;
                    const std::int64_t count = hi - stored;
                    if (tiles::streams(pt, stored, count, 64) &&
                        count * std::int64_t{sizeof(I)} % 64 == 0) {
                        tiles::store_integers<true>(from, pt, stored, count, k_n, kp);
                    } else {
                        tiles::store_integers(from, pt, stored, count, k_n, kp);
                    }
                }
            } else {
                tiles::store_integers(static_cast<const I*>(w.p[t]), pt, first, n, k_n, kp);
            }
        }
        store_m.finish();
    };
    if (whole_lines) {
        tiles_of.template operator()<true>();
    } else {
        tiles_of.template operator()<false>();
    }
}

template <class I>
void run_fast(const ScoreScratch<I>& w, const View2& e_mat0, const View3& t_mat0,
              const View1& end_p0, const View2& mp, const View<I, 2>& pt, const Candidates& cand,
              std::int64_t end) {
    // No exp or log here: the path only sets the register width.
    with_kernel(vmath::active_path(), [&]<class Kernel>() {
        fast_scores<Kernel>(w, e_mat0, t_mat0, end_p0, mp, pt, cand, end);
    });
}

}  // namespace

std::size_t viterbi_work_doubles(std::int32_t n_states, std::int32_t n_loci) noexcept {
    return n_states >= 2 && n_loci >= 2
               ? fast::Scratch<double>::size(ScoreScratch<std::int16_t>::doubles(n_states, n_loci))
               : 0;
}

std::size_t viterbi_work_indices(std::int32_t n_states, std::int32_t n_loci) noexcept {
    return n_states >= 2 && n_loci >= 2 ? fast::Scratch<std::int16_t>::size(
                                              ScoreScratch<std::int16_t>::indices(n_states, n_loci))
                                        : 0;
}

template <class I>
void viterbi_scores(const View2& e_mat0, const View3& t_mat0, const View1& end_p0, const View2& mp,
                    const View<I, 2>& pt, const Candidates& cand, std::int32_t n_states,
                    std::int32_t n_loci, std::span<double> work, std::span<I> index_work) {
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;
    // No loci: the start loop fails on mp[0, 0]. A single state with two or
    // more loci: the scan for the best symmetric state has nothing to scan
    // and the read of mp[1, 0] fails. Both go through the checked form.
    const bool sized =
        l_n >= 1 && (l_n == 1 || k_n >= 2) && end_p0.shape[0] >= k_n && e_mat0.covers({k_n, l_n}) &&
        mp.covers({k_n, l_n}) && pt.covers({k_n, l_n}) && cand.three_v.shape[0] == 3 &&
        cand.three_vi.shape[0] == 3 && cand.two_v.shape[0] == 2 && cand.two_vi.shape[0] == 2;
    const bool safe = sized && (l_n == 1 || t_mat0.covers({l_n, 2, 3}));

    // The fast form writes mp and pt a tile at a time: it needs them and the
    // candidate vectors apart from each other and from what is read, and no
    // two elements of mp (of pt) sharing memory.
    fast::Aliasing views;
    views.write(mp, {k_n, l_n});
    views.write(pt, {k_n, l_n});
    views.write(cand.two_vi, {2}, fast::Aliasing::Elements::any);
    views.write(cand.three_vi, {3}, fast::Aliasing::Elements::any);
    views.read(e_mat0, {k_n, l_n});
    views.read(end_p0, {k_n});
    views.read(t_mat0, {std::min(l_n, t_mat0.shape[0]), 2, 3});
    const bool fast = sized && k_n >= 2 && l_n >= 2 &&
                      work.size() >= viterbi_work_doubles(n_states, n_loci) &&
                      index_work.size() >= viterbi_work_indices(n_states, n_loci) && views.apart();
    if (!fast) {
        if (safe) {
            scores_literal<I, false>(e_mat0, t_mat0, end_p0, mp, pt, cand, n_states, n_loci, 1,
                                     true);
        } else {
            scores_literal<I, true>(e_mat0, t_mat0, end_p0, mp, pt, cand, n_states, n_loci, 1,
                                    true);
        }
        return;
    }
    // Steps whose reads of t_mat0 exist: [1, t_mat0.shape[0]) when it has the
    // 2 x 3 entries a step reads; from there the checked statements (they raise).
    const std::int64_t end = t_mat0.shape[1] >= 2 && t_mat0.shape[2] >= 3
                                 ? std::clamp<std::int64_t>(t_mat0.shape[0], 1, l_n)
                                 : 1;
    run_fast(ScoreScratch<I>(work, index_work, k_n, l_n), e_mat0, t_mat0, end_p0, mp, pt, cand,
             end);
    if (end < l_n) {
        scores_literal<I, true>(e_mat0, t_mat0, end_p0, mp, pt, cand, n_states, n_loci, end, false);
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
                                           std::int32_t, std::int32_t, std::span<double>,
                                           std::span<std::int16_t>);
template void viterbi_scores<std::int32_t>(const View2&, const View3&, const View1&, const View2&,
                                           const View<std::int32_t, 2>&, const Candidates&,
                                           std::int32_t, std::int32_t, std::span<double>,
                                           std::span<std::int32_t>);
template double traceback<std::int16_t>(const View2&, const View<std::int16_t, 2>&,
                                        const View<std::int16_t, 1>&, std::int16_t, std::int32_t);
template double traceback<std::int32_t>(const View2&, const View<std::int32_t, 2>&,
                                        const View<std::int32_t, 1>&, std::int32_t, std::int32_t);

}  // namespace vaskel::path
