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

// The references the module state keeps, in the order the exec step makes
// them: OBJECT(member) made by hand there, BUILTIN(member, name) the builtins
// module's attribute `name`, INTERNED(member, text) the interned string `text`.
// The struct's members and the walk of the garbage collector and of clear both
// come from this list.
#define VASKEL_STATE_REFS(OBJECT, BUILTIN, INTERNED)                    \
    OBJECT(builtins)                                                    \
    BUILTIN(print, "print")                                             \
    BUILTIN(index_error, "IndexError")                                  \
    BUILTIN(value_error, "ValueError")                                  \
    BUILTIN(type_error, "TypeError")                                    \
    BUILTIN(name_error, "NameError")                                    \
    BUILTIN(zero_division_error, "ZeroDivisionError")                   \
    BUILTIN(assertion_error, "AssertionError")                          \
    BUILTIN(attribute_error, "AttributeError")                          \
    /* Interned names looked up at each use. */                         \
    INTERNED(str_np, "np")                                              \
    INTERNED(str_dtype, "DTYPE")                                        \
    INTERNED(str_psutil, "psutil")                                      \
    INTERNED(str_os, "os")                                              \
    INTERNED(str_print_memory_usage, "print_memory_usage")              \
    /* ("dtype",): the keyword names of a call passing dtype= alone. */ \
    OBJECT(kw_dtype)

struct State {
#define VASKEL_STATE_MEMBER(member, ...) PyObject* member = nullptr;
    VASKEL_STATE_REFS(VASKEL_STATE_MEMBER, VASKEL_STATE_MEMBER, VASKEL_STATE_MEMBER)
#undef VASKEL_STATE_MEMBER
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
