// Monitoring output and failure reports: the lines printed with the built-in
// `print`, the memory report, and the helpers' unraisable error reports.
#pragma once

#include <string>

#include "package/vaskel/cfunc/py.hpp"

namespace vaskel::report {

// print(text)
void print_text(const char* text);
// print(prefix + format(value, spec))
void print_formatted(const char* prefix, PyObject* value, const char* spec);
void print_formatted(const char* prefix, double value, const char* spec);
// "Total Log likelihood: " with the value formatted " .3f".
void print_total_ll(PyObject* tot_ll);
void print_total_ll(double tot_ll);

// The memory report line: "Memory Usage: <rss / 1e6> mB".
void print_memory_usage();
// Looks print_memory_usage up in the module namespace now and calls it.
void call_print_memory_usage();

// Warns with a RuntimeWarning attributed to the caller's line; throws when the
// warning filters turn it into an error.
void warn(const std::string& message);
// repr() of a float: the shortest text that reads back as the same double.
std::string repr(double value);

// Installed as the core's helper error hook: displays IndexError
// "Out of bounds on buffer access (axis N)" and reports it as unraisable with
// `context` as the object.
void helper_error(const char* context, int axis) noexcept;

}  // namespace vaskel::report
