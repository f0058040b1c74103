// fwd_bkwd_lowmem(e_mat, t_mat, in_val=0.0001, full=False, output=True): the
// pooled log-space passes of fwd_bkwd_fast keeping one column at a time, for
// the posterior of state 0 alone.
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
namespace {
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
        const PooledArgs a("fwd_bkwd_lowmem", py_args, py_kwargs);

        py::Ref post = np::with_dtype("empty", np::shape(a.n_loci).get());
        const args::Array<1> post_view(post.get());
        const LogSetup setup(a);

        // Both columns start as log pi: the backward pass starts at the last
        // locus from the values the forward pass starts from at locus 0.
        const double pi0 = pooled::start_state0(a.n_states, a.in_val);
        py::Ref fwd0 = log_start_vector(a.n_states, a.in_val, pi0);
        const args::Array<1> fwd(fwd0.get());
        py::Ref bwd0 = log_start_vector(a.n_states, a.in_val, pi0);
        const args::Array<1> bwd(bwd0.get());
        py::Ref tmp0 = np::with_dtype("zeros", np::shape(a.n_states).get());
        const args::Array<1> tmp(tmp0.get());

        const pooled::LogModel model = setup.model(a);
        const pooled::LogScratch scratch = setup.scratch();
        double tot_ll;
        {
            std::vector<double> work =
                scratch_or_empty<double>(posterior::pooled_work_size(a.n_states, a.n_loci));
            tot_ll = posterior::pooled_fwd_bkwd_lowmem(model, scratch, setup.trans_ll1.view(),
                                                       post_view.view(), fwd.view(), bwd.view(),
                                                       tmp.view(), a.n_states, a.n_loci, work);
        }

        post = np::unary("exp", post.get());
        py::Ref all = py::check(PySlice_New(nullptr, nullptr, nullptr));
        py::Ref key = py::check(PyTuple_Pack(2, Py_None, all.get()));
        py::Ref post_row = py::check(PyObject_GetItem(post.get(), key.get()));

        if (args::truthy(a.output)) {
            report::print_total_ll(tot_ll);
            report::call_print_memory_usage();
        }

        return by_full(a.full, std::move(post_row), [&] {
            return FullResult{py::Ref::borrow(fwd0.get()), py::Ref::borrow(bwd0.get()),
                              py::from_double(tot_ll)};
        });
    });
}

}  // namespace vaskel::module
