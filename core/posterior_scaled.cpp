#include "core/posterior.hpp"

#include "core/vector_ops.hpp"

namespace vaskel::posterior {
namespace {

// True when a pooled pass over n_loci loci reads only entries of `t_mat`
// that exist: steps run for loci 1..n_loci-1 and read [i,1,1], [i,1,2] and
// the entries with smaller indices.
bool steps_covered(const View3& t_mat, std::int64_t l_n) {
    return l_n <= 1 || t_mat.covers({l_n, 2, 3});
}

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

template <bool Checked>
ScaledOutcome scaled_fwd_bkwd_impl(const View2& e_mat, const View3& t, const View2& fwd,
                                   const View2& bwd, const View1& c, const View1& temp,
                                   const View1& temp1, std::int32_t n_states, std::int32_t n_loci) {
    using A = Access<Checked>;
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;

    A::set(c, 1.0, 0);

    for (std::int64_t i = 1; i < l_n; ++i) {
        const double stay = pooled::stay_difference<Checked>(t, i);
        // Column i-1 sums to 1, so the symmetric states hold what state 0 does not.
        const double f_l = 1.0 - A::get(fwd, 0, i - 1);
        double x1 = f_l * A::get(t, i, 1, 0);
        {
            const double f0 = A::get(fwd, 0, i - 1);
            const double t00 = A::get(t, i, 0, 0);
            const double e0 = A::get(e_mat, 0, i);
            A::set(temp, (f0 * t00 + x1) * e0, 0);
        }
        {
            const double f0 = A::get(fwd, 0, i - 1);
            x1 = f0 * A::get(t, i, 0, 1);
        }
        const double x2 = f_l * A::get(t, i, 1, 2);
        for (std::int64_t j = 1; j < k_n; ++j) {
            const double x3 = A::get(fwd, j, i - 1) * stay;
            const double e = A::get(e_mat, j, i);
            A::set(temp, ((x1 + x2) + x3) * e, j);
        }
        A::set(c, sum_array(temp, n_states), i);
        if (!scale_into<Checked>(temp, c, i, fwd, i, k_n)) return ScaledOutcome::zero_factor;
    }

    for (std::int64_t i = l_n - 1; i >= 1; --i) {
        const double stay = pooled::stay_difference<Checked>(t, i);
        for (std::int64_t j = 1; j < k_n; ++j) {
            const double b = A::get(bwd, j, i);
            const double e = A::get(e_mat, j, i);
            A::set(temp1, b * e, j - 1);
        }
        const double f_l = sum_array(temp1, n_states - 1);
        {
            const double b0 = A::get(bwd, 0, i);
            const double t00 = A::get(t, i, 0, 0);
            const double e0 = A::get(e_mat, 0, i);
            const double x1 = (b0 * t00) * e0;
            const double x2 = f_l * A::get(t, i, 0, 1);
            A::set(temp, x1 + x2, 0);
        }
        const double e0 = A::get(e_mat, 0, i);
        const double b0 = A::get(bwd, 0, i);
        const double x1 = (e0 * b0) * A::get(t, i, 1, 0);
        const double x2 = f_l * A::get(t, i, 1, 2);
        for (std::int64_t j = 1; j < k_n; ++j) {
            const double e = A::get(e_mat, j, i);
            const double b = A::get(bwd, j, i);
            const double x3 = (e * b) * stay;
            A::set(temp, (x1 + x2) + x3, j);
        }
        if (!scale_into<Checked>(temp, c, i, bwd, i - 1, k_n)) return ScaledOutcome::zero_factor;
    }
    return ScaledOutcome::done;
}

}  // namespace

ScaledOutcome scaled_fwd_bkwd(const View2& e_mat, const View3& t, const View2& fwd,
                              const View2& bwd, const View1& c, const View1& temp,
                              const View1& temp1, std::int32_t n_states, std::int32_t n_loci) {
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;
    const bool safe = l_n >= 1 && steps_covered(t, l_n) && e_mat.covers({k_n, l_n}) &&
                      fwd.covers({k_n, l_n}) && bwd.covers({k_n, l_n}) && c.shape[0] >= l_n &&
                      temp.shape[0] >= k_n && temp1.shape[0] >= k_n - 1;
    return safe ? scaled_fwd_bkwd_impl<false>(e_mat, t, fwd, bwd, c, temp, temp1, n_states, n_loci)
                : scaled_fwd_bkwd_impl<true>(e_mat, t, fwd, bwd, c, temp, temp1, n_states, n_loci);
}

}  // namespace vaskel::posterior
