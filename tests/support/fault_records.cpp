// Fault records for tests (see fault_records.h).
#include "support/fault_records.h"

// Builds a fault record from its arguments, zeroing the fields not given. The record keeps the
// value pointer itself, so the watched float must outlive its evaluation.
IoFault make_fault(uint16_t id, uint32_t op, float lo, float hi, float h, uint32_t delay_ms, const float *value,
                   FaultCallback callback, bool active) {
    IoFault fault{};
    fault.id = id;
    fault.condition_operator = op;
    fault.threshold_min = lo;
    fault.threshold_max = hi;
    fault.hysteresis = h;
    fault.delay_ms = delay_ms;
    fault.monitored_value = value;
    fault.active = active;
    fault.callback = callback;
    return fault;
}
