#include "core/panel/engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vaskel::panel {
namespace {

// Element steps (one state at one locus) between two looks at the stop flag.
constexpr std::int64_t kInterval = std::int64_t{1} << 16;

// The product a * b = r when r is NaN: a zero when a factor is an exact zero
// and neither is NaN (an impossible term contributes nothing).
[[gnu::noinline, gnu::cold]] double nan_product(double a, double b, double r) {
    const bool zero_factor = (a == 0.0 && b == b) || (b == 0.0 && a == a);
    return zero_factor ? std::copysign(0.0, a) * std::copysign(1.0, b) : r;
}

// a * b, except that a product with an exact-zero factor (and no NaN) is a
// zero. The scaled passes take every product this way: wherever IEEE
// arithmetic gives no NaN that is the plain product, and where it does, the
// result is what the scaled kernel's run with every product guarded gives.
inline double times(double a, double b) {
    const double r = a * b;
    if (r != r) return nan_product(a, b, r);
    return r;
}

// What a scaled step reads of t[i]: the stay difference t11 - t12 and four
// transitions (row-major 3 x 3: entry r * 3 + c).
struct ScaledTerms {
    double stay, t00, t01, t10, t12;
};

ScaledTerms scaled_terms(const double* t, std::int64_t i) {
    const double* m = t + 9 * i;
    return {m[4] - m[5], m[0], m[1], m[3], m[5]};
}

// Forward step into locus i: the unscaled column `tmp` from the scaled
// column `prev`; returns its sum, taken in index order.
double forward_step(const double* prev, const double* e, const ScaledTerms& st, double* tmp,
                    std::int64_t k) {
    const double f0 = prev[0];
    // Column i-1 sums to 1, so the symmetric states hold what state 0 does not.
    const double f_l = 1.0 - f0;
    double x1 = times(f_l, st.t10);
    tmp[0] = times(times(f0, st.t00) + x1, e[0]);
    x1 = times(f0, st.t01);
    const double x2 = times(f_l, st.t12);
    for (std::int64_t j = 1; j < k; ++j) {
        const double x3 = times(prev[j], st.stay);
        tmp[j] = times((x1 + x2) + x3, e[j]);
    }
    double c = tmp[0];
    for (std::int64_t j = 1; j < k; ++j)
        c = c + tmp[j];
    return c;
}

// The forward step without its sum: the scaled column of locus i, whose
// factor c is known from the first pass.
void forward_again(const double* prev, const double* e, const ScaledTerms& st, double c,
                   double* out, std::int64_t k) {
    const double f0 = prev[0];
    const double f_l = 1.0 - f0;
    double x1 = times(f_l, st.t10);
    out[0] = times(times(f0, st.t00) + x1, e[0]) / c;
    x1 = times(f0, st.t01);
    const double x2 = times(f_l, st.t12);
    for (std::int64_t j = 1; j < k; ++j) {
        const double x3 = times(prev[j], st.stay);
        out[j] = times((x1 + x2) + x3, e[j]) / c;
    }
}

// Backward step from locus i: column i-1 of bwd into `out` from column i (`b`).
void backward_step(const double* b, const double* e, const ScaledTerms& st, double c,
                   double* tmp1, double* out, std::int64_t k) {
    for (std::int64_t j = 1; j < k; ++j)
        tmp1[j] = times(b[j], e[j]);
    double f_l = tmp1[1];
    for (std::int64_t j = 2; j < k; ++j)
        f_l = f_l + tmp1[j];
    const double b0 = b[0];
    const double e0 = e[0];
    const double temp0 = times(times(b0, st.t00), e0) + times(f_l, st.t01);
    const double x1 = times(times(e0, b0), st.t10);
    const double x2 = times(f_l, st.t12);
    for (std::int64_t j = 1; j < k; ++j) {
        const double x3 = times(times(e[j], b[j]), st.stay);
        out[j] = ((x1 + x2) + x3) / c;
    }
    out[0] = temp0 / c;
}

// The first maximum of col[1:] (the first value, replaced by every later one
// that is strictly greater): its value and state.
struct First {
    double v;
    std::int32_t j;
};

First first_max(const double* col, std::int64_t k) {
    First best{col[1], 1};
    for (std::int64_t j = 2; j < k; ++j) {
        if (col[j] > best.v) best = {col[j], static_cast<std::int32_t>(j)};
    }
    return best;
}

// What a Viterbi step reads of the log transitions at locus i.
struct LogTerms {
    double t00, t01, t10, t11, t12;
};

LogTerms log_terms(const double* log_t, std::int64_t i) {
    const double* m = log_t + 9 * i;
    return {m[0], m[1], m[3], m[4], m[5]};
}

// Viterbi step into locus i: scores `out` from `prev`, whose first maximum
// over the symmetric states is `best`. Candidates in the order state 0, the
// best symmetric state, the state itself; a later one wins only when
// strictly greater. `own` (if set) gets bit j for a state j that came from
// itself; pt0 and pred01 are state 0's predecessor and that of a symmetric
// state that did not. Returns the first maximum of out[1:].
First viterbi_step(const double* prev, First best, const double* e, const LogTerms& lt, double* out,
                   std::uint64_t* own, std::int32_t& pt0, std::int32_t& pred01, std::int64_t k) {
    const double two_0 = prev[0] + lt.t00;
    const double two_1 = best.v + lt.t10;
    const bool from_b0 = two_1 > two_0;
    out[0] = (from_b0 ? two_1 : two_0) + e[0];
    pt0 = from_b0 ? best.j : 0;
    const double three_0 = prev[0] + lt.t01;
    const double three_1 = best.v + lt.t12;
    const bool from_b = three_1 > three_0;
    const double v01 = from_b ? three_1 : three_0;
    pred01 = from_b ? best.j : 0;
    First next{0.0, 1};
    for (std::int64_t j = 1; j < k; ++j) {
        const double stay = prev[j] + lt.t11;
        const bool from_own = stay > v01;
        const double v = (from_own ? stay : v01) + e[j];
        out[j] = v;
        if (own != nullptr && from_own) own[j >> 6] |= std::uint64_t{1} << (j & 63);
        if (j == 1 || v > next.v) next = {v, static_cast<std::int32_t>(j)};
    }
    return next;
}

// NumPy's argmax of a column: the first maximum, or the first NaN if any.
std::int32_t numpy_argmax(const double* col, std::int64_t k) {
    std::int32_t x = 0;
    double v = col[0];
    if (v != v) return 0;
    for (std::int64_t j = 1; j < k; ++j) {
        if (!(col[j] <= v)) {
            v = col[j];
            x = static_cast<std::int32_t>(j);
            if (v != v) break;
        }
    }
    return x;
}

}  // namespace

std::int64_t default_segment(std::int64_t n_loci) noexcept {
    const std::int64_t steps = std::max<std::int64_t>(n_loci - 1, 1);
    auto s = static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<double>(steps))));
    return std::max<std::int64_t>(s, 1);
}

Worker::Worker(std::int64_t n_states, std::int64_t n_loci, std::int64_t segment)
    : k_(n_states), l_(n_loci), words_((n_states + 63) / 64) {
    const std::int64_t steps = std::max<std::int64_t>(l_ - 1, 1);
    segment_ = std::clamp<std::int64_t>(segment > 0 ? segment : default_segment(l_), 1, steps);
    n_segments_ = (steps + segment_ - 1) / segment_;
    const auto k = static_cast<std::size_t>(k_);
    const auto s = static_cast<std::size_t>(segment_);
    checkpoints_.resize(static_cast<std::size_t>(n_segments_) * k);
    columns_.resize(s * k);
    ecols_.resize(s * k);
    for (auto* v : {&a_, &b_, &tmp_, &tmp1_, &e_})
        v->resize(k);
    own_.resize(s * static_cast<std::size_t>(words_));
    pt0_.resize(s);
    pred01_.resize(s);
    const std::int64_t panel_words = (k_ - 1 + 63) / 64;
    match_.resize(static_cast<std::size_t>(panel_words));
    missing_.resize(static_cast<std::size_t>(panel_words));
}

std::size_t Worker::bytes() const noexcept {
    std::size_t n = 0;
    for (const auto* v : {&checkpoints_, &columns_, &ecols_, &a_, &b_, &tmp_, &tmp1_, &e_})
        n += v->capacity() * sizeof(double);
    n += own_.capacity() * sizeof(std::uint64_t) + (pt0_.capacity() + pred01_.capacity()) * 4;
    n += (match_.capacity() + missing_.capacity()) * sizeof(std::uint64_t);
    return n;
}

void Worker::tick() {
    left_ -= k_;
    if (left_ > 0) return;
    left_ = kInterval;
    if (stop_->load(std::memory_order_relaxed)) throw Stop{};
}

// Column `locus` of the query's emissions (logs: in log space).
void Worker::emissions(const ModelTerms& model, const QueryValues& query, std::int64_t locus,
                       bool logs, double* e) {
    const double one = logs ? 0.0 : 1.0;
    if (locus == l_ - 1) {
        std::fill(e, e + k_, one);
        return;
    }
    const std::int64_t s = locus - 1;
    e[0] = logs ? query.log_e0[s] : query.e0[s];
    const int code = query.codes[s];
    if (code < 0) {
        std::fill(e + 1, e + k_, one);
        return;
    }
    model.panel->masks(s, code, match_.data(), missing_.data());
    // Indexed by (missing << 1) | match.
    const double table[4] = {logs ? query.log_mismatch[s] : query.mismatch[s],
                             logs ? query.log_match[s] : query.match[s], one, one};
    const std::int64_t n = k_ - 1;
    double* row = e + 1;
    for (std::int64_t w = 0; w * 64 < n; ++w) {
        const std::uint64_t match = match_[w];
        const std::uint64_t missing = missing_[w];
        const std::int64_t end = std::min<std::int64_t>(64, n - 64 * w);
        double* out = row + 64 * w;
        for (std::int64_t b = 0; b < end; ++b) {
            const auto index = static_cast<unsigned>(((missing >> b) & 1) << 1 | ((match >> b) & 1));
            out[b] = table[index];
        }
    }
}

bool Worker::posterior(const ModelTerms& model, const QueryValues& query, const QueryResults& out) {
    const std::int64_t k = k_;
    const std::int64_t l = l_;
    const std::int64_t S = segment_;
    double* cur = a_.data();
    double* next = b_.data();
    // Column 0 of fwd: in_val for every state, then state 0's start value.
    std::fill(cur, cur + k, model.in_val);
    cur[0] = 1.0 - static_cast<double>(static_cast<std::int32_t>(k) - 1) * model.in_val;
    out.c[0] = 1.0;
    std::copy(cur, cur + k, checkpoints_.data());
    for (std::int64_t i = 1; i < l; ++i) {
        emissions(model, query, i, false, e_.data());
        const double c = forward_step(cur, e_.data(), scaled_terms(model.t, i), tmp_.data(), k);
        out.c[i] = c;
        if (c == 0.0) return false;
        for (std::int64_t s = 0; s < k; ++s)
            next[s] = tmp_[s] / c;
        std::swap(cur, next);
        if (i % S == 0 && i < l - 1) std::copy(cur, cur + k, checkpoints_.data() + (i / S) * k);
        tick();
    }

    // Backward, a segment at a time from the last: its forward columns again
    // from its checkpoint, then its backward steps, each site's posteriors
    // reduced as soon as its backward column is there.
    double* bwd = a_.data();
    double* bwd_next = b_.data();
    std::fill(bwd, bwd + k, 1.0);
    for (std::int64_t g = n_segments_ - 1; g >= 0; --g) {
        const std::int64_t lo = g * S;
        const std::int64_t hi = std::min(lo + S, l - 1);
        const double* prev = checkpoints_.data() + g * k;
        for (std::int64_t i = lo + 1; i <= hi; ++i) {
            double* e = ecols_.data() + (i - lo - 1) * k;
            double* col = columns_.data() + (i - lo - 1) * k;
            emissions(model, query, i, false, e);
            forward_again(prev, e, scaled_terms(model.t, i), out.c[i], col, k);
            prev = col;
            tick();
        }
        for (std::int64_t i = hi; i > lo; --i) {
            const double* fwd = columns_.data() + (i - lo - 1) * k;
            const double* e = ecols_.data() + (i - lo - 1) * k;
            if (i < l - 1) {
                const std::int64_t s = i - 1;
                out.post0[s] = times(fwd[0], bwd[0]);
                if (out.best != nullptr) {
                    double v = times(fwd[1], bwd[1]);
                    std::int32_t x = 0;
                    for (std::int64_t j = 2; j < k; ++j) {
                        const double p = times(fwd[j], bwd[j]);
                        if (p > v) {
                            v = p;
                            x = static_cast<std::int32_t>(j - 1);
                        }
                    }
                    out.best[s] = x;
                    out.best_post[s] = v;
                }
            }
            backward_step(bwd, e, scaled_terms(model.t, i), out.c[i], tmp1_.data(), bwd_next, k);
            std::swap(bwd, bwd_next);
            tick();
        }
    }
    return true;
}

void Worker::viterbi(const ModelTerms& model, const QueryValues& query, const QueryResults& out) {
    const std::int64_t k = k_;
    const std::int64_t l = l_;
    const std::int64_t S = segment_;
    double* cur = a_.data();
    double* next = b_.data();
    std::copy(model.log_start, model.log_start + k, cur);
    std::copy(cur, cur + k, checkpoints_.data());
    First best = first_max(cur, k);
    std::int32_t pt0 = 0;
    std::int32_t pred01 = 0;
    for (std::int64_t i = 1; i < l; ++i) {
        emissions(model, query, i, true, e_.data());
        best = viterbi_step(cur, best, e_.data(), log_terms(model.log_t, i), next, nullptr, pt0,
                            pred01, k);
        std::swap(cur, next);
        if (i % S == 0 && i < l - 1) std::copy(cur, cur + k, checkpoints_.data() + (i / S) * k);
        tick();
    }
    std::int32_t state = numpy_argmax(cur, k);
    out.path[l - 1] = state;
    // The traceback, a segment at a time from the last: its steps again from
    // its checkpoint, keeping what the predecessors need, then back along them.
    for (std::int64_t g = n_segments_ - 1; g >= 0; --g) {
        const std::int64_t lo = g * S;
        const std::int64_t hi = std::min(lo + S, l - 1);
        const double* prev = checkpoints_.data() + g * k;
        best = first_max(prev, k);
        std::fill(own_.begin(), own_.begin() + (hi - lo) * words_, 0);
        for (std::int64_t i = lo + 1; i <= hi; ++i) {
            const std::int64_t r = i - lo - 1;
            double* col = (r % 2 == 0) ? a_.data() : b_.data();
            emissions(model, query, i, true, e_.data());
            best = viterbi_step(prev, best, e_.data(), log_terms(model.log_t, i), col,
                                own_.data() + r * words_, pt0_[r], pred01_[r], k);
            prev = col;
            tick();
        }
        for (std::int64_t i = hi; i > lo; --i) {
            const std::int64_t r = i - lo - 1;
            if (state == 0) {
                state = pt0_[r];
            } else {
                const bool stayed = (own_[r * words_ + (state >> 6)] >> (state & 63)) & 1;
                if (!stayed) state = pred01_[r];
            }
            out.path[i - 1] = state;
        }
    }
}

Outcome Worker::decode(const ModelTerms& model, const QueryValues& query, const QueryResults& out,
                       const std::atomic<bool>& stop) {
    stop_ = &stop;
    try {
        if (!posterior(model, query, out)) return Outcome::zero_factor;
        viterbi(model, query, out);
    } catch (const Stop&) {
        return Outcome::stopped;
    }
    return Outcome::done;
}

}  // namespace vaskel::panel
