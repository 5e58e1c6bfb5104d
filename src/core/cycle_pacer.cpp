#include "core/cycle_pacer.h"

#include <algorithm>
#include <cerrno>

#include "util/clock.h"
#include "util/settings.h"

namespace {

// The margin moves by fractions of this per sleep: small enough that it settles within a
// microsecond, large enough that it follows a changed machine within a few hundred cycles
// (0.1 s).
constexpr int64_t kLearnStepNs = 500;

// Lets the other hardware thread of the core run while this one waits on the clock.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

CyclePacer cycle_pacer_make(int64_t max_wait_us) {
    CyclePacer pacer;
    pacer.max_wait_ns = std::max<int64_t>(max_wait_us, 0) * 1000;
    return pacer;
}

void cycle_pacer_learn(CyclePacer &pacer, int64_t late_ns) {
    if (late_ns > pacer.margin_ns)
        pacer.margin_ns += kLearnStepNs * 9 / 10;
    else
        pacer.margin_ns -= kLearnStepNs / 10;
    pacer.margin_ns = std::clamp<int64_t>(pacer.margin_ns, 0, pacer.max_wait_ns);
}

void cycle_pacer_pause(CyclePacer &pacer, const timespec &t0, const timespec &t1) {
    int64_t elapsed = clock_elapsed_us(t0, t1);
    if (elapsed >= kCycleMinUs) return;
    int64_t pause_ns = (kCycleMinUs - elapsed) * 1000;
    int64_t end = clock_to_ns(t1) + pause_ns;

    int64_t sleep_ns = pause_ns - pacer.margin_ns;
    if (sleep_ns <= 0) {
        // Nothing to learn from without a sleep: the margin decays as after a sleep on
        // time, so that a margin grown beyond the pauses in a slow spell comes back down
        // and the cycle does not go on waiting on the clock for good.
        cycle_pacer_learn(pacer, 0);
    } else {
        timespec request{0, static_cast<long>(sleep_ns)};
        if (nanosleep(&request, nullptr) != 0 && errno == EINTR) return;
        if (pacer.max_wait_ns == 0) return;  // the plain sleep
        int64_t woke = clock_to_ns(clock_monotonic_now());
        cycle_pacer_learn(pacer, woke - (clock_to_ns(t1) + sleep_ns));
        if (woke >= end) return;
    }
    while (clock_to_ns(clock_monotonic_now()) < end) relax();
}
