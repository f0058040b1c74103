// The pooled forward-backward passes in normal space with per-locus scaling.
//
// Two forms compute exactly the same numbers:
//
// - the literal loops over the views, checked or unchecked, statement by
//   statement through the scratch vectors `temp` and `temp1`; they run from
//   the first locus where an access can fail (a t_mat too short for the
//   steps) and for views whose memory overlaps;
// - the fast form for everything else: each locus's input column copied once
//   into contiguous scratch, the products, sums of three and divisions of all
//   states computed side by side in SIMD lanes (each element's operations in
//   the written order, nothing reassociated), and the two sums that the
//   statements take in index order (the scaling factor c[i] and the
//   backward f_l) taken in index order, one addition after the other.
//
// A product with an exact-zero factor is exactly 0, also when the other
// factor is infinite (where IEEE arithmetic gives NaN): an impossible term
// contributes nothing, as it does in the log-space functions. That matters
// for a state whose forward values are all 0 (unreachable, as state 0 of a
// plain copying model) while its emissions are not: its scaled backward
// value grows like the inverse probability of the data still to come and
// overflows to inf on long inputs, and 0 * inf would make every state NaN.
// Wherever IEEE arithmetic gives no NaN the numbers are the same. Both forms
// take the per-locus products of the backward pass (those of state 0's
// backward value, f_l and the transitions) that way, since state 0's
// backward value is the one that overflows in a copying model; every other
// product runs as a plain product, and when a NaN shows up in the passes
// they run again with every product taken that way (the literal loops,
// Guarded).
#include <algorithm>
#include <cmath>

#include "core/fast_form.hpp"
#include "core/interrupt.hpp"
#include "core/pooled_model.hpp"
#include "core/posterior.hpp"
#include "core/simd/lanes.hpp"
#include "core/simd/tiles.hpp"
#include "core/vector_ops.hpp"
#include "core/vmath/vmath.hpp"

namespace vaskel::posterior {
namespace {

// The product a * b = r when r is NaN: a zero when a factor is an exact zero
// and neither is NaN. Out of line, so that `times` tests r with a branch
// (predicted, off the dependency chain of the steps) and no select.
[[gnu::noinline, gnu::cold]] double nan_product(double a, double b, double r) {
    const bool zero_factor = (a == 0.0 && b == b) || (b == 0.0 && a == a);
    return zero_factor ? std::copysign(0.0, a) * std::copysign(1.0, b) : r;
}

// a * b, except that a product with an exact-zero factor (and no NaN) is a zero.
inline double times(double a, double b) {
    const double r = a * b;
    if (r != r) return nan_product(a, b, r);
    return r;
}

// A product that is plain except in the guarded run.
template <bool Guarded>
inline double guarded_times(double a, double b) {
    if constexpr (Guarded) {
        return times(a, b);
    } else {
        return a * b;
    }
}

// The sum of the values through which every value of the passes goes: the
// factors c[i] (a NaN or inf in a forward column reaches the next one's
// factor), the backward values of state 0 and each backward step's f_l (a
// NaN or inf in a symmetric state's backward value reaches the next f_l).
// NaN when any of them is NaN, else inf when any is infinite; one addition
// per value, beside the steps' own dependency chains.
using Seen = double;

// ---------------------------------------------------------------------------
// The literal loops

// Divides the new column `temp` by the locus's factor into column `col` of
// `target`; false (nothing more written) when the factor is zero.
template <bool Checked>
bool scale_into(const View1& temp, const View1& c, std::int64_t i, const View2& target,
                std::int64_t col, std::int64_t k_n) {
    using A = Access<Checked>;
    for (std::int64_t s = 0; s < k_n; ++s) {
        const double t = A::get(temp, s);
        const double factor = A::get(c, i);
        if (factor == 0.0) return false;
        A::set(target, t / factor, s, col);
    }
    return true;
}

struct Views {
    const View2& e_mat;
    const View3& t;
    const View2& fwd;
    const View2& bwd;
    const View1& c;
    const View1& temp;
    const View1& temp1;
};

// Forward steps for loci [first, l_n).
template <bool Checked, bool Guarded = false>
bool forward_literal(const Views& v, std::int32_t n_states, std::int64_t first, std::int64_t l_n,
                     Seen& seen) {
    using A = Access<Checked>;
    const std::int64_t k_n = n_states;
    InterruptCheck interrupt;
    for (std::int64_t i = first; i < l_n; ++i) {
        interrupt.done(k_n);
        const double stay = pooled::stay_difference<Checked>(v.t, i);
        // Column i-1 sums to 1, so the symmetric states hold what state 0 does not.
        const double f_l = 1.0 - A::get(v.fwd, 0, i - 1);
        const auto mul = [](double a, double b) { return guarded_times<Guarded>(a, b); };
        double x1 = mul(f_l, A::get(v.t, i, 1, 0));
        {
            const double f0 = A::get(v.fwd, 0, i - 1);
            const double t00 = A::get(v.t, i, 0, 0);
            const double e0 = A::get(v.e_mat, 0, i);
            A::set(v.temp, mul(mul(f0, t00) + x1, e0), 0);
        }
        {
            const double f0 = A::get(v.fwd, 0, i - 1);
            x1 = mul(f0, A::get(v.t, i, 0, 1));
        }
        const double x2 = mul(f_l, A::get(v.t, i, 1, 2));
        for (std::int64_t j = 1; j < k_n; ++j) {
            const double x3 = mul(A::get(v.fwd, j, i - 1), stay);
            const double e = A::get(v.e_mat, j, i);
            A::set(v.temp, mul((x1 + x2) + x3, e), j);
        }
        const double c_i = sum_array(v.temp, n_states);
        seen += c_i;
        A::set(v.c, c_i, i);
        if (!scale_into<Checked>(v.temp, v.c, i, v.fwd, i, k_n)) return false;
    }
    return true;
}

template <bool Checked, bool Guarded = false>
bool backward_literal(const Views& v, std::int32_t n_states, std::int64_t l_n, Seen& seen) {
    using A = Access<Checked>;
    const std::int64_t k_n = n_states;
    InterruptCheck interrupt;
    for (std::int64_t i = l_n - 1; i >= 1; --i) {
        interrupt.done(k_n);
        const double stay = pooled::stay_difference<Checked>(v.t, i);
        for (std::int64_t j = 1; j < k_n; ++j) {
            const double b = A::get(v.bwd, j, i);
            const double e = A::get(v.e_mat, j, i);
            A::set(v.temp1, guarded_times<Guarded>(b, e), j - 1);
        }
        const double f_l = sum_array(v.temp1, n_states - 1);
        {
            const double b0 = A::get(v.bwd, 0, i);
            const double t00 = A::get(v.t, i, 0, 0);
            const double e0 = A::get(v.e_mat, 0, i);
            const double x1 = times(times(b0, t00), e0);
            const double x2 = times(f_l, A::get(v.t, i, 0, 1));
            A::set(v.temp, x1 + x2, 0);
        }
        const double e0 = A::get(v.e_mat, 0, i);
        const double b0 = A::get(v.bwd, 0, i);
        seen += f_l;
        seen += b0;
        const double x1 = times(times(e0, b0), A::get(v.t, i, 1, 0));
        const double x2 = times(f_l, A::get(v.t, i, 1, 2));
        for (std::int64_t j = 1; j < k_n; ++j) {
            const double e = A::get(v.e_mat, j, i);
            const double b = A::get(v.bwd, j, i);
            const double x3 = guarded_times<Guarded>(guarded_times<Guarded>(e, b), stay);
            A::set(v.temp, (x1 + x2) + x3, j);
        }
        if (!scale_into<Checked>(v.temp, v.c, i, v.bwd, i - 1, k_n)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The fast form

// Loci per tile: the columns of a tile are copied between the k x l views and
// contiguous scratch in one sweep along the rows, so that a tile touches each
// row's memory once instead of once per locus. The scratch holds four tiles
// (e and out, twice).
std::int64_t tile_size(std::int64_t k_n) {
    return tiles::tile_size(4 * fast::padded(k_n) * std::int64_t{sizeof(double)});
}

// Columns per tile of scratch: fewer when there are fewer loci.
std::int64_t tile_width(std::int64_t k_n, std::int64_t l_n) {
    return std::min(tile_size(k_n), l_n);
}

// The scratch of the fast form: contiguous columns of kp doubles.
struct ScaledScratch {
    std::int64_t k_n;
    std::int64_t kp;
    // Two of each, for the tile a pass works on and the one being copied
    // meanwhile: tile columns of e_mat (e_mat[:, i] for the tile's loci) and
    // of the new scaled columns.
    double* e[2];
    double* out[2];
    double* tmp[2];  // the unscaled new column (temp) of this locus and of the last
    double* tmp1;    // tmp1[j] = bwd[j, i] * e_mat[j, i], i.e. temp1[j-1]
    double* col;     // the scaled column a tile starts from

    static std::int64_t doubles(std::int64_t k_n, std::int64_t l_n) {
        return (4 * tile_width(k_n, l_n) + 4) * fast::padded(k_n);
    }

    ScaledScratch(std::span<double> work, std::int64_t k, std::int64_t l_n)
        : k_n(k), kp(fast::padded(k)) {
        fast::Scratch<double> scratch(work);
        for (double** tile : {&e[0], &e[1], &out[0], &out[1]})
            *tile = scratch.take(tile_width(k_n, l_n) * kp);
        for (double** column : {&tmp[0], &tmp[1], &tmp1, &col})
            *column = scratch.take(kp);
        std::fill(e[0], col + kp, 0.0);
    }
};

pooled::StepTerms step_of(const View3& t, std::int64_t i) {
    return pooled::step_terms(pooled::stay_difference<false>(t, i), t, i);
}

}  // namespace
}  // namespace vaskel::posterior

// The column arithmetic, compiled once per instruction set.
#define VASKEL_PER_ISA_NAMESPACE vaskel::posterior
#define VASKEL_PER_ISA_SOURCE "core/posterior_scaled_lanes.inc"
#define VASKEL_PER_ISA_KERNEL ScaledSteps
#define VASKEL_PER_ISA_SCALAR lanes::scalar::D
#include "core/simd/per_isa.inc"

namespace vaskel::posterior {
namespace {

// The scratch vectors as the statements leave them: temp the last unscaled
// column, temp1 (after a backward step) the last backward products.
void leave_scratch(const ScaledScratch& w, const Views& v, const double* tmp, bool products) {
    for (std::int64_t s = 0; s < w.k_n; ++s)
        v.temp.set_unchecked(tmp[s], s);
    if (!products) return;
    for (std::int64_t s = 1; s < w.k_n; ++s)
        v.temp1.set_unchecked(w.tmp1[s], s - 1);
}

// Forward steps for loci [1, end), a tile at a time. Each step first scales
// the column of the step before (out = temp / c), then computes the new
// column and its factor. While a tile runs, the e_mat columns of the next
// tile are copied in and the scaled columns of the one before copied out, a
// unit every few blocks of each step's in-order sum (Steps::Pace). False
// at a zero factor: c[i] is written, column i and the later ones are not (as
// the statements leave them).
template <class Steps>
bool fast_forward(const ScaledScratch& w, const Views& v, std::int64_t end, Seen& seen) {
    using Job = typename Steps::Move::Job;
    const std::int64_t k_n = w.k_n;
    const std::int64_t kp = w.kp;
    const std::int64_t blocks = kp / Steps::n;  // registers per column
    if (end <= 1) return true;
    const View2 e_mat = v.e_mat;
    const View2 fwd = v.fwd;
    tiles::load_elements(fwd, 0, 1, 0, k_n, kp, w.col);
    const tiles::Tiling tiling{1, end, tiles::aligned_column(fwd, 1, 64), tile_size(k_n)};
    Job(e_mat, 1, tiling.after(1) - 1, k_n, kp, w.e[0], false).finish();
    Job store;  // the tile before's columns, on their way out
    InterruptCheck interrupt;
    int cur = 0;  // tmp[cur]: this step's unscaled column
    int t = 0;    // e[t], out[t]: this tile's
    for (std::int64_t first = 1; first < end; first = tiling.after(first), t = 1 - t) {
        const std::int64_t n = tiling.after(first) - first;
        const std::int64_t next = first + n;
        Job load = next < end
                       ? Job(e_mat, next, tiling.after(next) - next, k_n, kp, w.e[1 - t], false)
                       : Job();
        typename Steps::Pace pace(blocks, n, Steps::strip(blocks), store, load);
        double* const out = w.out[t];
        double factor = 0.0;  // of the step before
        for (std::int64_t b = 0; b < n; ++b) {
            const std::int64_t i = first + b;
            const pooled::StepTerms st = step_of(v.t, i);
            const double* e = w.e[t] + b * kp;
            double* tmp = w.tmp[cur];
            const double* last = w.tmp[1 - cur];
            // f0 = fwd[0, i-1], scaled here as its lane of the division will be.
            const double f0 = b == 0 ? w.col[0] : last[0] / factor;
            const double f_l = 1.0 - f0;
            const double tmp0 = (f0 * st.t00 + f_l * st.t10) * e[0];
            const double a = f0 * st.t01 + f_l * st.t12;
            const double c_i = b == 0
                                   ? Steps::forward_step(w.col, e, a, st.stay, tmp0, tmp, k_n)
                                   : Steps::forward_scale_step(last, factor, out + (b - 1) * kp, e,
                                                               a, st.stay, tmp0, tmp, k_n, pace);
            v.c.set_unchecked(c_i, i);
            seen += c_i;
            if (c_i == 0.0) {
                store.finish();
                Job(fwd, first, b, k_n, kp, out, true).finish();
                leave_scratch(w, v, tmp, false);
                return false;
            }
            factor = c_i;
            cur = 1 - cur;
            pace.end_step();
            interrupt.done(k_n);
        }
        store.finish();
        load.finish();
        Steps::scale(w.tmp[1 - cur], factor, out + (n - 1) * kp, k_n);
        std::copy(out + (n - 1) * kp, out + (n - 1) * kp + k_n, w.col);
        store = Job(fwd, first, n, k_n, kp, out, true);
    }
    store.finish();
    leave_scratch(w, v, w.tmp[1 - cur], false);
    return true;
}

// Backward steps for loci l_n-1 down to 1; step i writes column i-1. Each
// step scales the column of the step before, takes the products with this
// locus's emissions and their in-order sum f_l, then the new unscaled
// column. The tiles are of the columns written, [0, l_n - 1), from the top
// down: the tile of columns [lo, hi) takes loci lo + 1 .. hi, e_mat columns
// and written columns in slots i - (lo + 1); the copies run as forward.
template <class Steps>
bool fast_backward(const ScaledScratch& w, const Views& v, std::int64_t l_n, Seen& seen) {
    using Job = typename Steps::Move::Job;
    const std::int64_t k_n = w.k_n;
    const std::int64_t kp = w.kp;
    const std::int64_t blocks = kp / Steps::n;  // registers per column
    if (l_n <= 1) return true;
    const View2 e_mat = v.e_mat;
    const View2 bwd = v.bwd;
    tiles::load_elements(bwd, l_n - 1, 1, 0, k_n, kp, w.col);
    const tiles::Tiling tiling{0, l_n - 1, tiles::aligned_column(bwd, 0, 64), tile_size(k_n)};
    {
        const std::int64_t lo = tiling.before(l_n - 1);
        Job(e_mat, lo + 1, l_n - 1 - lo, k_n, kp, w.e[0], false).finish();
    }
    Job store;
    InterruptCheck interrupt;
    int cur = 0;
    int t = 0;
    for (std::int64_t hi = l_n - 1; hi > 0; hi = tiling.before(hi), t = 1 - t) {
        const std::int64_t lo = tiling.before(hi);
        const std::int64_t low = lo + 1;  // the tile's lowest locus
        const std::int64_t n = hi - lo;
        Job load = lo > 0 ? Job(e_mat, tiling.before(lo) + 1, lo - tiling.before(lo), k_n, kp,
                                w.e[1 - t], false)
                          : Job();
        typename Steps::Pace pace(blocks, n, Steps::strip(blocks), store, load);
        double* const out = w.out[t];
        double factor = 0.0;
        const double* col = w.col;  // the scaled column this step starts from
        for (std::int64_t b = 0; b < n; ++b) {
            const std::int64_t i = hi - b;
            const std::int64_t slot = i - low;
            const pooled::StepTerms st = step_of(v.t, i);
            const double* e = w.e[t] + slot * kp;
            double* tmp = w.tmp[cur];
            const double* last = w.tmp[1 - cur];
            double f_l;
            if (b == 0) {
                f_l = Steps::backward_products(col, e, w.tmp1, k_n);
            } else {
                // The step before (locus i + 1) wrote column i: slot + 1.
                double* scaled = out + (slot + 1) * kp;
                f_l = Steps::backward_scale_products(last, factor, scaled, e, w.tmp1, k_n, pace);
                col = scaled;
            }
            const double b0 = col[0];
            const double e0 = e[0];
            seen += f_l;
            seen += b0;
            const double tmp0 = times(times(b0, st.t00), e0) + times(f_l, st.t01);
            const double a = times(times(e0, b0), st.t10) + times(f_l, st.t12);
            Steps::backward_terms(col, e, a, st.stay, tmp0, tmp, k_n);
            factor = v.c.get_unchecked(i);
            if (factor == 0.0) {
                // Columns i .. hi-1 are complete (slots slot+1 .. n-1).
                store.finish();
                Job(bwd, i, b, k_n, kp, out + (slot + 1) * kp, true).finish();
                leave_scratch(w, v, tmp, true);
                return false;
            }
            cur = 1 - cur;
            pace.end_step();
            interrupt.done(k_n);
        }
        store.finish();
        load.finish();
        Steps::scale(w.tmp[1 - cur], factor, out, k_n);
        std::copy(out, out + k_n, w.col);
        store = Job(bwd, lo, n, k_n, kp, out, true);
    }
    store.finish();
    leave_scratch(w, v, w.tmp[1 - cur], true);
    return true;
}

template <class Steps>
ScaledOutcome fast_passes(const ScaledScratch& w, const Views& v, std::int32_t n_states,
                          std::int64_t end, std::int64_t l_n, Seen& seen) {
    // The tiles' stores bypass the caches; order them before what follows.
    const tiles::StoreFence fence;
    if (!fast_forward<Steps>(w, v, end, seen)) return ScaledOutcome::zero_factor;
    if (end < l_n) {
        // The checked statements from the first locus that can fail (they raise there).
        if (!forward_literal<true>(v, n_states, end, l_n, seen)) return ScaledOutcome::zero_factor;
    }
    return fast_backward<Steps>(w, v, l_n, seen) ? ScaledOutcome::done : ScaledOutcome::zero_factor;
}

ScaledOutcome run_fast(const ScaledScratch& w, const Views& v, std::int32_t n_states,
                       std::int64_t end, std::int64_t l_n, Seen& seen) {
    // The arithmetic is the same on every path; the path only sets the width.
    return with_kernel(vmath::active_path(), [&]<class Steps>() {
        return fast_passes<Steps>(w, v, n_states, end, l_n, seen);
    });
}

// The passes as the statements run them (checked or not).
template <bool Checked, bool Guarded = false>
ScaledOutcome literal_passes(const Views& v, std::int32_t n_states, std::int64_t l_n, Seen& seen) {
    Access<Checked>::set(v.c, 1.0, 0);
    return forward_literal<Checked, Guarded>(v, n_states, 1, l_n, seen) &&
                   backward_literal<Checked, Guarded>(v, n_states, l_n, seen)
               ? ScaledOutcome::done
               : ScaledOutcome::zero_factor;
}

// After passes that completed: a NaN in what they saw or in bwd's column 0
// (written last, read by no step) means that a product may have been 0 * inf:
// the passes run again with every product taken as `times`. An inf means
// that the posterior may hold 0 * inf.
ScaledOutcome settle(ScaledOutcome outcome, const Views& v, std::int32_t n_states, std::int64_t l_n,
                     Seen seen) {
    if (outcome != ScaledOutcome::done) return outcome;
    for (std::int64_t s = 0; s < n_states && l_n > 1; ++s)
        seen += v.bwd.get_unchecked(s, 0);
    if (seen != seen) {
        Seen again = 0.0;
        outcome = literal_passes<false, true>(v, n_states, l_n, again);
        if (outcome != ScaledOutcome::done) return outcome;
        return ScaledOutcome::done_infinite;
    }
    return std::isinf(seen) ? ScaledOutcome::done_infinite : ScaledOutcome::done;
}

}  // namespace

std::size_t scaled_work_size(std::int32_t n_states, std::int32_t n_loci) noexcept {
    return n_states >= 2 && n_loci >= 2
               ? fast::Scratch<double>::size(ScaledScratch::doubles(n_states, n_loci))
               : 0;
}

ScaledOutcome scaled_fwd_bkwd(const View2& e_mat, const View3& t, const View2& fwd,
                              const View2& bwd, const View1& c, const View1& temp,
                              const View1& temp1, std::int32_t n_states, std::int32_t n_loci,
                              std::span<double> work) {
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;
    const Views v{e_mat, t, fwd, bwd, c, temp, temp1};

    // Every view but t is as large as the passes need (all are made for the
    // call, and e_mat sets the sizes); t may be too short for the steps.
    const bool sized = l_n >= 1 && e_mat.covers({k_n, l_n}) && fwd.covers({k_n, l_n}) &&
                       bwd.covers({k_n, l_n}) && c.shape[0] >= l_n && temp.shape[0] >= k_n &&
                       temp1.shape[0] >= k_n - 1;
    // The fast form also needs two or more states and views whose memory does
    // not overlap where the statements' order of reads and writes would show
    // (fwd and bwd may overlap each other: the passes run one after the other).
    fast::Aliasing views;
    views.write(fwd, {k_n, l_n}, fast::Aliasing::Elements::distinct, 1);
    views.write(bwd, {k_n, l_n}, fast::Aliasing::Elements::distinct, 1);
    views.write(c, {l_n}, fast::Aliasing::Elements::any);
    views.write(temp, {k_n}, fast::Aliasing::Elements::any);
    views.write(temp1, {k_n - 1}, fast::Aliasing::Elements::any);
    views.read(e_mat, {k_n, l_n});
    views.read(t, {std::min(l_n, t.shape[0]), 2, 3});
    const bool fast = sized && k_n >= 2 && l_n >= 2 &&
                      work.size() >= scaled_work_size(n_states, n_loci) && views.apart();
    Seen seen = 0.0;
    if (!fast) {
        const bool safe = sized && (l_n <= 1 || t.covers({l_n, 2, 3}));
        if (k_n < 2) {
            // No per-state products: every product as `times` from the start
            // (no second run, which would report the helper's errors twice).
            const ScaledOutcome outcome = safe ? literal_passes<false, true>(v, n_states, l_n, seen)
                                               : literal_passes<true, true>(v, n_states, l_n, seen);
            return outcome == ScaledOutcome::done && !std::isfinite(seen)
                       ? ScaledOutcome::done_infinite
                       : outcome;
        }
        const ScaledOutcome outcome = safe ? literal_passes<false>(v, n_states, l_n, seen)
                                           : literal_passes<true>(v, n_states, l_n, seen);
        // (Passes that completed made no access out of range: the views are large enough.)
        return settle(outcome, v, n_states, l_n, seen);
    }

    c.set_unchecked(1.0, 0);
    // Steps whose reads of t exist: [1, t.shape[0]) when t has the 2 x 3 entries per step.
    const std::int64_t end =
        t.shape[1] >= 2 && t.shape[2] >= 3 ? std::clamp<std::int64_t>(t.shape[0], 1, l_n) : 1;
    const ScaledOutcome outcome =
        run_fast(ScaledScratch(work, k_n, l_n), v, n_states, end, l_n, seen);
    return settle(outcome, v, n_states, l_n, seen);
}

void zero_factor_posterior(const View2& post, const View2& fwd, const View2& bwd,
                           std::int32_t n_states, std::int32_t n_loci) {
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;
    if (!post.covers({k_n, l_n}) || !fwd.covers({k_n, l_n}) || !bwd.covers({k_n, l_n})) return;
    for (std::int64_t s = 0; s < k_n; ++s) {
        for (std::int64_t i = 0; i < l_n; ++i) {
            const double p = post.get_unchecked(s, i);
            if (p == p) continue;
            post.set_unchecked(times(fwd.get_unchecked(s, i), bwd.get_unchecked(s, i)), s, i);
        }
    }
}

}  // namespace vaskel::posterior
