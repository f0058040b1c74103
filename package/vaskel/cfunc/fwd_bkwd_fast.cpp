// fwd_bkwd_fast(e_mat, t_mat, in_val=0.0001, full=False, output=True):
// posterior decoding under the pooled transition model in log space, keeping
// the whole forward and backward matrices.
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
constexpr args::Signature kSignature{"fwd_bkwd_fast", kParams, 5, 2};
constexpr double kDefaultInVal = 0.0001;
}  // namespace

PyObject* fwd_bkwd_fast(PyObject*, PyObject* py_args, PyObject* py_kwargs) {
    return entry("vaskel.cfunc.fwd_bkwd_fast", [&]() -> PyObject* {
        PyObject* given[5];
        args::match(kSignature, py_args, py_kwargs, given);
        const args::Array<2> e_mat(given[0]);
        const args::Array<3> t_mat(given[1]);
        const double in_val = args::to_double(given[2], kDefaultInVal);
        PyObject* full = args::or_default(given[3], Py_False);
        PyObject* output = args::or_default(given[4], Py_True);

        const std::int32_t n_states = args::count(e_mat.extent(0), "e_mat", 0);
        const std::int32_t n_loci = args::count(e_mat.extent(1), "e_mat", 1);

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

        // Column 0 of fwd and the last column of bwd are log pi: the end
        // distribution equals the start distribution.
        const double pi0 = pooled::start_state0(n_states, in_val);
        py::Ref fwd0 = start::zeros_matrix(n_states, n_loci);
        start::set_column(fwd0.get(), 0, start::np_log(in_val).get());
        start::set_element(fwd0.get(), 0, 0, start::np_log(pi0).get());
        const args::Array<2> fwd(fwd0.get());
        py::Ref bwd0 = start::zeros_matrix(n_states, n_loci);
        start::set_column(bwd0.get(), -1, start::np_log(in_val).get());
        start::set_element(bwd0.get(), 0, -1, start::np_log(pi0).get());
        const args::Array<2> bwd(bwd0.get());

        const pooled::LogModel model{e_mat0.view(), t_mat.view(), t0.view()};
        const pooled::LogScratch scratch{trans_ll_view.view(), two_v_view.view(),
                                         three_v_view.view()};
        double tot_ll;
        {
            std::vector<double> work(posterior::pooled_work_size(n_states, n_loci));
            tot_ll = posterior::pooled_fwd_bkwd(model, scratch, trans_ll_view1.view(), fwd.view(),
                                                bwd.view(), n_states, n_loci, work);
        }

        py::Ref fwd1 = np::with_dtype("asarray", fwd.to_python().get());
        py::Ref bwd1 = np::with_dtype("asarray", bwd.to_python().get());
        py::Ref tot_ll_obj = py::from_double(tot_ll);
        // exp((fwd1 + bwd1) - tot_ll) with the same element-wise operations in
        // the same order, all into the one array that is returned:
        // post = np.add(fwd1, bwd1); np.subtract(post, tot_ll, out=post);
        // post = np.exp(post, out=post).
        py::Ref add = np::attr("add");
        py::Ref post = py::call(add.get(), {fwd1.get(), bwd1.get()});
        {
            py::Ref in_place = py::check(PyDict_New());
            py::check_status(PyDict_SetItemString(in_place.get(), "out", post.get()));
            py::Ref subtract = np::attr("subtract");
            py::call(subtract.get(), {post.get(), tot_ll_obj.get()}, in_place.get());
            py::Ref exp = np::attr("exp");
            post = py::call(exp.get(), {post.get()}, in_place.get());
        }

        if (args::truthy(output)) {
            report::print_text("Memory Usage Full:");
            report::call_print_memory_usage();
            report::print_total_ll(tot_ll);
        }

        if (args::equals(full, Py_False)) return post.release();
        if (args::equals(full, Py_True)) {
            return py::check(PyTuple_Pack(4, post.get(), fwd1.get(), bwd1.get(), tot_ll_obj.get()))
                .release();
        }
        Py_RETURN_NONE;
    });
}

}  // namespace vaskel::module
