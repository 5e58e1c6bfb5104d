// IoFault records built in one call, for tests of the detection, the notification and
// the table that need faults outside the fault operations.
#pragma once
#include <cstdint>

#include "fault/fault_table.h"

// A fault record: id, stored ConditionOperator op, thresholds lo and hi, hysteresis h,
// delay, the watched value (nullptr: none), the callback and the `active` flag; every
// other field zero.
IoFault make_fault(uint16_t id, uint32_t op, float lo, float hi, float h, uint32_t delay_ms, const float *value,
                   FaultCallback callback, bool active = false);
