/* Machine probe for the benchmark bounds, loaded through ctypes.
 *
 * Built on the fly by bench/bounds.py with `cc -O2 -shared -fPIC probe.c -lm`.
 * No -ffast-math: every exp and log below is a call of the system math
 * library's scalar function, the same one the module's kernels call.
 *
 * Measurements (each fills one time per repetition; the caller takes the median):
 *   probe_time_exp / probe_time_log  ns per scalar call, throughput on
 *                                    independent inputs (no dependency chain)
 *   probe_time_inner                 the same through the library's inner routine
 *                                    behind exp (which = 0) or log (1), which the
 *                                    public function wraps to set errno; GNU libc
 *                                    exports it for old binaries (returns 0 if not)
 *   probe_time_loop                  ns per element of the same loop without the
 *                                    call (load, multiply, store), for reference
 *   probe_time_addlat                ns per dependent double addition
 *   probe_time_stream                GB/s of a streaming read+write pass
 *                                    (bytes read plus bytes written)
 *   probe_time_fresh                 GB/s of first writes to fresh memory
 *                                    (the system maps and zeroes each page)
 * Helpers for counting the calls of the recursions (bench/call_counts.py):
 *   probe_vexp / probe_vlog          y[i] = exp(x[i]) / log(x[i]) element by element
 */
#define _GNU_SOURCE /* MAP_ANONYMOUS, MADV_HUGEPAGE, clock_gettime, dlvsym */
#include <dlfcn.h>
#include <math.h>
#include <stddef.h>
#include <sys/mman.h>
#include <time.h>

static double now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

void probe_vexp(const double *x, double *y, long n) {
    for (long i = 0; i < n; i++) y[i] = exp(x[i]);
}

void probe_vlog(const double *x, double *y, long n) {
    for (long i = 0; i < n; i++) y[i] = log(x[i]);
}

/* One repetition = `inner` sweeps over the n inputs; out[r] = ns per call. */
void probe_time_exp(const double *x, double *y, long n, long inner, long reps, double *out) {
    for (long r = 0; r < reps; r++) {
        double t0 = now_ns();
        for (long s = 0; s < inner; s++)
            for (long i = 0; i < n; i++) y[i] = exp(x[i]);
        out[r] = (now_ns() - t0) / ((double)n * (double)inner);
    }
}

void probe_time_log(const double *x, double *y, long n, long inner, long reps, double *out) {
    for (long r = 0; r < reps; r++) {
        double t0 = now_ns();
        for (long s = 0; s < inner; s++)
            for (long i = 0; i < n; i++) y[i] = log(x[i]);
        out[r] = (now_ns() - t0) / ((double)n * (double)inner);
    }
}

typedef double (*scalar_fn)(double);

int probe_time_inner(int which, const double *x, double *y, long n, long inner, long reps,
                     double *out) {
    void *libm = dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (libm == NULL) return 0;
    scalar_fn f = (scalar_fn)dlvsym(libm, which == 0 ? "__exp_finite" : "__log_finite",
                                    "GLIBC_2.15");
    dlclose(libm);
    if (f == NULL) return 0;
    for (long r = 0; r < reps; r++) {
        double t0 = now_ns();
        for (long s = 0; s < inner; s++)
            for (long i = 0; i < n; i++) y[i] = f(x[i]);
        out[r] = (now_ns() - t0) / ((double)n * (double)inner);
    }
    return 1;
}

/* The bare loop: the optimiser may vectorise it, which is fine for a reference. */
void probe_time_loop(const double *x, double *y, long n, long inner, long reps, double *out) {
    for (long r = 0; r < reps; r++) {
        double t0 = now_ns();
        for (long s = 0; s < inner; s++) {
            for (long i = 0; i < n; i++) y[i] = x[i] * 1.0000001;
            __asm__ volatile("" ::: "memory");
        }
        out[r] = (now_ns() - t0) / ((double)n * (double)inner);
    }
}

/* s = s + x, n times: one dependent chain (no reassociation without fast-math). */
void probe_time_addlat(double x, long n, long reps, double *out, double *sink) {
    double s = 0.0;
    for (long r = 0; r < reps; r++) {
        double t0 = now_ns();
        for (long i = 0; i < n; i++) s = s + x;
        out[r] = (now_ns() - t0) / (double)n;
    }
    *sink = s;
}

/* b[i] = a[i] * c over arrays far larger than the caches; out[r] = GB/s of
 * (bytes read + bytes written) = 16 n bytes per pass. */
void probe_time_stream(const double *a, double *b, long n, long reps, double *out) {
    for (long i = 0; i < n; i++) b[i] = 0.0; /* fault the pages in first */
    for (long r = 0; r < reps; r++) {
        double t0 = now_ns();
        for (long i = 0; i < n; i++) b[i] = a[i] * 1.0000001;
        __asm__ volatile("" ::: "memory");
        out[r] = 16.0 * (double)n / (now_ns() - t0);
    }
}

/* A fresh anonymous mapping of `bytes`, with the huge-page advice that NumPy
 * gives its large arrays where the system has it, and one byte written per
 * 4 KiB page; out[r] = GB/s of memory made usable (0 if the mapping fails).
 * Every large new array pays this on its first writes, on top of them. */
void probe_time_fresh(long bytes, long reps, double *out) {
    for (long r = 0; r < reps; r++) {
        out[r] = 0.0;
        char *p = mmap(NULL, (size_t)bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (p == MAP_FAILED) continue;
#ifdef MADV_HUGEPAGE
        madvise(p, (size_t)bytes, MADV_HUGEPAGE);
#endif
        double t0 = now_ns();
        for (long i = 0; i < bytes; i += 4096) p[i] = 1;
        __asm__ volatile("" ::: "memory");
        out[r] = (double)bytes / (now_ns() - t0);
        munmap(p, (size_t)bytes);
    }
}
