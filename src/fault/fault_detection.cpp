// Fault detection (see fault_detection.h): the activation and clearing tests of the six
// conditions with their hysteresis, the delay timer, and one pass over a table.
//
// DESIGN: pure functions over the records they are given. They run on the detection
// thread inside a pass with the monitor lock held (fault_monitor.cpp), or in tests on
// records the test owns.
#include "fault/fault_detection.h"

#include "util/atomic_field.h"
#include "util/clock.h"
#include "util/log.h"

namespace {

bool timer_is_zero(const timespec &t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

// Whether the condition holds for value v (used while the fault is inactive). The
// comparisons are single-precision and written as they are meant, so that a NaN on
// either side makes each of them false.
bool condition_holds(uint32_t op, float v, float lo, float hi) {
    switch (op) {
    case OP_BOOLEAN_FALSE: return v == 0.0f;
    case OP_BOOLEAN_TRUE: return v == 1.0f;
    case OP_GREATER_THAN: return v > hi;
    case OP_LESS_THAN: return v < lo;
    case OP_IN_RANGE:
        if (v >= lo) return v <= hi;
        return false;
    case OP_OUT_OF_RANGE:
        if (v >= lo) return v > hi;
        return true;
    default: return false;
    }
}

// Whether an active fault clears at value v. Hysteresis h widens the clearing band; a
// hysteresis of exactly 0.0 means none, any other value (negative or NaN included) is
// used as it is.
bool condition_releases(uint32_t op, float v, float lo, float hi, float h) {
    if (op > OP_OUT_OF_RANGE) return true;
    if (h == 0.0f || op == OP_BOOLEAN_FALSE || op == OP_BOOLEAN_TRUE) return !condition_holds(op, v, lo, hi);
    switch (op) {
    case OP_GREATER_THAN: return !(v >= hi - h);
    case OP_LESS_THAN: return v > lo + h;
    case OP_IN_RANGE: return v < lo - h || v > hi + h;
    default: /* OP_OUT_OF_RANGE */ return !(v < lo + h) && v <= hi - h;
    }
}

}  // namespace

FaultChange fault_detection_evaluate(IoFault *fault, const timespec *fixed_now) {
    if (!fault || !fault->monitored_value) return FaultChange::none;
    const float v = atomic_load_relaxed(*fault->monitored_value);
    const float lo = fault->threshold_min;
    const float hi = fault->threshold_max;
    const uint32_t op = fault->condition_operator;

    if (atomic_load_relaxed(fault->active)) {
        if (!condition_releases(op, v, lo, hi, fault->hysteresis)) return FaultChange::none;
        atomic_store_relaxed(fault->active, false);
        if (fault->callback) fault->callback(fault);
        fault->condition_since = timespec{};
        return FaultChange::cleared;
    }

    if (!condition_holds(op, v, lo, hi)) {
        fault->condition_since = timespec{};
        return FaultChange::none;
    }

    if (fault->delay_ms == 0) {
        log_line(LOG_INFO, "Fault ID %d triggered immediately", fault->id);
        atomic_store_relaxed(fault->active, true);
        if (fault->callback) fault->callback(fault);
        return FaultChange::activated;
    }

    const timespec now = fixed_now ? *fixed_now : clock_monotonic_now();
    if (timer_is_zero(fault->condition_since)) {
        // The first pass that sees the condition only starts the timer.
        fault->condition_since = now;
        return FaultChange::none;
    }
    if (clock_elapsed_ms(fault->condition_since, now) < static_cast<int64_t>(fault->delay_ms)) return FaultChange::none;
    atomic_store_relaxed(fault->active, true);
    if (fault->callback) {
        log_line(LOG_INFO, "Fault ID %d triggered after delay of %d ms", fault->id, static_cast<int>(fault->delay_ms));
        fault->callback(fault);
    }
    fault->condition_since = timespec{};
    return FaultChange::activated;
}

FaultPassResult fault_detection_pass(FaultTable *table, const FaultChangeHook *hook) {
    FaultPassResult result{};
    if (!table) return result;
    // count and items are read afresh at every step, so the pass stays within the table
    // as it is now.
    for (uint16_t i = 0; i < table->count; i++) {
        IoFault &fault = table->items[i];
        const uint64_t mark = hook && hook->mark ? hook->mark(hook->context) : 0;
        FaultChange change = fault_detection_evaluate(&fault, nullptr);
        if (change != FaultChange::none && hook && hook->changed) hook->changed(fault, change, mark, hook->context);
        result.evaluated++;
        result.active += atomic_load_relaxed(fault.active) ? 1 : 0;
    }
    return result;
}
