// GNU libc's inner exp and log routines. The public exp and log of GNU libc are wrappers
// around a nested call of the routine that computes the value, there only to set errno for
// results out of range; the library still exports that routine for old binaries. Where it
// is found and, called the way ExpCall and LogCall call it, passes the self-check, the
// scalar path calls it directly (see vmath.hpp). A build with VASKEL_NO_LIBM_INNER
// defined leaves it alone, as on every other C library.
#include "core/simd/isa.hpp"
#include "core/vmath/internal.hpp"

#if defined(VASKEL_X86) && defined(__GLIBC__) && !defined(VASKEL_NO_LIBM_INNER)
#define VASKEL_LIBM_INNER 1
#include <dlfcn.h>
#endif

namespace vaskel::vmath::detail {

#ifdef VASKEL_LIBM_INNER

namespace {

// The routines under test, called the way ExpCall and LogCall call them.
ScalarFn g_exp_candidate = nullptr;
ScalarFn g_log_candidate = nullptr;

void exp_candidate(const double* in, double* out, std::size_t n) noexcept {
    const ExpCall call{g_exp_candidate};
    for (std::size_t i = 0; i < n; ++i)
        out[i] = call(in[i]);
}

void log_candidate(const double* in, double* out, std::size_t n) noexcept {
    const LogCall call{g_log_candidate};
    for (std::size_t i = 0; i < n; ++i)
        out[i] = call(in[i]);
}

}  // namespace

bool install_inner_entries() noexcept {
    // The module links the math library, so it is loaded and stays loaded.
    void* libm = dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (libm == nullptr) return false;
    g_exp_candidate = reinterpret_cast<ScalarFn>(dlvsym(libm, "__exp_finite", "GLIBC_2.15"));
    g_log_candidate = reinterpret_cast<ScalarFn>(dlvsym(libm, "__log_finite", "GLIBC_2.15"));
    dlclose(libm);
    if (g_exp_candidate == nullptr || g_log_candidate == nullptr) return false;
    if (!pair_passes(exp_candidate, log_candidate)) return false;
    g_exp_entry.store(g_exp_candidate);
    g_log_entry.store(g_log_candidate);
    return true;
}

#else

bool install_inner_entries() noexcept {
    return false;
}

#endif

}  // namespace vaskel::vmath::detail
