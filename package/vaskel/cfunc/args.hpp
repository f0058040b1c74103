// The calling convention shared by the exported functions: matching
// positional and keyword arguments to parameters, accepting buffers as strided
// views, converting `in_val`, and testing the `full` and `output` flags.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "core/views.hpp"
#include "package/vaskel/cfunc/py.hpp"

namespace vaskel::args {

struct Signature {
    const char* name;           // the function's name, as in messages
    const char* const* params;  // parameter names in order
    int n_params;
    int n_required;  // the first n_required parameters are required
};

// Fills out[0 .. n_params) with borrowed references to the matched arguments
// (null for an optional parameter that was not given), or raises TypeError.
void match(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// A parameter of an exported function, named in the note that a failed
// conversion of its argument carries.
struct Param {
    const Signature& sig;
    int index;  // in sig.params
};

// Adds a note (PEP 678; Python 3.11 and later, nothing before) to the pending
// exception of a failed conversion: the argument's name and position, what
// was passed (type, and shape and dtype where there are), what the parameter
// needs (`ndim` dimensions of `element`, or a number when ndim is 0) and, for
// the common cases, the remedy. Never replaces the exception.
void note_failed_conversion(const Param& p, PyObject* obj, int ndim, const char* element) noexcept;

// Buffer acceptance: a writable buffer with strides and format, `ndim`
// dimensions, elements of the format described by `Element`. Raises the
// ValueError of the first check that fails.
template <class T>
struct Element;
template <>
struct Element<double> {
    static constexpr const char* name = "double";
};
template <>
struct Element<std::int16_t> {
    static constexpr const char* name = "short";
};
template <>
struct Element<std::int32_t> {
    static constexpr const char* name = "int";
};
template <>
struct Element<std::int64_t> {
    static constexpr const char* name = "long";
};

// Checks an acquired buffer; raises ValueError and throws on the first failure.
void validate_buffer(const Py_buffer& buf, int ndim, char format_char, std::size_t itemsize,
                     const char* type_name);

template <class T>
constexpr char format_char();
template <>
constexpr char format_char<double>() {
    return 'd';
}
template <>
constexpr char format_char<std::int16_t>() {
    return 'h';
}
template <>
constexpr char format_char<std::int32_t>() {
    return 'i';
}
template <>
constexpr char format_char<std::int64_t>() {
    return 'l';
}

// A strided view over an object's buffer, holding the buffer (and so the
// object) until it goes away. None gives the empty view.
template <class T, int D>
class Strided {
  public:
    explicit Strided(PyObject* obj) { accept(obj); }
    // The argument of parameter `p`: a failure carries a note naming it.
    Strided(PyObject* obj, const Param& p) {
        try {
            accept(obj);
        } catch (const py::ErrorSet&) {
            note_failed_conversion(p, obj, D,
                                   std::is_same_v<T, double> ? "float64" : Element<T>::name);
            throw;
        }
    }
    Strided(const Strided&) = delete;
    Strided& operator=(const Strided&) = delete;

    const View<T, D>& view() const noexcept { return view_; }
    const View<T, D>* operator->() const noexcept { return &view_; }
    std::int64_t extent(int axis) const noexcept { return view_.shape[axis]; }

    // An object exporting the same memory for NumPy, or None for the empty view.
    py::Ref to_python() const {
        if (!buffer_) return py::Ref::borrow(Py_None);
        return py::check(PyMemoryView_FromObject(buffer_->info().obj));
    }

  private:
    void accept(PyObject* obj) {
        if (obj == Py_None) return;
        buffer_.emplace(obj, PyBUF_RECORDS);
        const Py_buffer& b = buffer_->info();
        validate_buffer(b, D, format_char<T>(), sizeof(T), Element<T>::name);
        view_.data = static_cast<char*>(b.buf);
        for (int a = 0; a < D; ++a)
            view_.shape[a] = b.shape[a];
        if (b.strides != nullptr) {
            for (int a = 0; a < D; ++a)
                view_.strides[a] = b.strides[a];
        } else {
            // Some exporters (ctypes) leave strides out: the buffer is then C-contiguous.
            std::int64_t stride = static_cast<std::int64_t>(sizeof(T));
            for (int a = D - 1; a >= 0; --a) {
                view_.strides[a] = stride;
                stride *= view_.shape[a];
            }
        }
    }

    std::optional<py::Buffer> buffer_;
    View<T, D> view_;
};

template <int D>
using Array = Strided<double, D>;

// An extent used as a count of states or loci: it must fit a signed 32-bit
// integer, else ValueError naming the parameter and the axis.
std::int32_t count(std::int64_t extent, const char* param, int axis);

// `in_val`: a float's own value, else the float conversion; `fallback` when
// absent. A failure carries a note naming parameter `p`.
double to_double(PyObject* obj, double fallback, const Param& p);

// Python truth test.
bool truthy(PyObject* obj);

// `obj == value` by Python equality, its result tested for truth.
bool equals(PyObject* obj, PyObject* value);

// The object given for an optional flag, or its default.
inline PyObject* or_default(PyObject* given, PyObject* fallback) {
    return given != nullptr ? given : fallback;
}

}  // namespace vaskel::args
