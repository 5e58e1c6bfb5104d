// The fault engine (see fault_engine.h): the one record that holds the fault table, the
// fault sources, the id counter and the running monitor under the fault lock, the
// detection thread's life, the notification publisher and the snapshot.
//
// DESIGN: whether the acquisition cycle runs is detection_wanted: the cycle's entry sets
// it and starts the first monitor, its exit clears it and stops whatever monitor is then
// current, and a reload stops the monitor with the old table and starts a new one only
// while the flag is set. The board system makes all four calls under its own lock
// (system/generic_board.cpp), so a reload either starts its monitor while the cycle runs
// (and the exit stops it) or not at all, and no monitor outlives the cycle.
//
// The fault lock is taken only around reading or writing the engine's fields: a
// detection thread never takes it, but a fault operation holds it while it waits for a
// running pass, so it is never held while a thread is started or joined. The publisher
// is an atomic reference: the acquisition cycle sets and clears it while the detection
// thread reads it.
#include "fault/fault_engine.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fault/fault_engine_internal.h"
#include "fault/fault_monitor.h"
#include "util/atomic_field.h"
#include "util/log.h"

constinit FaultEngine fault_engine{};

bool fault_engine_snapshot(FaultSnapshot *out) {
    assert(!fault_engine.lock.held_by_caller());
    *out = FaultSnapshot{};
    std::lock_guard guard(fault_engine.lock);
    const FaultTable *table = fault_engine.table;
    if (!table) return true;
    out->has_table = true;
    out->status_bits = fault_table_status_bits(table);
    if (table->count == 0) return true;
    out->faults = static_cast<FaultView *>(malloc(table->count * sizeof(FaultView)));
    if (!out->faults) return false;
    for (uint16_t i = 0; i < table->count; i++) {
        const IoFault &fault = table->items[i];
        FaultView &view = out->faults[i];
        view.id = fault.id;
        view.active = atomic_load_relaxed(fault.active);
        view.fault_direction = fault.fault_direction;
        view.condition_operator = fault.condition_operator;
        view.threshold_min = fault.threshold_min;
        view.threshold_max = fault.threshold_max;
        view.hysteresis = fault.hysteresis;
        view.delay_ms = fault.delay_ms;
        view.current_value = fault.monitored_value ? atomic_load_relaxed(*fault.monitored_value) : 0.0f;
        view.source = fault_engine_source(fault.id);
    }
    out->count = table->count;
    return true;
}

void fault_snapshot_release(FaultSnapshot *snapshot) {
    if (!snapshot) return;
    free(snapshot->faults);
    snapshot->faults = nullptr;
    snapshot->count = 0;
}

void fault_engine_set_publisher(const Publisher *publisher) { fault_engine.publisher.store(publisher); }

const Publisher *fault_engine_publisher() { return fault_engine.publisher.load(); }

void fault_engine_set_change_hook(const FaultChangeHook *hook) {
    std::lock_guard guard(fault_engine.lock);
    fault_engine.hook = hook;
    // Fault lock, then the monitor lock: the order the fault operations keep.
    fault_monitor_set_hook(fault_engine.monitor, hook);
}

FaultSource fault_engine_source_of(uint16_t id) { return fault_engine_source(id); }

void fault_engine_clear_sources() {
    std::lock_guard guard(fault_engine.lock);
    memset(fault_engine.sources, 0, sizeof fault_engine.sources);
}

bool fault_engine_ensure_table() {
    std::lock_guard guard(fault_engine.lock);
    if (!fault_engine.table) fault_engine.table = fault_table_create(0);
    return fault_engine.table != nullptr;
}

void fault_engine_free_table() {
    std::lock_guard guard(fault_engine.lock);
    fault_table_free(fault_engine.table);
    fault_engine.table = nullptr;
}

// Starts a detection thread for the current fault table and records it as the monitor.
static void start_monitor() {
    FaultMonitor *monitor = fault_monitor_create();
    if (!monitor) return;
    {
        std::lock_guard guard(fault_engine.lock);
        fault_engine.monitor = monitor;
        fault_monitor_set_table(monitor, fault_engine.table);
        fault_monitor_set_hook(monitor, fault_engine.hook);
    }
    const int rc = fault_monitor_start(monitor);
    if (rc != 0) {
        // Without its thread the monitor would look like detection that never passes: the
        // run goes on without fault detection, and says so.
        log_line(LOG_INFO, "Fault detection could not start: %s", strerror(rc > 0 ? rc : EINVAL));
        {
            std::lock_guard guard(fault_engine.lock);
            fault_engine.monitor = nullptr;
        }
        fault_monitor_destroy(monitor);
    }
}

void fault_engine_begin_detection() {
    start_monitor();
    std::lock_guard guard(fault_engine.lock);
    fault_engine.detection_wanted = true;
}

void fault_engine_end_detection() {
    {
        std::lock_guard guard(fault_engine.lock);
        fault_engine.detection_wanted = false;
    }
    fault_engine_stop_detection();
}

void fault_engine_restart_detection() {
    {
        std::lock_guard guard(fault_engine.lock);
        if (!fault_engine.detection_wanted || fault_engine.monitor) return;
    }
    start_monitor();
}

void fault_engine_stop_detection() {
    // A fault operation holding the fault lock may be waiting for the pass being stopped.
    assert(!fault_engine.lock.held_by_caller());
    FaultMonitor *monitor = nullptr;
    {
        std::lock_guard guard(fault_engine.lock);
        monitor = fault_engine.monitor;
    }
    if (!monitor) return;
    // Stopped while the engine still names it: until the thread has ended, a fault
    // operation takes the monitor lock and so waits for a running pass instead of
    // changing the table under it. The thread never takes the fault lock, so the
    // operation holding it while it waits cannot hold up the stop.
    (void)fault_monitor_stop(monitor);
    {
        std::lock_guard guard(fault_engine.lock);
        fault_engine.monitor = nullptr;
    }
    fault_monitor_destroy(monitor);
}

bool fault_engine_detection_wanted() {
    std::lock_guard guard(fault_engine.lock);
    return fault_engine.detection_wanted;
}
