/*
 * Gives Python the memory report as a function; entry turns an error thrown inside into a NULL
 * return.
 */
#include "package/vaskel/cfunc/functions.hpp"
#include "package/vaskel/cfunc/module.hpp"
#include "package/vaskel/cfunc/report.hpp"

namespace vaskel::module {

PyObject* print_memory_usage(PyObject*, PyObject*) {
    return entry("vaskel.cfunc.print_memory_usage", [] {
        report::print_memory_usage();
        Py_RETURN_NONE;
    });
}

}  // namespace vaskel::module
