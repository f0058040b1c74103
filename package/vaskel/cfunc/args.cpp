#include "package/vaskel/cfunc/args.hpp"

#include <cstring>

#include "package/vaskel/cfunc/module.hpp"

namespace vaskel::args {
namespace {

[[noreturn]] void raise_count(const Signature& sig, bool too_few, Py_ssize_t given) {
    const bool exact = sig.n_required == sig.n_params;
    const Py_ssize_t bound = too_few ? sig.n_required : sig.n_params;
    const char* how = exact ? "exactly" : (too_few ? "at least" : "at most");
    PyErr_Format(module::state().type_error,
                 "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name, how,
                 bound, bound == 1 ? "" : "s", given);
    throw py::ErrorSet{};
}

// -1 if `key` names no parameter, else its index. Keys are compared as text.
int param_index(const Signature& sig, PyObject* key, int from, int to) {
    for (int i = from; i < to; ++i) {
        const int cmp = PyUnicode_CompareWithASCIIString(key, sig.params[i]);
        if (cmp == -1 && PyErr_Occurred()) throw py::ErrorSet{};
        if (cmp == 0) return i;
    }
    return -1;
}

// Describes the element type of a buffer format for the dtype-mismatch message.
const char* describe_format(const char* fmt, bool& big_endian) {
    big_endian = false;
    if (*fmt == '>' || *fmt == '!') {
        big_endian = true;
        return nullptr;
    }
    if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
    while (*fmt >= '0' && *fmt <= '9')
        ++fmt;
    bool is_complex = false;
    if (*fmt == 'Z') {
        is_complex = true;
        ++fmt;
    }
    switch (*fmt) {
        case '?':
            return "'bool'";
        case 'c':
            return "'char'";
        case 'b':
            return "'signed char'";
        case 'B':
            return "'unsigned char'";
        case 'h':
            return "'short'";
        case 'H':
            return "'unsigned short'";
        case 'i':
            return "'int'";
        case 'I':
            return "'unsigned int'";
        case 'l':
            return "'long'";
        case 'L':
            return "'unsigned long'";
        case 'q':
            return "'long long'";
        case 'Q':
            return "'unsigned long long'";
        case 'f':
            return is_complex ? "'complex float'" : "'float'";
        case 'd':
            return is_complex ? "'complex double'" : "'double'";
        case 'g':
            return is_complex ? "'complex long double'" : "'long double'";
        case 'T':
            return "a struct";
        case 'O':
            return "Python object";
        case 's':
        case 'p':
            return "a string";
        default:
            return "unparseable format string";
    }
}

// True when `fmt` describes exactly one native element of type `want`.
bool format_matches(const char* fmt, char want) {
    if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
    if (fmt[0] == want && fmt[1] == '\0') return true;
    // 64-bit integers are 'l' or 'q' depending on the platform's C long.
    return want == 'l' && sizeof(long) != 8 && fmt[0] == 'q' && fmt[1] == '\0';
}

}  // namespace

void match(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n > sig.n_params) raise_count(sig, false, n);
    for (int i = 0; i < sig.n_params; ++i)
        out[i] = i < n ? PyTuple_GET_ITEM(args, i) : nullptr;

    const bool has_kwargs = kwargs != nullptr && PyDict_Size(kwargs) > 0;
    if (!has_kwargs) {
        if (n < sig.n_required) raise_count(sig, true, n);
        return;
    }

    Py_ssize_t consumed = 0;
    for (int i = static_cast<int>(n); i < sig.n_params; ++i) {
        py::Ref key = py::from_str(sig.params[i]);
        PyObject* value = PyDict_GetItemWithError(kwargs, key.get());
        if (value == nullptr && PyErr_Occurred()) throw py::ErrorSet{};
        if (value != nullptr) {
            out[i] = value;
            ++consumed;
        } else if (i < sig.n_required) {
            // The count reported is the position of the first missing parameter.
            raise_count(sig, true, i);
        }
    }
    if (consumed == PyDict_Size(kwargs)) return;

    // Some keyword is left over: the first offending key decides the error.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(module::state().type_error, "%.200s() keywords must be strings", sig.name);
            throw py::ErrorSet{};
        }
        if (param_index(sig, key, static_cast<int>(n), sig.n_params) >= 0) continue;
        if (param_index(sig, key, 0, static_cast<int>(n)) >= 0) {
            PyErr_Format(module::state().type_error,
                         "%s() got multiple values for keyword argument '%U'", sig.name, key);
        } else {
            PyErr_Format(module::state().type_error, "%s() got an unexpected keyword argument '%U'",
                         sig.name, key);
        }
        throw py::ErrorSet{};
    }
}

void validate_buffer(const Py_buffer& buf, int ndim, char format_char, std::size_t itemsize,
                     const char* type_name) {
    PyObject* value_error = module::state().value_error;
    if (buf.ndim != ndim) {
        PyErr_Format(value_error, "Buffer has wrong number of dimensions (expected %d, got %d)",
                     ndim, buf.ndim);
        throw py::ErrorSet{};
    }
    const char* fmt = buf.format != nullptr ? buf.format : "B";
    if (!format_matches(fmt, format_char)) {
        bool big_endian = false;
        const char* got = describe_format(fmt, big_endian);
        if (big_endian) {
            PyErr_SetString(value_error,
                            "Big-endian buffer not supported on little-endian compiler");
        } else {
            PyErr_Format(value_error, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                         type_name, "'", got);
        }
        throw py::ErrorSet{};
    }
    const auto got_size = static_cast<std::size_t>(buf.itemsize);
    if (got_size != itemsize) {
        PyErr_Format(value_error,
                     "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                     got_size, got_size > 1 ? "s" : "", type_name, itemsize,
                     itemsize > 1 ? "s" : "");
        throw py::ErrorSet{};
    }
    if (buf.len > 0 && buf.suboffsets != nullptr) {
        for (int a = 0; a < ndim; ++a) {
            if (buf.suboffsets[a] >= 0) {
                PyErr_Format(value_error,
                             "Buffer not compatible with direct access in dimension %d.", a);
                throw py::ErrorSet{};
            }
        }
    }
}

std::int32_t count(std::int64_t extent, const char* param, int axis) {
    if (extent > INT32_MAX) {
        PyErr_Format(module::state().value_error, "%s has %lld %s; at most %d are supported", param,
                     static_cast<long long>(extent), axis == 0 ? "rows" : "columns", INT32_MAX);
        throw py::ErrorSet{};
    }
    return static_cast<std::int32_t>(extent);
}

double to_double(PyObject* obj, double fallback) {
    if (obj == nullptr) return fallback;
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) throw py::ErrorSet{};
    return v;
}

bool truthy(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False || obj == Py_None) return false;
    return py::is_true(obj);
}

bool equals(PyObject* obj, PyObject* value) {
    py::Ref result = py::check(PyObject_RichCompare(obj, value, Py_EQ));
    return truthy(result.get());
}

}  // namespace vaskel::args
