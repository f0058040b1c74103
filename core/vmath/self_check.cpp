// The self-check: before the first use of a vector path, its exp and log are compared bit
// for bit (values and errno) with the system library's on a fixed validation set; only a
// path that agrees everywhere is used (see vmath.hpp).
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "core/vmath/exp_log.hpp"
#include "core/vmath/internal.hpp"

namespace vaskel::vmath::detail {

namespace {

// Edge values of exp: zeros, subnormals, infinities, NaNs with payloads, DBL_MAX, the bounds of
// the library's tiny (|x| < 2^-54) and special (|x| >= 512) ranges, the overflow threshold, the
// thresholds of subnormal and zero results, and a few ordinary points.
constexpr std::uint64_t kExpEdges[] = {
    0x0000000000000000, 0x8000000000000000,  // +-0
    0x0000000000000001, 0x8000000000000001,  // +-smallest subnormal
    0x000fffffffffffff, 0x800fffffffffffff,  // +-largest subnormal
    0x0010000000000000, 0x8010000000000000,  // +-DBL_MIN
    0x7fefffffffffffff, 0xffefffffffffffff,  // +-DBL_MAX
    0x7ff0000000000000, 0xfff0000000000000,  // +-inf
    0x7ff8000000000000, 0xfff8000000000000, 0x7ff8000000000123, 0xfffc0000deadbeef,  // qNaN
    0x7ff0000000000001, 0xfff0000000000001, 0x7ff4000000000abc, 0x7fffffffffffffff,  // sNaN..
    0x3c8fffffffffffff, 0x3c90000000000000, 0x3c90000000000001,  // 2^-54 and neighbours
    0xbc8fffffffffffff, 0xbc90000000000000, 0xbc90000000000001, 0x407fffffffffffff,
    0x4080000000000000, 0x4080000000000001,                                          // 512
    0xc07fffffffffffff, 0xc080000000000000, 0xc080000000000001,                      // -512
    0x408fffffffffffff, 0x4090000000000000, 0xc08fffffffffffff, 0xc090000000000000,  // +-1024
    0x40862e42fefa39ef, 0x40862e42fefa39f0,  // largest finite result, first overflow
    0xc086232bdd7abcd2, 0xc086232bdd7abcd3,  // last normal result, first subnormal result
    0xc0874910d52d3051, 0xc0874910d52d3052,  // last nonzero result, first zero result
    0x3ff0000000000000, 0xbff0000000000000, 0x3fe0000000000000,  // 1, -1, 0.5
    0x3f762e42fefa39ef, 0x3fe62e42fefa39ef, 0xbfe62e42fefa39ef,  // ln2/128, +-ln2
    0xc049000000000000, 0xc086200000000000, 0x4086200000000000,  // -50, -708, 708
};

// Edge values of log: zeros, subnormals, negatives, infinities, NaNs, DBL_MIN/DBL_MAX, 1 and its
// neighbours, the bounds of the near-1 range, the table's reduction boundary 0x3fe6 << 48.
constexpr std::uint64_t kLogEdges[] = {
    0x0000000000000000, 0x8000000000000000,                      // +-0
    0x0000000000000001, 0x8000000000000001,                      // +-smallest subnormal
    0x000fffffffffffff, 0x0008000000000000,                      // largest subnormal, 2^-1023
    0x0010000000000000, 0x8010000000000000, 0x0010000000000001,  // +-DBL_MIN
    0x7fefffffffffffff, 0xffefffffffffffff,                      // +-DBL_MAX
    0x7ff0000000000000, 0xfff0000000000000,                      // +-inf
    0x7ff8000000000000, 0xfff8000000000000, 0x7ff8000000000123, 0xfffc0000deadbeef,  // qNaN
    0x7ff0000000000001, 0xfff0000000000001, 0x7ff4000000000abc, 0x7fffffffffffffff,  // sNaN..
    0xbff0000000000000, 0xc000000000000000,                                          // -1, -2
    0x3ff0000000000000, 0x3fefffffffffffff, 0x3ff0000000000001,  // 1 and neighbours
    0x3fedffffffffffff, 0x3fee000000000000, 0x3fee000000000001,  // 1 - 2^-4
    0x3ff108ffffffffff, 0x3ff1090000000000, 0x3ff1090000000001,  // 1 + 0x1.09p-4
    0x3fe5ffffffffffff, 0x3fe6000000000000, 0x3fe6000000000001,  // reduction boundary
    0x3fe0000000000000, 0x4000000000000000, 0x4010000000000000,  // 0.5, 2, 4
    0x4005bf0a8b145769, 0x4024000000000000, 0x7e37e43c8800759c,  // e, 10, 1e300
    0x01a56e1fc2f8f359, 0x3cb0000000000000, 0x7fe0000000000000,  // 1e-300, 2^-52, 2^1023
};

}  // namespace

const std::uint64_t* exp_edge_bits(std::size_t* count) noexcept {
    *count = sizeof kExpEdges / sizeof kExpEdges[0];
    return kExpEdges;
}

const std::uint64_t* log_edge_bits(std::size_t* count) noexcept {
    *count = sizeof kLogEdges / sizeof kLogEdges[0];
    return kLogEdges;
}

namespace {

// SplitMix64: a small fixed-seed generator, so every process checks the same inputs.
struct SplitMix64 {
    std::uint64_t s;
    std::uint64_t next() noexcept {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double uniform(double lo, double hi) noexcept {  // in [lo, hi)
        const double u12 = std::bit_cast<double>((next() >> 12) | 0x3ff0000000000000ULL);  // [1, 2)
        return lo + (hi - lo) * (u12 - 1.0);
    }
};

// How the inputs of one segment are drawn.
enum class Draw { uniform, bits, positive_bits };

struct Segment {
    Draw draw;
    double lo, hi;
    std::size_t count;
};

// 2^18 inputs in all, 2^17 per function: enough to catch a library build that differs from the
// one measured on 1e-4 of inputs (about 13 expected differences per function).  Mostly where
// the kernels use them (exp of differences x - max, log of sums in [1, k]), plus the whole
// finite range and random bit patterns.  Lanes outside the plain range go to the scalar call
// in both paths, so the segments made mostly of such lanes are kept small.
constexpr Segment kExpSegments[] = {
    {Draw::uniform, -50.0, 0.0, 98304},
    {Draw::uniform, -745.2, 710.0, 16384},
    {Draw::uniform, -1.0, 1.0, 8192},
    {Draw::bits, 0, 0, 8192},
};
constexpr Segment kLogSegments[] = {
    {Draw::uniform, 1.0, 4.0, 65536},   {Draw::uniform, 0.9375, 1.0647, 16384},
    {Draw::uniform, 0.0, 1.0, 16384},   {Draw::uniform, 1.0, 1e6, 16384},
    {Draw::positive_bits, 0, 0, 12288}, {Draw::bits, 0, 0, 4096},
};

bool same_bits(double a, double b) noexcept {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void draw(const Segment& seg, SplitMix64& rng, double* x, std::size_t n) noexcept {
    switch (seg.draw) {
        case Draw::uniform:
            for (std::size_t i = 0; i < n; ++i)
                x[i] = rng.uniform(seg.lo, seg.hi);
            break;
        case Draw::bits:
            for (std::size_t i = 0; i < n; ++i)
                x[i] = std::bit_cast<double>(rng.next());
            break;
        case Draw::positive_bits:
            for (std::size_t i = 0; i < n; ++i)
                x[i] = std::bit_cast<double>(rng.next() >> 1);
            break;
    }
}

bool check_segments(const Segment* segs, std::size_t nseg, ArrayFn vec, ArrayFn ref,
                    std::uint64_t seed) noexcept {
    constexpr std::size_t kChunk = 512;
    double x[kChunk], want[kChunk], got[kChunk];
    SplitMix64 rng{seed};
    for (std::size_t s = 0; s < nseg; ++s) {
        for (std::size_t done = 0; done < segs[s].count; done += kChunk) {
            const std::size_t n = std::min(segs[s].count - done, kChunk);
            draw(segs[s], rng, x, n);
            ref(x, want, n);
            vec(x, got, n);
            if (std::memcmp(want, got, n * sizeof(double)) != 0) return false;  // bitwise
        }
    }
    return true;
}

// Each edge value, alone among plain values at every lane position: same bits, same errno.
bool check_edges(const std::uint64_t* edges, std::size_t count, double plain, ArrayFn vec,
                 ArrayFn ref) noexcept {
    constexpr std::size_t kBlock = 8;
    double x[kBlock], got[kBlock], want;
    for (std::size_t e = 0; e < count; ++e) {
        const double v = std::bit_cast<double>(edges[e]);
        errno = 0;
        ref(&v, &want, 1);
        const int want_errno = errno;
        for (std::size_t lane = 0; lane < kBlock; ++lane) {
            for (std::size_t i = 0; i < kBlock; ++i)
                x[i] = plain;
            x[lane] = v;
            errno = 0;
            vec(x, got, kBlock);
            if (errno != want_errno || !same_bits(got[lane], want)) return false;
        }
        // The tail (masked) form as well.
        errno = 0;
        vec(&v, got, 1);
        if (errno != want_errno || !same_bits(got[0], want)) return false;
    }
    return true;
}

}  // namespace

bool pair_passes(ArrayFn exp_fn, ArrayFn log_fn) noexcept {
    std::size_t nexp = 0, nlog = 0;
    const std::uint64_t* exp_edges = exp_edge_bits(&nexp);
    const std::uint64_t* log_edges = log_edge_bits(&nlog);
    const ArrayFn exp_ref = reference(exp_library, "exp"), log_ref = reference(log_library, "log");
    return check_edges(exp_edges, nexp, 0.5, exp_fn, exp_ref) &&
           check_edges(log_edges, nlog, 2.5, log_fn, log_ref) &&
           check_segments(kExpSegments, std::size(kExpSegments), exp_fn, exp_ref,
                          0x243f6a8885a308d3ULL) &&
           check_segments(kLogSegments, std::size(kLogSegments), log_fn, log_ref,
                          0x13198a2e03707344ULL);
}

Path run_self_check() noexcept {
    const int saved_errno = errno;
    Path chosen = Path::scalar;
    for (Path p : {Path::avx512, Path::avx2}) {
        if (cpu_has(p) && pair_passes(exp_fn(p), log_fn(p))) {
            chosen = p;
            break;
        }
    }
    errno = saved_errno;
    return chosen;
}

}  // namespace vaskel::vmath::detail
