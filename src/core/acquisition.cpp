// The acquisition cycle: the main loop on the main thread. Each cycle sweeps the board
// (board_sweep: every enabled channel sampled, averaged and calibrated, every enabled
// input read) and paces itself to at least 250 us (core/cycle_pacer.h); every 2000 cycles
// it publishes a status report.
//
// Threads: runs on the main thread. The store's locks are the sweep's business (board/);
// the board system's entry and exit (system/generic_board.h) start and stop the fault
// detection thread and lend it the broker client for notifications. The cycle count is
// this thread's alone; the progress counters and the sweep hook are atomics that other
// threads read or set.
#include "core/acquisition.h"

#include <sys/prctl.h>

#include <ctime>

#include "broker/rabbitmq_handler.h"
#include "core/cycle_pacer.h"
#include "core/status_report.h"
#include "system/generic_board.h"
#include "util/clock.h"
#include "util/settings.h"

// Progress of the cycle for the health and metrics threads: written by the acquisition
// thread only (a load and a store, no read-modify-write, on the hot path), read anywhere.
constinit static std::atomic<uint64_t> cycles_run{0};
constinit static std::atomic<int64_t> last_sweep_ns{0};

// The consumer of every sweep, if any.
constinit static std::atomic<const SweepHook *> sweep_hook{nullptr};

void acquisition_set_sweep_hook(const SweepHook *hook) { sweep_hook.store(hook); }

uint64_t acquisition_cycle_total() { return cycles_run.load(std::memory_order_relaxed); }

int64_t acquisition_last_sweep_ns() { return last_sweep_ns.load(std::memory_order_relaxed); }

void generic_board_run(std::atomic<bool> &run, RabbitmqHandler *handler) {
    // The default timer slack (50 us) would make every short pacing sleep late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    CyclePacer pacer = cycle_pacer_make(settings_cycle_wait_max_us());
    // Cycles since the last status report.
    int32_t cycle_count = 0;

    // Fault notifications are published on the broker client while the cycle runs.
    const Publisher notifications = rabbitmq_handler_publisher(handler);
    generic_board_begin_run(handler ? &notifications : nullptr);

    BoardSweep sweep{};
    while (run.load()) {
        timespec t0 = clock_monotonic_now();
        const SweepHook *hook = sweep_hook.load(std::memory_order_acquire);
        board_sweep(hook ? &sweep : nullptr);
        if (hook) {
            sweep.time = t0;
            hook->swept(sweep, hook->context);
        }
        timespec t1 = clock_monotonic_now();
        last_sweep_ns.store(clock_to_ns(t1) - clock_to_ns(t0), std::memory_order_relaxed);
        cycle_pacer_pause(pacer, t0, t1);
        cycles_run.store(cycles_run.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);

        cycle_count++;
        if (cycle_count < kStatusPeriodCycles) continue;
        if (handler) publish_status_report(handler);
        cycle_count = 0;
    }

    // Whatever monitor is current: a reload may have replaced the one started at entry.
    generic_board_end_run();
}
