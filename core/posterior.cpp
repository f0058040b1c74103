/*
 * Runs the pooled forward-backward recursion in log space, either over whole matrices or over
 * single columns that are overwritten as the pass moves along the loci. Each entry point compares
 * the view extents with the state and locus counts once, then picks the unchecked or the
 * bounds-checked instantiation of the same template. The recursion itself is in the pooled step
 * functions; the loops here fix the order of loci, the column each step reads and writes, and how
 * the two directions combine into a total log-likelihood.
 */
#include "core/posterior.hpp"

#include "core/vector_ops.hpp"

namespace vaskel::posterior {
namespace {

// True when a pooled pass over n_loci loci reads only entries of `t_mat`
// that exist: steps run for loci 1..n_loci-1 and read [i,1,1], [i,1,2] and
// the entries with smaller indices.
bool steps_covered(const View3& t_mat, std::int64_t l_n) {
    // The extents are counts, so {l_n, 2, 3} makes [l_n-1, 1, 2] the last entry needed; with one
    // locus no step runs and even an empty matrix passes.
    return l_n <= 1 || t_mat.covers({l_n, 2, 3});
}

bool scratch_covered(const pooled::LogScratch& scratch, std::int64_t k_n) {
    return scratch.trans_ll.shape[0] >= k_n - 1 && scratch.two_v.shape[0] >= 2 &&
           scratch.three_v.shape[0] >= 3;
}

template <bool Checked>
double pooled_fwd_bkwd_impl(const pooled::LogModel& model, const pooled::LogScratch& scratch,
                            const View1& trans_ll1, const View2& fwd, const View2& bwd,
                            std::int32_t n_states, std::int32_t n_loci) {
    using A = Access<Checked>;
    using Column = pooled::MatrixColumn<Checked>;
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;

    // Ascending order matters: step i reads column i-1, which the step before it has just
    // completed.
    for (std::int64_t i = 1; i < l_n; ++i) {
        pooled::forward_step<Checked>(model, scratch, n_states, i, Column{fwd, i - 1},
                                      Column{fwd, i});
    }
    for (std::int64_t i = l_n - 1; i >= 1; --i) {
        pooled::backward_step<Checked>(model, scratch, n_states, i, Column{bwd, i},
                                       Column{bwd, i - 1});
    }

    // With no loci this is -1, which is never used as an index when there are no states; otherwise
    // the caller has picked the checked form.
    const std::int32_t last = n_loci - 1;
    for (std::int64_t s = 0; s < k_n; ++s) {
        const double f = A::get(fwd, s, last);
        const double b = A::get(bwd, s, last);
        A::set(trans_ll1, f + b, s);
    }
    // The log-sum runs over the whole vector, so it equals the total over the states only if
    // trans_ll1 has exactly k_n elements.
    return logsumexp(trans_ll1);
}

template <bool Checked>
double pooled_fwd_bkwd_lowmem_impl(const pooled::LogModel& model, const pooled::LogScratch& scratch,
                                   const View1& trans_ll1, const View1& post, const View1& fwd,
                                   const View1& bwd, const View1& tmp, std::int32_t n_states,
                                   std::int32_t n_loci) {
    using A = Access<Checked>;
    using Column = pooled::VectorColumn<Checked>;
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;

    // Until the backward pass, post holds the forward log values of state 0, because fwd itself is
    // overwritten at each locus.
    A::set(post, A::get(fwd, 0), 0);

    for (std::int64_t i = 1; i < l_n; ++i) {
        pooled::forward_step<Checked>(model, scratch, n_states, i, Column{fwd}, Column{tmp});
        for (std::int64_t j = 0; j < k_n; ++j)
            A::set(fwd, A::get(tmp, j), j);
        A::set(post, A::get(fwd, 0), i);
    }

    // Here fwd has reached the last locus and bwd is still its start column, so the total must be
    // taken before the backward loop changes bwd.
    for (std::int64_t j = 0; j < k_n; ++j) {
        const double f = A::get(fwd, j);
        const double b = A::get(bwd, j);
        A::set(trans_ll1, f + b, j);
    }
    const double tot_ll = logsumexp(trans_ll1);

    const std::int32_t last = n_loci - 1;
    {
        // No backward step produces the last locus's column, so its posterior is finished here:
        // with 3 loci this sets post[2], and the loop sets post[1], then post[0].
        const double p = A::get(post, last);
        const double b = A::get(bwd, 0);
        A::set(post, (p + b) - tot_ll, last);
    }

    for (std::int64_t i = l_n - 1; i >= 1; --i) {
        pooled::backward_step<Checked>(model, scratch, n_states, i, Column{bwd}, Column{tmp});
        for (std::int64_t j = 0; j < k_n; ++j)
            A::set(bwd, A::get(tmp, j), j);
        // Forward plus backward minus the total gives the log posterior: -2.0 and -1.0 with a
        // total of -2.5 give -0.5.
        const double p = A::get(post, i - 1);
        const double b = A::get(bwd, 0);
        A::set(post, (p + b) - tot_ll, i - 1);
    }
    return tot_ll;
}

}  // namespace

double pooled_fwd_bkwd(const pooled::LogModel& model, const pooled::LogScratch& scratch,
                       const View1& trans_ll1, const View2& fwd, const View2& bwd,
                       std::int32_t n_states, std::int32_t n_loci) {
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;
    const bool safe = (l_n >= 1 || k_n == 0) && steps_covered(model.t_mat, l_n) &&
                      steps_covered(model.t0, l_n) && model.e_mat0.covers({k_n, l_n}) &&
                      scratch_covered(scratch, k_n) && trans_ll1.shape[0] >= k_n &&
                      fwd.covers({k_n, l_n}) && bwd.covers({k_n, l_n});
    return safe ? pooled_fwd_bkwd_impl<false>(model, scratch, trans_ll1, fwd, bwd, n_states, n_loci)
                : pooled_fwd_bkwd_impl<true>(model, scratch, trans_ll1, fwd, bwd, n_states, n_loci);
}

double pooled_fwd_bkwd_lowmem(const pooled::LogModel& model, const pooled::LogScratch& scratch,
                              const View1& trans_ll1, const View1& post, const View1& fwd,
                              const View1& bwd, const View1& tmp, std::int32_t n_states,
                              std::int32_t n_loci) {
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;
    // Unlike the matrix form, zero states are not accepted here, since element 0 of fwd and bwd is
    // read whatever k_n is.
    const bool safe = l_n >= 1 && k_n >= 1 && steps_covered(model.t_mat, l_n) &&
                      steps_covered(model.t0, l_n) && model.e_mat0.covers({k_n, l_n}) &&
                      scratch_covered(scratch, k_n) && trans_ll1.shape[0] >= k_n &&
                      post.shape[0] >= l_n && fwd.shape[0] >= k_n && bwd.shape[0] >= k_n &&
                      tmp.shape[0] >= k_n;
    return safe ? pooled_fwd_bkwd_lowmem_impl<false>(model, scratch, trans_ll1, post, fwd, bwd, tmp,
                                                     n_states, n_loci)
                : pooled_fwd_bkwd_lowmem_impl<true>(model, scratch, trans_ll1, post, fwd, bwd, tmp,
                                                    n_states, n_loci);
}

}  // namespace vaskel::posterior
