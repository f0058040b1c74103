// The small RAII layer over the CPython C API used by the whole module.
//
// Ref owns one reference; Buffer owns one acquired buffer. A C API call that
// fails leaves a Python error set; `check` turns that into the C++ exception
// ErrorSet, which unwinds (releasing every Ref and Buffer on the way) to the
// entry wrapper of the exported function, where it becomes a NULL return.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace vaskel::py {

// A Python error is set; unwind to the entry wrapper.
struct ErrorSet {};

class Ref {
  public:
    Ref() = default;
    // Takes ownership of a reference the caller already owns.
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference of its own.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref old(std::exchange(p_, std::exchange(other.p_, nullptr)));
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference over (to CPython, as a return value).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A new reference from a C API call; NULL means a Python error is set.
inline Ref check(PyObject* p) {
    if (p == nullptr) throw ErrorSet{};
    return Ref::steal(p);
}

// A status code from a C API call; negative means a Python error is set.
inline int check_status(int status) {
    if (status < 0) throw ErrorSet{};
    return status;
}

// An acquired buffer, released when this object goes away. It stays in place
// (no copies, no moves) because the exporter may point into it.
class Buffer {
  public:
    Buffer(PyObject* obj, int flags) { check_status(PyObject_GetBuffer(obj, &view_, flags)); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { PyBuffer_Release(&view_); }

    const Py_buffer& info() const noexcept { return view_; }

  private:
    Py_buffer view_{};
};

#if PY_VERSION_HEX >= 0x03090000
#define VASKEL_VECTORCALL PyObject_Vectorcall
#else
#define VASKEL_VECTORCALL _PyObject_Vectorcall
#endif

// Calls `callable(*positional, **dict(zip(kwnames, keyword_values)))`:
// `values` holds the positional arguments, then one value per name in the
// tuple `kwnames` (null: none). No argument tuple or dict is built.
inline Ref vectorcall(PyObject* callable, std::initializer_list<PyObject*> values,
                      std::size_t n_positional, PyObject* kwnames = nullptr) {
    constexpr std::size_t kMax = 6;
    // stack[0] is left for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* stack[kMax + 1];
    if (values.size() > kMax) throw std::length_error("vaskel: too many call arguments");
    std::size_t n = 0;
    for (PyObject* a : values)
        stack[1 + n++] = a;
    return check(VASKEL_VECTORCALL(callable, stack + 1,
                                   n_positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// Calls `callable(*args, **kwargs)`; kwargs may be null.
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
                PyObject* kwargs = nullptr) {
    if (kwargs == nullptr && args.size() <= 6) return vectorcall(callable, args, args.size());
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    Py_ssize_t i = 0;
    for (PyObject* a : args) {
        Py_INCREF(a);
        PyTuple_SET_ITEM(tuple.get(), i++, a);
    }
    return check(PyObject_Call(callable, tuple.get(), kwargs));
}

inline Ref getattr(PyObject* obj, const char* name) {
    return check(PyObject_GetAttrString(obj, name));
}

inline Ref from_double(double v) {
    return check(PyFloat_FromDouble(v));
}
inline Ref from_long(long long v) {
    return check(PyLong_FromLongLong(v));
}
inline Ref from_str(const char* s) {
    return check(PyUnicode_FromString(s));
}

inline bool is_true(PyObject* obj) {
    return check_status(PyObject_IsTrue(obj)) != 0;
}

// The pending exception, taken out of the thread state and put back (or
// dropped) on destruction, across the API change of Python 3.12.
class PendingError {
  public:
    PendingError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &tb_);
#endif
    }
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    ~PendingError() { restore(); }

    // Sets the exception again as the current one.
    void restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        if (exc_ != nullptr) PyErr_SetRaisedException(std::exchange(exc_, nullptr));
#else
        if (type_ != nullptr) {
            PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                          std::exchange(tb_, nullptr));
        }
#endif
    }
    // Sets a new reference to the same exception as current, keeping this one.
    void restore_copy() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        Py_XINCREF(exc_);
        PyErr_SetRaisedException(exc_);
#else
        Py_XINCREF(type_);
        Py_XINCREF(value_);
        Py_XINCREF(tb_);
        PyErr_Restore(type_, value_, tb_);
#endif
    }

  private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_ = nullptr;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
};

}  // namespace vaskel::py
