// Calls into NumPy by name. Each call looks `np` (and `DTYPE` where used) up
// in the module namespace at that moment, so rebinding them changes what later
// calls use.
#pragma once

#include <cstdint>

#include "package/vaskel/cfunc/py.hpp"

namespace vaskel::np {

// np.<name>
py::Ref attr(const char* name);

// A shape argument: the int n, or the tuple (rows, cols).
py::Ref shape(std::int64_t n);
py::Ref shape(std::int64_t rows, std::int64_t cols);

// np.<name>(arg, dtype=...): with `dtype_obj` null, DTYPE is looked up (after np).
py::Ref with_dtype(const char* name, PyObject* arg, PyObject* dtype_obj = nullptr);

// np.<name>(x) for a one-argument function such as log, exp, asarray, eye.
py::Ref unary(const char* name, PyObject* x);

// `with np.errstate(<what>=<how>):` for the lifetime of the object.
class ErrorState {
  public:
    ErrorState(const char* what, const char* how);
    ErrorState(const ErrorState&) = delete;
    ErrorState& operator=(const ErrorState&) = delete;
    ~ErrorState();  // __exit__(None, None, None); an error of its own is dropped

  private:
    py::Ref context_;
};

// obj[key] = value
void set_item(PyObject* obj, PyObject* key, PyObject* value);
// The key (slice(None), col) selecting a whole column.
py::Ref column_key(std::int64_t col);

}  // namespace vaskel::np
