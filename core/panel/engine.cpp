#include "core/panel/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "core/simd/isa.hpp"
#include "core/simd/lanes.hpp"
#include "core/vmath/vmath.hpp"

namespace vaskel::panel {

// 64-byte aligned doubles, so that every register of a column is aligned.
class Doubles {
  public:
    explicit Doubles(std::size_t n = 0) : n_(n) {
        if (n_ == 0) return;
        p_ = static_cast<double*>(::operator new(n_ * sizeof(double), std::align_val_t{64}));
        std::fill(p_, p_ + n_, 0.0);
    }
    Doubles(Doubles&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    Doubles& operator=(Doubles&& o) noexcept {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        return *this;
    }
    ~Doubles() {
        if (p_ != nullptr) ::operator delete(p_, std::align_val_t{64});
    }
    double* data() const noexcept { return p_; }
    double& operator[](std::int64_t i) const noexcept { return p_[i]; }
    std::size_t size() const noexcept { return n_; }

  private:
    double* p_ = nullptr;
    std::size_t n_ = 0;
};

// The largest number of slots of a site: codes 0 .. 127 and "missing".
constexpr int kMaxSlots = 129;

struct Scratch {
    std::int64_t k, l, m, S, n_segments, W;
    LaneSet lanes;
    Doubles checkpoints;  // n_segments x k x W: the column at each segment's start
    Doubles columns;      // S x k x W: one segment's forward columns
    Doubles a, b, tmp, tmp1;  // k x W
    Doubles table, table_log;  // kMaxSlots x W: a site's emission per slot and query
    Doubles e0, e0_log;   // W: state 0's emission per query
    Doubles va, vb;       // k x W: Viterbi score columns
    Doubles vcheck;       // n_segments x k x W: the Viterbi columns at the checkpoints
    Doubles cv;           // W: a locus's scale factors
    Doubles pt0, pred01;  // S x W: a segment's shared predecessors (state numbers)
    std::vector<std::uint8_t> slot;    // k - 1: each haplotype's slot at a site
    std::vector<std::uint8_t> own;     // S x k: lane bits of the states that stayed
    std::vector<std::uint8_t> guarded; // l: loci whose forward column ran guarded
    std::int64_t left = 0;
    const std::atomic<bool>* stop = nullptr;

    struct Stop {};
    void tick(std::int64_t steps) {
        left -= steps;
        if (left > 0) return;
        left = std::int64_t{1} << 16;
        if (stop->load(std::memory_order_relaxed)) throw Stop{};
    }
};

namespace {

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
// The lanes take plain products and run a column again this way, query by
// query, when a NaN shows in what the column sums.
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

// What a Viterbi step reads of the log transitions at locus i.
struct LogTerms {
    double t00, t01, t10, t11, t12;
};

LogTerms log_terms(const double* log_t, std::int64_t i) {
    const double* m = log_t + 9 * i;
    return {m[0], m[1], m[3], m[4], m[5]};
}

// One locus's emissions for the pack: state 0's per query, and for state
// j >= 1 the entry of its slot's row of the table.
struct Site {
    const std::uint8_t* slot;
    const double* table;
    const double* e0;
    std::int64_t W;
    double at(std::int64_t j, std::int64_t q) const {
        return j == 0 ? e0[q] : table[slot[j - 1] * W + q];
    }
};

struct Pack {
    int n;  // live queries
    QueryValues query[kMaxLanes];
    QueryResults out[kMaxLanes];
    bool failed[kMaxLanes];
};

// Each haplotype's slot at locus i into s.slot; the number of slots.
int expand_locus(Scratch& s, const ModelTerms& model, std::int64_t i) {
    if (i == s.l - 1) {  // the end locus: one slot, "one" everywhere
        std::fill(s.slot.begin(), s.slot.end(), 0);
        return 0;
    }
    return model.panel->expand(i - 1, s.slot.data());
}

// The pack's emissions at locus i from its slots (logs: in log space).
Site fill_locus(Scratch& s, const Pack& p, std::int64_t i, int slots, bool logs) {
    const std::int64_t W = s.W;
    const double one = logs ? 0.0 : 1.0;
    double* table = logs ? s.table_log.data() : s.table.data();
    double* e0 = logs ? s.e0_log.data() : s.e0.data();
    if (slots == 0) {
        std::fill(table, table + W, one);
        std::fill(e0, e0 + W, one);
        return {s.slot.data(), table, e0, W};
    }
    const std::int64_t site = i - 1;
    const std::int64_t m = s.m;
    const std::int64_t row = logs ? 3 : 0;
    for (std::int64_t q = 0; q < W; ++q) {
        const double* v = p.query[q].values;
        const int code = p.query[q].codes[site];
        e0[q] = v[row * m + site];
        const double match = v[(row + 1) * m + site];
        const double mismatch = v[(row + 2) * m + site];
        for (int c = 0; c + 1 < slots; ++c)
            table[c * W + q] = code < 0 ? one : (code == c ? match : mismatch);
        table[(slots - 1) * W + q] = one;  // missing in the panel
    }
    return {s.slot.data(), table, e0, W};
}

// The emissions of locus i for the pack (logs: in log space).
Site site_setup(Scratch& s, const ModelTerms& model, const Pack& p, std::int64_t i, bool logs) {
    return fill_locus(s, p, i, expand_locus(s, model, i), logs);
}

// ---------------------------------------------------------------------------
// One query's statements, every product guarded, over the column of lane q
// (pointers at the lane's state 0, W doubles from one state to the next).

double forward_lane(const double* prev, const Site& site, std::int64_t q, const ScaledTerms& st,
                    double* tmp, std::int64_t k, std::int64_t W) {
    const double f0 = prev[0];
    // Column i-1 sums to 1, so the symmetric states hold what state 0 does not.
    const double f_l = 1.0 - f0;
    double x1 = times(f_l, st.t10);
    tmp[0] = times(times(f0, st.t00) + x1, site.at(0, q));
    x1 = times(f0, st.t01);
    const double x2 = times(f_l, st.t12);
    double c = tmp[0];
    for (std::int64_t j = 1; j < k; ++j) {
        const double x3 = times(prev[j * W], st.stay);
        tmp[j * W] = times((x1 + x2) + x3, site.at(j, q));
        c = c + tmp[j * W];
    }
    return c;
}

void backward_lane(const double* b, const Site& site, std::int64_t q, const ScaledTerms& st,
                   double c, double* tmp1, double* out, std::int64_t k, std::int64_t W) {
    for (std::int64_t j = 1; j < k; ++j)
        tmp1[j * W] = times(b[j * W], site.at(j, q));
    double f_l = tmp1[W];
    for (std::int64_t j = 2; j < k; ++j)
        f_l = f_l + tmp1[j * W];
    const double b0 = b[0];
    const double e0 = site.at(0, q);
    const double temp0 = times(times(b0, st.t00), e0) + times(f_l, st.t01);
    const double x1 = times(times(e0, b0), st.t10);
    const double x2 = times(f_l, st.t12);
    for (std::int64_t j = 1; j < k; ++j) {
        const double x3 = times(times(site.at(j, q), b[j * W]), st.stay);
        out[j * W] = ((x1 + x2) + x3) / c;
    }
    out[0] = temp0 / c;
}

// The best haplotype's posterior: the first maximum over states 1 .. k-1.
void best_lane(const double* f, const double* b, std::int64_t k, std::int64_t W, std::int32_t& x,
               double& v) {
    v = times(f[W], b[W]);
    x = 0;
    for (std::int64_t j = 2; j < k; ++j) {
        const double p = times(f[j * W], b[j * W]);
        if (p > v) {
            v = p;
            x = static_cast<std::int32_t>(j - 1);
        }
    }
}

// NumPy's argmax of a lane's column: the first maximum, or the first NaN.
std::int32_t numpy_argmax(const double* col, std::int64_t k, std::int64_t W) {
    std::int32_t x = 0;
    double v = col[0];
    if (v != v) return 0;
    for (std::int64_t j = 1; j < k; ++j) {
        const double y = col[j * W];
        if (!(y <= v)) {
            v = y;
            x = static_cast<std::int32_t>(j);
            if (v != v) break;
        }
    }
    return x;
}

}  // namespace
}  // namespace vaskel::panel

// The passes over a pack, compiled once per instruction set.
#define VASKEL_PER_ISA_NAMESPACE vaskel::panel
#define VASKEL_PER_ISA_SOURCE "core/panel/engine_lanes.inc"
#define VASKEL_PER_ISA_KERNEL Passes
#define VASKEL_PER_ISA_SCALAR lanes::scalar::D
#include "core/simd/per_isa.inc"

namespace vaskel::panel {
namespace {

std::atomic<int> chosen_lanes{-1};

bool available(LaneSet lanes) noexcept {
    switch (lanes) {
        case LaneSet::scalar:
            return true;
#ifdef VASKEL_X86
        case LaneSet::avx2:
            return isa::cpu_has_avx2();
        case LaneSet::avx512:
            return isa::cpu_has_avx512();
#endif
        default:
            return false;
    }
}

vmath::Path path_of(LaneSet lanes) noexcept {
    return lanes == LaneSet::avx512 ? vmath::Path::avx512
           : lanes == LaneSet::avx2 ? vmath::Path::avx2
                                  : vmath::Path::scalar;
}

}  // namespace

LaneSet lanes_in_force() noexcept {
    const int chosen = chosen_lanes.load(std::memory_order_relaxed);
    if (chosen >= 0) return static_cast<LaneSet>(chosen);
    for (LaneSet lanes : {LaneSet::avx512, LaneSet::avx2}) {
        if (available(lanes)) return lanes;
    }
    return LaneSet::scalar;
}

bool set_lanes(LaneSet lanes) noexcept {
    if (!available(lanes)) return false;
    chosen_lanes.store(static_cast<int>(lanes), std::memory_order_relaxed);
    return true;
}

int lane_count(LaneSet lanes) noexcept {
    return with_kernel(path_of(lanes), []<class K>() { return static_cast<int>(K::W); });
}

std::int64_t default_segment(std::int64_t n_loci) noexcept {
    const std::int64_t steps = std::max<std::int64_t>(n_loci - 1, 1);
    auto s = static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<double>(steps))));
    return std::max<std::int64_t>(s, 1);
}

Worker::Worker(std::int64_t n_states, std::int64_t n_loci, std::int64_t segment, LaneSet lanes)
    : s_(std::make_unique<Scratch>()) {
    Scratch& s = *s_;
    s.k = n_states;
    s.l = n_loci;
    s.m = n_loci - 2;
    s.lanes = lanes;
    s.W = lane_count(lanes);
    const std::int64_t steps = std::max<std::int64_t>(s.l - 1, 1);
    s.S = std::clamp<std::int64_t>(segment > 0 ? segment : default_segment(s.l), 1, steps);
    s.n_segments = (steps + s.S - 1) / s.S;
    const auto kw = static_cast<std::size_t>(s.k * s.W);
    const auto S = static_cast<std::size_t>(s.S);
    s.checkpoints = Doubles(static_cast<std::size_t>(s.n_segments) * kw);
    s.columns = Doubles(S * kw);
    s.a = Doubles(kw);
    s.b = Doubles(kw);
    s.tmp = Doubles(kw);
    s.tmp1 = Doubles(kw);
    s.table = Doubles(static_cast<std::size_t>(kMaxSlots * s.W));
    s.table_log = Doubles(static_cast<std::size_t>(kMaxSlots * s.W));
    s.e0 = Doubles(static_cast<std::size_t>(s.W));
    s.e0_log = Doubles(static_cast<std::size_t>(s.W));
    s.va = Doubles(kw);
    s.vb = Doubles(kw);
    s.vcheck = Doubles(static_cast<std::size_t>(s.n_segments) * kw);
    s.cv = Doubles(static_cast<std::size_t>(s.W));
    s.pt0 = Doubles(S * static_cast<std::size_t>(s.W));
    s.pred01 = Doubles(S * static_cast<std::size_t>(s.W));
    s.slot.resize(static_cast<std::size_t>(s.k - 1));
    s.own.resize(S * static_cast<std::size_t>(s.k));
    s.guarded.resize(static_cast<std::size_t>(s.l));
}

Worker::~Worker() = default;

int Worker::width() const noexcept {
    return lane_count(s_->lanes);
}

std::size_t Worker::bytes() const noexcept {
    const Scratch& s = *s_;
    std::size_t n = 0;
    for (const Doubles* d : {&s.checkpoints, &s.columns, &s.a, &s.b, &s.tmp, &s.tmp1, &s.table,
                             &s.e0, &s.cv, &s.pt0, &s.pred01, &s.table_log, &s.e0_log, &s.va,
                             &s.vb, &s.vcheck})
        n += d->size() * sizeof(double);
    n += s.slot.size() + s.own.size() + s.guarded.size();
    return n;
}

void Worker::decode(const ModelTerms& model, const QueryValues* queries, const QueryResults* out,
                    int n, Outcome* outcome, const std::atomic<bool>& stop, int parts) {
    Scratch& s = *s_;
    s.stop = &stop;
    Pack p;
    p.n = n;
    for (int q = 0; q < kMaxLanes; ++q) {
        p.failed[q] = false;
        if (q < n) {
            p.query[q] = queries[q];
            p.out[q] = out[q];
        } else {
            // An empty lane repeats the first query, whose results it
            // writes again with the same bits.
            p.query[q] = queries[0];
            p.out[q] = out[0];
        }
    }
    // A lone query runs on one lane (the portable path): in a wider register
    // the repeats of it would cost as many times its work. Every width gives
    // the same bits; the scratch is laid out for the width of the run.
    const LaneSet lanes = n == 1 ? LaneSet::scalar : s.lanes;
    s.W = lane_count(lanes);
    try {
        with_kernel(path_of(lanes), [&]<class K>() {
            if (parts == 1) {
                K::template run<true, false>(s, model, p);
            } else if (parts == 2) {
                K::template run<false, true>(s, model, p);
            } else {
                K::template run<true, true>(s, model, p);
            }
        });
    } catch (const Scratch::Stop&) {
        for (int q = 0; q < n; ++q)
            outcome[q] = Outcome::stopped;
        return;
    }
    for (int q = 0; q < n; ++q)
        outcome[q] = p.failed[q] ? Outcome::zero_factor : Outcome::done;
}

}  // namespace vaskel::panel
