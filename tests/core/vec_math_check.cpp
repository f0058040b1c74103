// Validation of the vectorised exp and log against the system math library, bit for bit.
//
//   vec_math_check [N]             compare the scalar path (which calls the library's inner
//                                  routines where the self-check chose them) and every
//                                  available vector path with std::exp/std::log
//                                  on N random inputs per range (default 1e8), on random bit
//                                  patterns, on the edge values (bits and errno, at every lane
//                                  position), on short and in-place arrays, and under every
//                                  rounding mode and flush-to-zero; prints the number of
//                                  differences per path and range; exit status 1 on any.
//   vec_math_check --paths [N]     check the dispatch: the path the self-check chose, and that
//                                  exp_array/log_array give the same bits with the scalar path
//                                  forced as with each vector path forced.
//
// Built by CMake with -DVASKEL_BUILD_TESTS=ON (programs/ in the build directory).
#include <bit>
#include <cerrno>
#include <cfenv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "core/vmath/exp_log.hpp"
#include "core/vmath/vmath.hpp"

namespace vm = vaskel::vmath;

namespace {

struct SplitMix64 {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double uniform(double lo, double hi) {
        return lo + (hi - lo) * (static_cast<double>(next() >> 11) * 0x1p-53);
    }
};

using Gen = std::function<double(SplitMix64&)>;

struct Range {
    const char* name;
    Gen gen;
};

Gen uniform(double lo, double hi) {
    return [lo, hi](SplitMix64& g) { return g.uniform(lo, hi); };
}
// Uniform over the bit patterns of [lo, hi] (lo, hi > 0): every binade equally often.
Gen binades(double lo, double hi) {
    const std::uint64_t a = std::bit_cast<std::uint64_t>(lo), b = std::bit_cast<std::uint64_t>(hi);
    return [a, b](SplitMix64& g) { return std::bit_cast<double>(a + g.next() % (b - a + 1)); };
}
Gen any_bits() {
    return [](SplitMix64& g) { return std::bit_cast<double>(g.next()); };
}

using Fn = void (*)(const double*, double*, std::size_t) noexcept;

void exp_ref(const double* x, double* y, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        y[i] = std::exp(x[i]);
}
void log_ref(const double* x, double* y, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        y[i] = std::log(x[i]);
}

struct Func {
    const char* name;
    Fn ref;
    Fn vec;  // the public dispatching function
    std::vector<Range> ranges;
    std::vector<std::uint64_t> edges;
    double plain;  // an ordinary input used to fill the other lanes
};

std::uint64_t bits(double v) {
    return std::bit_cast<std::uint64_t>(v);
}

std::vector<std::uint64_t> with_neighbours(const std::uint64_t* e, std::size_t n) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(e[i]);
        const double v = std::bit_cast<double>(e[i]);
        if (std::isfinite(v)) {
            out.push_back(bits(std::nextafter(v, INFINITY)));
            out.push_back(bits(std::nextafter(v, -INFINITY)));
        }
    }
    return out;
}

std::vector<Func> functions() {
    std::size_t ne = 0, nl = 0;
    const std::uint64_t* ee = vm::detail::exp_edge_bits(&ne);
    const std::uint64_t* le = vm::detail::log_edge_bits(&nl);
    Func e{
        "exp",
        exp_ref,
        vm::exp_array,
        {{"uniform[-50,0]", uniform(-50.0, 0.0)},
         {"uniform[-745.2,710]", uniform(-745.2, 710.0)},
         {"uniform[-1,1]", uniform(-1.0, 1.0)},
         {"binades[2^-60,1024]", binades(0x1p-60, 1024.0)},
         {"-binades[2^-60,1024]", [g = binades(0x1p-60, 1024.0)](SplitMix64& r) { return -g(r); }},
         {"random-bits", any_bits()}},
        with_neighbours(ee, ne),
        0.5};
    Func l{"log",
           log_ref,
           vm::log_array,
           {{"uniform[1,4]", uniform(1.0, 4.0)},
            {"uniform[0.9375,1.0647]", uniform(0.9375, 1.0647)},
            {"uniform[0,1]", uniform(0.0, 1.0)},
            {"uniform[1,1e6]", uniform(1.0, 1e6)},
            {"binades[min-subnormal,inf]", binades(0x1p-1074, INFINITY)},
            {"random-bits", any_bits()}},
           with_neighbours(le, nl),
           2.5};
    return {e, l};
}

bool same(double a, double b) {
    return bits(a) == bits(b);
}

struct Tally {
    long long total = 0;
    bool report(const char* path, const char* fn, const std::string& what, long long inputs,
                long long diffs) {
        std::printf("%-7s %-4s %-34s %12lld %10lld\n", path, fn, what.c_str(), inputs, diffs);
        std::fflush(stdout);
        total += diffs;
        return diffs == 0;
    }
};

void show_diff(const char* path, const Func& f, double x, double want, double got) {
    std::fprintf(stderr,
                 "  %s %s(%a) [0x%016" PRIx64 "]: library %a [0x%016" PRIx64
                 "], vector %a [0x%016" PRIx64 "]\n",
                 path, f.name, x, bits(x), want, bits(want), got, bits(got));
}

// While it lives (when `on`): subnormal inputs read as zero and subnormal results flushed to
// zero (x86-64: MXCSR's FTZ and DAZ; AArch64: FPCR's FZ, which does both).
class FlushToZero {
  public:
    explicit FlushToZero(bool on) {
        if (!on) return;
#if defined(__x86_64__)
        saved_ = _mm_getcsr();
        _mm_setcsr(static_cast<unsigned>(saved_) | 0x8040);
#elif defined(__aarch64__)
        __asm__ volatile("mrs %0, fpcr" : "=r"(saved_));
        __asm__ volatile("msr fpcr, %0" : : "r"(saved_ | (std::uint64_t{1} << 24)));
#endif
        on_ = true;
    }
    ~FlushToZero() {
        if (!on_) return;
#if defined(__x86_64__)
        _mm_setcsr(static_cast<unsigned>(saved_));
#elif defined(__aarch64__)
        __asm__ volatile("msr fpcr, %0" : : "r"(saved_));
#endif
    }
    FlushToZero(const FlushToZero&) = delete;
    FlushToZero& operator=(const FlushToZero&) = delete;

  private:
    std::uint64_t saved_ = 0;
    bool on_ = false;
};

// Random inputs of every range, the reference computed once per chunk for all paths.
void check_ranges(const Func& f, const std::vector<vm::Path>& paths, long long n, Tally& tally,
                  int round_mode, bool ftz, const char* mode_name) {
    constexpr std::size_t kChunk = 1 << 16;
    std::vector<double> x(kChunk), want(kChunk), got(kChunk);
    std::uint64_t seed = 0x5851f42d4c957f2dULL ^ std::hash<std::string>{}(f.name);
    for (const Range& r : f.ranges) {
        SplitMix64 rng{seed++};
        std::vector<long long> diffs(paths.size(), 0);
        for (long long done = 0; done < n; done += kChunk) {
            const std::size_t m = static_cast<std::size_t>(
                n - done < static_cast<long long>(kChunk) ? n - done : kChunk);
            for (std::size_t i = 0; i < m; ++i)
                x[i] = r.gen(rng);
            const FlushToZero flush(ftz);
            std::fesetround(round_mode);
            f.ref(x.data(), want.data(), m);
            for (std::size_t p = 0; p < paths.size(); ++p) {
                vm::force_path(paths[p]);
                f.vec(x.data(), got.data(), m);
                for (std::size_t i = 0; i < m; ++i) {
                    if (!same(want[i], got[i])) {
                        if (diffs[p] < 5)
                            show_diff(vm::path_name(paths[p]), f, x[i], want[i], got[i]);
                        ++diffs[p];
                    }
                }
            }
            std::fesetround(FE_TONEAREST);
        }
        for (std::size_t p = 0; p < paths.size(); ++p)
            tally.report(vm::path_name(paths[p]), f.name, std::string(r.name) + mode_name, n,
                         diffs[p]);
    }
}

// Each edge value alone among plain inputs, at every lane position of a 16-element array and
// as a 1-element (tail) array: same bits and same errno as the scalar call.
void check_edges(const Func& f, vm::Path path, Tally& tally) {
    vm::force_path(path);
    long long inputs = 0, diffs = 0, errno_diffs = 0;
    constexpr std::size_t kN = 16;
    double x[kN], got[kN];
    for (std::uint64_t eb : f.edges) {
        const double v = std::bit_cast<double>(eb);
        double want;
        errno = 0;
        f.ref(&v, &want, 1);
        const int want_errno = errno;
        for (std::size_t len : {kN, std::size_t{1}}) {
            for (std::size_t lane = 0; lane < len; ++lane) {
                for (std::size_t i = 0; i < len; ++i)
                    x[i] = f.plain;
                x[lane] = v;
                errno = 0;
                f.vec(x, got, len);
                const int got_errno = errno;
                ++inputs;
                if (!same(got[lane], want)) {
                    if (diffs < 5) show_diff(vm::path_name(path), f, v, want, got[lane]);
                    ++diffs;
                }
                if (got_errno != want_errno) {
                    if (errno_diffs < 5)
                        std::fprintf(stderr, "  %s %s(%a): errno %d, library %d\n",
                                     vm::path_name(path), f.name, v, got_errno, want_errno);
                    ++errno_diffs;
                }
            }
        }
    }
    tally.report(vm::path_name(path), f.name, "edge values", inputs, diffs);
    tally.report(vm::path_name(path), f.name, "edge values: errno", inputs, errno_diffs);
    // All edge values in one array (several special lanes per register), in place.
    std::vector<double> all(f.edges.size()), want(f.edges.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = std::bit_cast<double>(f.edges[i]);
    f.ref(all.data(), want.data(), all.size());
    f.vec(all.data(), all.data(), all.size());
    long long d = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        d += !same(all[i], want[i]);
    tally.report(vm::path_name(path), f.name, "edge values together, in place",
                 static_cast<long long>(all.size()), d);
}

// Every length 0..40 at every offset 0..7, separate and in place; the element past the end
// must stay untouched.
void check_lengths(const Func& f, vm::Path path, Tally& tally) {
    vm::force_path(path);
    SplitMix64 rng{42};
    long long inputs = 0, diffs = 0;
    std::vector<double> src(64), dst(64), want(64);
    for (std::size_t len = 0; len <= 40; ++len) {
        for (std::size_t off = 0; off < 8; ++off) {
            for (int in_place = 0; in_place < 2; ++in_place) {
                for (auto& v : src)
                    v = f.ranges[0].gen(rng);
                f.ref(src.data(), want.data(), src.size());
                dst = src;
                const double sentinel = 12345.0;
                dst[off + len] = sentinel;
                if (in_place)
                    f.vec(dst.data() + off, dst.data() + off, len);
                else
                    f.vec(src.data() + off, dst.data() + off, len);
                for (std::size_t i = 0; i < len; ++i) {
                    ++inputs;
                    diffs += !same(dst[off + i], want[off + i]);
                }
                diffs += !same(dst[off + len], sentinel);
            }
        }
    }
    tally.report(vm::path_name(path), f.name, "lengths 0..40, offsets, in place", inputs, diffs);
}

std::vector<vm::Path> vector_paths() {
    std::vector<vm::Path> paths;
    for (vm::Path p : {vm::Path::avx2, vm::Path::avx512})
        if (vm::detail::cpu_has(p)) paths.push_back(p);
    return paths;
}

int run_validation(long long n) {
    const vm::Path chosen = vm::self_check_result();
    const std::vector<vm::Path> paths = vector_paths();
    std::printf("self-check chose: %s\n", vm::path_name(chosen));
    std::printf("vector paths on this CPU:");
    for (vm::Path p : paths)
        std::printf(" %s", vm::path_name(p));
    std::printf("%s\n", paths.empty() ? " none" : "");
    std::printf("scalar exp and log: %s\n", vm::inner_entries() ? "the library's inner routines"
                                                                : "the library's public functions");
    std::printf("%-7s %-4s %-34s %12s %10s\n", "path", "fn", "inputs", "count", "differences");
    Tally tally;
    const std::vector<Func> funcs = functions();
    // Every check includes the scalar path: its calls of the library's inner routines
    // (where the self-check chose them) must give the public functions' results.
    std::vector<vm::Path> all_paths = paths;
    all_paths.insert(all_paths.begin(), vm::Path::scalar);
    for (const Func& f : funcs) {
        for (vm::Path p : all_paths)
            check_edges(f, p, tally);
        for (vm::Path p : all_paths)
            check_lengths(f, p, tally);
        check_ranges(f, all_paths, n, tally, FE_TONEAREST, false, "");
    }
    // The other rounding modes and flush-to-zero/denormals-are-zero, on fewer inputs.
    const long long n_modes = n / 16 > 1000 ? n / 16 : 1000;
    const struct {
        int mode;
        bool ftz;
        const char* name;
    } modes[] = {{FE_UPWARD, false, " (upward)"},
                 {FE_DOWNWARD, false, " (downward)"},
                 {FE_TOWARDZERO, false, " (to zero)"},
                 {FE_TONEAREST, true, " (FTZ+DAZ)"}};
    for (const auto& m : modes)
        for (const Func& f : funcs)
            check_ranges(f, all_paths, n_modes, tally, m.mode, m.ftz, m.name);
    vm::force_path(chosen);
    std::printf("total differences: %lld\n", tally.total);
    return tally.total == 0 ? 0 : 1;
}

// Dispatch: the self-check's choice, and forced scalar versus forced vector paths.
int run_paths(long long n) {
    const vm::Path chosen = vm::self_check_result();
    const vm::Path active = vm::active_path();
    std::printf("self-check chose: %s\nactive path: %s\n", vm::path_name(chosen),
                vm::path_name(active));
    int failures = 0;
    if (active != chosen) {
        std::printf("FAIL: active path differs from the self-check's choice\n");
        ++failures;
    }
    for (vm::Path p : {vm::Path::avx2, vm::Path::avx512})
        std::printf("cpu has %s: %s\n", vm::path_name(p), vm::detail::cpu_has(p) ? "yes" : "no");
    for (const Func& f : functions()) {
        SplitMix64 rng{7};
        std::vector<double> x;
        for (const Range& r : f.ranges)
            for (long long i = 0; i < n; ++i)
                x.push_back(r.gen(rng));
        x.insert(x.end(), f.edges.size(), 0.0);
        for (std::size_t i = 0; i < f.edges.size(); ++i)
            x[x.size() - f.edges.size() + i] = std::bit_cast<double>(f.edges[i]);
        std::vector<double> scalar(x.size()), vec(x.size());
        vm::force_path(vm::Path::scalar);
        if (vm::active_path() != vm::Path::scalar) {
            std::printf("FAIL: scalar path could not be forced\n");
            ++failures;
        }
        f.vec(x.data(), scalar.data(), x.size());
        for (vm::Path p : vector_paths()) {
            vm::force_path(p);
            if (vm::active_path() != p) {
                std::printf("FAIL: %s path could not be forced\n", vm::path_name(p));
                ++failures;
            }
            f.vec(x.data(), vec.data(), x.size());
            long long d = 0;
            for (std::size_t i = 0; i < x.size(); ++i)
                d += !same(scalar[i], vec[i]);
            std::printf("%s forced scalar vs forced %s: %zu inputs, %lld differences\n", f.name,
                        vm::path_name(p), x.size(), d);
            failures += d != 0;
        }
    }
    vm::force_path(chosen);
    return failures == 0 ? 0 : 1;
}

long long parse_count(const char* s) {
    char* end = nullptr;
    const double v = std::strtod(s, &end);  // accepts 1e8
    if (end == s || *end != '\0' || !(v >= 1) || v > 1e12) {
        std::fprintf(stderr, "bad count: %s\n", s);
        std::exit(2);
    }
    return static_cast<long long>(v);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--paths") == 0)
        return run_paths(argc >= 3 ? parse_count(argv[2]) : 100000);
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr, "usage: %s [N] | --paths [N]\n", argv[0]);
        return 2;
    }
    return run_validation(argc == 2 ? parse_count(argv[1]) : 100000000LL);
}
