/*
 * Prepares the input of the pooled functions in two stages. PooledArgs matches and converts the
 * Python arguments, takes the sizes from e_mat and warns about unusable start values; LogSetup
 * then uses those sizes to allocate work vectors and takes the logs of both matrices.
 */
#include "package/vaskel/cfunc/pooled_args.hpp"

#include <string>

#include "package/vaskel/cfunc/numpy.hpp"
#include "package/vaskel/cfunc/report.hpp"

namespace vaskel::module {
namespace {
constexpr const char* kParams[] = {"e_mat", "t_mat", "in_val", "full", "output"};
constexpr double kDefaultInVal = 0.0001;

// Returns the matches as a value so that the constructor can fill them in its initialiser list,
// before the members that read them.
PooledArgs::Matched matched_arguments(const args::Signature& sig, PyObject* py_args,
                                      PyObject* py_kwargs) {
    PooledArgs::Matched m;
    args::match(sig, py_args, py_kwargs, m.given);
    return m;
}

// A start distribution that is no distribution: in_val negative or NaN, or
// pi_0 = 1 - (k-1)*in_val negative. The arithmetic goes on as it stands; the
// caller is told once, before the work.
void warn_start_values(const char* name, std::int32_t n_states, double in_val) {
    if (n_states < 1) return;  // (the call fails as it allocates)
    const double pi0 = pooled::start_state0(n_states, in_val);
    // Written as a positive test because NaN fails each comparison and so goes on to the warning.
    if (in_val >= 0.0 && pi0 >= 0.0) return;
    const std::string v = report::repr(in_val);
    std::string why;
    if (in_val != in_val) {
        why = "in_val is nan, and so is every result";
    } else if (in_val < 0.0) {
        why = "in_val = " + v +
              " is negative: the symmetric states start with a negative probability, so the "
              "results are not probabilities";
    } else {
        const std::string k1 = std::to_string(n_states - 1);
        // With k = 5 and in_val = 0.3, state 0 gets 1 - 4*0.3 = -0.2, and the limit reported is
        // 1/4 = 0.25. An infinite in_val with one state can make pi0 NaN, for which " < 0" would
        // be untrue and is left out.
        why = "in_val = " + v + " with k = " + std::to_string(n_states) +
              " states gives state 0 the start probability 1 - (k-1)*in_val = 1 - " + k1 + "*" + v +
              " = " + report::repr(pi0) + (pi0 != pi0 ? "" : " < 0");
        // A single state would make the divisor 0.
        if (n_states >= 2) {
            why += " (in_val can be at most 1/(k-1) = " + report::repr(1.0 / (n_states - 1)) + ")";
        }
        why += ", so the results are not probabilities";
    }
    report::warn(std::string(name) + ": " + why);
}

py::Ref empty_vector(std::int64_t n) {
    return np::with_dtype("empty", np::shape(n).get());
}
}  // namespace

// Five parameters, the first two required. The later members read sig and matched, so those must
// be initialised first.
PooledArgs::PooledArgs(const char* name, PyObject* py_args, PyObject* py_kwargs)
    : sig{name, kParams, 5, 2},
      matched(matched_arguments(sig, py_args, py_kwargs)),
      e_mat(matched.given[0], {sig, 0}),
      t_mat(matched.given[1], {sig, 1}),
      in_val(args::to_double(matched.given[2], kDefaultInVal, {sig, 2})),
      full(args::or_default(matched.given[3], Py_False)),
      output(args::or_default(matched.given[4], Py_True)),
      n_states(args::count(e_mat.extent(0), "e_mat", 0)),
      n_loci(args::count(e_mat.extent(1), "e_mat", 1)) {
    warn_start_values(name, n_states, in_val);
}

// Each array object is followed by a view made from it, so the array must be initialised before
// its view. trans_ll has one entry fewer than there are states.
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
