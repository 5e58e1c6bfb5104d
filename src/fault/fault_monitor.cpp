// The fault monitor: the detection thread, which runs one detection pass
// (fault_detection.h) over its table, pauses 10 ms, and goes on until it is stopped.
//
// DESIGN: the monitor lock is held for a whole pass, callbacks and the change hook
// included, and released for the 10 ms pause between passes. Every change of the table,
// of its records' settings and of the fault sources is made under the same lock
// (fault_ops.cpp takes it after the fault lock), so a pass never walks storage that is
// being moved and a callback never reads a half-written record. The thread itself never
// takes the fault lock, the board system's lock, adc_lock or io_lock; the notification
// callback takes adc_lock or io_lock briefly.
#include "fault/fault_monitor.h"

#include <cstdlib>
#include <new>

#include "util/crash_report_thread.h"
#include "util/log.h"
#include "util/settings.h"

namespace {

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
        pthread_mutex_lock(&monitor->lock);
        FaultPassResult pass = fault_detection_pass(monitor->table, monitor->hook);
        pthread_mutex_unlock(&monitor->lock);
        last_pass_evaluated.store(pass.evaluated, std::memory_order_relaxed);
        last_pass_active.store(pass.active, std::memory_order_relaxed);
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
    monitor->hook = nullptr;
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
    log_line(LOG_INFO, "Fault detection starting");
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

void fault_monitor_set_hook(FaultMonitor *monitor, const FaultChangeHook *hook) {
    if (!monitor) return;
    pthread_mutex_lock(&monitor->lock);
    monitor->hook = hook;
    pthread_mutex_unlock(&monitor->lock);
}

void fault_monitor_activity(FaultMonitorActivity *out) {
    if (!out) return;
    out->passes = passes_completed.load(std::memory_order_relaxed);
    out->evaluated = last_pass_evaluated.load(std::memory_order_relaxed);
    out->active = last_pass_active.load(std::memory_order_relaxed);
}
