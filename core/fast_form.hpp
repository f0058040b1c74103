// What every fast form of a kernel needs besides its arithmetic (internal):
// columns padded to whole registers, scratch memory carved into aligned
// arrays, and the test that the views are apart, i.e. that running on
// contiguous copies changes no result.
//
// Each kernel has two forms with the same results: the literal statements over
// the views, and a fast form over contiguous scratch (copies of the columns in
// use, a register of states at a time). The fast form runs only where it cannot
// differ: the views are as large as the statements need, no write through one
// view can change what another view reads (Aliasing), and the scratch was
// allocated (a caller without memory for it passes an empty span and gets the
// literal statements).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/views.hpp"

namespace vaskel::fast {

// Lanes of the widest register (core/simd/lanes.hpp); columns in scratch are
// padded to a multiple, so that every register a kernel loads or stores lies
// inside its column.
inline constexpr std::int64_t kMaxLanes = 8;

constexpr std::int64_t padded(std::int64_t k_n) {
    return (k_n + kMaxLanes - 1) / kMaxLanes * kMaxLanes;
}

// Scratch memory handed out as consecutive arrays, the first at a 64-byte
// boundary; arrays whose lengths are multiples of kMaxLanes doubles keep the
// next one there too. The caller allocates size(n) elements for arrays of n
// elements in all; their initial contents do not matter.
template <class T>
class Scratch {
  public:
    static constexpr std::size_t kAlign = 64;

    static constexpr std::size_t size(std::int64_t elements) {
        return static_cast<std::size_t>(elements) + kAlign / sizeof(T);
    }

    explicit Scratch(std::span<T> memory) {
        const auto addr = reinterpret_cast<std::uintptr_t>(memory.data());
        next_ = memory.data() + ((kAlign - addr % kAlign) % kAlign) / sizeof(T);
    }

    // The next n elements.
    T* take(std::int64_t n) {
        T* p = next_;
        next_ += n;
        return p;
    }

  private:
    T* next_ = nullptr;
};

// The views of a call, each with the elements [0, extent) that a form touches,
// and whether they are apart: every view written has distinct elements (where
// asked: writing one never changes another) and shares no byte with any other
// view, written or read, except views written in the same pass group (fwd and
// bwd of passes that run one after the other).
class Aliasing {
  public:
    enum class Elements { any, distinct };

    template <class T, int D>
    void write(const View<T, D>& v, const std::int64_t (&extent)[D],
               Elements elements = Elements::distinct, int pass_group = 0) {
        if (elements == Elements::distinct && !distinct_elements(v, extent)) distinct_ = false;
        written_[n_written_] = span_of(v, extent);
        group_[n_written_] = pass_group;
        ++n_written_;
    }

    template <class T, int D>
    void read(const View<T, D>& v, const std::int64_t (&extent)[D]) {
        read_[n_read_++] = span_of(v, extent);
    }

    bool apart() const {
        if (!distinct_) return false;
        for (int w = 0; w < n_written_; ++w) {
            for (int o = w + 1; o < n_written_; ++o) {
                if (group_[w] != 0 && group_[w] == group_[o]) continue;
                if (written_[w].meets(written_[o])) return false;
            }
            for (int r = 0; r < n_read_; ++r) {
                if (written_[w].meets(read_[r])) return false;
            }
        }
        return true;
    }

  private:
    Span written_[8];
    int group_[8] = {};
    int n_written_ = 0;
    Span read_[4];
    int n_read_ = 0;
    bool distinct_ = true;
};

}  // namespace vaskel::fast
