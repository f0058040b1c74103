/*
 * Forwards helper errors to one process-wide hook, dropping them while none is set.
 */
#include "core/vector_ops.hpp"

#include <atomic>

namespace vaskel {
namespace {
std::atomic<HelperErrorHook> helper_error_hook{nullptr};
}

void set_helper_error_hook(HelperErrorHook hook) noexcept {
    helper_error_hook.store(hook);
}

void report_helper_error(const char* context, int axis) noexcept {
    // A single load keeps the tested and called hook the same.
    if (HelperErrorHook hook = helper_error_hook.load()) hook(context, axis);
}

}  // namespace vaskel
