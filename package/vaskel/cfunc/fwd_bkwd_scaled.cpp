// fwd_bkwd_scaled(e_mat, t_mat, in_val=0.0001, full=False, output=True):
// posterior decoding under the pooled transition model in normal space, each
// forward column rescaled to sum 1 and the backward column of the same step
// divided by the same factor.
#include <utility>
#include <vector>

#include "core/posterior.hpp"
#include "package/vaskel/cfunc/args.hpp"
#include "package/vaskel/cfunc/functions.hpp"
#include "package/vaskel/cfunc/module.hpp"
#include "package/vaskel/cfunc/numpy.hpp"
#include "package/vaskel/cfunc/pooled_args.hpp"
#include "package/vaskel/cfunc/report.hpp"
#include "package/vaskel/cfunc/start_values.hpp"

namespace vaskel::module {

PyObject* fwd_bkwd_scaled(PyObject*, PyObject* py_args, PyObject* py_kwargs) {
    return entry("vaskel.cfunc.fwd_bkwd_scaled", [&]() -> PyObject* {
        const PooledArgs a("fwd_bkwd_scaled", py_args, py_kwargs);

        py::Ref c = np::with_dtype("empty", np::shape(a.n_loci).get());
        const args::Array<1> c_view(c.get());
        py::Ref temp = np::with_dtype("empty", np::shape(a.n_states).get());
        const args::Array<1> temp_v(temp.get());
        py::Ref temp1 = np::with_dtype("empty", np::shape(a.n_states - 1).get());
        const args::Array<1> temp1_v(temp1.get());
        // Transitions are used as they stand, in normal space.
        const View3 t = a.t_mat.view();

        // Column 0 of fwd is pi; the last column of bwd is 1 for every state
        // (the end of the chain is not weighted by pi).
        py::Ref fwd1 = start::zeros_matrix(a.n_states, a.n_loci);
        {
            py::Ref value = py::from_double(a.in_val);
            start::set_column(fwd1.get(), 0, value.get());
        }
        {
            py::Ref value = py::from_double(pooled::start_state0(a.n_states, a.in_val));
            start::set_element(fwd1.get(), 0, 0, value.get());
        }
        const args::Array<2> fwd(fwd1.get());
        py::Ref bwd1 = start::zeros_matrix(a.n_states, a.n_loci);
        {
            py::Ref one = py::from_long(1);
            start::set_column(bwd1.get(), -1, one.get());
        }
        const args::Array<2> bwd(bwd1.get());

        std::vector<double> work =
            scratch_or_empty<double>(posterior::scaled_work_size(a.n_states, a.n_loci));
        const posterior::ScaledOutcome outcome =
            posterior::scaled_fwd_bkwd(a.e_mat.view(), t, fwd.view(), bwd.view(), c_view.view(),
                                       temp_v.view(), temp1_v.view(), a.n_states, a.n_loci, work);
        if (outcome == posterior::ScaledOutcome::zero_factor) {
            PyErr_SetString(state().zero_division_error, "float division");
            throw py::ErrorSet{};
        }

        py::Ref post;
        if (outcome == posterior::ScaledOutcome::done) {
            post = py::check(PyNumber_Multiply(fwd1.get(), bwd1.get()));
        } else {
            // bwd holds inf (an unreachable state): NumPy's product is NaN
            // (and "invalid value" warns) where its forward value 0 meets it;
            // there the posterior is 0.
            {
                const np::ErrorState ignore_invalid("invalid", "ignore");
                post = py::check(PyNumber_Multiply(fwd1.get(), bwd1.get()));
            }
            const args::Array<2> post_view(post.get());
            posterior::zero_factor_posterior(post_view.view(), fwd.view(), bwd.view(), a.n_states,
                                             a.n_loci);
        }

        if (args::truthy(a.output)) {
            report::print_text("Memory Usage at end of HMM:");
            report::call_print_memory_usage();
        }

        return by_full(a.full, std::move(post), [&] {
            py::Ref sum = np::attr("sum");
            py::Ref log_c = np::unary("log", c.get());
            py::Ref tot_ll = py::call(sum.get(), {log_c.get()});
            if (args::truthy(a.output)) report::print_total_ll(tot_ll.get());
            return FullResult{py::Ref::borrow(fwd1.get()), py::Ref::borrow(bwd1.get()),
                              std::move(tot_ll)};
        });
    });
}

}  // namespace vaskel::module
