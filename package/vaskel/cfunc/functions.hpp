// The exported functions, one file each.
#pragma once

#include "package/vaskel/cfunc/py.hpp"

namespace vaskel::module {

PyObject* print_memory_usage(PyObject* self, PyObject* unused);
PyObject* fwd_bkwd(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* fwd_bkwd_fast(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* fwd_bkwd_lowmem(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* fwd_bkwd_scaled(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* viterbi_path(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vaskel::module
