// IoFault records built in one call, for tests of the detection, the notification and
// the table that need faults outside the fault operations.
#pragma once
#include <cstdint>

#include <ctime>

#include "fault/fault_detection.h"
#include "fault/fault_table.h"

// A fault record: id, stored ConditionOperator op, thresholds lo and hi, hysteresis h,
// delay, the watched value (nullptr: none), the callback and the `active` flag; every
// other field zero.
IoFault make_fault(uint16_t id, uint32_t op, float lo, float hi, float h, uint32_t delay_ms, const float *value,
                   FaultCallback callback, bool active = false);

// Evaluates one record at monotonic time `now` as a detection pass does (the change it
// made is left to the record and the lines it printed).
inline void evaluate_at(IoFault *fault, const timespec &now) { (void)fault_detection_evaluate(fault, &now); }
