/*
 * Turns the argument tuple and keyword dict of a Python call into C++ values and reports what does
 * not fit as a Python exception. match sorts the arguments into parameter slots; the Strided
 * constructor then hands each acquired buffer to validate_buffer, while to_double, truthy and
 * equals deal with single objects. Errors raised here set the Python error first and then throw
 * py::ErrorSet, so whoever catches it finds an exception pending. note_failed_conversion relies on
 * that order: it describes the rejected object and attaches the text to the exception already
 * pending.
 */
#include "package/vaskel/cfunc/args.hpp"

#include <cstring>
#include <new>
#include <string>

#include "package/vaskel/cfunc/module.hpp"

namespace vaskel::args {
namespace {

// With 5 of 7 parameters required, 3 given yields "at least 5 positional arguments (3 given)" and
// 8 given yields "at most 7". When required and total counts agree, both cases say "exactly".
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
    // The half-open range lets match ask separately about parameters still open to keywords and
    // those already filled by position.
    for (int i = from; i < to; ++i) {
        const int cmp = PyUnicode_CompareWithASCIIString(key, sig.params[i]);
        // -1 also means that the key sorts before the name, so only a pending exception marks a
        // real failure.
        if (cmp == -1 && PyErr_Occurred()) throw py::ErrorSet{};
        if (cmp == 0) return i;
    }
    return -1;
}

// Describes the element type of a buffer format for the dtype-mismatch message.
const char* describe_format(const char* fmt, bool& big_endian) {
    big_endian = false;
    if (*fmt == '>' || *fmt == '!') {
        // The null result goes with the flag: a caller has to test big_endian before it prints the
        // returned text.
        big_endian = true;
        return nullptr;
    }
    if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
    // A repeat count is skipped, so "3d" is described as 'double' although format_matches rejects
    // it.
    while (*fmt >= '0' && *fmt <= '9')
        ++fmt;
    // The Z prefix changes the answer for f, d and g only: "Zd" gives 'complex double'.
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
    // '>' and '!' are not skipped, so big-endian formats fail the comparison below. Dropping '='
    // also drops its standard sizes ("=l" has 4 bytes), which is why validate_buffer compares the
    // item size as well.
    if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
    // Requiring the terminator right after the letter turns away repeats and records such as "dd".
    if (fmt[0] == want && fmt[1] == '\0') return true;
    // 64-bit integers are 'l' or 'q' depending on the platform's C long.
    return want == 'l' && sizeof(long) != 8 && fmt[0] == 'q' && fmt[1] == '\0';
}

#if PY_VERSION_HEX >= 0x030B0000
// str(obj), or "" (and no error) when that fails.
std::string text_of(PyObject* obj) {
    PyObject* s = PyObject_Str(obj);
    const char* u = s != nullptr ? PyUnicode_AsUTF8(s) : nullptr;
    // The characters belong to s, so they are copied before its reference is dropped.
    std::string text = u != nullptr ? u : "";
    if (u == nullptr) PyErr_Clear();
    Py_XDECREF(s);
    return text;
}

// What a buffer request for reading alone reports about an object.
struct Exported {
    bool buffer = false;
    bool readonly = false;
    bool is_double = false;  // one native 8-byte floating-point number per element
    int ndim = 0;
    std::string shape;   // "(4, 8)"
    std::string format;  // the buffer's format string
};

// Asks with PyBUF_RECORDS_RO, where Strided asks for a writable buffer, so an array refused for
// being read-only can still be described. An object without a usable buffer gives the default
// Exported and leaves no error behind.
Exported exported(PyObject* obj) {
    Exported e;
    if (!PyObject_CheckBuffer(obj)) return e;
    Py_buffer b;
    if (PyObject_GetBuffer(obj, &b, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return e;
    }
    e.buffer = true;
    e.readonly = b.readonly != 0;
    e.ndim = b.ndim;
    // In the buffer protocol a null format means unsigned bytes.
    e.format = b.format != nullptr ? b.format : "B";
    e.is_double = format_matches(e.format.c_str(), 'd') && b.itemsize == 8;
    e.shape = "(";
    for (int a = 0; a < b.ndim; ++a) {
        if (a > 0) e.shape += ", ";
        e.shape += std::to_string(b.shape != nullptr ? b.shape[a] : b.len / b.itemsize);
    }
    // Follows Python's tuple notation: one dimension of 8 reads "(8,)", none reads "()".
    e.shape += b.ndim == 1 ? ",)" : ")";
    PyBuffer_Release(&b);
    return e;
}

// The note for the argument `obj` of parameter `p`.
std::string conversion_note(const Param& p, PyObject* obj, int ndim, const char* element) {
    const char* fn = p.sig.name;
    const std::string param = p.sig.params[p.index];
    std::string note = param + " (argument " + std::to_string(p.index + 1) + " of " + fn +
                       "): " + Py_TYPE(obj)->tp_name;
    // A number parameter stops here, before element is read, so to_double may pass null for it.
    if (ndim == 0) return note + ". " + fn + " needs a number here (anything float() accepts).";

    const Exported e = exported(obj);
    std::string dtype;
    if (e.buffer) {
        // Having a dtype is what marks an object as NumPy-like further down; for others the lookup
        // error is cleared and the buffer's format string is shown instead.
        PyObject* d = PyObject_GetAttrString(obj, "dtype");
        if (d != nullptr) {
            dtype = text_of(d);
            Py_DECREF(d);
        } else {
            PyErr_Clear();
        }
        note += " of shape " + e.shape;
        note += dtype.empty() ? ", format '" + e.format + "'" : ", dtype " + dtype;
        if (e.readonly) note += ", read-only";
    }
    note += ". " + std::string(fn) + " needs a writable " + std::to_string(ndim) + "-dimensional " +
            element + " array here";
    if (e.buffer && e.ndim != ndim) note += " (this one has " + std::to_string(e.ndim) + ")";
    // An array type of NumPy's (with astype and copy) or another exporter.
    const bool numpy_like = !dtype.empty();
    // Only the first remedy that applies is given. A read-only int array is told to use astype,
    // whose result is a new writable array, so the read-only advice would be superfluous. A
    // writable float64 array with the wrong number of dimensions gets no remedy.
    if (!e.buffer) {
        note += "; pass np.asarray(" + param + ", dtype=np.float64)";
    } else if (!e.is_double) {
        note += numpy_like ? "; pass " + param + ".astype(np.float64)"
                           : "; pass np.asarray(" + param + ", dtype=np.float64)";
    } else if (e.readonly) {
        note += numpy_like ? "; pass " + param + ".copy()" : "; pass np.array(" + param + ")";
        note += ": every array argument must be writable, even one that is only read";
        if (numpy_like) {
            note +=
                " (read-only ones come from np.broadcast_to, files memory-mapped for "
                "reading, or a writeable flag turned off)";
        }
    }
    return note + ".";
}

// Adds `note` to the pending exception; an error on the way is dropped.
void add_note(PyObject* note) {
#if PY_VERSION_HEX >= 0x030C0000
    // Taking the exception out lets add_note run with no error set; a failure of that call is
    // cleared before the original goes back.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* r = PyObject_CallMethod(exc, "add_note", "O", note);
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
    PyErr_SetRaisedException(exc);
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // The fetched value may not be an exception instance yet, and add_note is a method of the
    // instance.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    PyObject* r = PyObject_CallMethod(value, "add_note", "O", note);
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
    PyErr_Restore(type, value, tb);
#endif
}
#endif

}  // namespace

void note_failed_conversion(const Param& p, PyObject* obj, int ndim, const char* element) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    if (!PyErr_Occurred()) return;
    py::PendingError pending;  // kept aside while the note is made
    PyObject* note = nullptr;
    // The function is noexcept, so an allocation failure escaping from the string building would
    // end the process; it costs the note instead.
    try {
        note = PyUnicode_FromString(conversion_note(p, obj, ndim, element).c_str());
    } catch (const std::bad_alloc&) {
    }
    // Clears the error of a failed note before the original exception is put back.
    if (note == nullptr) PyErr_Clear();
    pending.restore();
    // Has to follow restore, because add_note works on the pending exception.
    if (note != nullptr) add_note(note);
    Py_XDECREF(note);
#else
    (void)p, (void)obj, (void)ndim, (void)element;
#endif
}

// Positional arguments fill the first slots, then each remaining parameter is looked up in kwargs.
// Comparing the number of hits with the dict's size shows whether a keyword is left over, so the
// keys are walked only to word an error. The pointers stored in out stay valid only while args and
// kwargs hold the objects.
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
    // Starts behind the positional arguments, so a keyword repeating one of them stays uncounted
    // and surfaces as left over. With two positionals and t=..., fwd_bkwd stops at i = 2 (fwd) and
    // reports 2 given.
    for (int i = static_cast<int>(n); i < sig.n_params; ++i) {
        py::Ref key = py::from_str(sig.params[i]);
        PyObject* value = PyDict_GetItemWithError(kwargs, key.get());
        // Null stands for both an absent key and a failed lookup; only the latter leaves an error
        // set.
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
        // Comes before param_index, whose comparison needs a str.
        if (!PyUnicode_Check(key)) {
            PyErr_Format(module::state().type_error, "%.200s() keywords must be strings", sig.name);
            throw py::ErrorSet{};
        }
        // Such a key was consumed by the lookup above and is not the offender.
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

// Strided copies ndim entries of shape and strides once this returns, so the dimension check
// guards those reads.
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
    // A matching letter does not settle the width, since l may have 4 or 8 bytes.
    if (got_size != itemsize) {
        PyErr_Format(value_error,
                     "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                     got_size, got_size > 1 ? "s" : "", type_name, itemsize,
                     itemsize > 1 ? "s" : "");
        throw py::ErrorSet{};
    }
    // A suboffset of 0 or more means a pointer must be followed along that axis, which a view of
    // data, shape and strides cannot express. Without elements there is nothing to follow.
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
    // 2147483647 passes and 2147483648 raises, so the cast below keeps the value.
    if (extent > INT32_MAX) {
        PyErr_Format(module::state().value_error, "%s has %lld %s; at most %d are supported", param,
                     static_cast<long long>(extent), axis == 0 ? "rows" : "columns", INT32_MAX);
        throw py::ErrorSet{};
    }
    return static_cast<std::int32_t>(extent);
}

double to_double(PyObject* obj, double fallback, const Param& p) {
    if (obj == nullptr) return fallback;
    // An exact float is read directly; subclasses and other types go through the general
    // conversion, which may run Python code.
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    const double v = PyFloat_AsDouble(obj);
    // -1.0 is also a legitimate value, so the error indicator decides.
    if (v == -1.0 && PyErr_Occurred()) {
        note_failed_conversion(p, obj, 0, nullptr);
        throw py::ErrorSet{};
    }
    return v;
}

bool truthy(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False || obj == Py_None) return false;
    return py::is_true(obj);
}

bool equals(PyObject* obj, PyObject* value) {
    // The comparison may return an object other than a bool, such as a NumPy array, hence the
    // truth test. Equality also lets 1 match True and 0 match False.
    py::Ref result = py::check(PyObject_RichCompare(obj, value, Py_EQ));
    return truthy(result.get());
}

}  // namespace vaskel::args
