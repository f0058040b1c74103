/*
 * Turns NumPy operations into calls through Python objects: attr finds np in the module namespace,
 * and with_dtype, unary and ErrorState call what it returns. Failures leave as C++ exceptions with
 * the Python error set, except in the ErrorState destructor, which must not throw.
 */
#include "package/vaskel/cfunc/numpy.hpp"

#include <utility>

#include "package/vaskel/cfunc/module.hpp"

namespace vaskel::np {

py::Ref attr(const char* name) {
    py::Ref numpy = module::global(module::state().str_np);
    py::Ref key = module::name(name);
    return py::check(PyObject_GetAttr(numpy.get(), key.get()));
}

py::Ref shape(std::int64_t n) {
    return py::from_long(n);
}

py::Ref shape(std::int64_t rows, std::int64_t cols) {
    py::Ref r = py::from_long(rows);
    py::Ref c = py::from_long(cols);
    return py::check(PyTuple_Pack(2, r.get(), c.get()));
}

py::Ref with_dtype(const char* name, PyObject* arg, PyObject* dtype_obj) {
    py::Ref f = attr(name);
    // Keeps the looked-up DTYPE alive until the call below has returned.
    py::Ref looked_up;
    if (dtype_obj == nullptr) {
        looked_up = module::global(module::state().str_dtype);
        dtype_obj = looked_up.get();
    }
    // One positional argument; the second value is matched with the single name in kw_dtype.
    return py::vectorcall(f.get(), {arg, dtype_obj}, 1, module::state().kw_dtype);
}

py::Ref unary(const char* name, PyObject* x) {
    py::Ref f = attr(name);
    return py::call(f.get(), {x});
}

ErrorState::ErrorState(const char* what, const char* how) {
    py::Ref errstate = attr("errstate");
    py::Ref kwargs = py::check(PyDict_New());
    py::Ref value = py::from_str(how);
    py::check_status(PyDict_SetItemString(kwargs.get(), what, value.get()));
    py::Ref context = py::call(errstate.get(), {}, kwargs.get());
    py::check(PyObject_CallMethod(context.get(), "__enter__", nullptr));
    // Stored once __enter__ has succeeded. If the constructor throws earlier, the destructor does
    // not run, so __exit__ is not called for a context that was never entered.
    context_ = std::move(context);
}

ErrorState::~ErrorState() {
    py::PendingError pending;  // (an exception on its way out stays as it is)
    PyObject* r = PyObject_CallMethod(context_.get(), "__exit__", "OOO", Py_None, Py_None, Py_None);
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
}

void set_item(PyObject* obj, PyObject* key, PyObject* value) {
    py::check_status(PyObject_SetItem(obj, key, value));
}

py::Ref column_key(std::int64_t col) {
    py::Ref all = py::check(PySlice_New(nullptr, nullptr, nullptr));
    py::Ref c = py::from_long(col);
    return py::check(PyTuple_Pack(2, all.get(), c.get()));
}

}  // namespace vaskel::np
