#include "core/pooled_passes.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "core/fast_form.hpp"
#include "core/interrupt.hpp"
#include "core/pooled_steps.hpp"
#include "core/vector_ops.hpp"
#include "core/vmath/vmath.hpp"

namespace vaskel::posterior {
namespace {

// ---------------------------------------------------------------------------
// The element-by-element passes over the views, bounds-checked: used for the
// steps that can fail (they raise at exactly the failing access, after the
// same writes) and for calls whose arrays the column form cannot stand in
// for (see "When the column form may stand in" below).

using CheckedColumn = pooled::MatrixColumn<true>;
using CheckedVector = pooled::VectorColumn<true>;
using A = Access<true>;

void forward_views(const pooled::LogModel& model, const pooled::LogScratch& scratch,
                   std::int32_t n_states, const View2& fwd, std::int64_t first, std::int64_t end) {
    InterruptCheck interrupt;
    for (std::int64_t i = first; i < end; ++i) {
        interrupt.done(n_states);
        pooled::forward_step<true>(model, scratch, n_states, i, CheckedColumn{fwd, i - 1},
                                   CheckedColumn{fwd, i});
    }
}

void backward_views(const pooled::LogModel& model, const pooled::LogScratch& scratch,
                    std::int32_t n_states, const View2& bwd, std::int64_t last) {
    InterruptCheck interrupt;
    for (std::int64_t i = last; i >= 1; --i) {
        interrupt.done(n_states);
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
    InterruptCheck interrupt;
    for (std::int64_t i = first; i < end; ++i) {
        interrupt.done(k_n);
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
    InterruptCheck interrupt;
    for (std::int64_t i = last; i >= 1; --i) {
        interrupt.done(k_n);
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
// shares no byte with any other view (fast::Aliasing). Arrays from NumPy
// always are; a rebound `np` could hand out anything, and then the views are
// used as they are.

// The views of a call, all written (the moving columns, the scratch vectors)
// but the model's, which are read.
void add_model_and_scratch(fast::Aliasing& views, const pooled::LogModel& model,
                           const pooled::LogScratch& scratch) {
    for (const View1* v : {&scratch.trans_ll, &scratch.two_v, &scratch.three_v})
        views.write(*v, v->shape);
    views.read(model.e_mat0, model.e_mat0.shape);
    views.read(model.t_mat, model.t_mat.shape);
    views.read(model.t0, model.t0.shape);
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
//
// The k x l matrices are laid out by rows, so a column is strided. The passes
// work on blocks of kBlock loci: a block's emission columns are gathered into
// contiguous columns, its steps run on those, and (fwd_bkwd_fast) its results
// are written back to the matrix together. The gathering of the next block
// and the writing of the previous one are spread over the steps of the
// current block, a part of the rows per step, and each step fetches the cache
// lines of the following part in passing: the lines then arrive one step
// before they are used, while a whole block's k lines fetched at once would
// stall the processor on its misses.

// Loci per block: a cache line of a row-major matrix holds 8 neighbouring loci.
constexpr std::int64_t kBlock = 8;

// Doubles per contiguous column: k values and the slack, a whole number of registers.
std::int64_t column_stride(std::int64_t k_n) {
    return fast::padded(k_n + pooled::kColumnSlack);
}

// Three columns hold the 3 (k + kColumnSlack) doubles of step_work_size(k).
constexpr std::int64_t kWorkColumns = 3;

// Columns per block buffer: a block has at most kBlock steps, and no more
// than a pass has (n_loci - 1).
std::int64_t block_columns(std::int64_t l_n) {
    return std::clamp<std::int64_t>(l_n - 1, 0, kBlock);
}

// The scratch of the column form, columns of column_stride(k) doubles each
// (64-byte aligned): the moving column, the steps' work (kWorkColumns
// columns), and two sets (current and next / previous block) of emission and
// result columns.
struct ColumnScratch {
    std::int64_t stride;
    double* col;
    double* work;
    double* e_block[2];
    double* out_block[2];

    ColumnScratch(std::span<double> mem, std::int64_t k_n, std::int64_t l_n)
        : stride(column_stride(k_n)) {
        const std::int64_t per_block = block_columns(l_n) * stride;
        fast::Scratch<double> scratch(mem);
        col = scratch.take(stride);
        work = scratch.take(kWorkColumns * stride);
        for (double** block : {&e_block[0], &e_block[1], &out_block[0], &out_block[1]})
            *block = scratch.take(per_block);
    }

    static std::size_t size(std::int64_t k_n, std::int64_t l_n) {
        if (l_n <= 1) return 0;  // no steps: the column form is not needed
        const std::int64_t columns = 1 + kWorkColumns + 4 * block_columns(l_n);
        return fast::Scratch<double>::size(columns * column_stride(k_n));
    }
};

// A block of loci: the steps i in [lo, hi). Its emission columns are lo ..
// hi-1; its result columns the same (forward) or one lower (backward).
using Block = tiles::Tile;

// What the column form works with at every step.
struct ColumnPass {
    const pooled::LogModel& model;
    pooled::StepKernels kernels;
    std::int64_t k_n;
    ColumnScratch& cols;

    // Rows [row0, row1) of the emission columns of block b into `into`.
    void gather(std::int64_t row0, std::int64_t row1, const Block& b, double* into) const {
        kernels.load(model.e_mat0, b.lo, b.count(), row0, row1, cols.stride, into);
    }
    // True when scatter writes the columns first .. first+count-1 of m
    // without reading their lines.
    bool streams(const View2& m, std::int64_t first, std::int64_t count) const {
        return tiles::streams(m, first, count, kernels.stream_bytes);
    }
    // Rows [row0, row1) of the columns first .. first+count-1 of m from `from`.
    void scatter(const View2& m, std::int64_t row0, std::int64_t row1, std::int64_t first,
                 std::int64_t count, const double* from) const {
        kernels.store(from, m, first, count, row0, row1, cols.stride);
    }
};

pooled::StepTerms terms_at(const pooled::LogModel& model, std::int64_t i) {
    return pooled::step_terms(pooled::log_stay<false>(model.t_mat, i), model.t0, i);
}

// The blocks of a pass [first, end): boundaries at the loci whose element
// starts a cache line in every row, when the rows of e_mat0 are contiguous and
// a multiple of 64 bytes apart (a block then covers one line per row), else
// every kBlock loci from where the pass starts.
template <bool Forward>
tiles::Tiling block_tiling(const View2& m, std::int64_t first, std::int64_t end) {
    const bool lines = m.strides[1] == static_cast<std::int64_t>(sizeof(double)) &&
                       m.strides[0] % 64 == 0 &&
                       reinterpret_cast<std::uintptr_t>(m.data) % sizeof(double) == 0;
    const std::int64_t anchor = lines     ? tiles::aligned_column(m, first, 64)
                                : Forward ? first
                                          : first + (end - first) % kBlock;
    return {first, end, anchor, kBlock};
}

// The rows of the part-th of `parts` parts, on boundaries of 8 rows (of
// whole registers in the columns).
std::pair<std::int64_t, std::int64_t> part_rows(std::int64_t k_n, std::int64_t part,
                                                std::int64_t parts) {
    const auto at = [&](std::int64_t p) { return p == parts ? k_n : k_n * p / parts / 8 * 8; };
    return {at(part), at(part + 1)};
}

// Runs the steps of a pass, block after block. Forward: steps i = first ..
// end-1, each from column i-1 to column i; backward: steps i = end-1 down to
// first, each from column i to column i-1. cols.col holds the column the pass
// starts from, and on return the column it reached. The sink receives each
// new column (column(i, values)) and writes the blocks' results
// (write(rows, block, columns); lines(rows, block) are those it will write).
template <bool Forward, class Sink>
void run_columns(const ColumnPass& p, std::int64_t first, std::int64_t end, Sink& sink) {
    ColumnScratch& c = p.cols;
    const View2& e_mat0 = p.model.e_mat0;
    const std::int64_t k_n = p.k_n;
    const tiles::StoreFence fence;  // the results' stores may bypass the caches
    const tiles::Tiling order = block_tiling<Forward>(e_mat0, first, end);
    Block prev{}, cur = order.first<Forward>();
    Block next = order.following<Forward>(cur), after_next = order.following<Forward>(next);
    int set = 0;
    p.gather(0, k_n, cur, c.e_block[set]);
    const double* src = c.col;
    InterruptCheck interrupt;
    while (cur.count() > 0) {
        double* const e_cur = c.e_block[set];
        double* const out_cur = c.out_block[set];
        double* const e_next = c.e_block[1 - set];
        const double* const out_prev = c.out_block[1 - set];
        const std::int64_t steps = cur.count();
        for (std::int64_t n = 0; n < steps; ++n) {
            const std::int64_t b = Forward ? n : steps - 1 - n;  // the step's slot in the block
            const std::int64_t i = cur.lo + b;
            // Fetched now: the rows to be gathered and written at the next step.
            pooled::Prefetch pf;
            if (n + 1 < steps) {
                const auto [r0, r1] = part_rows(k_n, n + 1, steps);
                pf = {tiles::row_lines(e_mat0, next.lo, next.count(), r0, r1),
                      sink.lines(p, r0, r1, prev)};
            } else if (next.count() > 0) {
                const auto [r0, r1] = part_rows(k_n, 0, next.count());
                pf = {tiles::row_lines(e_mat0, after_next.lo, after_next.count(), r0, r1),
                      sink.lines(p, r0, r1, cur)};
            }
            double* const dst = out_cur + b * c.stride;
            const auto step = Forward ? p.kernels.forward : p.kernels.backward;
            step(terms_at(p.model, i), k_n, src, e_cur + b * c.stride, dst, c.work, pf);
            tiles::fetch_all<false>(pf.read);
            tiles::fetch_all<true>(pf.write);
            sink.column(Forward ? i : i - 1, dst);
            src = dst;

            const auto [r0, r1] = part_rows(k_n, n, steps);
            if (next.count() > 0) p.gather(r0, r1, next, e_next);
            if (prev.count() > 0) sink.write(p, r0, r1, prev, out_prev);
        }
        interrupt.done(k_n * cur.count());
        prev = cur;
        cur = next;
        next = after_next;
        after_next = order.following<Forward>(next);
        set = 1 - set;
    }
    if (prev.count() > 0) sink.write(p, 0, k_n, prev, c.out_block[1 - set]);
    std::copy(src, src + k_n, c.col);
}

// fwd_bkwd_fast keeps every column: the results of each block go to the
// matrix, forward into the block's own columns, backward one column lower.
template <bool Forward>
struct MatrixSink {
    const View2& m;
    std::int64_t first_column(const Block& b) const { return Forward ? b.lo : b.lo - 1; }
    // None where the block's rows are written as whole lines (streamed, not read).
    tiles::LineStream lines(const ColumnPass& p, std::int64_t r0, std::int64_t r1,
                            const Block& b) const {
        if (p.streams(m, first_column(b), b.count())) return {};
        return tiles::row_lines(m, first_column(b), b.count(), r0, r1);
    }
    void column(std::int64_t, const double*) {}
    void write(const ColumnPass& p, std::int64_t r0, std::int64_t r1, const Block& b,
               const double* cols) const {
        p.scatter(m, r0, r1, first_column(b), b.count(), cols);
    }
};

// fwd_bkwd_lowmem keeps state 0: the forward value of each locus, then its
// log posterior.
struct ForwardPostSink {
    const View1& post;
    tiles::LineStream lines(const ColumnPass&, std::int64_t, std::int64_t, const Block&) const {
        return {};
    }
    void column(std::int64_t i, const double* values) const { post.set_unchecked(values[0], i); }
    void write(const ColumnPass&, std::int64_t, std::int64_t, const Block&, const double*) const {}
};

struct BackwardPostSink {
    const View1& post;
    double tot_ll;
    tiles::LineStream lines(const ColumnPass&, std::int64_t, std::int64_t, const Block&) const {
        return {};
    }
    void column(std::int64_t i, const double* values) const {
        post.set_unchecked((post.get_unchecked(i) + values[0]) - tot_ll, i);
    }
    void write(const ColumnPass&, std::int64_t, std::int64_t, const Block&, const double*) const {}
};

void read_vector(const View1& v, std::int64_t k_n, double* out) {
    for (std::int64_t s = 0; s < k_n; ++s)
        out[s] = v.get_unchecked(s);
}

void write_vector(const View1& v, std::int64_t k_n, const double* in) {
    for (std::int64_t s = 0; s < k_n; ++s)
        v.set_unchecked(in[s], s);
}

}  // namespace

std::size_t pooled_work_size(std::int32_t n_states, std::int32_t n_loci) {
    return ColumnScratch::size(std::max(n_states, 0), n_loci);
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

    fast::Aliasing views;
    views.write(fwd, fwd.shape);
    views.write(bwd, bwd.shape);
    add_model_and_scratch(views, model, scratch);
    const bool columns = k_n >= 1 && l_n >= 1 && model.e_mat0.shape[0] >= k_n &&
                         fwd.covers({k_n, l_n}) && bwd.covers({k_n, l_n}) &&
                         scratch_covered(scratch, k_n) && l_n > 1 &&
                         work.size() >= pooled_work_size(n_states, n_loci) && views.apart();
    if (!columns) {
        forward_views(model, scratch, n_states, fwd, 1, l_n);
        backward_views(model, scratch, n_states, bwd, l_n - 1);
        return total();
    }

    ColumnScratch cols(work, k_n, l_n);
    const ColumnPass pass{model, pooled::step_kernels(vmath::active_path()), k_n, cols};
    const std::int64_t n_safe = steps_in_range(model, l_n);
    if (n_safe > 1) {
        MatrixSink<true> sink{fwd};
        for (std::int64_t s = 0; s < k_n; ++s)
            cols.col[s] = fwd.get_unchecked(s, 0);
        run_columns<true>(pass, 1, n_safe, sink);
    }
    // The rest of the forward pass can fail: it runs on the views.
    forward_views(model, scratch, n_states, fwd, n_safe, l_n);

    if (n_safe == l_n && l_n > 1) {
        MatrixSink<false> sink{bwd};
        for (std::int64_t s = 0; s < k_n; ++s)
            cols.col[s] = bwd.get_unchecked(s, l_n - 1);
        run_columns<false>(pass, 1, l_n, sink);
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

    fast::Aliasing views;
    for (const View1* v : {&post, &fwd, &bwd, &tmp, &trans_ll1})
        views.write(*v, v->shape);
    add_model_and_scratch(views, model, scratch);
    const bool columns = k_n >= 1 && l_n >= 1 && model.e_mat0.shape[0] >= k_n &&
                         post.shape[0] >= l_n && fwd.shape[0] >= k_n && bwd.shape[0] >= k_n &&
                         tmp.shape[0] >= k_n && trans_ll1.shape[0] >= k_n &&
                         scratch_covered(scratch, k_n) && l_n > 1 &&
                         work.size() >= pooled_work_size(n_states, n_loci) && views.apart();
    if (!columns) {
        A::set(post, A::get(fwd, 0), 0);
        lowmem_forward_views(model, scratch, n_states, post, fwd, tmp, 1, l_n);
        const double tot_ll = total();
        finish_last(tot_ll);
        lowmem_backward_views(model, scratch, n_states, post, bwd, tmp, l_n - 1, tot_ll);
        return tot_ll;
    }

    ColumnScratch cols(work, k_n, l_n);
    const ColumnPass pass{model, pooled::step_kernels(vmath::active_path()), k_n, cols};
    const std::int64_t n_safe = steps_in_range(model, l_n);
    post.set_unchecked(fwd.get_unchecked(0), 0);
    if (n_safe > 1) {
        ForwardPostSink sink{post};
        read_vector(fwd, k_n, cols.col);
        run_columns<true>(pass, 1, n_safe, sink);
        // What the views hold after the last step: tmp was copied into fwd.
        write_vector(fwd, k_n, cols.col);
        write_vector(tmp, k_n, cols.col);
    }
    lowmem_forward_views(model, scratch, n_states, post, fwd, tmp, n_safe, l_n);

    const double tot_ll = total();
    finish_last(tot_ll);

    if (n_safe == l_n && l_n > 1) {
        BackwardPostSink sink{post, tot_ll};
        read_vector(bwd, k_n, cols.col);
        run_columns<false>(pass, 1, l_n, sink);
        write_vector(bwd, k_n, cols.col);
        write_vector(tmp, k_n, cols.col);
    } else {
        lowmem_backward_views(model, scratch, n_states, post, bwd, tmp, l_n - 1, tot_ll);
    }
    return tot_ll;
}

}  // namespace vaskel::posterior
