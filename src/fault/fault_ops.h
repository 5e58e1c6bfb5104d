// The operations that install, change and remove faults at start-up and at run time.
// Each holds the fault lock for its whole work and the monitor lock around the table change
// (so no detection pass sees a half-made change), then re-points the running monitor.
// Callable from any thread that holds neither the fault lock, adc_lock, io_lock nor the
// monitor lock (debug builds assert the fault lock). The state they change is the fault
// engine's (fault_engine.h); the automatic ids come from its counter (16 bits, starts at
// 1, wraps, lives for the whole process).
#pragma once
#include <cstdint>

#include "fault/fault_table.h"

// Makes a notification fault on ADC channel / digital input `channel_or_pin` (kind from
// `code`: 0-1 digital, 2-5 ADC), enables the source, and adds it to the table (replacing
// a fault with the same id). id 0 takes the next automatic id. An empty or null name gives
// "Fault_%04X". Prints "Added notification fault ID ...". Returns the id, or -1 when there
// is no fault table.
[[nodiscard]] int32_t fault_add_notification(uint8_t channel_or_pin, uint32_t code, uint32_t delay_ms, uint16_t id,
                               const char *name, float threshold_min, float threshold_max,
                               float hysteresis);

// Changes the fault config->id. 0 when changed; -1 for a null config, no table, id 0 or
// an unknown id (then printing "Failed to modify fault ID %d: Fault not found").
[[nodiscard]] int32_t fault_modify(const FaultConfig *config);

// Removes fault id (if present) and prints "Removed fault ID %d". -1 when there is no
// fault table, else 0.
[[nodiscard]] int32_t fault_remove(uint16_t id);
