// The work counter of a pass: the hook is asked once per interval of work,
// however the work is told, and its "stop" unwinds the pass as Interrupted.
#include <cstdint>

#include "core/interrupt.hpp"
#include "tests/core/check.hpp"

using vaskel::InterruptCheck;

namespace {

int asked = 0;
int stop_at = -1;  // the question answered with "stop"; -1: never

bool hook() noexcept {
    return ++asked == stop_at;
}

// Tells `check` of `total` steps in pieces of `piece`; the steps told when
// Interrupted came, or -1 if it did not.
std::int64_t run(InterruptCheck& check, std::int64_t total, std::int64_t piece) {
    std::int64_t told = 0;
    try {
        while (told < total) {
            told += piece;
            check.done(piece);
        }
    } catch (const vaskel::Interrupted&) {
        return told;
    }
    return -1;
}

}  // namespace

int main() {
    constexpr std::int64_t n = InterruptCheck::kInterval;

    // No hook installed: nothing is asked, nothing stops.
    {
        InterruptCheck check;
        CHECK(run(check, 10 * n, 1000) == -1);
    }
    vaskel::set_interrupt_hook(hook);

    // Once per interval, whatever the pieces (one step, odd pieces, a whole
    // interval, pieces larger than an interval): after the first piece that
    // reaches the interval, and the count starts again from there.
    const auto per_question = [](std::int64_t piece) { return (n + piece - 1) / piece * piece; };
    for (const std::int64_t piece : {std::int64_t{1}, std::int64_t{999}, n, 3 * n}) {
        asked = 0;
        InterruptCheck check;
        CHECK(run(check, 12 * n, piece) == -1);
        CHECK(asked == 12 * n / per_question(piece));
    }

    // The third question says stop: the pass ends right there, and a new
    // counter starts afresh.
    asked = 0;
    stop_at = 3;
    {
        InterruptCheck check;
        CHECK(run(check, 100 * n, 1000) == 3 * per_question(1000));
    }
    {
        InterruptCheck check;
        CHECK(run(check, n - 1, 1) == -1);
        CHECK(asked == 3);
    }
    vaskel::set_interrupt_hook(nullptr);
    return check::report("test_interrupt");
}
