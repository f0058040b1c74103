#include "core/pooled_passes.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "core/pooled_steps.hpp"
#include "core/vec_math.hpp"
#include "core/vector_ops.hpp"

namespace vaskel::posterior {
namespace {

// ---------------------------------------------------------------------------
// The element-by-element passes over the views, bounds-checked: used for the
// steps that can fail (they raise at exactly the failing access, after the
// same writes) and for calls whose arrays the column form cannot stand in
// for (see column_form_possible).

using CheckedColumn = pooled::MatrixColumn<true>;
using CheckedVector = pooled::VectorColumn<true>;
using A = Access<true>;

void forward_views(const pooled::LogModel& model, const pooled::LogScratch& scratch,
                   std::int32_t n_states, const View2& fwd, std::int64_t first, std::int64_t end) {
    for (std::int64_t i = first; i < end; ++i) {
        pooled::forward_step<true>(model, scratch, n_states, i, CheckedColumn{fwd, i - 1},
                                   CheckedColumn{fwd, i});
    }
}

void backward_views(const pooled::LogModel& model, const pooled::LogScratch& scratch,
                    std::int32_t n_states, const View2& bwd, std::int64_t last) {
    for (std::int64_t i = last; i >= 1; --i) {
        pooled::backward_step<true>(model, scratch, n_states, i, CheckedColumn{bwd, i},
                                    CheckedColumn{bwd, i - 1});
    }
}

// One-column form: each step writes tmp, which is then copied into the moving
// column element by element, and post records state 0.
void lowmem_forward_views(const pooled::LogModel& model, const pooled::LogScratch& scratch,
                          std::int32_t n_states, const View1& post, const View1& fwd,
                          const View1& tmp, std::int64_t first, std::int64_t end) {
    const std::int64_t k_n = n_states;
    for (std::int64_t i = first; i < end; ++i) {
        pooled::forward_step<true>(model, scratch, n_states, i, CheckedVector{fwd},
                                   CheckedVector{tmp});
        for (std::int64_t j = 0; j < k_n; ++j)
            A::set(fwd, A::get(tmp, j), j);
        A::set(post, A::get(fwd, 0), i);
    }
}

void lowmem_backward_views(const pooled::LogModel& model, const pooled::LogScratch& scratch,
                           std::int32_t n_states, const View1& post, const View1& bwd,
                           const View1& tmp, std::int64_t last, double tot_ll) {
    const std::int64_t k_n = n_states;
    for (std::int64_t i = last; i >= 1; --i) {
        pooled::backward_step<true>(model, scratch, n_states, i, CheckedVector{bwd},
                                    CheckedVector{tmp});
        for (std::int64_t j = 0; j < k_n; ++j)
            A::set(bwd, A::get(tmp, j), j);
        const double p = A::get(post, i - 1);
        const double b = A::get(bwd, 0);
        A::set(post, (p + b) - tot_ll, i - 1);
    }
}

// The last column's index is taken in 32-bit arithmetic: -1 when there are no
// loci, which fails the first access.
template <class Get>
double total_log_likelihood(const View1& trans_ll1, std::int32_t n_states, const Get& fwd_bwd) {
    for (std::int64_t s = 0; s < n_states; ++s) {
        const auto [f, b] = fwd_bwd(s);
        A::set(trans_ll1, f + b, s);
    }
    return logsumexp(trans_ll1);
}

// ---------------------------------------------------------------------------
// When the column form may stand in for the views.
//
// The column form keeps the moving column in a contiguous buffer and writes
// the views only with the results. That equals the element-by-element passes
// when no write through one view can change an element read through another
// (or through itself at another index): every view written is one-to-one and
// shares no byte with any other view. Arrays from NumPy always are; a
// rebound `np` could hand out anything, and then the views are used as they
// are.

struct Extent {
    const char* lo = nullptr;  // first byte; empty when lo == hi
    const char* hi = nullptr;  // one past the last byte
};

template <int D>
Extent bytes_of(const View<double, D>& v) {
    Extent r;
    std::int64_t lo = 0, hi = 0;
    for (int a = 0; a < D; ++a) {
        if (v.shape[a] == 0) return r;
        const std::int64_t span = (v.shape[a] - 1) * v.strides[a];
        (span < 0 ? lo : hi) += span;
    }
    r.lo = v.data + lo;
    r.hi = v.data + hi + static_cast<std::int64_t>(sizeof(double));
    return r;
}

bool overlap(const Extent& a, const Extent& b) {
    return a.lo != a.hi && b.lo != b.hi && a.lo < b.hi && b.lo < a.hi;
}

// Distinct indices address distinct, non-overlapping elements.
template <int D>
bool injective(const View<double, D>& v) {
    static_assert(D <= 2);
    std::int64_t sizes[D], steps[D];
    int n = 0;
    for (int a = 0; a < D; ++a) {
        if (v.shape[a] == 0) return true;
        if (v.shape[a] > 1) {
            sizes[n] = v.shape[a];
            steps[n] = v.strides[a] < 0 ? -v.strides[a] : v.strides[a];
            ++n;
        }
    }
    if (n == 2 && steps[0] > steps[1]) {
        std::swap(sizes[0], sizes[1]);
        std::swap(steps[0], steps[1]);
    }
    std::int64_t reach = static_cast<std::int64_t>(sizeof(double));  // bytes the inner axes span
    for (int a = 0; a < n; ++a) {
        if (steps[a] < reach) return false;
        reach = steps[a] * (sizes[a] - 1) + reach;
    }
    return true;
}

struct ViewSet {
    Extent written[8];
    int n_written = 0;
    Extent read[4];
    int n_read = 0;
    bool all_injective = true;

    template <int D>
    void write(const View<double, D>& v) {
        all_injective = all_injective && injective(v);
        written[n_written++] = bytes_of(v);
    }
    template <int D>
    void read_only(const View<double, D>& v) {
        read[n_read++] = bytes_of(v);
    }
    bool separate() const {
        if (!all_injective) return false;
        for (int w = 0; w < n_written; ++w) {
            for (int o = w + 1; o < n_written; ++o) {
                if (overlap(written[w], written[o])) return false;
            }
            for (int r = 0; r < n_read; ++r) {
                if (overlap(written[w], read[r])) return false;
            }
        }
        return true;
    }
};

void add_model_and_scratch(ViewSet& set, const pooled::LogModel& model,
                           const pooled::LogScratch& scratch) {
    set.write(scratch.trans_ll);
    set.write(scratch.two_v);
    set.write(scratch.three_v);
    set.read_only(model.e_mat0);
    set.read_only(model.t_mat);
    set.read_only(model.t0);
}

bool scratch_covered(const pooled::LogScratch& scratch, std::int64_t k_n) {
    return scratch.trans_ll.shape[0] >= k_n - 1 && scratch.two_v.shape[0] >= 2 &&
           scratch.three_v.shape[0] >= 3;
}

// Steps 1 .. n-1 of a pass read only entries that exist in t_mat, t0 and
// e_mat0 (rows 0 .. k-1 of e_mat0 are checked by the caller): the number n,
// at most n_loci. The first step that can fail is step n.
std::int64_t steps_in_range(const pooled::LogModel& model, std::int64_t l_n) {
    const View3& t = model.t_mat;
    const View3& t0 = model.t0;
    if (t.shape[1] < 2 || t.shape[2] < 3 || t0.shape[1] < 2 || t0.shape[2] < 3) return 1;
    const std::int64_t n = std::min({l_n, t.shape[0], t0.shape[0], model.e_mat0.shape[1]});
    return std::max<std::int64_t>(n, 1);
}

// ---------------------------------------------------------------------------
// The column form.

// Loci whose emission columns are gathered (and whose results are written)
// together: a cache line of a row-major matrix holds 8 neighbouring loci.
constexpr std::int64_t kBlock = 8;

std::int64_t column_stride(std::int64_t k_n) {
    return (k_n + pooled::kColumnSlack + 7) / 8 * 8;
}

// Three columns hold the 3 k + 2 kColumnSlack doubles of step_work_size(k).
constexpr std::int64_t kWorkColumns = 3;

// The scratch memory, carved into columns of column_stride(k) doubles each
// (64-byte aligned): the moving column, the steps' work (kWorkColumns
// columns), and blocks of kBlock emission and result columns.
struct Columns {
    std::int64_t stride;
    double* col;
    double* work;
    double* e_block;
    double* out_block;

    Columns(std::span<double> mem, std::int64_t k_n) : stride(column_stride(k_n)) {
        auto base = reinterpret_cast<std::uintptr_t>(mem.data());
        double* p = mem.data() + ((64 - base % 64) % 64) / sizeof(double);
        col = p;
        work = col + stride;
        e_block = work + kWorkColumns * stride;
        out_block = e_block + kBlock * stride;
    }
};

// What the column form reads at every step.
struct Pass {
    const pooled::LogModel& model;
    pooled::StepKernels kernels;
    std::int64_t k_n;
    Columns& cols;
};

pooled::StepTerms terms_at(const pooled::LogModel& model, std::int64_t i) {
    pooled::StepTerms t;
    t.stay = pooled::log_stay<false>(model.t_mat, i);
    t.t00 = model.t0.get_unchecked(i, 0, 0);
    t.t01 = model.t0.get_unchecked(i, 0, 1);
    t.t10 = model.t0.get_unchecked(i, 1, 0);
    t.t12 = model.t0.get_unchecked(i, 1, 2);
    return t;
}

// out[b * stride + s] = m[s, first + b] for s < k, b < count, walking the
// matrix along its smaller stride.
void gather(const View2& m, std::int64_t k_n, std::int64_t first, std::int64_t count, double* out,
            std::int64_t stride) {
    const std::int64_t s0 = m.strides[0], s1 = m.strides[1];
    const char* base = m.data + first * s1;
    if ((s1 < 0 ? -s1 : s1) <= (s0 < 0 ? -s0 : s0)) {
        for (std::int64_t s = 0; s < k_n; ++s) {
            const char* row = base + s * s0;
            for (std::int64_t b = 0; b < count; ++b)
                out[b * stride + s] = View2::load(row + b * s1);
        }
    } else {
        for (std::int64_t b = 0; b < count; ++b) {
            const char* column = base + b * s1;
            double* o = out + b * stride;
            for (std::int64_t s = 0; s < k_n; ++s)
                o[s] = View2::load(column + s * s0);
        }
    }
}

// m[s, first + b] = in[b * stride + s], the inverse of gather.
void scatter(const View2& m, std::int64_t k_n, std::int64_t first, std::int64_t count,
             const double* in, std::int64_t stride) {
    const std::int64_t s0 = m.strides[0], s1 = m.strides[1];
    char* base = m.data + first * s1;
    if ((s1 < 0 ? -s1 : s1) <= (s0 < 0 ? -s0 : s0)) {
        for (std::int64_t s = 0; s < k_n; ++s) {
            char* row = base + s * s0;
            for (std::int64_t b = 0; b < count; ++b)
                View2::store(row + b * s1, in[b * stride + s]);
        }
    } else {
        for (std::int64_t b = 0; b < count; ++b) {
            char* column = base + b * s1;
            const double* c = in + b * stride;
            for (std::int64_t s = 0; s < k_n; ++s)
                View2::store(column + s * s0, c[s]);
        }
    }
}

// The lines holding m[s, c0] .. m[s, c1] of the rows s in [row0, row1), as
// a prefetch stream; none when m is laid out by columns (whose lines the
// hardware fetches ahead by itself).
pooled::LineStream row_lines(const View2& m, std::int64_t row0, std::int64_t row1, std::int64_t c0,
                             std::int64_t c1) {
    const std::int64_t s0 = m.strides[0], s1 = m.strides[1];
    if ((s1 < 0 ? -s1 : s1) > (s0 < 0 ? -s0 : s0) || row1 <= row0 || c1 < c0) return {};
    pooled::LineStream lines;
    lines.first = m.data + row0 * s0 + c0 * s1;
    lines.stride = s0;
    lines.count = row1 - row0;
    const auto line = [](const char* p) { return reinterpret_cast<std::uintptr_t>(p) / 64; };
    const bool one_line = s0 % 64 == 0 && line(lines.first) == line(lines.first + (c1 - c0) * s1);
    lines.second = one_line ? 0 : (c1 - c0) * s1;
    return lines;
}

// Where blocks of loci begin: at the loci whose element starts a cache line
// in every row, when the rows of e_mat0 are contiguous and a multiple of 64
// bytes apart (then a block covers one line per row), else every 8 loci.
struct BlockGrid {
    std::int64_t phase = 0;
    bool by_lines = false;

    explicit BlockGrid(const View2& m) {
        if (m.strides[1] == static_cast<std::int64_t>(sizeof(double)) && m.strides[0] % 64 == 0) {
            const auto addr = reinterpret_cast<std::uintptr_t>(m.data);
            if (addr % sizeof(double) == 0) {
                by_lines = true;
                phase = static_cast<std::int64_t>(addr % 64 / sizeof(double));
            }
        }
    }
    // The first block start after locus i.
    std::int64_t next(std::int64_t i) const {
        return by_lines ? i + kBlock - (phase + i) % kBlock : i + kBlock;
    }
    // The start of the block that holds locus i.
    std::int64_t start(std::int64_t i) const {
        return by_lines ? i - (phase + i) % kBlock : i - kBlock + 1;
    }
};

// Issues what a step left of its prefetch streams.
void fetch_rest(pooled::Prefetch& pf) {
    for (pooled::LineStream& s = pf.read; s.count > 0; --s.count, s.first += s.stride) {
        __builtin_prefetch(s.first, 0, 3);
        if (s.second != 0) __builtin_prefetch(s.first + s.second, 0, 3);
    }
    for (pooled::LineStream& s = pf.write; s.count > 0; --s.count, s.first += s.stride) {
        __builtin_prefetch(s.first, 1, 3);
        if (s.second != 0) __builtin_prefetch(s.first + s.second, 1, 3);
    }
}

void load_column(const View1& v, std::int64_t k_n, double* out) {
    for (std::int64_t s = 0; s < k_n; ++s)
        out[s] = v.get_unchecked(s);
}

void store_column(const View1& v, std::int64_t k_n, const double* in) {
    for (std::int64_t s = 0; s < k_n; ++s)
        v.set_unchecked(in[s], s);
}

// Forward steps i = first .. end-1: cols.col holds column first-1 on entry
// and column end-1 on return. After each step sink.column(i, values); after
// each block of steps sink.block(first locus, count, columns). While a block
// runs, its steps fetch the next block's emission lines (and the lines the
// sink will write).
template <class Sink>
void forward_columns(const Pass& p, std::int64_t first, std::int64_t end, Sink& sink) {
    Columns& c = p.cols;
    const BlockGrid grid(p.model.e_mat0);
    for (std::int64_t i0 = first, i1; i0 < end; i0 = i1) {
        i1 = std::min(grid.next(i0), end);
        const std::int64_t count = i1 - i0;
        const std::int64_t next_end = i1 < end ? std::min(grid.next(i1), end) : i1;
        gather(p.model.e_mat0, p.k_n, i0, count, c.e_block, c.stride);
        const double* prev = c.col;
        for (std::int64_t b = 0; b < count; ++b) {
            const std::int64_t rows0 = p.k_n * b / count, rows1 = p.k_n * (b + 1) / count;
            pooled::Prefetch pf{row_lines(p.model.e_mat0, rows0, rows1, i1, next_end - 1),
                                sink.lines(rows0, rows1, i0, i1 - 1)};
            double* next = c.out_block + b * c.stride;
            p.kernels.forward(terms_at(p.model, i0 + b), p.k_n, prev, c.e_block + b * c.stride,
                              next, c.work, pf);
            fetch_rest(pf);
            sink.column(i0 + b, next);
            prev = next;
        }
        sink.block(i0, count, c.out_block, c.stride);
        std::copy(prev, prev + p.k_n, c.col);
    }
}

// Backward steps i = last .. 1: cols.col holds column last on entry and
// column 0 on return. Step i yields column i-1: sink.column(i - 1, values),
// and per block sink.block(first column, count, columns).
template <class Sink>
void backward_columns(const Pass& p, std::int64_t last, Sink& sink) {
    Columns& c = p.cols;
    const BlockGrid grid(p.model.e_mat0);
    for (std::int64_t i1 = last + 1, i0; i1 > 1; i1 = i0) {
        i0 = std::max<std::int64_t>(1, grid.start(i1 - 1));
        const std::int64_t count = i1 - i0;
        const std::int64_t next_i0 = i0 > 1 ? std::max<std::int64_t>(1, grid.start(i0 - 1)) : i0;
        gather(p.model.e_mat0, p.k_n, i0, count, c.e_block, c.stride);
        const double* prev = c.col;
        for (std::int64_t b = count - 1; b >= 0; --b) {
            const std::int64_t part = count - 1 - b;
            const std::int64_t rows0 = p.k_n * part / count, rows1 = p.k_n * (part + 1) / count;
            pooled::Prefetch pf{row_lines(p.model.e_mat0, rows0, rows1, next_i0, i0 - 1),
                                sink.lines(rows0, rows1, i0 - 1, i1 - 2)};
            double* next = c.out_block + b * c.stride;
            p.kernels.backward(terms_at(p.model, i0 + b), p.k_n, prev, c.e_block + b * c.stride,
                               next, c.work, pf);
            fetch_rest(pf);
            sink.column(i0 + b - 1, next);
            prev = next;
        }
        sink.block(i0 - 1, count, c.out_block, c.stride);
        std::copy(prev, prev + p.k_n, c.col);
    }
}

// fwd_bkwd_fast keeps every column: blocks are written to the matrix.
struct MatrixSink {
    const View2& m;
    std::int64_t k_n;
    pooled::LineStream lines(std::int64_t row0, std::int64_t row1, std::int64_t c0,
                             std::int64_t c1) const {
        return row_lines(m, row0, row1, c0, c1);
    }
    void column(std::int64_t, const double*) {}
    void block(std::int64_t first, std::int64_t count, const double* cols, std::int64_t stride) {
        scatter(m, k_n, first, count, cols, stride);
    }
};

// fwd_bkwd_lowmem keeps state 0: the forward value of each locus, then its
// log posterior.
struct ForwardPostSink {
    const View1& post;
    pooled::LineStream lines(std::int64_t, std::int64_t, std::int64_t, std::int64_t) const {
        return {};
    }
    void column(std::int64_t i, const double* values) { post.set_unchecked(values[0], i); }
    void block(std::int64_t, std::int64_t, const double*, std::int64_t) {}
};

struct BackwardPostSink {
    const View1& post;
    double tot_ll;
    pooled::LineStream lines(std::int64_t, std::int64_t, std::int64_t, std::int64_t) const {
        return {};
    }
    void column(std::int64_t i, const double* values) {
        post.set_unchecked((post.get_unchecked(i) + values[0]) - tot_ll, i);
    }
    void block(std::int64_t, std::int64_t, const double*, std::int64_t) {}
};

}  // namespace

std::size_t pooled_work_size(std::int32_t n_states) {
    const std::int64_t k_n = n_states < 0 ? 0 : n_states;
    return static_cast<std::size_t>((1 + kWorkColumns + 2 * kBlock) * column_stride(k_n) + 8);
}

double pooled_fwd_bkwd(const pooled::LogModel& model, const pooled::LogScratch& scratch,
                       const View1& trans_ll1, const View2& fwd, const View2& bwd,
                       std::int32_t n_states, std::int32_t n_loci, std::span<double> work) {
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;
    const std::int32_t last = n_loci - 1;
    const auto total = [&] {
        return total_log_likelihood(trans_ll1, n_states, [&](std::int64_t s) {
            const double f = A::get(fwd, s, last);
            const double b = A::get(bwd, s, last);
            return std::pair{f, b};
        });
    };

    ViewSet views;
    views.write(fwd);
    views.write(bwd);
    add_model_and_scratch(views, model, scratch);
    const bool columns = k_n >= 1 && l_n >= 1 && model.e_mat0.shape[0] >= k_n &&
                         fwd.covers({k_n, l_n}) && bwd.covers({k_n, l_n}) &&
                         scratch_covered(scratch, k_n) &&
                         work.size() >= pooled_work_size(n_states) && views.separate();
    if (!columns) {
        forward_views(model, scratch, n_states, fwd, 1, l_n);
        backward_views(model, scratch, n_states, bwd, l_n - 1);
        return total();
    }

    Columns cols(work, k_n);
    const Pass pass{model, pooled::step_kernels(vmath::active_path()), k_n, cols};
    const std::int64_t n_safe = steps_in_range(model, l_n);
    if (n_safe > 1) {
        MatrixSink sink{fwd, k_n};
        for (std::int64_t s = 0; s < k_n; ++s)
            cols.col[s] = fwd.get_unchecked(s, 0);
        forward_columns(pass, 1, n_safe, sink);
    }
    // The rest of the forward pass can fail: it runs on the views.
    forward_views(model, scratch, n_states, fwd, n_safe, l_n);

    if (n_safe == l_n && l_n > 1) {
        MatrixSink sink{bwd, k_n};
        for (std::int64_t s = 0; s < k_n; ++s)
            cols.col[s] = bwd.get_unchecked(s, l_n - 1);
        backward_columns(pass, l_n - 1, sink);
    } else {
        backward_views(model, scratch, n_states, bwd, l_n - 1);
    }
    return total();
}

double pooled_fwd_bkwd_lowmem(const pooled::LogModel& model, const pooled::LogScratch& scratch,
                              const View1& trans_ll1, const View1& post, const View1& fwd,
                              const View1& bwd, const View1& tmp, std::int32_t n_states,
                              std::int32_t n_loci, std::span<double> work) {
    const std::int64_t k_n = n_states;
    const std::int64_t l_n = n_loci;
    const std::int32_t last = n_loci - 1;
    const auto total = [&] {
        return total_log_likelihood(trans_ll1, n_states, [&](std::int64_t j) {
            const double f = A::get(fwd, j);
            const double b = A::get(bwd, j);
            return std::pair{f, b};
        });
    };
    const auto finish_last = [&](double tot_ll) {
        const double p = A::get(post, last);
        const double b = A::get(bwd, 0);
        A::set(post, (p + b) - tot_ll, last);
    };

    ViewSet views;
    for (const View1* v : {&post, &fwd, &bwd, &tmp, &trans_ll1})
        views.write(*v);
    add_model_and_scratch(views, model, scratch);
    const bool columns = k_n >= 1 && l_n >= 1 && model.e_mat0.shape[0] >= k_n &&
                         post.shape[0] >= l_n && fwd.shape[0] >= k_n && bwd.shape[0] >= k_n &&
                         tmp.shape[0] >= k_n && trans_ll1.shape[0] >= k_n &&
                         scratch_covered(scratch, k_n) &&
                         work.size() >= pooled_work_size(n_states) && views.separate();
    if (!columns) {
        A::set(post, A::get(fwd, 0), 0);
        lowmem_forward_views(model, scratch, n_states, post, fwd, tmp, 1, l_n);
        const double tot_ll = total();
        finish_last(tot_ll);
        lowmem_backward_views(model, scratch, n_states, post, bwd, tmp, l_n - 1, tot_ll);
        return tot_ll;
    }

    Columns cols(work, k_n);
    const Pass pass{model, pooled::step_kernels(vmath::active_path()), k_n, cols};
    const std::int64_t n_safe = steps_in_range(model, l_n);
    post.set_unchecked(fwd.get_unchecked(0), 0);
    if (n_safe > 1) {
        ForwardPostSink sink{post};
        load_column(fwd, k_n, cols.col);
        forward_columns(pass, 1, n_safe, sink);
        // What the views hold after the last step: tmp was copied into fwd.
        store_column(fwd, k_n, cols.col);
        store_column(tmp, k_n, cols.col);
    }
    lowmem_forward_views(model, scratch, n_states, post, fwd, tmp, n_safe, l_n);

    const double tot_ll = total();
    finish_last(tot_ll);

    if (n_safe == l_n && l_n > 1) {
        BackwardPostSink sink{post, tot_ll};
        load_column(bwd, k_n, cols.col);
        backward_columns(pass, l_n - 1, sink);
        store_column(bwd, k_n, cols.col);
        store_column(tmp, k_n, cols.col);
    } else {
        lowmem_backward_views(model, scratch, n_states, post, bwd, tmp, l_n - 1, tot_ll);
    }
    return tot_ll;
}

}  // namespace vaskel::posterior
