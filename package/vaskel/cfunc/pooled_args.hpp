// What the pooled posterior functions share at their start: their arguments,
// and (for the two log-space ones) the scratch vectors and logarithms they
// allocate next. Each step is a NumPy call or a conversion that can fail, so
// the members are made in declaration order, which is the functions' order.
#pragma once

#include <cstdint>

#include "core/pooled_model.hpp"
#include "package/vaskel/cfunc/args.hpp"
#include "package/vaskel/cfunc/py.hpp"

namespace vaskel::module {

// (e_mat, t_mat, in_val=0.0001, full=False, output=True) of the function
// `name`: matched, converted in that order, then the counts taken from e_mat.
struct PooledArgs {
    PooledArgs(const char* name, PyObject* py_args, PyObject* py_kwargs);

    const args::Signature sig;
    struct Matched {
        PyObject* given[5];
    } matched;
    const args::Array<2> e_mat;
    const args::Array<3> t_mat;
    const double in_val;
    PyObject* const full;
    PyObject* const output;
    const std::int32_t n_states;
    const std::int32_t n_loci;
};

// The scratch vectors trans_ll (k - 1 elements), trans_ll1 (k), three_v (3)
// and two_v (2), each np.empty(n, dtype=DTYPE) and its view, then
// t0 = np.log(t_mat) and e_mat0 = np.log(e_mat), in that order.
struct LogSetup {
    explicit LogSetup(const PooledArgs& a);

    py::Ref trans_ll_arr;
    const args::Array<1> trans_ll;
    py::Ref trans_ll1_arr;
    const args::Array<1> trans_ll1;
    py::Ref three_v_arr;
    const args::Array<1> three_v;
    py::Ref two_v_arr;
    const args::Array<1> two_v;
    py::Ref t0_arr;
    const args::Array<3> t0;
    py::Ref e_mat0_arr;
    const args::Array<2> e_mat0;

    // Over the views above (and the caller's t_mat): valid while both live.
    pooled::LogModel model(const PooledArgs& a) const {
        return {e_mat0.view(), a.t_mat.view(), t0.view()};
    }
    pooled::LogScratch scratch() const { return {trans_ll.view(), two_v.view(), three_v.view()}; }
};

}  // namespace vaskel::module
