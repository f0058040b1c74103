/*
 * Builds each printed line as a Python string and passes it to the print object kept in the module
 * state. The intermediate objects sit in py::Ref, so a step that fails throws ErrorSet and
 * releases what was made before it. The bounds-error report cannot throw, so it works on the
 * thread's error state directly and consumes the error it raises.
 */
#include "package/vaskel/cfunc/report.hpp"

#include "package/vaskel/cfunc/module.hpp"

namespace vaskel::report {

namespace {
void print_object(PyObject* text) {
    py::call(module::state().print, {text});
}
}  // namespace

void print_text(const char* text) {
    py::Ref s = py::from_str(text);
    print_object(s.get());
}

void print_formatted(const char* prefix, PyObject* value, const char* spec) {
    py::Ref spec_str = py::from_str(spec);
    py::Ref formatted = py::check(PyObject_Format(value, spec_str.get()));
    py::Ref head = py::from_str(prefix);
    py::Ref line = py::check(PyUnicode_Concat(head.get(), formatted.get()));
    print_object(line.get());
}

void print_formatted(const char* prefix, double value, const char* spec) {
    py::Ref v = py::from_double(value);
    print_formatted(prefix, v.get(), spec);
}

// The space in the spec keeps a column for the sign: -12.5 prints as "-12.500" and 12.5 as "
// 12.500".
void print_total_ll(PyObject* tot_ll) {
    print_formatted("Total Log likelihood: ", tot_ll, " .3f");
}
void print_total_ll(double tot_ll) {
    print_formatted("Total Log likelihood: ", tot_ll, " .3f");
}

void warn(const std::string& message) {
    py::check_status(PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1));
}

std::string repr(double value) {
    // The flag keeps whole numbers recognisable as floats: 1.0 gives "1.0", not "1". The text is
    // CPython's allocation, hence PyMem_Free below.
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw py::ErrorSet{};
    std::string s = text;
    PyMem_Free(text);
    return s;
}

void print_memory_usage() {
    const module::State& st = module::state();
    py::Ref psutil = module::global(st.str_psutil);
    py::Ref process_type = py::getattr(psutil.get(), "Process");
    py::Ref os = module::global(st.str_os);
    py::Ref getpid = py::getattr(os.get(), "getpid");
    py::Ref pid = py::call(getpid.get(), {});
    py::Ref process = py::call(process_type.get(), {pid.get()});
    py::Ref memory_info = py::getattr(process.get(), "memory_info");
    py::Ref info = py::call(memory_info.get(), {});
    py::Ref rss = py::getattr(info.get(), "rss");
    py::Ref divisor = py::from_double(1e6);
    py::Ref mb_usage = py::check(PyNumber_TrueDivide(rss.get(), divisor.get()));
    py::Ref empty_spec = py::from_str("");
    py::Ref number = py::check(PyObject_Format(mb_usage.get(), empty_spec.get()));
    py::Ref line = py::check(PyUnicode_FromFormat("Memory Usage: %U mB", number.get()));
    print_object(line.get());
}

void call_print_memory_usage() {
    py::Ref f = module::global(module::state().str_print_memory_usage);
    py::call(f.get(), {});
}

void helper_error(const char* context, int axis) noexcept {
    PyObject* index_error = PyExc_IndexError;
    try {
        index_error = module::state().index_error;
    } catch (const py::ErrorSet&) {
        // The built-in IndexError stays in use, and the failed lookup's error must not linger.
        PyErr_Clear();
    }
    PyErr_Format(index_error, "Out of bounds on buffer access (axis %d)", axis);
    py::PendingError pending;
    // PyErr_PrintEx consumes the current exception, so it gets a second reference; the kept one is
    // restored afterwards for PyErr_WriteUnraisable.
    pending.restore_copy();
    PyErr_PrintEx(1);  // displays it and records it as the last exception
    pending.restore();
    PyObject* ctx = PyUnicode_FromString(context);
    PyErr_WriteUnraisable(ctx != nullptr ? ctx : Py_None);
    Py_XDECREF(ctx);
}

}  // namespace vaskel::report
