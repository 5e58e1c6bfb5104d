// FaultMonitor: the fault detection thread, which runs one detection pass
// (fault_detection.h) over its table about every 10 ms.
//
// Locks: the monitor lock is held by the thread for a whole pass (callbacks and the change
// hook included) and by fault_monitor_set_table and by every fault table change
// (fault_ops.h), taken after the fault lock. The thread never takes the fault lock, the
// board system's lock or the broker's bindings_lock; its callback may take adc_lock or
// io_lock briefly and publishes (ring lock, innermost).
#pragma once
#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "fault/fault_detection.h"
#include "fault/fault_table.h"
#include "util/periodic_thread.h"

struct FaultMonitor {
    FaultTable *table;                // guarded by lock
    PeriodicThread detection;         // the detection thread (no name of its own)
    pthread_mutex_t lock;             // the monitor lock
    const FaultChangeHook *hook;      // guarded by lock; nullptr: none
};

// A new monitor (no table, no thread), or nullptr when it cannot be allocated.
[[nodiscard]] FaultMonitor *fault_monitor_create();

// Points the monitor at table, under the monitor lock (waits for a running pass). A null
// monitor is ignored.
void fault_monitor_set_table(FaultMonitor *monitor, FaultTable *table);

// Prints "Fault detection starting" and starts the detection thread. 0 when started, the
// thread-creation error number otherwise; -1 without printing for a null monitor or one
// whose thread already runs.
[[nodiscard]] int fault_monitor_start(FaultMonitor *monitor);

// Asks the thread to end and joins it; returns the join result (0 when no thread ran, -1
// for a null monitor). A pass in progress finishes; a pause ends at once.
int fault_monitor_stop(FaultMonitor *monitor);

// Stops the thread if it still runs, destroys the lock and frees the monitor. nullptr is
// ignored.
void fault_monitor_destroy(FaultMonitor *monitor);

// Sets the listener that the thread's passes call for every activation and clearing
// (nullptr: none), under the monitor lock. The hook must outlive its use. A null monitor
// is ignored.
void fault_monitor_set_hook(FaultMonitor *monitor, const FaultChangeHook *hook);

// What the detection threads have done, for health reporting: passes completed since the
// process started (by every monitor, so a reload's new monitor counts on), and the
// records the last completed pass evaluated and found active. Relaxed atomics, any
// thread; read together they are not a snapshot.
struct FaultMonitorActivity {
    uint64_t passes;
    uint32_t evaluated;
    uint32_t active;
};
void fault_monitor_activity(FaultMonitorActivity *out);
