/*
 * Holds one process-wide atomic hook, polled by a pass when its step budget runs out.
 */
#include "core/interrupt.hpp"

#include <atomic>

namespace vaskel {
namespace {
std::atomic<InterruptHook> interrupt_hook{nullptr};
}

void set_interrupt_hook(InterruptHook hook) noexcept {
    interrupt_hook.store(hook);
}

[[gnu::cold]] void InterruptCheck::ask() {
    // Overshoot is dropped: a count at -5 restarts at 65536, not 65531.
    left_ = kInterval;
    if (InterruptHook hook = interrupt_hook.load(std::memory_order_relaxed)) {
        if (hook()) throw Interrupted{};
    }
}

}  // namespace vaskel
