// Forward-backward over one full k x k transition matrix, in log space.
//
// Every (locus, target) value is a log-sum of k terms: the maximum scan
// (first term, then strictly greater ones), the in-order sum of exp(term -
// maximum), log of the sum plus the maximum (the shift skipped when the
// maximum is infinite). Two forms compute exactly that:
//
// - the literal loops over the views, checked or unchecked, which follow the
//   statements one by one through the scratch vector `trans_ll`; they run
//   whenever an access can fail (from the locus where it can) and for views
//   whose memory overlaps in ways that make the order of reads and writes
//   matter;
// - the fast form, for everything else: the transition matrix copied once
//   per call into two contiguous, padded matrices (as it stands and
//   transposed), each locus's input column copied once into contiguous
//   scratch. With the scalar exp/log it runs the same log-sum over contiguous
//   terms; with a vector path, several targets j sit side by side in SIMD
//   lanes, each lane with its own maximum scan and its own in-order sum over
//   k, the exponentials and the final logarithms taken a register at a time.
#include <algorithm>
#include <cmath>

#include "core/fast_form.hpp"
#include "core/interrupt.hpp"
#include "core/posterior.hpp"
#include "core/simd/lanes.hpp"
#include "core/simd/tiles.hpp"
#include "core/vector_ops.hpp"
#include "core/vmath/vmath.hpp"

// Loops over the lanes of a block, unrolled so that their values stay in registers.
#define VASKEL_UNROLL_LANES _Pragma("GCC unroll 8")

namespace vaskel::posterior {
namespace {

// ---------------------------------------------------------------------------
// The literal loops

template <bool Checked>
void forward_literal(const View2& e_mat0, const View2& t_mat0, const View2& fwd,
                     const View1& trans_ll, std::int64_t k_n, std::int64_t first,
                     std::int64_t l_n) {
    using A = Access<Checked>;
    InterruptCheck interrupt;
    for (std::int64_t i = first; i < l_n; ++i) {
        for (std::int64_t j = 0; j < k_n; ++j) {
            interrupt.done(k_n);
            for (std::int64_t k = 0; k < k_n; ++k) {
                const double f = A::get(fwd, k, i - 1);
                const double t = A::get(t_mat0, k, j);
                A::set(trans_ll, f + t, k);
            }
            const double lse = logsumexp(trans_ll);
            A::set(fwd, lse + A::get(e_mat0, j, i), j, i);
        }
    }
}

template <bool Checked>
void backward_literal(const View2& e_mat0, const View2& t_mat0, const View2& bwd,
                      const View1& trans_ll, std::int64_t k_n, std::int64_t l_n) {
    using A = Access<Checked>;
    InterruptCheck interrupt;
    for (std::int64_t i = l_n - 1; i >= 1; --i) {
        for (std::int64_t j = 0; j < k_n; ++j) {
            interrupt.done(k_n);
            for (std::int64_t k = 0; k < k_n; ++k) {
                const double t = A::get(t_mat0, j, k);
                const double e = A::get(e_mat0, k, i);
                const double b = A::get(bwd, k, i);
                A::set(trans_ll, (t + e) + b, k);
            }
            A::set(bwd, logsumexp(trans_ll), j, i - 1);
        }
    }
}

// Always checked: k accesses, and the index of the last column is taken in
// 32-bit arithmetic (-1 when there are no loci, which fails the first access).
double total_literal(const View2& fwd, const View2& bwd, const View1& trans_ll, std::int64_t k_n,
                     std::int32_t n_loci) {
    using A = Access<true>;
    const std::int32_t last = n_loci - 1;
    for (std::int64_t k = 0; k < k_n; ++k) {
        const double f = A::get(fwd, k, last);
        const double b = A::get(bwd, k, last);
        A::set(trans_ll, f + b, k);
    }
    return logsumexp(trans_ll);
}

// ---------------------------------------------------------------------------
// The fast form

// The scratch of the fast form.
struct FullScratch {
    std::int64_t k_n;
    std::int64_t kp;  // padded row length
    double* t;        // t[k * kp + j] = t_mat0[k, j]; padding 0.0
    double* tt;       // tt[j * kp + k] = t_mat0[k, j], i.e. tt[a * kp + b] = t_mat0[b, a]
    double* col_a;    // kp: the previous forward column / the emissions of the locus
    double* col_b;    // kp: the backward column of the locus
    double* col_c;    // kp: per-locus emissions (forward) or terms (scalar path)
    double* out;      // kp: the new column
    double* terms;    // k_n * kMaxLanes: the terms of one block of targets
    // Told of each block of targets: a locus is k x k terms, too much work
    // between two questions when k is large.
    InterruptCheck* interrupt;

    // Two matrices, four columns and one block of terms.
    static std::int64_t doubles(std::int64_t k_n) {
        const std::int64_t kp = fast::padded(k_n);
        return 2 * k_n * kp + 4 * kp + k_n * fast::kMaxLanes;
    }

    FullScratch() = default;
    FullScratch(std::span<double> work, std::int64_t k, InterruptCheck* check)
        : k_n(k), kp(fast::padded(k)), interrupt(check) {
        fast::Scratch<double> scratch(work);
        t = scratch.take(k_n * kp);
        tt = scratch.take(k_n * kp);
        col_a = scratch.take(kp);
        col_b = scratch.take(kp);
        col_c = scratch.take(kp);
        out = scratch.take(kp);
        terms = scratch.take(k_n * fast::kMaxLanes);
        std::fill(col_a, out + kp, 0.0);
    }
};

void copy_transitions(const FullScratch& w, const View2& t_mat0) {
    const std::int64_t k_n = w.k_n;
    const std::int64_t kp = w.kp;
    for (std::int64_t a = 0; a < k_n; ++a) {
        double* row = w.t + a * kp;
        for (std::int64_t b = 0; b < k_n; ++b)
            row[b] = t_mat0.get_unchecked(a, b);
        std::fill(row + k_n, row + kp, 0.0);
    }
    for (std::int64_t a = 0; a < k_n; ++a) {
        double* row = w.tt + a * kp;
        for (std::int64_t b = 0; b < k_n; ++b)
            row[b] = w.t[b * kp + a];
        std::fill(row + k_n, row + kp, 0.0);
    }
}

// Scalar exp/log, over blocks of fast::kMaxLanes targets. For each block: the
// terms and the maximum scan of every target side by side (a register of two
// targets at a time; keep_greater keeps the maximum unless the term is
// strictly greater, exactly the scan's rule), then the library's exp of
// every difference to the shift that is not exactly 0 (exp(0) is 1), then
// the sums, each in order over k, side by side again, and one log per
// target. Where the maximum is infinite the shift is 0.0, which leaves the
// terms as they are, and the result is the logarithm alone.
struct ScalarSums {
    using P = lanes::pair::D;
    static constexpr std::int64_t B = fast::kMaxLanes;
    static constexpr std::int64_t H = B / P::n;  // registers per block

    // terms[k * B + l] = term(k, jb + l), largest[l] their maximum over k.
    template <class Term>
    static void scan(std::int64_t k_n, std::int64_t jb, double* terms, double* largest, Term term) {
        P::R m[H];
        VASKEL_UNROLL_LANES
        for (std::int64_t h = 0; h < H; ++h) {
            m[h] = term(0, jb + P::n * h);
            P::store(terms + P::n * h, m[h]);
        }
        for (std::int64_t k = 1; k < k_n; ++k) {
            VASKEL_UNROLL_LANES
            for (std::int64_t h = 0; h < H; ++h) {
                const P::R x = term(k, jb + P::n * h);
                P::store(terms + k * B + P::n * h, x);
                m[h] = P::keep_greater(x, m[h]);
            }
        }
        VASKEL_UNROLL_LANES
        for (std::int64_t h = 0; h < H; ++h)
            P::store(largest + P::n * h, m[h]);
    }

    // out[l] = the log-sum of target jb + l for l < lanes, from the scanned terms.
    static void finish(std::int64_t k_n, std::int64_t lanes, double* terms, const double* largest,
                       double* out) {
        double shift[B];
        for (std::int64_t l = 0; l < B; ++l)
            shift[l] = std::isinf(largest[l]) ? 0.0 : largest[l];
        // Row k: the differences to the shifts, then their exponentials (an
        // exact 0 gives 1 without the call, inside ExpCall).
        const vmath::ExpCall exp1 = vmath::exp_call();
        for (std::int64_t k = 0; k < k_n; ++k) {
            double* row = terms + k * B;
            VASKEL_UNROLL_LANES
            for (std::int64_t h = 0; h < H; ++h)
                P::store(row + P::n * h,
                         P::sub(P::load(row + P::n * h), P::loadu(shift + P::n * h)));
            if (lanes == B) {
                VASKEL_UNROLL_LANES
                for (std::int64_t l = 0; l < B; ++l)
                    row[l] = exp1(row[l]);
            } else {
                for (std::int64_t l = 0; l < lanes; ++l)
                    row[l] = exp1(row[l]);
            }
        }
        double result[B];
        P::R r[H];
        VASKEL_UNROLL_LANES
        for (std::int64_t h = 0; h < H; ++h)
            r[h] = P::zero();
        for (std::int64_t k = 0; k < k_n; ++k) {
            VASKEL_UNROLL_LANES
            for (std::int64_t h = 0; h < H; ++h)
                r[h] = P::add(r[h], P::load(terms + k * B + P::n * h));
        }
        VASKEL_UNROLL_LANES
        for (std::int64_t h = 0; h < H; ++h)
            P::storeu(result + P::n * h, r[h]);
        const vmath::LogCall log1 = vmath::log_call();
        for (std::int64_t l = 0; l < lanes; ++l) {
            const double lg = log1(result[l]);
            out[l] = std::isinf(largest[l]) ? lg : lg + largest[l];
        }
    }

    template <class Term>
    static void all_blocks(const FullScratch& w, double* out, Term term) {
        const std::int64_t k_n = w.k_n;
        double largest[B];
        for (std::int64_t jb = 0; jb < k_n; jb += B) {
            scan(k_n, jb, w.terms, largest, term);
            finish(k_n, std::min(B, k_n - jb), w.terms, largest, out + jb);
            w.interrupt->done(k_n * B);
        }
    }

    // prev[k] + t_mat0[k, j] for the targets j and j + 1.
    struct ForwardTerm {
        const double* prev;
        const double* t;
        std::int64_t kp;
        P::R operator()(std::int64_t k, std::int64_t j) const {
            return P::add(P::broadcast(prev[k]), P::load(t + k * kp + j));
        }
    };

    // (t_mat0[j, k] + e_col[k]) + b_col[k] for the targets j and j + 1.
    struct BackwardTerm {
        const double* e_col;
        const double* b_col;
        const double* tt;
        std::int64_t kp;
        P::R operator()(std::int64_t k, std::int64_t j) const {
            const P::R t = P::load(tt + k * kp + j);
            return P::add(P::add(t, P::broadcast(e_col[k])), P::broadcast(b_col[k]));
        }
    };

    static void forward_locus(const FullScratch& w, const double* prev, const double* e_col,
                              double* out) {
        all_blocks(w, out, ForwardTerm{prev, w.t, w.kp});
        for (std::int64_t j = 0; j < w.k_n; ++j)
            out[j] = out[j] + e_col[j];
    }

    static void backward_locus(const FullScratch& w, const double* e_col, const double* b_col,
                               double* out) {
        all_blocks(w, out, BackwardTerm{e_col, b_col, w.tt, w.kp});
    }
};

}  // namespace
}  // namespace vaskel::posterior

// The vector paths: the same kernel source compiled once per instruction set.
#ifdef VASKEL_X86
// Lambdas handed to the always-inlined log-sum are inlined as well.
#define VASKEL_INLINE_LAMBDA __attribute__((always_inline))
#endif
#define VASKEL_PER_ISA_NAMESPACE vaskel::posterior
#define VASKEL_PER_ISA_SOURCE "core/posterior_full_lanes.inc"
#define VASKEL_PER_ISA_KERNEL VectorSums
#define VASKEL_PER_ISA_BASELINE ScalarSums
#include "core/simd/per_isa.inc"

namespace vaskel::posterior {
namespace {

// The fast forward pass over loci [1, end).
template <class Kernel>
void fast_forward(const FullScratch& w, const View2& e_mat0, const View2& fwd, std::int64_t end) {
    const std::int64_t k_n = w.k_n;
    if (end > 1) tiles::load_elements(fwd, 0, 1, 0, k_n, w.kp, w.col_a);
    for (std::int64_t i = 1; i < end; ++i) {
        tiles::load_elements(e_mat0, i, 1, 0, k_n, w.kp, w.col_b);
        Kernel::forward_locus(w, w.col_a, w.col_b, w.out);
        tiles::store_elements(w.out, fwd, i, 1, 0, k_n, w.kp);
        std::copy(w.out, w.out + k_n, w.col_a);
    }
}

// The fast backward pass over all loci.
template <class Kernel>
void fast_backward(const FullScratch& w, const View2& e_mat0, const View2& bwd, std::int64_t l_n) {
    const std::int64_t k_n = w.k_n;
    if (l_n > 1) tiles::load_elements(bwd, l_n - 1, 1, 0, k_n, w.kp, w.col_b);
    for (std::int64_t i = l_n - 1; i >= 1; --i) {
        tiles::load_elements(e_mat0, i, 1, 0, k_n, w.kp, w.col_a);
        Kernel::backward_locus(w, w.col_a, w.col_b, w.out);
        tiles::store_elements(w.out, bwd, i - 1, 1, 0, k_n, w.kp);
        std::copy(w.out, w.out + k_n, w.col_b);
    }
}

}  // namespace

std::size_t full_work_size(std::int32_t n_states, std::int32_t n_loci) noexcept {
    return n_states > 0 && n_loci >= 2 ? fast::Scratch<double>::size(FullScratch::doubles(n_states))
                                       : 0;
}

double full_fwd_bkwd(const View2& e_mat0, const View2& t_mat0, const View2& fwd, const View2& bwd,
                     const View1& trans_ll, std::int32_t n_states, std::int32_t n_loci,
                     std::span<double> work) {
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;

    // The fast form keeps its terms in its own scratch and reads each input
    // column once. It needs the scratch vector of exactly k elements (the
    // log-sum runs over all of its elements) and sharing no memory with the
    // other views, the whole transition matrix and every row of e_mat0, no
    // write target sharing memory with what is read, and no two elements of
    // fwd (of bwd) sharing memory. fwd and bwd may overlap each other: the
    // passes run one after the other either way.
    const auto rows = [k_n](const View2& v) { return std::min(k_n, v.shape[0]); };
    const auto cols = [l_n](const View2& v) { return std::min(l_n, v.shape[1]); };
    fast::Aliasing views;
    views.write(trans_ll, {std::min(k_n, trans_ll.shape[0])}, fast::Aliasing::Elements::any);
    views.write(fwd, {rows(fwd), cols(fwd)}, fast::Aliasing::Elements::distinct, 1);
    views.write(bwd, {rows(bwd), cols(bwd)}, fast::Aliasing::Elements::distinct, 1);
    views.read(e_mat0, {rows(e_mat0), cols(e_mat0)});
    views.read(t_mat0, {rows(t_mat0), std::min(k_n, t_mat0.shape[1])});
    const bool fast_ok = k_n >= 1 && l_n >= 2 && work.size() >= full_work_size(n_states, n_loci) &&
                         trans_ll.shape[0] == k_n && t_mat0.covers({k_n, k_n}) &&
                         e_mat0.shape[0] >= k_n && views.apart();
    // What the literal loops need so that none of their accesses can fail.
    const bool common_safe =
        trans_ll.shape[0] >= k_n && t_mat0.covers({k_n, k_n}) && e_mat0.covers({k_n, l_n});
    InterruptCheck interrupt;
    const FullScratch w = fast_ok ? FullScratch(work, k_n, &interrupt) : FullScratch{};
    if (fast_ok) copy_transitions(w, t_mat0);

    // Forward: fast over the loci that cannot fail (column i-1 read, column i
    // of fwd written, column i of e_mat0 read), checked from the first that can.
    if (fast_ok && fwd.shape[0] >= k_n) {
        const std::int64_t end =
            std::max<std::int64_t>(1, std::min({l_n, fwd.shape[1], e_mat0.shape[1]}));
        with_kernel(vmath::active_path(),
                    [&]<class Kernel>() { fast_forward<Kernel>(w, e_mat0, fwd, end); });
        if (end < l_n) forward_literal<true>(e_mat0, t_mat0, fwd, trans_ll, k_n, end, l_n);
    } else if (k_n == 0 || (common_safe && fwd.covers({k_n, l_n}))) {
        forward_literal<false>(e_mat0, t_mat0, fwd, trans_ll, k_n, 1, l_n);
    } else {
        forward_literal<true>(e_mat0, t_mat0, fwd, trans_ll, k_n, 1, l_n);
    }

    // Backward: a failing access comes in its first locus, l_n - 1.
    if (fast_ok && bwd.covers({k_n, l_n}) && e_mat0.shape[1] >= l_n) {
        with_kernel(vmath::active_path(),
                    [&]<class Kernel>() { fast_backward<Kernel>(w, e_mat0, bwd, l_n); });
    } else if (k_n == 0 || (common_safe && bwd.covers({k_n, l_n}))) {
        backward_literal<false>(e_mat0, t_mat0, bwd, trans_ll, k_n, l_n);
    } else {
        backward_literal<true>(e_mat0, t_mat0, bwd, trans_ll, k_n, l_n);
    }

    return total_literal(fwd, bwd, trans_ll, k_n, n_loci);
}

}  // namespace vaskel::posterior
