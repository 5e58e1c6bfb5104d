// Fault detection: whether each fault activates (its condition has held for its delay) or
// clears (the watched value has left the band its hysteresis widens), one record at a
// time and one pass over a table at a time. The fault monitor (fault_monitor.h) runs a
// pass every 10 ms on a thread of its own.
//
// No state and no lock of its own: the caller of a pass holds the monitor lock (or owns
// the records, as tests do). Watched values are read with atomic_load_relaxed (the
// acquisition cycle writes them under adc_lock/io_lock, which a pass does not hold), and
// `active` is written with atomic_store_relaxed (the status report reads it under the
// fault lock only).
#pragma once
#include <cstdint>
#include <ctime>

#include "fault/fault_table.h"

// What one evaluation did to its fault.
enum class FaultChange { none, activated, cleared };

// A listener beside the faults' own callbacks: called by a pass for every fault that
// activated or cleared, right after that fault's callback, with the record as it now
// is. It runs on the detection thread with the monitor lock held, so it must be short
// and must not re-point the monitor or take the fault lock.
//
// `mark`, when set, is called right before each evaluation, and what it returned is handed
// to `changed` for a change that evaluation made (0 without it): a listener learns where
// the signal stood when the value was read (a recorder of the raw signal, its sweep
// count), not when the callback, which prints and publishes, let the hook run.
struct FaultChangeHook {
    void (*changed)(const IoFault &fault, FaultChange change, uint64_t mark, void *context);
    void *context;
    uint64_t (*mark)(void *context) = nullptr;
};

// Evaluates one record at monotonic time *now (nullptr: the clock is read, which a pass
// does only for a delayed fault whose condition holds): updates `active` and
// `condition_since`, prints the trigger lines and calls the fault's callback on a change.
[[nodiscard]] FaultChange fault_detection_evaluate(IoFault *fault, const timespec *now);

// What a pass found: the records it evaluated and those then active.
struct FaultPassResult {
    uint32_t evaluated;
    uint32_t active;
};

// Evaluates every record of table (none for nullptr), re-reading the count and the
// storage at every step so the pass stays within the table as it is, and calls the hook
// (when given) for each change.
FaultPassResult fault_detection_pass(FaultTable *table, const FaultChangeHook *hook);
