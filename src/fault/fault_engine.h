// The fault engine: the state of the fault subsystem in one owner (the fault table, the
// 256 fault sources, the automatic id counter, the running fault monitor and the fault
// lock) and its life: the detection thread's start with the acquisition cycle, its stop
// and restart around a configuration reload, where notifications are published, and a
// snapshot for the status report and the metrics. The operations that make, change and
// remove faults are fault_ops.h; the board system (system/generic_board.h) sets the
// engine up and releases it.
//
// Locks: the fault lock is the engine's own (fault_engine_internal.h); each function here
// takes it briefly and says what else it needs. The detection life (begin, end, restart,
// stop) is called only by the board system, which serialises those calls under its own
// lock; a monitor is never started or joined while the fault lock is held.
#pragma once
#include <cstdint>

#include "fault/fault_detection.h"
#include "fault/fault_table.h"
#include "util/publisher.h"

// One fault as the status report and the metrics show it, copied under the fault lock.
struct FaultView {
    uint16_t id;
    bool active;
    uint8_t fault_direction;
    uint32_t condition_operator;
    float threshold_min;
    float threshold_max;
    float hysteresis;
    uint32_t delay_ms;
    float current_value;  // the watched value when copied; 0 for a fault that watches none
    FaultSource source;   // the fault's source record (name, number, kind)
};

// Every fault at one time, in table order.
struct FaultSnapshot {
    bool has_table;        // a fault table exists (none before the first load, none after cleanup)
    uint32_t status_bits;  // fault_table_status_bits of the table
    uint16_t count;        // faults in the table
    FaultView *faults;     // count records (malloc), nullptr when none
};

// Copies every fault, its source and the status bits under the fault lock. false when the
// copy cannot be allocated (*out then holds no faults). Release with
// fault_snapshot_release. Any thread that holds neither the fault lock nor the monitor
// lock.
[[nodiscard]] bool fault_engine_snapshot(FaultSnapshot *out);
void fault_snapshot_release(FaultSnapshot *snapshot);

// Where fault notifications are published: the publisher given (borrowed; it must stay
// valid until it is replaced or cleared with nullptr), or none. While there is none,
// notifications are printed but not published. The acquisition cycle sets it at its
// entry and clears it at its exit. Any thread; the detection thread reads it once per
// notification.
void fault_engine_set_publisher(const Publisher *publisher);
[[nodiscard]] const Publisher *fault_engine_publisher();

// A listener for every activation and clearing, beside each fault's own callback (the
// notification): handed to the running monitor and to every monitor started later;
// nullptr removes it. The hook must stay valid until it is removed. Takes the fault lock
// and the monitor lock; not from the detection thread.
void fault_engine_set_change_hook(const FaultChangeHook *hook);

// A copy of the source record of fault `id` (its name, channel or input, and kind; faults
// whose ids agree in their low 8 bits share one). The caller holds the fault lock or the
// monitor lock: a change hook on the detection thread reads it this way.
[[nodiscard]] FaultSource fault_engine_source_of(uint16_t id);

// Clears all 256 fault sources (a configuration load starts from none). Fault lock.
void fault_engine_clear_sources();

// Creates the empty fault table when there is none. false when it cannot be created.
// Fault lock.
[[nodiscard]] bool fault_engine_ensure_table();

// Frees the fault table (the faults with it); the fault operations refuse until a table
// is created again. The detection thread must have been stopped. Fault lock.
void fault_engine_free_table();

// The acquisition cycle's entry: creates a monitor on the current fault table, records
// it, starts its thread ("Fault detection starting") and notes that the cycle runs. A
// monitor that cannot be created is left out (no detection thread; the cycle runs
// anyway).
void fault_engine_begin_detection();

// The acquisition cycle's exit: notes that the cycle no longer runs and stops whatever
// monitor is then current (a reload may have replaced the one started at entry).
void fault_engine_end_detection();

// After a configuration reload has rebuilt the fault table: while the cycle runs and no
// monitor is set, starts one on the current table as fault_engine_begin_detection does,
// so the reloaded faults are evaluated and notify. While the cycle does not run it does
// nothing: the cycle's entry starts the monitor then.
void fault_engine_restart_detection();

// Stops the thread of the current monitor (if any), then clears the reference and frees
// the monitor. Until the thread has ended the engine still names it, so fault operations
// wait for its running pass instead of changing the table under it. The caller holds
// neither the fault lock nor the monitor lock.
void fault_engine_stop_detection();

// Whether the acquisition cycle runs: true from fault_engine_begin_detection to
// fault_engine_end_detection.
[[nodiscard]] bool fault_engine_detection_wanted();
