// The fault monitor: the detection thread, which runs one detection pass
// (fault_detection.h) over its table, pauses 10 ms, and goes on until it is stopped. The
// thread is a PeriodicThread (util/periodic_thread.h), whose pause a stop ends at once.
//
// DESIGN: the monitor lock is held for a whole pass, callbacks and the change hook
// included, and released for the 10 ms pause between passes. Every change of the table,
// of its records' settings and of the fault sources is made under the same lock
// (fault_ops.cpp takes it after the fault lock), so a pass never walks storage that is
// being moved and a callback never reads a half-written record. The thread itself never
// takes the fault lock, the board system's lock, adc_lock or io_lock; the notification
// callback takes adc_lock or io_lock briefly.
#include "fault/fault_monitor.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "util/log.h"
#include "util/periodic_thread.h"
#include "util/settings.h"

namespace {

// The detection threads' activity (fault_monitor_activity).
constinit std::atomic<uint64_t> passes_completed{0};
constinit std::atomic<uint32_t> last_pass_evaluated{0};
constinit std::atomic<uint32_t> last_pass_active{0};

// One detection pass over the table under the monitor lock; the thread pauses without it
// between passes. It runs the fault callbacks on the periodic thread, which has its own
// alternate signal stack: a stack overflow here is reported like one anywhere else.
void fault_detection_run(void *arg) {
    auto *monitor = static_cast<FaultMonitor *>(arg);
    pthread_mutex_lock(&monitor->lock);
    FaultPassResult pass = fault_detection_pass(monitor->table, monitor->hook);
    pthread_mutex_unlock(&monitor->lock);
    last_pass_evaluated.store(pass.evaluated, std::memory_order_relaxed);
    last_pass_active.store(pass.active, std::memory_order_relaxed);
    passes_completed.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

FaultMonitor *fault_monitor_create() {
    void *memory = malloc(sizeof(FaultMonitor));
    if (!memory) return nullptr;
    auto *monitor = ::new (memory) FaultMonitor{};
    monitor->table = nullptr;
    monitor->hook = nullptr;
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
    if (!monitor || monitor->detection.started) return -1;
    log_line(LOG_INFO, "Fault detection starting");
    // The first pass at once, then a pause after each pass.
    return periodic_thread_start(monitor->detection,
                                 {nullptr, 0, kFaultPassSleepUs, PeriodicPace::pause, fault_detection_run, monitor});
}

int fault_monitor_stop(FaultMonitor *monitor) {
    if (!monitor) return -1;
    return periodic_thread_stop(monitor->detection);
}

void fault_monitor_destroy(FaultMonitor *monitor) {
    if (!monitor) return;
    (void)periodic_thread_stop(monitor->detection);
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
