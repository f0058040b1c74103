// vaskel._engine: the copying-model engine on a panel in bits (core/panel),
// for vaskel.decode. Two functions:
//
//   bit_panel(panel) -> capsule        the int8 haplotypes x sites array in bits
//   decode(bits, t, log_t, log_start, in_val, codes, values,
//          c, post0, best, best_post, path, status, threads, segment) -> None
//
// decode runs a batch of queries on `threads` native threads without the
// interpreter lock, writing into the arrays the caller made. Meanwhile the
// calling thread takes the lock back every few milliseconds to run the due
// signal handlers: when one raises (Ctrl-C), the workers stop at their next
// look at the stop flag and the call ends with that exception.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/panel/bit_panel.hpp"
#include "core/panel/engine.hpp"

namespace vaskel::engine {
namespace {

// The name doubles as a type tag: PyCapsule_GetPointer compares it with the name given to
// PyCapsule_New and raises on a mismatch, so a foreign capsule is refused before its pointer is
// cast. The capsule keeps this pointer rather than a copy of the text, so the string must outlive
// it, as a literal does.
constexpr const char* kCapsule = "vaskel._engine.BitPanel";

// A Python error is set; unwind to the function's entry.
struct ErrorSet {};

// The message goes into the interpreter's error state and the exception carries nothing, so the
// caller must hold the interpreter lock. The worker threads, which run without it, report through
// flags in Batch instead.
[[noreturn]] void fail(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw ErrorSet{};
}

// One acquired buffer of a C-contiguous array, released when this goes away.
class Array {
  public:
    Array(PyObject* obj, const char* what, char kind, std::size_t itemsize, bool writable) {
        // Contiguity lets the workers reach elements by plain offsets from data(). Without
        // PyBUF_FORMAT the exporter would leave the format null and the type test below would have
        // nothing to go by. A read-only array asked for as writable fails in this request.
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) throw ErrorSet{};
        held_ = true;
        // By the buffer protocol a null format means unsigned bytes, "B".
        const char* format = view_.format != nullptr ? view_.format : "B";
        const std::size_t n = std::strlen(format);
        const char last = n > 0 ? format[n - 1] : '?';
        // One type code is accepted, alone or after a prefix for little-endian or native order:
        // "d" and "<d" pass, ">d" does not. A C long may stand in for 'i', since some platforms
        // name their 32-bit integer that way; the item size test then turns away an 8-byte long.
        const bool ok_kind = (n == 1 || (n == 2 && (format[0] == '<' || format[0] == '=' ||
                                                      format[0] == '@'))) &&
                             (last == kind || (kind == 'i' && last == 'l'));
        what_ = what;
        if (!ok_kind || static_cast<std::size_t>(view_.itemsize) != itemsize) {
            // The message is built before the release because format may point into memory that
            // belongs to the view.
            const std::string message =
                std::string(what) + ": wrong element type (format " + format + ")";
            // A constructor that throws gets no destructor call, so the buffer has to be given
            // back by hand here.
            PyBuffer_Release(&view_);
            held_ = false;
            fail(PyExc_TypeError, message);
        }
    }
    // A copy would release the same buffer a second time.
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    ~Array() {
        if (held_) PyBuffer_Release(&view_);
    }

    // An axis the array lacks reads as -1, which no real extent can be, so callers can test the
    // number of axes through it.
    std::int64_t dim(int a) const { return a < view_.ndim ? view_.shape[a] : -1; }

    // Fails unless the array has exactly these extents.
    void expect(std::initializer_list<std::int64_t> extents) const {
        // The number of axes must match as well as each extent; dim() keeps the loop from reading
        // past the shape when there are fewer axes than extents.
        bool ok = static_cast<std::size_t>(view_.ndim) == extents.size();
        int a = 0;
        for (std::int64_t e : extents) {
            ok = ok && dim(a) == e;
            ++a;
        }
        if (!ok) fail(PyExc_ValueError, std::string(what_) + ": wrong shape");
    }

    // The cast is unchecked: T has to agree with the kind and item size given to the constructor.
    template <class T>
    T* data() const {
        return static_cast<T*>(view_.buf);
    }

  private:
    Py_buffer view_{};
    bool held_ = false;
    const char* what_ = "";
};

// Runs when the last reference to the capsule goes, which is where the ownership handed over in
// bit_panel ends.
void free_panel(PyObject* capsule) {
    delete static_cast<panel::BitPanel*>(PyCapsule_GetPointer(capsule, kCapsule));
}

// The reference is borrowed from the capsule and is valid while the caller's argument keeps that
// capsule alive, which covers a whole decode call.
const panel::BitPanel& panel_of(PyObject* capsule) {
    auto* p = static_cast<panel::BitPanel*>(PyCapsule_GetPointer(capsule, kCapsule));
    if (p == nullptr) throw ErrorSet{};
    return *p;
}

// C++ exceptions must not unwind into the C interpreter, so each kind caught here becomes a null
// return with a Python error set. ErrorSet needs no action because its error is already in place.
template <class F>
PyObject* entry(F&& body) {
    try {
        return body();
    } catch (const ErrorSet&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject* bit_panel(PyObject*, PyObject* arg) {
    return entry([&]() -> PyObject* {
        const Array codes(arg, "panel", 'b', 1, false);
        // dim(1) is -1 for a 1-D array, and dim(2) differs from -1 with three or more axes, so
        // exactly two axes pass. Zero extents pass too; decode refuses them.
        if (codes.dim(0) < 0 || codes.dim(1) < 0 || codes.dim(2) != -1) {
            fail(PyExc_ValueError, "panel: a 2-D array of haplotypes x sites is needed");
        }
        const std::int64_t n = codes.dim(0);
        const std::int64_t m = codes.dim(1);
        std::unique_ptr<panel::BitPanel> built;
        // An exception leaving the block below would skip taking the interpreter lock back, so a
        // failed allocation is carried out as a flag and thrown again once the lock is held.
        bool no_memory = false;
        Py_BEGIN_ALLOW_THREADS
        try {
            built = std::make_unique<panel::BitPanel>(codes.data<std::int8_t>(), n, m, m);
        } catch (const std::bad_alloc&) {
            no_memory = true;
        }
        Py_END_ALLOW_THREADS
        if (no_memory) throw std::bad_alloc();
        PyObject* capsule = PyCapsule_New(built.get(), kCapsule, free_panel);
        if (capsule == nullptr) throw ErrorSet{};
        // Ownership passes to the capsule only after it exists; had PyCapsule_New failed, built
        // would still free the panel.
        built.release();
        return capsule;
    });
}

PyObject* bit_panel_bytes(PyObject*, PyObject* arg) {
    return entry([&]() -> PyObject* {
        return PyLong_FromSize_t(panel_of(arg).bytes());
    });
}

// What the workers of one call share.
struct Batch {
    // The fields from here to status are filled by decode before a thread starts and stay fixed
    // while the workers run. The pointers are borrowed from Array objects in decode's frame, which
    // outlive the joined threads.
    panel::ModelTerms model;
    std::int64_t n_queries, n_sites, n_loci, n_states, segment;
    int parts;
    // Read once per call, so the workers' pack width and decode's count of packs come from the
    // same choice.
    panel::LaneSet lanes;
    const std::int8_t* codes;
    const double* values;  // n_queries x 6 x n_sites
    double* c;
    double* post0;
    // Null together with best_post when the caller passed None for both.
    std::int32_t* best;
    double* best_post;
    std::int32_t* path;
    std::int8_t* status;

    // The first unclaimed query. Each fetch_add hands out a separate range, so two workers do not
    // write the same rows; the value may run past n_queries at the end.
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> no_memory{false};
    std::mutex mutex;
    std::condition_variable finished;
    // Threads counted in by run and not yet finished; guarded by mutex.
    int running = 0;

    void work() {
        try {
            // The scratch is made on the worker's own thread inside the try, so running out of
            // memory here ends in the handler below.
            panel::Worker worker(n_states, n_loci, segment, lanes);
            const std::int64_t width = worker.width();
            panel::QueryValues query[panel::kMaxLanes];
            panel::QueryResults out[panel::kMaxLanes];
            panel::Outcome outcome[panel::kMaxLanes];
            // Relaxed order is enough: the inputs were written before the threads were created,
            // and the results are read after they are joined.
            while (!stop.load(std::memory_order_relaxed)) {
                // With a width of 4 and 10 queries the claims start at 0, 4 and 8 and take 4, 4
                // and 2 queries; a claim of 12 ends the loop.
                const std::int64_t q0 = next.fetch_add(width, std::memory_order_relaxed);
                if (q0 >= n_queries) break;
                const int n = static_cast<int>(std::min(width, n_queries - q0));
                for (int i = 0; i < n; ++i) {
                    const std::int64_t q = q0 + i;
                    // Rows are found by offset: with 100 sites, query 2 has its codes at 200 and
                    // its values at 1200. Below, c and path have n_loci columns, the other outputs
                    // n_sites.
                    query[i] = {codes + q * n_sites, values + q * 6 * n_sites};
                    out[i] = {c + q * n_loci, post0 + q * n_sites,
                              best ? best + q * n_sites : nullptr,
                              best_post ? best_post + q * n_sites : nullptr, path + q * n_loci};
                }
                worker.decode(model, query, out, n, outcome, stop, parts);
                for (int i = 0; i < n; ++i)
                    status[q0 + i] = static_cast<std::int8_t>(outcome[i]);
            }
        } catch (const std::bad_alloc&) {
            no_memory.store(true);
            // The call will fail as a whole, so the other workers are told to give up too.
            stop.store(true);
        }
        // The count changes under the mutex so that run cannot miss the last wake-up between
        // testing it and going to sleep.
        const std::lock_guard<std::mutex> lock(mutex);
        --running;
        finished.notify_all();
    }
};

// Runs the batch on `threads` threads; false when a signal handler raised.
bool run(Batch& batch, std::int64_t threads) {
    std::vector<std::thread> pool;
    bool interrupted = false;
    bool no_thread = false;
    PyThreadState* saved = PyEval_SaveThread();
    try {
        // Reserving first keeps emplace_back from having to move threads already running, and a
        // failure comes before any worker exists.
        pool.reserve(static_cast<std::size_t>(threads));
        for (std::int64_t t = 0; t < threads; ++t) {
            {
                const std::lock_guard<std::mutex> lock(batch.mutex);
                // Counted before the start, because a quick worker could otherwise subtract itself
                // before it had been added.
                ++batch.running;
            }
            try {
                pool.emplace_back([&batch] { batch.work(); });
            } catch (...) {
                // (No thread more: the ones started do the work.)
                const std::lock_guard<std::mutex> lock(batch.mutex);
                // The thread did not start, so nobody else would take it off the count and the
                // wait below would not end.
                --batch.running;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        batch.no_memory.store(true);
    }
    no_thread = pool.empty();
    {
        std::unique_lock<std::mutex> lock(batch.mutex);
        while (batch.running > 0) {
            // True means the workers are done; after 20 ms without that, the loop goes on to look
            // for signals.
            if (batch.finished.wait_for(lock, std::chrono::milliseconds(20),
                                        [&] { return batch.running == 0; }))
                break;
            // Once a handler has raised, its exception is pending and no further handlers are run;
            // what is left is to wait for the workers.
            if (interrupted) continue;
            // The mutex is dropped before asking for the interpreter lock, so finishing workers
            // are not held up while Python code runs.
            lock.unlock();
            PyEval_RestoreThread(saved);
            const bool raised = PyErr_CheckSignals() != 0;
            saved = PyEval_SaveThread();
            lock.lock();
            if (raised) {
                interrupted = true;
                batch.stop.store(true);
            }
        }
    }
    // Joining makes the workers' writes visible here and ensures that none still uses batch when
    // decode destroys it.
    for (std::thread& t : pool)
        t.join();
    PyEval_RestoreThread(saved);
    // The order matters: a handler's exception is already set and must not be replaced by a
    // MemoryError, and a failed reserve also leaves the pool empty but is reported as lack of
    // memory.
    if (interrupted) return false;
    if (batch.no_memory.load()) throw std::bad_alloc();
    if (no_thread) fail(PyExc_RuntimeError, "the engine could not start a thread");
    return true;
}

// Shapes and types are checked before a thread starts, because the workers compute raw offsets
// from them without further tests.
PyObject* decode(PyObject*, PyObject* args) {
    return entry([&]() -> PyObject* {
        PyObject *py_bits, *py_t, *py_log_t, *py_log_start, *py_codes, *py_values, *py_c,
            *py_post0, *py_best, *py_best_post, *py_path, *py_status;
        double in_val;
        long long threads, segment;
        int parts = 3;
        if (!PyArg_ParseTuple(args, "OOOOdOOOOOOOOLL|i:decode", &py_bits, &py_t, &py_log_t,
                              &py_log_start, &in_val, &py_codes, &py_values, &py_c, &py_post0,
                              &py_best, &py_best_post, &py_path, &py_status, &threads, &segment,
                              &parts))
            throw ErrorSet{};
        const panel::BitPanel& bits = panel_of(py_bits);
        const std::int64_t n = bits.n_haplotypes();
        const std::int64_t m = bits.n_sites();
        // The arrays are sized from the panel: 100 haplotypes and 50 sites give k = 101 states and
        // l = 52 loci.
        const std::int64_t k = n + 1;
        const std::int64_t l = m + 2;
        if (n < 1 || m < 1 || k > INT32_MAX) fail(PyExc_ValueError, "the panel is empty or too large");
        if (threads < 1) fail(PyExc_ValueError, "threads must be at least 1");
        const Array t(py_t, "t_mat", 'd', 8, false);
        t.expect({l, 3, 3});
        const Array log_t(py_log_t, "log_t_mat", 'd', 8, false);
        log_t.expect({l, 3, 3});
        const Array log_start(py_log_start, "log_start", 'd', 8, false);
        log_start.expect({k});
        const Array codes(py_codes, "queries", 'b', 1, false);
        // The first extent of queries sets the batch size that the other per-query arrays must
        // match.
        const std::int64_t n_queries = codes.dim(0);
        codes.expect({n_queries, m});
        const Array values(py_values, "values", 'd', 8, false);
        values.expect({n_queries, 6, m});
        const Array c(py_c, "c", 'd', 8, true);
        c.expect({n_queries, l});
        const Array post0(py_post0, "post0", 'd', 8, true);
        post0.expect({n_queries, m});
        const Array path(py_path, "path", 'i', 4, true);
        path.expect({n_queries, l});
        const Array status(py_status, "status", 'b', 1, true);
        status.expect({n_queries});
        std::unique_ptr<Array> best, best_post;
        // None for both leaves these outputs out. None for just one still enters this branch and
        // fails in Array with a TypeError, since None offers no buffer.
        if (py_best != Py_None || py_best_post != Py_None) {
            best = std::make_unique<Array>(py_best, "best", 'i', 4, true);
            best->expect({n_queries, m});
            best_post = std::make_unique<Array>(py_best_post, "best_post", 'd', 8, true);
            best_post->expect({n_queries, m});
        }

        Batch batch;
        batch.model = {&bits, t.data<double>(), log_t.data<double>(), log_start.data<double>(),
                       in_val, l};
        batch.n_queries = n_queries;
        batch.n_sites = m;
        batch.n_loci = l;
        batch.n_states = k;
        batch.segment = segment;
        batch.parts = parts;
        batch.lanes = panel::lanes_in_force();
        batch.codes = codes.data<std::int8_t>();
        batch.values = values.data<double>();
        batch.c = c.data<double>();
        batch.post0 = post0.data<double>();
        batch.best = best ? best->data<std::int32_t>() : nullptr;
        batch.best_post = best_post ? best_post->data<double>() : nullptr;
        batch.path = path.data<std::int32_t>();
        batch.status = status.data<std::int8_t>();
        // Queries that no worker reaches keep this mark, so after an early end they can be told
        // from decoded ones. Filling by memset works because a status is one byte.
        std::memset(batch.status, static_cast<int>(panel::Outcome::stopped),
                    static_cast<std::size_t>(n_queries));
        // An empty batch must skip run, which would find no thread in its pool and report that as
        // an error.
        if (n_queries > 0) {
            // No more threads than packs of queries.
            const std::int64_t width = panel::lane_count(batch.lanes);
            // Rounded up: 10 queries at width 4 make 3 packs, so 8 requested threads become 3.
            const std::int64_t packs = (n_queries + width - 1) / width;
            const std::int64_t pool = threads < packs ? threads : packs;
            if (!run(batch, pool)) throw ErrorSet{};
        }
        Py_RETURN_NONE;
    });
}

PyObject* worker_bytes(PyObject*, PyObject* args) {
    return entry([&]() -> PyObject* {
        long long k, l, segment;
        if (!PyArg_ParseTuple(args, "LLL:worker_bytes", &k, &l, &segment)) throw ErrorSet{};
        if (k < 2 || l < 2) fail(PyExc_ValueError, "at least 2 states and 2 loci");
        // A real worker is built and dropped again, so the figure comes from actual scratch and
        // the call needs that much memory for a moment.
        const panel::Worker worker(k, l, segment, panel::lanes_in_force());
        return PyLong_FromSize_t(worker.bytes());
    });
}

PyObject* default_segment(PyObject*, PyObject* arg) {
    return entry([&]() -> PyObject* {
        const long long l = PyLong_AsLongLong(arg);
        // -1 is also a legitimate converted value, so the error state decides.
        if (l == -1 && PyErr_Occurred()) throw ErrorSet{};
        return PyLong_FromLongLong(panel::default_segment(l));
    });
}

// Indexed by the numeric value of LaneSet, and set_lanes casts the index back, so the order must
// follow that enum.
constexpr const char* kLaneNames[] = {"scalar", "avx2", "avx512"};

PyObject* lanes(PyObject*, PyObject*) {
    return PyUnicode_FromString(kLaneNames[static_cast<int>(panel::lanes_in_force())]);
}

PyObject* lane_width(PyObject*, PyObject*) {
    return PyLong_FromLong(panel::lane_count(panel::lanes_in_force()));
}

#ifdef VASKEL_TEST_HOOKS
// Test builds: the register width for later calls, by name; the width in force is returned
// (unchanged when this CPU or build lacks the one asked for).
PyObject* set_lanes(PyObject*, PyObject* arg) {
    return entry([&]() -> PyObject* {
        const char* name = PyUnicode_AsUTF8(arg);
        if (name == nullptr) throw ErrorSet{};
        // The bound is the number of entries in kLaneNames and has to grow with it.
        for (int i = 0; i < 3; ++i) {
            if (std::strcmp(name, kLaneNames[i]) == 0) {
                panel::set_lanes(static_cast<panel::LaneSet>(i));
                return lanes(nullptr, nullptr);
            }
        }
        fail(PyExc_ValueError, std::string("no register width ") + name);
    });
}
#endif

// METH_O functions receive their one argument directly, METH_VARARGS ones a tuple to parse. The
// null row ends the table.
PyMethodDef functions[] = {
    {"lanes", lanes, METH_NOARGS, "The register width in use: scalar, avx2 or avx512."},
    {"lane_width", lane_width, METH_NOARGS, "Queries side by side in a register."},
#ifdef VASKEL_TEST_HOOKS
    {"_set_lanes", set_lanes, METH_O, "Test builds: choose the register width by name."},
#endif
    {"bit_panel", bit_panel, METH_O, "The int8 haplotypes x sites panel in bits (a capsule)."},
    {"bit_panel_bytes", bit_panel_bytes, METH_O, "Bytes held by a bit panel."},
    {"decode", decode, METH_VARARGS, "Decode a batch of queries (see vaskel.decode)."},
    {"worker_bytes", worker_bytes, METH_VARARGS, "Scratch bytes of one thread: (k, l, segment)."},
    {"default_segment", default_segment, METH_O, "Loci between checkpoints by default, for l loci."},
    {nullptr, nullptr, 0, nullptr},
};

// The 0 is the size of per-module state: none is kept. The interpreter holds on to this object and
// the table, hence their static lifetime.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vaskel._engine",
    "The copying-model engine on a panel in bits (internal; see vaskel.decode).", 0, functions,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vaskel::engine

// Exported by name: Python 3.8's PyMODINIT_FUNC carries no visibility of its own.
#pragma GCC visibility push(default)
PyMODINIT_FUNC PyInit__engine(void) {
    return PyModule_Create(&vaskel::engine::module_def);
}
#pragma GCC visibility pop
