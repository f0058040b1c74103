// Entry point of vaskel.cfunc: the module definition, the exec step, the
// function table with the docstrings, name resolution and traceback frames.
#include "package/vaskel/cfunc/module.hpp"

#include <frameobject.h>

#include "core/interrupt.hpp"
#include "core/vmath/vmath.hpp"
#include "core/vector_ops.hpp"
#include "package/vaskel/cfunc/functions.hpp"
#include "package/vaskel/cfunc/report.hpp"

namespace vaskel::module {
namespace {

// Also handed to each function as its module name in exec, since the unbound functions have no
// module object to take it from.
constexpr const char* kModuleName = "vaskel.cfunc";

// The module whose namespace the functions use. The function objects are not
// bound to the module (they are plain built-in functions), so they find it
// here; it is set by the exec step and cleared when that module goes away.
PyObject* live_module = nullptr;

// CPython returns null here until it has allocated the state, so traverse and clear test the
// result; the other callers run once exec has begun.
State* state_of(PyObject* m) {
    return static_cast<State*>(PyModule_GetState(m));
}

// Docstrings, exactly as the functions present themselves, each after its
// text signature ("name(parameters)", a line "--" and an empty line): CPython
// gives that to help(), inspect.signature and IDEs as __text_signature__ and
// leaves it out of __doc__.
constexpr const char kDocPrintMemoryUsage[] =
    "print_memory_usage()\n--\n\n"
    "Print the current Memory Usage in mB";
constexpr const char kDocFwdBkwd[] =
    "fwd_bkwd(e_mat, t_mat, fwd, bwd, t, full=False, output=True)\n--\n\n"
    "Takes emission and transition probabilities, and calculates posteriors.\n"
    "    Input: kxl matrices of emission, transition\n"
    "    and initialized fwd and bwd probabilities. Given in normal space\n"
    "    full: Boolean whether to return everything.\n"
    "    output: Whether to print output useful for monitoring";
constexpr const char kDocFwdBkwdFast[] =
    "fwd_bkwd_fast(e_mat, t_mat, in_val=0.0001, full=False, output=True)\n--\n\n"
    "Takes emission and transition probabilities, and calculates posteriors.\n"
    "    Uses speed-up specific for Genotype data (pooling same transition rates)\n"
    "    Input:\n"
    "    e_mat: Emission probabilities [k x l] (normal space)\n"
    "    t_mat: Transition Matrix: [l x 3 x 3]  (normal space)\n"
    "    in_val: Intitial probability of single symmetric state (normal space)\n"
    "    full: Boolean whether to return everything (post, fwd1, bwd1, tot_ll)\n"
    "    output: Whether to print output useful for monitoring\n"
    "    Otherwise only posterior mat [kxl] of post is returned\n"
    "    ";
constexpr const char kDocFwdBkwdLowmem[] =
    "fwd_bkwd_lowmem(e_mat, t_mat, in_val=0.0001, full=False, output=True)\n--\n\n"
    "Takes emission and transition probabilities, and calculates posteriors.\n"
    "    Uses speed-up specific for Genotype data (pooling same transition rates)\n"
    "    Low-Mem: Do no save the full FWD BWD and Posterior. Use temporary\n"
    "    Arrays for saving. Only return 0-posterior. useful for large symmetric state arrays.\n"
    "    Input:\n"
    "    e_mat0: Emission probabilities [k x l] (normal space)\n"
    "    t_mat: Transition Matrix: [l x 3 x 3]  (normal space)\n"
    "    in_val: Intitial probability of single symmetric state (normal space)\n"
    "    full: Boolean whether to return everything (post, fwd1, bwd1, tot_ll)\n"
    "    Otherwise only posterior mat [kxl] of post is returned";
constexpr const char kDocFwdBkwdScaled[] =
    "fwd_bkwd_scaled(e_mat, t_mat, in_val=0.0001, full=False, output=True)\n--\n\n"
    "Takes emission and transition probabilities, and calculates posteriors.\n"
    "    Uses speed-up specific for Genotype data (pooling same transition rates)\n"
    "    Uses rescaling of fwd and bwd matrices\n"
    "    e_mat: Emission probabilities [k x l] (normal space)\n"
    "    t_mat: Transition Matrix: [l x 3 x 3]  (normal space)\n"
    "    in_val: Intitial probability of single symmetric state (normal space)\n"
    "    full: Boolean whether to return everything (post, fwd1, bwd1, tot_ll)\n"
    "    output: Whether to print output useful for monitoring\n"
    "    Otherwise only posterior mat [kxl] of post is returned\n"
    "    ";
constexpr const char kDocViterbiPath[] =
    "viterbi_path(e_mat0, t_mat0, end_p0)\n--\n\n"
    "Implementation of a Viterbi Path.\n"
    "    e_mat0  Matrices with Emission Probabilities, [k,l] (log space)\n"
    "    t_mat: Transition Matrix: [l x 3 x 3]  (normal space)\n"
    "    end_p: probability to begin/end in states [k]";

// A function taking keywords has three parameters while PyCFunction has two. The step through void
// (*)() keeps compilers from warning about mismatched function types. CPython calls with three
// arguments because of METH_KEYWORDS, so an entry that uses this macro must carry that flag.
#define VASKEL_KW_FUNCTION(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

#ifdef VASKEL_TEST_HOOKS
// Test builds only: which exp/log path the kernels use, and a way to choose it.
PyObject* math_path(PyObject*, PyObject*) {
    return PyUnicode_FromString(vmath::path_name(vmath::active_path()));
}

// Tries the argument against the name of each path. The result is read back from active_path
// rather than echoed, so the caller sees what is in force after the request.
PyObject* set_math_path(PyObject*, PyObject* name) {
    for (vmath::Path p : {vmath::Path::scalar, vmath::Path::avx2, vmath::Path::avx512}) {
        // PyUnicode_CompareWithASCIIString needs a str, so the type test must come first. An
        // object of another type matches nothing and ends in the same ValueError as an unknown
        // name.
        if (PyUnicode_Check(name) &&
            PyUnicode_CompareWithASCIIString(name, vmath::path_name(p)) == 0) {
            vmath::force_path(p);
            return PyUnicode_FromString(vmath::path_name(vmath::active_path()));
        }
    }
    PyErr_SetString(PyExc_ValueError, "expected 'scalar', 'avx2' or 'avx512'");
    return nullptr;
}

// The null entry ends the table: the loop in exec stops at the first null ml_name.
PyMethodDef test_hooks[] = {
    {"_math_path", math_path, METH_NOARGS, nullptr},
    {"_set_math_path", set_math_path, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
#endif

// In the order in which they are bound.
PyMethodDef functions[] = {
    {"print_memory_usage", print_memory_usage, METH_NOARGS, kDocPrintMemoryUsage},
    {"fwd_bkwd", VASKEL_KW_FUNCTION(fwd_bkwd), METH_VARARGS | METH_KEYWORDS, kDocFwdBkwd},
    {"fwd_bkwd_fast", VASKEL_KW_FUNCTION(fwd_bkwd_fast), METH_VARARGS | METH_KEYWORDS,
     kDocFwdBkwdFast},
    {"fwd_bkwd_lowmem", VASKEL_KW_FUNCTION(fwd_bkwd_lowmem), METH_VARARGS | METH_KEYWORDS,
     kDocFwdBkwdLowmem},
    {"fwd_bkwd_scaled", VASKEL_KW_FUNCTION(fwd_bkwd_scaled), METH_VARARGS | METH_KEYWORDS,
     kDocFwdBkwdScaled},
    {"viterbi_path", VASKEL_KW_FUNCTION(viterbi_path), METH_VARARGS | METH_KEYWORDS,
     kDocViterbiPath},
    {nullptr, nullptr, 0, nullptr},
};

// Returns an owned reference as a raw pointer, ready to be stored in State, which has raw members
// that clear releases.
PyObject* intern(const char* s) {
    PyObject* p = PyUnicode_InternFromString(s);
    if (p == nullptr) throw py::ErrorSet{};
    return p;
}

// The release passes ownership to the caller, so the result has to go into a State member or be
// released by hand.
PyObject* builtin(PyObject* builtins, const char* name) {
    return py::getattr(builtins, name).release();
}

// The interned name `text` from the state's cache (made and kept on a miss;
// made afresh, not kept, if the cache is full).
py::Ref cached_name(State* st, const char* text) {
    // Slots fill from the front without gaps, so the first null key proves a miss and is also the
    // slot to fill. Keys are compared as addresses, not as text: the same text at two addresses
    // takes two slots, both holding the same interned object.
    for (int i = 0; i < State::kNames; ++i) {
        if (st->name_keys[i] == text) return py::Ref::borrow(st->names[i]);
        if (st->name_keys[i] == nullptr) {
            // The name is stored before its key because intern may throw; the slot then still
            // reads as free and the next call tries it again.
            st->names[i] = intern(text);
            st->name_keys[i] = text;
            return py::Ref::borrow(st->names[i]);
        }
    }
    // Reached when all 32 slots hold other addresses. The caller then owns the sole reference made
    // here, and the next lookup of this text interns it again.
    return py::Ref::steal(intern(text));
}

// The module takes its own reference to the value, so callers keep theirs and let it go as usual.
void bind(PyObject* m, const char* name, PyObject* value) {
    py::check_status(PyObject_SetAttrString(m, name, value));
}

// The kernels' interrupt hook: runs the signal handlers that are due (on the
// main thread; elsewhere there are none), true when one raised.
bool signal_handler_raised() noexcept {
    // A nonzero result means that the handler's exception is already set, which is the error that
    // entry expects to find when it catches Interrupted.
    return PyErr_CheckSignals() != 0;
}

// Fills the state and the namespace in order of need: builtins first, then names, imports, DTYPE,
// functions and hooks. The function is called from C, so failures are caught here and become -1
// with a Python error set.
int exec(PyObject* m) {
    State* st = state_of(m);
    // Must come before the first call of global below, which finds both the state and the
    // namespace through this pointer.
    live_module = m;
    try {
        py::Ref builtins = py::check(PyImport_ImportModule("builtins"));
        // The state owns this reference; builtin reads the attributes below from it, and global
        // later uses it as the fallback for names missing from the module.
        st->builtins = builtins.release();
        st->print = builtin(st->builtins, "print");
        st->index_error = builtin(st->builtins, "IndexError");
        st->value_error = builtin(st->builtins, "ValueError");
        st->type_error = builtin(st->builtins, "TypeError");
        st->name_error = builtin(st->builtins, "NameError");
        st->zero_division_error = builtin(st->builtins, "ZeroDivisionError");
        st->assertion_error = builtin(st->builtins, "AssertionError");
        st->attribute_error = builtin(st->builtins, "AttributeError");
        st->str_np = intern("np");
        st->str_dtype = intern("DTYPE");
        st->str_psutil = intern("psutil");
        st->str_os = intern("os");
        st->str_print_memory_usage = intern("print_memory_usage");
        // The tuple takes its own reference to the name, so the temporary from cached_name may go
        // at the end of this statement. np::with_dtype passes the tuple as the keyword names of
        // its calls.
        st->kw_dtype = py::check(PyTuple_Pack(1, cached_name(st, "dtype").get())).release();

        // Each pair is the module to import and the name it is bound to, so numpy appears as np.
        // If one import fails, its exception ends exec and the import of this module fails with
        // it.
        const char* const imports[][2] = {{"numpy", "np"}, {"psutil", "psutil"}, {"os", "os"}};
        for (const auto& [module_name, bound_as] : imports) {
            py::Ref imported = py::check(PyImport_ImportModule(module_name));
            bind(m, bound_as, imported.get());
        }
        // Finds numpy through the namespace, so it works only after the loop above has bound np.
        py::Ref numpy = global(st->str_np);
        py::Ref float64 = py::getattr(numpy.get(), "float64");
        bind(m, "DTYPE", float64.get());

        py::Ref module_name = py::from_str(kModuleName);
        for (PyMethodDef* def = functions; def->ml_name != nullptr; ++def) {
            // The null self leaves the function unbound; it reaches its module through live_module
            // when called.
            py::Ref f = py::check(PyCFunction_NewEx(def, nullptr, module_name.get()));
            bind(m, def->ml_name, f.get());
        }
#ifdef VASKEL_TEST_HOOKS
        for (PyMethodDef* def = test_hooks; def->ml_name != nullptr; ++def) {
            py::Ref f = py::check(PyCFunction_NewEx(def, nullptr, module_name.get()));
            bind(m, def->ml_name, f.get());
        }
#endif
        // The hooks go in after the steps above have succeeded; an import that fails earlier
        // leaves through the handlers below without setting them.
        set_helper_error_hook(report::helper_error);
        set_interrupt_hook(signal_handler_raised);
        return 0;
    } catch (const py::ErrorSet&) {
    } catch (const std::bad_alloc&) {
        // ErrorSet means a Python error is already set, while bad_alloc is a plain C++ exception
        // and needs one made. Either way an exception is pending when add_traceback runs.
        PyErr_NoMemory();
    }
    add_traceback("init vaskel.cfunc");
    return -1;
}

// Every reference the state holds.
template <class F>
void for_each_ref(State& st, F&& f) {
    // Both traverse and clear rely on this list. A reference member added to State must be added
    // here too, or the garbage collector would not see it and clear would not release it. The
    // callback gets the address of the member, not its value, so that clear can set it to null.
    for (PyObject** p :
         {&st.builtins, &st.print, &st.index_error, &st.value_error, &st.type_error, &st.name_error,
          &st.zero_division_error, &st.assertion_error, &st.attribute_error, &st.str_np,
          &st.str_dtype, &st.str_psutil, &st.str_os, &st.str_print_memory_usage, &st.kw_dtype}) {
        f(p);
    }
    // Unused slots are null, so a callback must accept null: traverse tests for it and Py_CLEAR
    // ignores it.
    for (PyObject*& p : st.names)
        f(&p);
}

// Reports the held references to the garbage collector, so that cycles running through the module
// can be found.
int traverse(PyObject* m, visitproc visit, void* arg) {
    State* st = state_of(m);
    // The collector may reach a module whose state has not been allocated yet.
    if (st == nullptr) return 0;
    int status = 0;
    for_each_ref(*st, [&](PyObject** p) {
        // A nonzero result from visit must stop the walk and be returned. The loop itself runs on,
        // but the status test turns the remaining steps into no-ops.
        if (status == 0 && *p != nullptr) status = visit(*p, arg);
    });
    return status;
}

// May run twice for one module, from the collector and again from free_module; the second run
// finds null members and changes nothing.
int clear(PyObject* m) {
    State* st = state_of(m);
    if (st == nullptr) return 0;
    // Comes before the references are dropped, because dropping them can run Python code; such
    // code then gets the ImportError from state instead of a half-emptied State. The comparison
    // keeps an older module from unsetting the pointer after a newer one has taken it over.
    if (live_module == m) live_module = nullptr;
    for_each_ref(*st, [](PyObject** p) { Py_CLEAR(*p); });
    // Keys must go together with the names: a key left behind would match in cached_name and hand
    // out a null name.
    for (const char*& key : st->name_keys)
        key = nullptr;
    return 0;
}

// Releases the references when the module is deallocated without the collector having called
// clear.
void free_module(void* m) {
    clear(static_cast<PyObject*>(m));
}

// The exec slot selects multi-phase initialisation: CPython creates the module object from the
// definition and then calls exec on it.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // The functions find their namespace through one process-wide pointer.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// CPython allocates sizeof(State) bytes for each module and fills them with zeros. No constructor
// or destructor of State runs, so null must remain the right initial value for its members, and
// clear has to do the releasing.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    nullptr,  // no module docstring
    sizeof(State),
    nullptr,  // functions are created by the exec step, unbound
    slots,
    traverse,
    clear,
    free_module,
};

}  // namespace

py::Ref live_module_ref() noexcept {
    return py::Ref::borrow(live_module);
}

// The returned reference points into the module's own storage and is valid while that module
// lives; entry holds the module for the length of a call.
State& state() {
    if (live_module == nullptr) {
        PyErr_SetString(PyExc_ImportError, "vaskel.cfunc is not initialised");
        throw py::ErrorSet{};
    }
    return *state_of(live_module);
}

py::Ref name(const char* text) {
    return cached_name(&state(), text);
}

// The namespace is read at each call, so a name rebound in the module takes effect at the next
// lookup. If np is deleted from the module and builtins has none, the result is NameError "name
// 'np' is not defined".
py::Ref global(PyObject* name) {
    State& st = state();
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(live_module), name);
    // The dictionary lends its reference, hence borrow, while PyObject_GetAttr below returns a new
    // one, hence steal. Mixing them up would leak the object or release it too early.
    if (value != nullptr) return py::Ref::borrow(value);
    // A null from the dictionary means either a missing key or a failed lookup; just the missing
    // key may go on to builtins.
    if (PyErr_Occurred()) throw py::ErrorSet{};
    value = PyObject_GetAttr(st.builtins, name);
    if (value != nullptr) return py::Ref::steal(value);
    // An AttributeError here means that the name is missing from builtins too. Other exceptions
    // pass on unchanged.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(st.name_error, "name '%U' is not defined", name);
    }
    throw py::ErrorSet{};
}

void raise_bounds_error(const BoundsError& e) noexcept {
    PyObject* index_error = PyExc_IndexError;
    // Reads the state directly instead of calling state(), which throws without a live module and
    // would end the process from a noexcept function.
    if (live_module != nullptr) index_error = state_of(live_module)->index_error;
    PyErr_Format(index_error, "Out of bounds on buffer access (axis %d)", e.axis);
}

// Builds an empty code object and a frame for it, so that the traceback shows a line for the C++
// function. If a step fails, the frame is left out and the original exception matters more.
void add_traceback(const char* function) noexcept {
    // Sets the pending exception aside, since the Python calls below should not run with an error
    // set.
    py::PendingError pending;
    PyCodeObject* code = PyCode_NewEmpty("vaskel/cfunc.cpp", function, 0);
    if (code == nullptr) {
        // Drops the error from building the code object; the original exception is held in pending
        // and is not touched.
        PyErr_Clear();
        return;
    }
    py::Ref code_ref = py::Ref::steal(reinterpret_cast<PyObject*>(code));
    // A frame needs a globals dictionary; without a live module a new empty one serves.
    py::Ref globals = live_module != nullptr ? py::Ref::borrow(PyModule_GetDict(live_module))
                                             : py::Ref::steal(PyDict_New());
    if (!globals) {
        PyErr_Clear();
        return;
    }
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals.get(), nullptr);
    if (frame == nullptr) {
        PyErr_Clear();
        return;
    }
    py::Ref frame_ref = py::Ref::steal(reinterpret_cast<PyObject*>(frame));
    // PyTraceBack_Here adds the frame to the exception that is currently set, so the original has
    // to be put back first.
    pending.restore();
    PyTraceBack_Here(frame);
}

}  // namespace vaskel::module

// Exported by name: Python 3.8's PyMODINIT_FUNC carries no visibility of its own.
#pragma GCC visibility push(default)
PyMODINIT_FUNC PyInit_cfunc() {
    // Returns the definition rather than a finished module; the import machinery makes the module
    // and runs exec afterwards.
    return PyModuleDef_Init(&vaskel::module::definition);
}
#pragma GCC visibility pop
