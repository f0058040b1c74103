// fwd_bkwd_fast(e_mat, t_mat, in_val=0.0001, full=False, output=True):
// posterior decoding under the pooled transition model in log space, keeping
// the whole forward and backward matrices.
#include <utility>
#include <vector>

#include "core/pooled_passes.hpp"
#include "package/vaskel/cfunc/args.hpp"
#include "package/vaskel/cfunc/functions.hpp"
#include "package/vaskel/cfunc/module.hpp"
#include "package/vaskel/cfunc/numpy.hpp"
#include "package/vaskel/cfunc/pooled_args.hpp"
#include "package/vaskel/cfunc/report.hpp"
#include "package/vaskel/cfunc/start_values.hpp"

namespace vaskel::module {

PyObject* fwd_bkwd_fast(PyObject*, PyObject* py_args, PyObject* py_kwargs) {
    return entry("vaskel.cfunc.fwd_bkwd_fast", [&]() -> PyObject* {
        const PooledArgs a("fwd_bkwd_fast", py_args, py_kwargs);

        const LogSetup setup(a);

        // Column 0 of fwd and the last column of bwd are log pi: the end
        // distribution equals the start distribution.
        const double pi0 = pooled::start_state0(a.n_states, a.in_val);
        py::Ref fwd0 = start::zeros_matrix(a.n_states, a.n_loci);
        start::set_column(fwd0.get(), 0, start::np_log(a.in_val).get());
        start::set_element(fwd0.get(), 0, 0, start::np_log(pi0).get());
        const args::Array<2> fwd(fwd0.get());
        py::Ref bwd0 = start::zeros_matrix(a.n_states, a.n_loci);
        start::set_column(bwd0.get(), -1, start::np_log(a.in_val).get());
        start::set_element(bwd0.get(), 0, -1, start::np_log(pi0).get());
        const args::Array<2> bwd(bwd0.get());

        const pooled::LogModel model = setup.model(a);
        const pooled::LogScratch scratch = setup.scratch();
        double tot_ll;
        {
            std::vector<double> work =
                scratch_or_empty<double>(posterior::pooled_work_size(a.n_states, a.n_loci));
            tot_ll = posterior::pooled_fwd_bkwd(model, scratch, setup.trans_ll1.view(), fwd.view(),
                                                bwd.view(), a.n_states, a.n_loci, work);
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

        if (args::truthy(a.output)) {
            report::print_text("Memory Usage Full:");
            report::call_print_memory_usage();
            report::print_total_ll(tot_ll);
        }

        return by_full(a.full, std::move(post), [&] {
            return FullResult{py::Ref::borrow(fwd1.get()), py::Ref::borrow(bwd1.get()),
                              py::Ref::borrow(tot_ll_obj.get())};
        });
    });
}

}  // namespace vaskel::module
