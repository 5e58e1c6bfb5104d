// The fault table: every configured IO fault as an IoFault record in one growable array,
// and beside it the 256 FaultSource records that hold each fault's source and name.
//
// Locks: the caller of fault_table_add, fault_table_remove, fault_table_find and
// fault_table_status_bits on the fault engine's table holds the fault lock (debug builds
// assert it); the sources are written under the fault lock too. The detection thread reads
// the records under the monitor lock (fault_monitor.h) and writes `active` and
// `condition_since`; `active` is also read by the status report, so every access that may
// meet the detection thread uses atomic_load_relaxed/atomic_store_relaxed. Table changes
// are made while holding the monitor lock as well (fault_ops.h), so they never overlap a
// detection pass.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "fault/fault_condition.h"

struct IoFault;
// Called by the detection thread right after a fault activates or clears.
using FaultCallback = int (*)(IoFault *fault);

struct IoFault {
    uint16_t id;                  // unique within the table
    uint8_t fault_direction;      // 1 high/outside, 0 low/inside; published only
    uint32_t condition_operator;  // a ConditionOperator (fault_condition.h)
    float threshold_min;
    float threshold_max;
    float hysteresis;             // exactly 0.0 means none
    uint32_t delay_ms;            // condition must hold this long before activation
    timespec condition_since;     // both zero: no delay being timed
    bool active;                  // atomic access (see above)
    const float *monitored_value; // watched board value, or nullptr (never evaluated)
    FaultCallback callback;
};

struct FaultTable {
    uint16_t count;    // records in use
    size_t capacity;   // records the storage holds
    IoFault *items;    // nullptr exactly when capacity is 0
};

struct FaultSource {
    uint8_t channel_or_pin;  // ADC channel or digital input as configured
    bool is_adc_source;
    char name[64];           // at most 63 characters
};

// The descriptor of a change to one fault (fault_modify).
struct FaultConfig {
    uint16_t id;
    char name[64];            // empty keeps the current name
    uint32_t condition_code;  // a ConditionCode (fault_condition.h)
    uint8_t channel_or_pin;
    float threshold_min;
    float threshold_max;
    float hysteresis;
    uint32_t delay_ms;
    uint8_t fault_direction;
    bool enabled;             // carried for the caller; not read by fault_modify
};

// A new table. n = 0: empty, no storage. n > 0: n placeholder records with ids 0..n-1,
// condition less_than, everything else zero. nullptr when an allocation fails.
[[nodiscard]] FaultTable *fault_table_create(uint16_t n);

// Releases the storage and the table; nullptr is ignored.
void fault_table_free(FaultTable *table);

// Adds a copy of *fault, or replaces the record with the same id in place. Grows the
// storage 0 -> 4 -> 8 -> 16 ... ; on a failed growth prints to stderr and leaves the table
// unchanged. Caller holds fault_lock (and the monitor lock, see above).
void fault_table_add(FaultTable *table, const IoFault *fault);

// Removes the record with that id, keeping the order; shrinks the storage as the table
// rules say. Caller holds fault_lock (and the monitor lock).
void fault_table_remove(FaultTable *table, uint16_t id);

// Bit `id` set for every active record with id < 32. 0 for a null or empty table.
// Caller holds fault_lock.
[[nodiscard]] uint32_t fault_table_status_bits(const FaultTable *table);

// The record with that id, or nullptr. Caller holds fault_lock.
[[nodiscard]] IoFault *fault_table_find(FaultTable *table, uint16_t id);
