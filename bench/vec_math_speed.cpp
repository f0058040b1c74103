// Speed of the vectorised exp and log: ns per element of the scalar library and of each vector
// path, with the tables read by ordinary loads (the default) and by gathers; and the cost of the
// self-check.  Where Linux lets a process count its own core cycles, the table also gives cycles
// per element: on a shared or frequency-scaled machine they move far less than the time does.
//
//   vec_math_speed [N]    N elements per array (default 1024: in and out stay in L1)
//
// Built by CMake with -DVASKEL_BUILD_TESTS=ON (programs/ in the build directory).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#ifdef __linux__
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "core/vmath/exp_log.hpp"
#include "core/vmath/vmath.hpp"

namespace vm = vaskel::vmath;
using Clock = std::chrono::steady_clock;

namespace {

using Fn = void (*)(const double*, double*, std::size_t);

void exp_scalar(const double* x, double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        y[i] = std::exp(x[i]);
}
void log_scalar(const double* x, double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        y[i] = std::log(x[i]);
}
void exp_public(const double* x, double* y, std::size_t n) {
    vm::exp_array(x, y, n);
}
void log_public(const double* x, double* y, std::size_t n) {
    vm::log_array(x, y, n);
}

#ifdef VASKEL_X86
// Loops over the register functions with either table-reading variant (n a multiple of 8).
template <bool G>
VASKEL_TARGET_AVX2 void exp_avx2_t(const double* x, double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 4)
        _mm256_storeu_pd(y + i, vm::avx2::exp_t<G>(_mm256_loadu_pd(x + i)));
}
template <bool G>
VASKEL_TARGET_AVX2 void log_avx2_t(const double* x, double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 4)
        _mm256_storeu_pd(y + i, vm::avx2::log_t<G>(_mm256_loadu_pd(x + i)));
}
template <bool G>
VASKEL_TARGET_AVX512 void exp_avx512_t(const double* x, double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8)
        _mm512_storeu_pd(y + i, vm::avx512::exp_t<G>(_mm512_loadu_pd(x + i)));
}
template <bool G>
VASKEL_TARGET_AVX512 void log_avx512_t(const double* x, double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8)
        _mm512_storeu_pd(y + i, vm::avx512::log_t<G>(_mm512_loadu_pd(x + i)));
}
#endif

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// This thread's core cycles in user mode, or -1 where they cannot be counted.
class CycleCounter {
  public:
    CycleCounter() {
#ifdef __linux__
        perf_event_attr attr{};
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof attr;
        attr.config = PERF_COUNT_HW_CPU_CYCLES;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
#endif
    }
    ~CycleCounter() {
#ifdef __linux__
        if (fd_ >= 0) close(fd_);
#endif
    }
    CycleCounter(const CycleCounter&) = delete;
    CycleCounter& operator=(const CycleCounter&) = delete;
    long long now() const {
        long long v = -1;
#ifdef __linux__
        if (fd_ >= 0 && read(fd_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) v = -1;
#endif
        return v;
    }

  private:
    int fd_ = -1;
};

struct Speed {
    double ns;      // per element
    double cycles;  // per element, or a negative value where not counted
};

// Best of several timed batches, per element.
Speed time_per_element(const CycleCounter& cycles, Fn f, const std::vector<double>& x,
                       std::vector<double>& y) {
    const std::size_t n = x.size();
    const long reps = std::max<long>(1, static_cast<long>(2e6 / static_cast<double>(n)));
    const double per = static_cast<double>(reps) * static_cast<double>(n);
    Speed best{1e300, 1e300};
    for (int batch = 0; batch < 15; ++batch) {
        const long long c0 = cycles.now();
        const auto t0 = Clock::now();
        for (long r = 0; r < reps; ++r)
            f(x.data(), y.data(), n);
        const double ns = seconds(Clock::now() - t0) * 1e9 / per;
        const long long c1 = cycles.now();
        best.ns = std::min(best.ns, ns);
        best.cycles =
            c0 < 0 || c1 < 0 ? -1.0 : std::min(best.cycles, static_cast<double>(c1 - c0) / per);
    }
    return best;
}

struct SplitMix64 {
    std::uint64_t s;
    double uniform(double lo, double hi) {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        return lo + (hi - lo) * (static_cast<double>(z >> 11) * 0x1p-53);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 1024;
    if (argc == 2) n = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10));
    n = std::max<std::size_t>(8, n / 8 * 8);

    // The self-check: first (as a process pays it), then repeated.
    const auto t0 = Clock::now();
    const vm::Path chosen = vm::self_check_result();
    const double first_ms = seconds(Clock::now() - t0) * 1e3;
    std::vector<double> runs;
    for (int i = 0; i < 15; ++i) {
        const auto t = Clock::now();
        (void)vm::detail::run_self_check();
        runs.push_back(seconds(Clock::now() - t) * 1e3);
    }
    std::sort(runs.begin(), runs.end());
    std::printf(
        "self-check: chose %s; first run %.2f ms, repeated runs median %.2f ms (min %.2f)\n",
        vm::path_name(chosen), first_ms, runs[runs.size() / 2], runs.front());
    {
        // For scale: 2^17 scalar exp and 2^17 scalar log calls alone (the check's reference).
        std::vector<double> a(1 << 17), b(1 << 17);
        for (std::size_t i = 0; i < a.size(); ++i)
            a[i] = -50.0 * static_cast<double>(i) / 131072;
        double best = 1e300;
        for (int rep = 0; rep < 5; ++rep) {
            const auto t = Clock::now();
            exp_scalar(a.data(), b.data(), a.size());
            for (auto& v : a)
                v = -v + 1.0;
            log_scalar(a.data(), b.data(), a.size());
            for (auto& v : a)
                v = -(v - 1.0);
            best = std::min(best, seconds(Clock::now() - t) * 1e3);
        }
        std::printf("            (2^17 scalar exp + 2^17 scalar log calls alone: %.2f ms)\n", best);
    }

    SplitMix64 rng{1};
    std::vector<double> xe(n), xl(n), y(n);
    for (auto& v : xe)
        v = rng.uniform(-50.0, 0.0);
    for (auto& v : xl)
        v = rng.uniform(1.0, 4.0);
    const CycleCounter cycles;
    std::printf(
        "per element, %zu elements per call (exp on [-50,0], log on [1,4]); best of 15 batches\n",
        n);
    std::printf("%-34s %8s %8s %10s %10s\n", "", "exp ns", "log ns", "exp cycles", "log cycles");
    const auto row = [&](const char* name, Fn fe, Fn fl) {
        const Speed se = time_per_element(cycles, fe, xe, y);
        const Speed sl = time_per_element(cycles, fl, xl, y);
        if (se.cycles < 0 || sl.cycles < 0) {
            std::printf("%-34s %8.3f %8.3f %10s %10s\n", name, se.ns, sl.ns, "n/a", "n/a");
        } else {
            std::printf("%-34s %8.3f %8.3f %10.2f %10.2f\n", name, se.ns, sl.ns, se.cycles,
                        sl.cycles);
        }
    };
    row("scalar library", exp_scalar, log_scalar);
    for (vm::Path p : {vm::Path::scalar, vm::Path::avx2, vm::Path::avx512}) {
        if (!vm::detail::cpu_has(p)) continue;
        vm::force_path(p);
        char name[64];
        std::snprintf(name, sizeof name, "exp_array/log_array, %s", vm::path_name(p));
        row(name, exp_public, log_public);
    }
    vm::force_path(chosen);
#ifdef VASKEL_X86
    if (vm::detail::cpu_has(vm::Path::avx2)) {
        row("avx2 register loop, table loads", exp_avx2_t<false>, log_avx2_t<false>);
        row("avx2 register loop, gathers", exp_avx2_t<true>, log_avx2_t<true>);
    }
    if (vm::detail::cpu_has(vm::Path::avx512)) {
        row("avx512 register loop, table loads", exp_avx512_t<false>, log_avx512_t<false>);
        row("avx512 register loop, gathers", exp_avx512_t<true>, log_avx512_t<true>);
    }
#endif
    return 0;
}
