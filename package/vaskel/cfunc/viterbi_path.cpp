// viterbi_path(e_mat0, t_mat0, end_p0): the most likely state sequence of the
// pooled model, in log space, with its score printed.
#include <cstdint>
#include <limits>
#include <vector>

#include "core/path.hpp"
#include "package/vaskel/cfunc/args.hpp"
#include "package/vaskel/cfunc/functions.hpp"
#include "package/vaskel/cfunc/module.hpp"
#include "package/vaskel/cfunc/numpy.hpp"
#include "package/vaskel/cfunc/report.hpp"

namespace vaskel::module {
namespace {
// In positional order: viterbi_path uses the same indices for given[] and for the argument each
// conversion belongs to.
constexpr const char* kParams[] = {"e_mat0", "t_mat0", "end_p0"};
constexpr args::Signature kSignature{"viterbi_path", kParams, 3, 3};

// Back-pointers and path entries are 16-bit while every state index fits,
// 32-bit beyond, so that no index wraps.
constexpr std::int32_t kMaxInt16States = 32768;

// Left undefined in general, so only the two widths below have a dtype name. The name must match
// I, because decode views the resulting arrays as Strided<I>.
template <class I>
constexpr const char* np_int_name();
template <>
constexpr const char* np_int_name<std::int16_t>() {
    return "int16";
}
template <>
constexpr const char* np_int_name<std::int32_t>() {
    return "int32";
}

// np.<name>(arg, dtype=np.<int16|int32>), the names looked up in that order.
template <class I>
py::Ref with_int_dtype(const char* name, PyObject* arg) {
    py::Ref f = np::attr(name);
    py::Ref dtype = np::attr(np_int_name<I>());
    // One positional value, arg; the second is passed under the keyword in kw_dtype.
    return py::vectorcall(f.get(), {arg, dtype.get()}, 1, state().kw_dtype);
}

// The end state returned by np.argmax, as an entry of the path.
template <class I>
I to_state(PyObject* x) {
    // PyNumber_Index accepts NumPy integers as well as Python ones, but refuses floats with a
    // TypeError.
    py::Ref index = py::check(PyNumber_Index(x));
    const long long value = PyLong_AsLongLong(index.get());
    // -1 is also a legal result, so only a pending error marks a failed conversion.
    if (value == -1 && PyErr_Occurred()) throw py::ErrorSet{};
    // Checked before the cast, which would otherwise change the value: for int16_t, 32767 passes
    // and 32768 raises OverflowError.
    if (value < std::numeric_limits<I>::min() || value > std::numeric_limits<I>::max()) {
        py::Ref overflow = py::getattr(state().builtins, "OverflowError");
        PyErr_Format(overflow.get(), "value too large to convert to %s", args::Element<I>::name);
        throw py::ErrorSet{};
    }
    return static_cast<I>(value);
}

// Assertions are on unless the interpreter runs optimised, as read now.
bool assertions_enabled() {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (flags == nullptr) {
        py::Ref runtime_error = py::getattr(state().builtins, "RuntimeError");
        PyErr_SetString(runtime_error.get(), "lost sys.flags");
        throw py::ErrorSet{};
    }
    py::Ref optimize = py::check(PyObject_GetAttr(flags, name("optimize").get()));
    // sys.flags.optimize is 0 in a normal run and at least 1 under -O, so zero means that
    // assertions are on.
    return !args::truthy(optimize.get());
}

// Runs the decoding in three steps: viterbi_scores fills mp with scores and pt with back-pointers,
// argmax over the last column of mp picks the end state, and traceback follows pt from there to
// fill the path. Each view is declared after the array it looks into, so it is destroyed first.
template <class I>
PyObject* decode(const args::Array<2>& e_mat0, const args::Array<3>& t_mat0,
                 const args::Array<1>& end_p0, std::int32_t n_states, std::int32_t n_loci) {
    py::Ref mp = np::with_dtype("empty", np::shape(n_states, n_loci).get());
    const args::Array<2> mp_view(mp.get());
    py::Ref pt = with_int_dtype<I>("empty", np::shape(n_states, n_loci).get());
    const args::Strided<I, 2> pt_view(pt.get());
    // Borrowed: the type object is static, so no reference is taken or released.
    PyObject* py_int = reinterpret_cast<PyObject*>(&PyLong_Type);
    py::Ref three_v = np::with_dtype("empty", np::shape(3).get());
    const args::Array<1> three_v_view(three_v.get());
    py::Ref three_vi = np::with_dtype("empty", np::shape(3).get(), py_int);
    const args::Strided<std::int64_t, 1> three_vi_view(three_vi.get());
    py::Ref two_v = np::with_dtype("empty", np::shape(2).get());
    const args::Array<1> two_v_view(two_v.get());
    py::Ref two_vi = np::with_dtype("empty", np::shape(2).get(), py_int);
    const args::Strided<std::int64_t, 1> two_vi_view(two_vi.get());

    const path::Candidates cand{three_v_view.view(), three_vi_view.view(), two_v_view.view(),
                                two_vi_view.view()};
    // One part of the scratch is no use without the other.
    const std::size_t n_work = path::viterbi_work_doubles(n_states, n_loci);
    const std::size_t n_index_work = path::viterbi_work_indices(n_states, n_loci);
    std::vector<double> work = scratch_or_empty<double>(n_work);
    std::vector<I> index_work = scratch_or_empty<I>(n_index_work);
    if (work.size() != n_work || index_work.size() != n_index_work) {
        work = {};
        index_work = {};
    }
    path::viterbi_scores<I>(e_mat0.view(), t_mat0.view(), end_p0.view(), mp_view.view(),
                            pt_view.view(), cand, n_states, n_loci, work, index_work);

    // The path starts as all -1, which is no valid state, so an entry that is never written shows
    // up in the minimum check below. Negating keeps the integer dtype, as path_view needs.
    py::Ref ones = with_int_dtype<I>("ones", np::shape(n_loci).get());
    py::Ref path = py::check(PyNumber_Negative(ones.get()));
    const args::Strided<I, 1> path_view(path.get());

    // The end state: NumPy's argmax over the last column of mp.
    py::Ref argmax = np::attr("argmax");
    // With no loci the key is -1, NumPy raises IndexError on the empty axis, and the traceback is
    // not reached.
    py::Ref last_col = py::check(PyObject_GetItem(mp.get(), np::column_key(n_loci - 1).get()));
    // On equal scores np.argmax returns the first, so the lowest state index wins.
    py::Ref x = py::call(argmax.get(), {last_col.get()});
    const I end_state = to_state<I>(x.get());

    // Writes the path through path_view and returns the score to print, so it has to run before
    // the check and the return below.
    const double score =
        path::traceback<I>(mp_view.view(), pt_view.view(), path_view.view(), end_state, n_loci);
    report::print_formatted("Log likelihood Path: ", score, ".3f");

    if (assertions_enabled()) {
        // One minimum covers the whole path: {2, -1, 0} has the minimum -1 and raises a bare
        // AssertionError.
        py::Ref lowest = np::unary("min", path_view.to_python().get());
        py::Ref zero = py::from_long(0);
        py::Ref ok = py::check(PyObject_RichCompare(lowest.get(), zero.get(), Py_GE));
        if (!py::is_true(ok.get())) {
            PyErr_SetNone(state().assertion_error);
            throw py::ErrorSet{};
        }
    }
    // release hands the reference to the caller, since the Ref would otherwise drop it on return.
    return np::unary("asarray", path_view.to_python().get()).release();
}

}  // namespace

// Converts the arguments in signature order, so the first unsuitable one decides the error. Both
// counts come from e_mat0 alone.
PyObject* viterbi_path(PyObject*, PyObject* py_args, PyObject* py_kwargs) {
    return entry("vaskel.cfunc.viterbi_path", [&]() -> PyObject* {
        PyObject* given[3];
        args::match(kSignature, py_args, py_kwargs, given);
        const args::Array<2> e_mat0(given[0], {kSignature, 0});
        const args::Array<3> t_mat0(given[1], {kSignature, 1});
        const args::Array<1> end_p0(given[2], {kSignature, 2});

        const std::int32_t n_states = args::count(e_mat0.extent(0), "e_mat0", 0);
        const std::int32_t n_loci = args::count(e_mat0.extent(1), "e_mat0", 1);
        // Refused before decode, because argmax has no end state to choose from in a column
        // without rows.
        if (n_states == 0) {
            PyErr_SetString(state().value_error,
                            "e_mat0 has no rows: a Viterbi path needs at least one state");
            throw py::ErrorSet{};
        }

        // The limit is inclusive: 32768 states have 32767 as their highest index, the largest
        // int16_t value. From 32769 states on, the 32-bit version runs.
        if (n_states <= kMaxInt16States) {
            return decode<std::int16_t>(e_mat0, t_mat0, end_p0, n_states, n_loci);
        }
        return decode<std::int32_t>(e_mat0, t_mat0, end_p0, n_states, n_loci);
    });
}

}  // namespace vaskel::module
