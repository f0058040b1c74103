/*
 * Wraps the NumPy calls that make a matrix and assign into it, holding each key and value made
 * here until the call returns.
 */
#include "package/vaskel/cfunc/start_values.hpp"

#include "package/vaskel/cfunc/numpy.hpp"

namespace vaskel::start {

py::Ref zeros_matrix(std::int32_t n_states, std::int32_t n_loci) {
    py::Ref dtype = py::from_str("float");
    return np::with_dtype("zeros", np::shape(n_states, n_loci).get(), dtype.get());
}

void set_column(PyObject* m, std::int64_t col, PyObject* value) {
    np::set_item(m, np::column_key(col).get(), value);
}

void set_element(PyObject* m, std::int64_t row, std::int64_t col, PyObject* value) {
    py::Ref r = py::from_long(row);
    py::Ref c = py::from_long(col);
    // PyTuple_Pack takes references of its own, so r and c still release theirs.
    py::Ref key = py::check(PyTuple_Pack(2, r.get(), c.get()));
    np::set_item(m, key.get(), value);
}

py::Ref np_log(double x) {
    py::Ref log = np::attr("log");
    py::Ref value = py::from_double(x);
    return py::call(log.get(), {value.get()});
}

}  // namespace vaskel::start
