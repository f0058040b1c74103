// What the exported functions share: the module state (the built-in `print`
// and exception types, taken once at import), name resolution through the
// module namespace, and the entry wrapper that turns C++ failures into Python
// exceptions with the function's traceback frame.
#pragma once

#include <new>

#include "core/interrupt.hpp"
#include "core/views.hpp"
#include "package/vaskel/cfunc/py.hpp"

namespace vaskel::module {

struct State {
    PyObject* builtins = nullptr;
    PyObject* print = nullptr;
    PyObject* index_error = nullptr;
    PyObject* value_error = nullptr;
    PyObject* type_error = nullptr;
    PyObject* name_error = nullptr;
    PyObject* zero_division_error = nullptr;
    PyObject* assertion_error = nullptr;
    PyObject* attribute_error = nullptr;
    // Interned names looked up at each use.
    PyObject* str_np = nullptr;
    PyObject* str_dtype = nullptr;
    PyObject* str_psutil = nullptr;
    PyObject* str_os = nullptr;
    PyObject* str_print_memory_usage = nullptr;
    // ("dtype",): the keyword names of a call passing dtype= alone.
    PyObject* kw_dtype = nullptr;
    // Attribute names interned on first use, keyed by the address of the C
    // string the caller passes (a literal), so that no call builds them again.
    static constexpr int kNames = 32;
    const char* name_keys[kNames] = {};
    PyObject* names[kNames] = {};
};

// The state of the live module; throws (with a Python error set) if the
// module is not initialised.
State& state();

// The object bound to `name` in the module namespace at this moment, else in
// the builtins module; NameError "name '...' is not defined" otherwise.
py::Ref global(PyObject* name);

// The interned string `text`, kept by the module state after its first use;
// `text` must be a string literal (the cache is keyed by its address).
py::Ref name(const char* text);

// Adds a traceback frame named `function` to the pending exception.
void add_traceback(const char* function) noexcept;

// Sets the Python error for a failed element access.
void raise_bounds_error(const BoundsError& e) noexcept;

// A new reference to the live module (empty if there is none). The functions
// are not bound to the module, so each call holds one: Python code run during
// the call may drop every other reference, and the state must outlive the call.
py::Ref live_module_ref() noexcept;

// Runs `body` for the exported function `name`: every failure leaves a Python
// exception set with the frame "vaskel.cfunc.<name>" added, and NULL returned.
template <class Body>
PyObject* entry(const char* qualified_name, Body&& body) noexcept {
    const py::Ref module = live_module_ref();
    try {
        return body();
    } catch (const py::ErrorSet&) {
    } catch (const Interrupted&) {
        // A signal handler raised (KeyboardInterrupt for Ctrl-C): its error is set.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "vaskel.cfunc: interrupted");
    } catch (const BoundsError& e) {
        raise_bounds_error(e);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in vaskel.cfunc");
    }
    add_traceback(qualified_name);
    return nullptr;
}

}  // namespace vaskel::module
