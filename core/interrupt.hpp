// Stopping a long call. Each pass of a kernel counts the work it has done in
// element steps (one state at one locus, or one term of a log-sum) and, once
// per InterruptCheck::kInterval of them, asks the hook that the embedding
// program installed whether to stop; the Python module asks the interpreter
// to run pending signal handlers, so that Ctrl-C ends a call. When the hook
// says stop, the pass throws Interrupted, which unwinds the kernel (every
// buffer is released on the way); what it has written stays written.
#pragma once

#include <cstdint>

namespace vaskel {

// Thrown by a pass whose interrupt hook asked it to stop.
struct Interrupted {};

// True when the running call must stop (the hook's owner then holds the reason).
using InterruptHook = bool (*)() noexcept;
void set_interrupt_hook(InterruptHook hook) noexcept;

// The work counter of one pass, told of the work at the pass's coarse
// boundaries (each locus, or each block of targets), never inside the loops
// over the states.
class InterruptCheck {
  public:
    // An element step costs about 1 to 20 ns in the kernels (more under a
    // sanitizer), so the hook is asked every 0.1 to 2 ms of work: far more
    // often than a user notices, and far too seldom for the asking to cost.
    static constexpr std::int64_t kInterval = std::int64_t{1} << 16;

    void done(std::int64_t steps) {
        left_ -= steps;
        if (left_ <= 0) ask();
    }

  private:
    // Starts the count again; throws Interrupted when the hook says stop.
    void ask();
    std::int64_t left_ = kInterval;
};

}  // namespace vaskel
