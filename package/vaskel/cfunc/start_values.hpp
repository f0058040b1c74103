// The start columns of the pooled functions' forward and backward matrices,
// set by Python-level NumPy item assignment as the matrices are made.
#pragma once

#include <cstdint>

#include "package/vaskel/cfunc/py.hpp"

namespace vaskel::start {

// np.zeros((n_states, n_loci), dtype="float")
py::Ref zeros_matrix(std::int32_t n_states, std::int32_t n_loci);

// m[:, col] = value (col may be -1, the last column by NumPy's rules; with
// no columns NumPy raises IndexError).
void set_column(PyObject* m, std::int64_t col, PyObject* value);

// m[row, col] = value
void set_element(PyObject* m, std::int64_t row, std::int64_t col, PyObject* value);

// np.log(x) for the Python float x.
py::Ref np_log(double x);

}  // namespace vaskel::start
