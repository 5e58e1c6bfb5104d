// Fault detection: one background thread that walks the fault table about every 10 ms
// and decides for each fault whether it activates (its condition has held for its delay)
// or clears (the watched value has left the band its hysteresis widens), calling the
// fault's callback on each change.
//
// DESIGN: the monitor lock is held for a whole pass, callbacks included, and released
// for the 10 ms pause between passes. Every change of the table, of its records' settings
// and of fault_sources is made under the same lock (fault_ops.cpp takes it after
// fault_lock), so a pass never walks storage that is being moved and a callback never
// reads a half-written record. The thread itself never takes fault_lock, config_lock,
// adc_lock or io_lock; the notification callback takes adc_lock or io_lock briefly.
// Watched values are read with atomic_load_relaxed (the acquisition cycle writes them
// under adc_lock/io_lock, which this thread does not hold), and `active` is written with
// atomic_store_relaxed (the status report reads it under fault_lock only).
#include "fault/fault_monitor.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "util/atomic_field.h"
#include "util/clock.h"
#include "util/crash_report_thread.h"
#include "util/settings.h"

namespace {

bool timer_is_zero(const timespec &t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

// Whether the condition holds for value v (used while the fault is inactive). The
// comparisons are single-precision and written as they are meant, so that a NaN on
// either side makes each of them false.
bool condition_holds(uint32_t op, float v, float lo, float hi) {
    switch (op) {
    case OP_BOOLEAN_FALSE: return v == 0.0f;
    case OP_BOOLEAN_TRUE: return v == 1.0f;
    case OP_GREATER_THAN: return v > hi;
    case OP_LESS_THAN: return v < lo;
    case OP_IN_RANGE:
        if (v >= lo) return v <= hi;
        return false;
    case OP_OUT_OF_RANGE:
        if (v >= lo) return v > hi;
        return true;
    default: return false;
    }
}

// Whether an active fault clears at value v. Hysteresis h widens the clearing band; a
// hysteresis of exactly 0.0 means none, any other value (negative or NaN included) is
// used as it is.
bool condition_releases(uint32_t op, float v, float lo, float hi, float h) {
    if (op > OP_OUT_OF_RANGE) return true;
    if (h == 0.0f || op == OP_BOOLEAN_FALSE || op == OP_BOOLEAN_TRUE) return !condition_holds(op, v, lo, hi);
    switch (op) {
    case OP_GREATER_THAN: return !(v >= hi - h);
    case OP_LESS_THAN: return v > lo + h;
    case OP_IN_RANGE: return v < lo - h || v > hi + h;
    default: /* OP_OUT_OF_RANGE */ return !(v < lo + h) && v <= hi - h;
    }
}

// One record's evaluation. `fixed_now` is the time to use, or nullptr to read the
// monotonic clock, which a pass does only for a delayed fault whose condition holds.
void evaluate(IoFault *fault, const timespec *fixed_now) {
    if (!fault->monitored_value) return;
    const float v = atomic_load_relaxed(*fault->monitored_value);
    const float lo = fault->threshold_min;
    const float hi = fault->threshold_max;
    const uint32_t op = fault->condition_operator;

    if (atomic_load_relaxed(fault->active)) {
        if (condition_releases(op, v, lo, hi, fault->hysteresis)) {
            atomic_store_relaxed(fault->active, false);
            if (fault->callback) fault->callback(fault);
            fault->condition_since = timespec{};
        }
        return;
    }

    if (!condition_holds(op, v, lo, hi)) {
        fault->condition_since = timespec{};
        return;
    }

    if (fault->delay_ms == 0) {
        printf("Fault ID %d triggered immediately\n", fault->id);
        atomic_store_relaxed(fault->active, true);
        if (fault->callback) fault->callback(fault);
        return;
    }

    const timespec now = fixed_now ? *fixed_now : clock_monotonic_now();
    if (timer_is_zero(fault->condition_since)) {
        // The first pass that sees the condition only starts the timer.
        fault->condition_since = now;
        return;
    }
    if (clock_elapsed_ms(fault->condition_since, now) < static_cast<int64_t>(fault->delay_ms)) return;
    atomic_store_relaxed(fault->active, true);
    if (fault->callback) {
        printf("Fault ID %d triggered after delay of %d ms\n", fault->id, static_cast<int>(fault->delay_ms));
        fault->callback(fault);
    }
    fault->condition_since = timespec{};
}

// The detection threads' activity (fault_monitor_activity).
constinit std::atomic<uint64_t> passes_completed{0};
constinit std::atomic<uint32_t> last_pass_evaluated{0};
constinit std::atomic<uint32_t> last_pass_active{0};

// The detection thread: one pass over the table under the monitor lock, then a pause
// without it, until a stop is requested. It runs the fault callbacks, so it gets its own
// alternate signal stack first: a stack overflow here is reported like one anywhere else.
void *fault_detection_thread(void *arg) {
    crash_report_thread_init();
    auto *monitor = static_cast<FaultMonitor *>(arg);
    if (monitor->stop_requested.load()) return nullptr;
    for (;;) {
        uint32_t evaluated = 0, active = 0;
        pthread_mutex_lock(&monitor->lock);
        if (FaultTable *table = monitor->table) {
            // count and items are read afresh at every step, so the pass stays within
            // the table as it is now.
            for (uint16_t i = 0; i < table->count; i++) {
                evaluate(&table->items[i], nullptr);
                evaluated++;
                active += atomic_load_relaxed(table->items[i].active) ? 1 : 0;
            }
        }
        pthread_mutex_unlock(&monitor->lock);
        last_pass_evaluated.store(evaluated, std::memory_order_relaxed);
        last_pass_active.store(active, std::memory_order_relaxed);
        passes_completed.fetch_add(1, std::memory_order_relaxed);

        timespec pause{0, static_cast<long>(kFaultPassSleepUs) * 1000};
        nanosleep(&pause, nullptr);
        if (monitor->stop_requested.load()) return nullptr;
    }
}

}  // namespace

FaultMonitor *fault_monitor_create() {
    void *memory = malloc(sizeof(FaultMonitor));
    if (!memory) return nullptr;
    auto *monitor = ::new (memory) FaultMonitor{};
    monitor->table = nullptr;
    monitor->thread_started = false;
    monitor->stop_requested.store(false);
    if (pthread_mutex_init(&monitor->lock, nullptr) != 0) {
        monitor->~FaultMonitor();
        free(memory);
        return nullptr;
    }
    return monitor;
}

void fault_monitor_set_table(FaultMonitor *monitor, FaultTable *table) {
    if (!monitor) return;
    pthread_mutex_lock(&monitor->lock);
    monitor->table = table;
    pthread_mutex_unlock(&monitor->lock);
}

int fault_monitor_start(FaultMonitor *monitor) {
    // A monitor runs at most one thread: a second start would lose the first handle.
    if (!monitor || monitor->thread_started) return -1;
    printf("Fault detection starting\n");
    int rc = pthread_create(&monitor->thread, nullptr, fault_detection_thread, monitor);
    if (rc == 0) monitor->thread_started = true;
    return rc;
}

int fault_monitor_stop(FaultMonitor *monitor) {
    if (!monitor) return -1;
    monitor->stop_requested.store(true);
    if (!monitor->thread_started) return 0;
    int rc = pthread_join(monitor->thread, nullptr);
    monitor->thread_started = false;
    return rc;
}

void fault_monitor_destroy(FaultMonitor *monitor) {
    if (!monitor) return;
    if (monitor->thread_started) {
        monitor->stop_requested.store(true);
        pthread_join(monitor->thread, nullptr);
        monitor->thread_started = false;
    }
    pthread_mutex_destroy(&monitor->lock);
    monitor->~FaultMonitor();
    free(monitor);
}

void fault_evaluate(IoFault *fault, const timespec &now) {
    if (fault) evaluate(fault, &now);
}

void fault_monitor_activity(FaultMonitorActivity *out) {
    if (!out) return;
    out->passes = passes_completed.load(std::memory_order_relaxed);
    out->evaluated = last_pass_evaluated.load(std::memory_order_relaxed);
    out->active = last_pass_active.load(std::memory_order_relaxed);
}
