// The exported functions, one file each, and the two parts their bodies share:
// the scratch the core's fast forms run in, and the result chosen by `full`.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "package/vaskel/cfunc/args.hpp"
#include "package/vaskel/cfunc/py.hpp"

namespace vaskel::module {

PyObject* print_memory_usage(PyObject* self, PyObject* unused);
PyObject* fwd_bkwd(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* fwd_bkwd_fast(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* fwd_bkwd_lowmem(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* fwd_bkwd_scaled(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* viterbi_path(PyObject* self, PyObject* args, PyObject* kwargs);

// Scratch of `size` elements for a kernel, or none when there is no memory
// for it: every kernel given an empty scratch runs its plain loops over the
// views instead, to the same results.
template <class T>
std::vector<T> scratch_or_empty(std::size_t size) {
    try {
        return std::vector<T>(size);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// The other three members of the tuple (post, fwd, bwd, tot_ll) a posterior
// function returns for full=True.
struct FullResult {
    py::Ref fwd;
    py::Ref bwd;
    py::Ref tot_ll;
};

// What a posterior function returns: post for full == False, the tuple with
// the members `rest()` makes (only then) for full == True, else None. The
// comparisons run in that order, as Python's `if full == False: ... elif
// full == True: ...` does.
template <class Rest>
PyObject* by_full(PyObject* full, py::Ref post, Rest&& rest) {
    if (args::equals(full, Py_False)) return post.release();
    if (args::equals(full, Py_True)) {
        const FullResult r = rest();
        return py::check(PyTuple_Pack(4, post.get(), r.fwd.get(), r.bwd.get(), r.tot_ll.get()))
            .release();
    }
    Py_RETURN_NONE;
}

}  // namespace vaskel::module
