// fwd_bkwd_lowmem(e_mat, t_mat, in_val=0.0001, full=False, output=True): the
// pooled log-space passes of fwd_bkwd_fast keeping one column at a time, for
// the posterior of state 0 alone.
#include <vector>

#include "core/pooled_passes.hpp"
#include "package/vaskel/cfunc/args.hpp"
#include "package/vaskel/cfunc/functions.hpp"
#include "package/vaskel/cfunc/module.hpp"
#include "package/vaskel/cfunc/numpy.hpp"
#include "package/vaskel/cfunc/report.hpp"
#include "package/vaskel/cfunc/start_values.hpp"

namespace vaskel::module {
namespace {
constexpr const char* kParams[] = {"e_mat", "t_mat", "in_val", "full", "output"};
constexpr args::Signature kSignature{"fwd_bkwd_lowmem", kParams, 5, 2};
constexpr double kDefaultInVal = 0.0001;

// np.zeros(n_states, dtype=DTYPE) holding log pi: v[:] = np.log(in_val),
// then v[0] = np.log(pi0).
py::Ref log_start_vector(std::int32_t n_states, double in_val, double pi0) {
    py::Ref v = np::with_dtype("zeros", np::shape(n_states).get());
    py::Ref all = py::check(PySlice_New(nullptr, nullptr, nullptr));
    np::set_item(v.get(), all.get(), start::np_log(in_val).get());
    py::Ref first = py::from_long(0);
    np::set_item(v.get(), first.get(), start::np_log(pi0).get());
    return v;
}
}  // namespace

PyObject* fwd_bkwd_lowmem(PyObject*, PyObject* py_args, PyObject* py_kwargs) {
    return entry("vaskel.cfunc.fwd_bkwd_lowmem", [&]() -> PyObject* {
        PyObject* given[5];
        args::match(kSignature, py_args, py_kwargs, given);
        const args::Array<2> e_mat(given[0]);
        const args::Array<3> t_mat(given[1]);
        const double in_val = args::to_double(given[2], kDefaultInVal);
        PyObject* full = args::or_default(given[3], Py_False);
        PyObject* output = args::or_default(given[4], Py_True);

        const std::int32_t n_states = args::count(e_mat.extent(0), "e_mat", 0);
        const std::int32_t n_loci = args::count(e_mat.extent(1), "e_mat", 1);

        py::Ref post = np::with_dtype("empty", np::shape(n_loci).get());
        const args::Array<1> post_view(post.get());
        py::Ref trans_ll = np::with_dtype("empty", np::shape(n_states - 1).get());
        const args::Array<1> trans_ll_view(trans_ll.get());
        py::Ref trans_ll1 = np::with_dtype("empty", np::shape(n_states).get());
        const args::Array<1> trans_ll_view1(trans_ll1.get());
        py::Ref three_v = np::with_dtype("empty", np::shape(3).get());
        const args::Array<1> three_v_view(three_v.get());
        py::Ref two_v = np::with_dtype("empty", np::shape(2).get());
        const args::Array<1> two_v_view(two_v.get());

        py::Ref t0_arr = np::unary("log", t_mat.to_python().get());
        const args::Array<3> t0(t0_arr.get());
        py::Ref e_mat0_arr = np::unary("log", e_mat.to_python().get());
        const args::Array<2> e_mat0(e_mat0_arr.get());

        // Both columns start as log pi: the backward pass starts at the last
        // locus from the values the forward pass starts from at locus 0.
        const double pi0 = pooled::start_state0(n_states, in_val);
        py::Ref fwd0 = log_start_vector(n_states, in_val, pi0);
        const args::Array<1> fwd(fwd0.get());
        py::Ref bwd0 = log_start_vector(n_states, in_val, pi0);
        const args::Array<1> bwd(bwd0.get());
        py::Ref tmp0 = np::with_dtype("zeros", np::shape(n_states).get());
        const args::Array<1> tmp(tmp0.get());

        const pooled::LogModel model{e_mat0.view(), t_mat.view(), t0.view()};
        const pooled::LogScratch scratch{trans_ll_view.view(), two_v_view.view(),
                                         three_v_view.view()};
        double tot_ll;
        {
            std::vector<double> work(posterior::pooled_work_size(n_states, n_loci));
            tot_ll = posterior::pooled_fwd_bkwd_lowmem(model, scratch, trans_ll_view1.view(),
                                                       post_view.view(), fwd.view(), bwd.view(),
                                                       tmp.view(), n_states, n_loci, work);
        }

        post = np::unary("exp", post.get());
        py::Ref all = py::check(PySlice_New(nullptr, nullptr, nullptr));
        py::Ref key = py::check(PyTuple_Pack(2, Py_None, all.get()));
        py::Ref post_row = py::check(PyObject_GetItem(post.get(), key.get()));

        if (args::truthy(output)) {
            report::print_total_ll(tot_ll);
            report::call_print_memory_usage();
        }

        if (args::equals(full, Py_False)) return post_row.release();
        if (args::equals(full, Py_True)) {
            py::Ref tot_ll_obj = py::from_double(tot_ll);
            return py::check(
                       PyTuple_Pack(4, post_row.get(), fwd0.get(), bwd0.get(), tot_ll_obj.get()))
                .release();
        }
        Py_RETURN_NONE;
    });
}

}  // namespace vaskel::module
