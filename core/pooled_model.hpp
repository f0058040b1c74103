// The pooled transition model: state 0 plus k-1 symmetric states that share
// their transitions, so one locus's k x k matrix A(i) is described by the
// 3 x 3 matrix t_mat[i] over the classes state 0 / same symmetric state /
// other symmetric state, and a step over all states costs work linear in k.
//
// This header holds what the log-space passes share: the start distribution,
// the stay term (whose normal-space difference the scaled passes use too)
// and the pooled forward and backward steps element by element
// through the views. Each step is written once, over a column source and a
// column target, so the full-matrix pass (columns of k x l matrices) and the
// one-column pass (single vectors and `tmp`) run the same arithmetic in the
// same order. The passes run these steps, bounds-checked, where an access can
// fail, and otherwise the same steps on contiguous columns (pooled_steps.hpp).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/vector_ops.hpp"
#include "core/views.hpp"

namespace vaskel::pooled {

// pi_0 = 1 - (k-1) * in_val; the count is taken in 32-bit arithmetic and then
// converted, the symmetric states' share is not checked against 1.
inline double start_state0(std::int32_t n_states, double in_val) noexcept {
    return 1.0 - static_cast<double>(n_states - 1) * in_val;
}

// t_mat[i,1,1] - t_mat[i,1,2], read in that order from the normal-space
// tensor: the weight of staying in the same symmetric state beyond what
// every other symmetric state receives. These two reads are the first
// accesses of every step, so a too-short t_mat fails here.
template <bool Checked>
double stay_difference(const View3& t_mat, std::int64_t i) {
    using A = Access<Checked>;
    const double same = A::get(t_mat, i, 1, 1);
    const double other = A::get(t_mat, i, 1, 2);
    return same - other;
}

// The log-space stay term; the scalar log gives -inf for a zero difference
// and NaN for a negative one, without any warning.
template <bool Checked>
double log_stay(const View3& t_mat, std::int64_t i) {
    return std::log(stay_difference<Checked>(t_mat, i));
}

// What a step reads from the transition tensors at its locus i besides the
// stay term: the four transitions from and to the symmetric states' class (in
// log space from t0, in normal space from t_mat), read once per step by the
// fast forms.
struct StepTerms {
    double stay;  // log_stay (log space) or stay_difference (normal space)
    double t00, t01, t10, t12;
};

// The terms of step i from `t`, whose accesses the caller knows to exist.
inline StepTerms step_terms(double stay, const View3& t, std::int64_t i) {
    return {stay, t.get_unchecked(i, 0, 0), t.get_unchecked(i, 0, 1), t.get_unchecked(i, 1, 0),
            t.get_unchecked(i, 1, 2)};
}

// Pooled log-mass of the symmetric states. Without symmetric states (k = 1)
// there is no mass at all: -inf, and the helper is not asked about an empty
// vector.
inline double symmetric_log_mass(const View1& trans_ll, std::int32_t n_states) noexcept {
    if (n_states <= 1) return -std::numeric_limits<double>::infinity();
    return logsumexp(trans_ll);
}

// A column of a k x l matrix as a step's source or target.
template <bool Checked>
struct MatrixColumn {
    const View2& m;
    std::int64_t col;
    double get(std::int64_t s) const { return Access<Checked>::get(m, s, col); }
    void set(double x, std::int64_t s) const { Access<Checked>::set(m, x, s, col); }
};

// A vector of k values as a step's source or target.
template <bool Checked>
struct VectorColumn {
    const View1& v;
    double get(std::int64_t s) const { return Access<Checked>::get(v, s); }
    void set(double x, std::int64_t s) const { Access<Checked>::set(v, x, s); }
};

// The scratch vectors of one call, reused by every step of both passes:
// trans_ll (k-1 symmetric terms), two_v (state 0's terms), three_v (a
// symmetric state's terms).
struct LogScratch {
    const View1& trans_ll;
    const View1& two_v;
    const View1& three_v;
};

// The logarithms of the inputs and the tensor the stay term is read from.
struct LogModel {
    const View2& e_mat0;  // log emissions, k x l
    const View3& t_mat;   // transitions, normal space (stay term)
    const View3& t0;      // log transitions
};

// Forward step into locus i: `next` = column i from `prev` = column i-1.
// Sums of three terms are evaluated left to right as written; entries 0 and
// 1 of three_v are the same for every symmetric state and are set once.
template <bool Checked, class Src, class Dst>
void forward_step(const LogModel& model, const LogScratch& scratch, std::int32_t n_states,
                  std::int64_t i, const Src& prev, const Dst& next) {
    using A = Access<Checked>;
    const std::int64_t k_n = n_states;
    const double stay = log_stay<Checked>(model.t_mat, i);

    for (std::int64_t j = 1; j < k_n; ++j)
        A::set(scratch.trans_ll, prev.get(j), j - 1);
    const double f_l = symmetric_log_mass(scratch.trans_ll, n_states);

    {
        const double f0 = prev.get(0);
        const double t00 = A::get(model.t0, i, 0, 0);
        A::set(scratch.two_v, f0 + t00, 0);
        const double t10 = A::get(model.t0, i, 1, 0);
        A::set(scratch.two_v, t10 + f_l, 1);
        const double lse = logsumexp(scratch.two_v);
        next.set(lse + A::get(model.e_mat0, 0, i), 0);
    }

    {
        const double f0 = prev.get(0);
        const double t01 = A::get(model.t0, i, 0, 1);
        A::set(scratch.three_v, f0 + t01, 0);
        const double t12 = A::get(model.t0, i, 1, 2);
        A::set(scratch.three_v, f_l + t12, 1);
    }
    for (std::int64_t j = 1; j < k_n; ++j) {
        A::set(scratch.three_v, stay + prev.get(j), 2);
        const double lse = logsumexp(scratch.three_v);
        next.set(lse + A::get(model.e_mat0, j, i), j);
    }
}

// Backward step from locus i: `next` = column i-1 from `prev` = column i.
// The emissions of locus i enter here, not in the forward values of i-1.
template <bool Checked, class Src, class Dst>
void backward_step(const LogModel& model, const LogScratch& scratch, std::int32_t n_states,
                   std::int64_t i, const Src& prev, const Dst& next) {
    using A = Access<Checked>;
    const std::int64_t k_n = n_states;
    const double stay = log_stay<Checked>(model.t_mat, i);

    for (std::int64_t j = 1; j < k_n; ++j) {
        const double b = prev.get(j);
        const double e = A::get(model.e_mat0, j, i);
        A::set(scratch.trans_ll, b + e, j - 1);
    }
    const double f_l = symmetric_log_mass(scratch.trans_ll, n_states);

    {
        const double b0 = prev.get(0);
        const double t00 = A::get(model.t0, i, 0, 0);
        const double e0 = A::get(model.e_mat0, 0, i);
        A::set(scratch.two_v, (b0 + t00) + e0, 0);
        const double t01 = A::get(model.t0, i, 0, 1);
        A::set(scratch.two_v, t01 + f_l, 1);
        next.set(logsumexp(scratch.two_v), 0);
    }

    {
        const double e0 = A::get(model.e_mat0, 0, i);
        const double b0 = prev.get(0);
        const double t10 = A::get(model.t0, i, 1, 0);
        A::set(scratch.three_v, (e0 + b0) + t10, 0);
        const double t12 = A::get(model.t0, i, 1, 2);
        A::set(scratch.three_v, f_l + t12, 1);
    }
    for (std::int64_t j = 1; j < k_n; ++j) {
        const double e = A::get(model.e_mat0, j, i);
        const double b = prev.get(j);
        A::set(scratch.three_v, (e + b) + stay, 2);
        next.set(logsumexp(scratch.three_v), j);
    }
}

}  // namespace vaskel::pooled
