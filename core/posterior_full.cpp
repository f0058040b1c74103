#include "core/posterior.hpp"

#include "core/vector_ops.hpp"

namespace vaskel::posterior {
namespace {

template <bool Checked>
double full_fwd_bkwd_impl(const View2& e_mat0, const View2& t_mat0, const View2& fwd,
                          const View2& bwd, const View1& trans_ll, std::int32_t n_states,
                          std::int32_t n_loci) {
    using A = Access<Checked>;
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;

    for (std::int64_t i = 1; i < l_n; ++i) {
        for (std::int64_t j = 0; j < k_n; ++j) {
            for (std::int64_t k = 0; k < k_n; ++k) {
                const double f = A::get(fwd, k, i - 1);
                const double t = A::get(t_mat0, k, j);
                A::set(trans_ll, f + t, k);
            }
            const double lse = logsumexp(trans_ll);
            A::set(fwd, lse + A::get(e_mat0, j, i), j, i);
        }
    }

    for (std::int64_t i = l_n - 1; i >= 1; --i) {
        for (std::int64_t j = 0; j < k_n; ++j) {
            for (std::int64_t k = 0; k < k_n; ++k) {
                const double t = A::get(t_mat0, j, k);
                const double e = A::get(e_mat0, k, i);
                const double b = A::get(bwd, k, i);
                A::set(trans_ll, (t + e) + b, k);
            }
            A::set(bwd, logsumexp(trans_ll), j, i - 1);
        }
    }

    // The last column's index is taken in 32-bit arithmetic: -1 when there
    // are no loci, which fails the first access.
    const std::int32_t last = n_loci - 1;
    for (std::int64_t k = 0; k < k_n; ++k) {
        const double f = A::get(fwd, k, last);
        const double b = A::get(bwd, k, last);
        A::set(trans_ll, f + b, k);
    }
    return logsumexp(trans_ll);
}

}  // namespace

double full_fwd_bkwd(const View2& e_mat0, const View2& t_mat0, const View2& fwd, const View2& bwd,
                     const View1& trans_ll, std::int32_t n_states, std::int32_t n_loci) {
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;
    const bool safe = (l_n >= 1 || k_n == 0) && trans_ll.shape[0] >= k_n &&
                      t_mat0.covers({k_n, k_n}) && e_mat0.covers({k_n, l_n}) &&
                      fwd.covers({k_n, l_n}) && bwd.covers({k_n, l_n});
    return safe ? full_fwd_bkwd_impl<false>(e_mat0, t_mat0, fwd, bwd, trans_ll, n_states, n_loci)
                : full_fwd_bkwd_impl<true>(e_mat0, t_mat0, fwd, bwd, trans_ll, n_states, n_loci);
}

}  // namespace vaskel::posterior
