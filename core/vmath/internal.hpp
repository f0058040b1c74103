// What the parts of the vector exp/log share (internal to core/vmath): the array
// functions of each path, the self-check that compares them with the library, the
// library's inner routines and the test builds' hooks.
#pragma once

#include <cstddef>

#include "core/vmath/vmath.hpp"

namespace vaskel::vmath::detail {

// out[i] = f(in[i]) for i < n, for one of exp and log on one path.
using ArrayFn = void (*)(const double*, double*, std::size_t) noexcept;

// dispatch.cpp: the array functions of path p (the scalar ones for a path this build
// lacks), and the public library functions themselves, which every path must reproduce.
ArrayFn exp_fn(Path p) noexcept;
ArrayFn log_fn(Path p) noexcept;
void exp_library(const double* in, double* out, std::size_t n) noexcept;
void log_library(const double* in, double* out, std::size_t n) noexcept;

// self_check.cpp: exp_fn and log_fn give the library's values and errno on the
// validation set (the edge values at every lane position, and random segments).
bool pair_passes(ArrayFn exp_fn, ArrayFn log_fn) noexcept;

// libm_inner.cpp: points lib_exp and lib_log at the library's inner routines where
// they are exported and pass the self-check; true if it did.
bool install_inner_entries() noexcept;

// test_hooks.cpp, in test builds (VASKEL_TEST_HOOKS); plain answers in the others.
// True when the vector paths are to be hidden (VASKEL_TEST_BASELINE_CPU): every kernel
// then runs as on an x86-64 CPU without AVX2.
bool hide_vector_paths() noexcept;
// The reference the self-check compares against: `library`, or, where
// VASKEL_TEST_LIBM_DRIFT names `fn` ("exp" or "log"), a library that differs from the
// vector sequence by one ulp on about 1e-4 of inputs, as another build of it would.
ArrayFn reference(ArrayFn library, const char* fn) noexcept;

}  // namespace vaskel::vmath::detail
