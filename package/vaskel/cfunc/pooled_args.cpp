#include "package/vaskel/cfunc/pooled_args.hpp"

#include "package/vaskel/cfunc/numpy.hpp"

namespace vaskel::module {
namespace {
constexpr const char* kParams[] = {"e_mat", "t_mat", "in_val", "full", "output"};
constexpr double kDefaultInVal = 0.0001;

PooledArgs::Matched matched_arguments(const args::Signature& sig, PyObject* py_args,
                                      PyObject* py_kwargs) {
    PooledArgs::Matched m;
    args::match(sig, py_args, py_kwargs, m.given);
    return m;
}

py::Ref empty_vector(std::int64_t n) {
    return np::with_dtype("empty", np::shape(n).get());
}
}  // namespace

PooledArgs::PooledArgs(const char* name, PyObject* py_args, PyObject* py_kwargs)
    : sig{name, kParams, 5, 2},
      matched(matched_arguments(sig, py_args, py_kwargs)),
      e_mat(matched.given[0], {sig, 0}),
      t_mat(matched.given[1], {sig, 1}),
      in_val(args::to_double(matched.given[2], kDefaultInVal, {sig, 2})),
      full(args::or_default(matched.given[3], Py_False)),
      output(args::or_default(matched.given[4], Py_True)),
      n_states(args::count(e_mat.extent(0), "e_mat", 0)),
      n_loci(args::count(e_mat.extent(1), "e_mat", 1)) {}

LogSetup::LogSetup(const PooledArgs& a)
    : trans_ll_arr(empty_vector(a.n_states - 1)),
      trans_ll(trans_ll_arr.get()),
      trans_ll1_arr(empty_vector(a.n_states)),
      trans_ll1(trans_ll1_arr.get()),
      three_v_arr(empty_vector(3)),
      three_v(three_v_arr.get()),
      two_v_arr(empty_vector(2)),
      two_v(two_v_arr.get()),
      t0_arr(np::unary("log", a.t_mat.to_python().get())),
      t0(t0_arr.get()),
      e_mat0_arr(np::unary("log", a.e_mat.to_python().get())),
      e_mat0(e_mat0_arr.get()) {}

}  // namespace vaskel::module
