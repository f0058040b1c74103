/* Machine probe for the benchmark bounds, loaded through ctypes.
 *
 * Built on the fly by bench/bounds.py with `cc -O2 -shared -fPIC probe.c -lm`.
 * No -ffast-math: every exp and log below is a call of the system math
 * library's scalar function, the same one the module's kernels call.
 *
 * Measurements (each fills one time per repetition; the caller takes the median):
 *   probe_time_exp / probe_time_log  ns per scalar call, throughput on
 *                                    independent inputs (no dependency chain)
 *   probe_time_loop                  ns per element of the same loop without the
 *                                    call (load, multiply, store), for reference
 *   probe_time_addlat                ns per dependent double addition
 *   probe_time_stream                GB/s of a streaming read+write pass
 *                                    (bytes read plus bytes written)
 * Helpers for the exact simulation of the recursions:
 *   probe_vexp / probe_vlog          y[i] = exp(x[i]) / log(x[i]) element by element
 */
#define _POSIX_C_SOURCE 199309L
#include <math.h>
#include <stddef.h>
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
