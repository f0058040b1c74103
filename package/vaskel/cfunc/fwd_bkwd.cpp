// fwd_bkwd(e_mat, t_mat, fwd, bwd, t, full=False, output=True): posterior
// decoding over one full transition matrix, completing the caller's forward
// and backward matrices in place.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/posterior.hpp"
#include "package/vaskel/cfunc/args.hpp"
#include "package/vaskel/cfunc/functions.hpp"
#include "package/vaskel/cfunc/module.hpp"
#include "package/vaskel/cfunc/numpy.hpp"
#include "package/vaskel/cfunc/report.hpp"

namespace vaskel::module {
namespace {
// The order fixes the indexes used for given and Param in fwd_bkwd; the five required names come
// first.
constexpr const char* kParams[] = {"e_mat", "t_mat", "fwd", "bwd", "t", "full", "output"};
constexpr args::Signature kSignature{"fwd_bkwd", kParams, 7, 5};

// fwd and bwd larger than e_mat's k x l: the recursions fill only that part,
// so the posterior beyond it comes from what the caller left there. Kept as
// it is (callers may reuse larger buffers); the caller is told which part.
void warn_larger_matrices(const args::Array<2>& fwd, const args::Array<2>& bwd,
                          std::int32_t n_states, std::int32_t n_loci) {
    // True when the recursions' n_states x n_loci region fits inside the matrix.
    const auto covers = [&](const args::Array<2>& m) {
        return m.extent(0) >= n_states && m.extent(1) >= n_loci;
    };
    const auto shape = [](const args::Array<2>& m) {
        std::string s = "(";
        s += std::to_string(m.extent(0));
        s += ", ";
        s += std::to_string(m.extent(1));
        return s + ")";
    };
    // These only test for a difference; together with covers below, a difference can only mean
    // larger.
    const bool fwd_larger = fwd.extent(0) != n_states || fwd.extent(1) != n_loci;
    const bool bwd_larger = bwd.extent(0) != n_states || bwd.extent(1) != n_loci;
    // Silent when both matrices fit exactly, and also when either is too small, since the text
    // would be wrong for it.
    if (!covers(fwd) || !covers(bwd) || !(fwd_larger || bwd_larger)) return;
    std::string which = fwd_larger ? "fwd has shape " + shape(fwd) : "";
    if (bwd_larger) which += (fwd_larger ? " and bwd " : "bwd has shape ") + shape(bwd);
    const std::string k = std::to_string(n_states);
    const std::string l = std::to_string(n_loci);
    std::string beyond;
    // For e_mat of 3 x 8 and fwd of 4 x 10 this builds "post[3:] and post[:, 8:]". The larger of
    // the two matrices decides on each axis.
    if (std::max(fwd.extent(0), bwd.extent(0)) > n_states) beyond = "post[" + k + ":]";
    if (std::max(fwd.extent(1), bwd.extent(1)) > n_loci) {
        beyond += (beyond.empty() ? "post[:, " : " and post[:, ") + l + ":]";
    }
    report::warn("fwd_bkwd: " + which + ", larger than e_mat's k x l = " + k + " x " + l +
                 ": the recursions fill fwd and bwd over those states and loci only, so " + beyond +
                 " are not posteriors (they come from the values the arrays held there)");
}
}  // namespace

// Takes logs of the inputs, lets the core fill fwd and bwd through views of the caller's own
// memory, then forms the posterior with NumPy. Views are built in parameter order, so the first
// unsuitable argument is the one reported.
PyObject* fwd_bkwd(PyObject*, PyObject* py_args, PyObject* py_kwargs) {
    return entry("vaskel.cfunc.fwd_bkwd", [&]() -> PyObject* {
        // The last two slots are null when full or output is left out; or_default fills them in
        // below.
        PyObject* given[7];
        args::match(kSignature, py_args, py_kwargs, given);
        const args::Array<2> e_mat(given[0], {kSignature, 0});
        const args::Array<2> t_mat(given[1], {kSignature, 1});
        const args::Array<2> fwd(given[2], {kSignature, 2});
        const args::Array<2> bwd(given[3], {kSignature, 3});
        const args::Array<3> t(given[4], {kSignature, 4});
        PyObject* full = args::or_default(given[5], Py_False);
        PyObject* output = args::or_default(given[6], Py_True);

        // Both sizes come from e_mat alone; the other arrays are used at these extents.
        const std::int32_t n_states = args::count(e_mat.extent(0), "e_mat", 0);
        const std::int32_t n_loci = args::count(e_mat.extent(1), "e_mat", 1);
        warn_larger_matrices(fwd, bwd, n_states, n_loci);

        py::Ref trans_ll = np::with_dtype("empty", np::shape(n_states).get());
        const args::Array<1> trans_ll_view(trans_ll.get());

        // Computes log(I + t_mat) in new arrays, leaving the caller's t_mat unchanged. A diagonal
        // entry of -0.25 becomes log(0.75); off-diagonal entries are logged as they are.
        py::Ref log = np::attr("log");
        py::Ref eye = np::unary("eye", np::shape(n_states).get());
        py::Ref t_mat_obj = t_mat.to_python();
        py::Ref t_sum = py::check(PyNumber_Add(eye.get(), t_mat_obj.get()));
        py::Ref t_mat0_arr = py::call(log.get(), {t_sum.get()});
        // Built without a Param, as this array is an intermediate and not an argument a note could
        // name.
        const args::Array<2> t_mat0(t_mat0_arr.get());

        py::Ref e_mat0_arr = np::unary("log", e_mat.to_python().get());
        const args::Array<2> e_mat0(e_mat0_arr.get());

        std::vector<double> work =
            scratch_or_empty<double>(posterior::full_work_size(n_states, n_loci));
        // From here on the caller's fwd and bwd hold the completed log values, whatever full asks
        // for.
        const double tot_ll =
            posterior::full_fwd_bkwd(e_mat0.view(), t_mat0.view(), fwd.view(), bwd.view(),
                                     trans_ll_view.view(), n_states, n_loci, work);

        if (args::truthy(output)) report::print_total_ll(tot_ll);

        // asarray over the exported memory gives arrays that share it, so the sums below read what
        // the recursions just wrote.
        py::Ref fwd1 = np::unary("asarray", fwd.to_python().get());
        py::Ref bwd1 = np::unary("asarray", bwd.to_python().get());
        py::Ref tot_ll_obj = py::from_double(tot_ll);
        // post = exp(fwd + bwd - tot_ll), taken over the whole arrays and not just n_states x
        // n_loci, which is why larger matrices bring a warning. With fwd -2, bwd -1 and tot_ll
        // -2.5 an entry is exp(-0.5), about 0.61.
        py::Ref sum = py::check(PyNumber_Add(fwd1.get(), bwd1.get()));
        py::Ref centred = py::check(PyNumber_Subtract(sum.get(), tot_ll_obj.get()));
        py::Ref post = np::unary("exp", centred.get());

        // The posterior is already computed at this point, so a full equal to neither False nor
        // True discards it and returns None.
        return by_full(full, std::move(post), [&] {
            return FullResult{py::Ref::borrow(fwd1.get()), py::Ref::borrow(bwd1.get()),
                              py::Ref::borrow(tot_ll_obj.get())};
        });
    });
}

}  // namespace vaskel::module
