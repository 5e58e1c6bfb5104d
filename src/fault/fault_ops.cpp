// The fault configuration operations: install a notification fault on an ADC channel or a
// digital input, change an existing fault from a FaultConfig descriptor, and remove a
// fault. Apart from the detection thread, which only updates each fault's state, these
// are the only writers of the fault table's records and of the fault sources.
//
// DESIGN: each operation holds the fault lock for its whole work (so the operations are
// serialised with each other and with the status report), enables the source under
// adc_lock or io_lock (taken and released again, never with the monitor lock), and then
// makes the change of the table and of the fault sources while also holding the running
// monitor's lock, re-pointing the monitor at the table before letting go of it. A
// detection pass therefore never walks storage that is being moved, and a notification
// never reads a half-written source record. Lock order: fault lock -> adc_lock | io_lock
// (released) -> monitor lock. The log line is printed after every lock is released, from
// copies taken under them. Called on the main thread (configuration loading) and on the
// broker thread (configuration updates).
#include "fault/fault_ops.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board/board.h"
#include "fault/fault_engine_internal.h"
#include "fault/fault_monitor.h"
#include "fault/fault_notify.h"
#include "util/log.h"
#include "util/text.h"

namespace {

// Holds the lock of the running monitor (if there is one) while the table or
// the fault sources change, and points the monitor at the table before releasing it, so the
// next pass sees the change whole. The caller holds the fault lock, which guards the
// engine's monitor and table references.
class MonitorHold {
  public:
    explicit MonitorHold(FaultMonitor *monitor) : monitor_(monitor) {
        assert(fault_engine.lock.held_by_caller());
        if (monitor_) pthread_mutex_lock(&monitor_->lock);
    }
    ~MonitorHold() {
        if (!monitor_) return;
        monitor_->table = fault_engine.table;
        pthread_mutex_unlock(&monitor_->lock);
    }
    MonitorHold(const MonitorHold &) = delete;
    MonitorHold &operator=(const MonitorHold &) = delete;

  private:
    FaultMonitor *monitor_;
};

// Enables the source so the acquisition cycle keeps its value current, and returns the
// watched value, or nullptr for a number outside the board. Takes adc_lock or io_lock;
// the caller holds the fault lock and not the monitor lock.
const float *enable_source(uint8_t number, bool adc) {
    assert(fault_engine.lock.held_by_caller());
    return adc ? board_enable_adc_channel(number) : board_enable_digital_input(number);
}

// What the log line of an add or a modify shows, copied while the locks are held.
struct FaultLine {
    uint16_t id;
    uint32_t code;
    char name[64];
    uint8_t channel_or_pin;
    float threshold_min;
    float threshold_max;
    float hysteresis;
};

// Prints "<prefix> 0x%04X: LABEL 'name' on channel/pin N (threshold: MIN[-MAX][,
// hysteresis: H])" as one write, so lines of other threads do not cut into it.
void print_fault_line(const char *prefix, const FaultLine &f) {
    char line[512];
    int n = snprintf(line, sizeof line, "%s 0x%04X: %s '%s' on channel/pin %d (threshold: %.2f", prefix, f.id,
                     condition_label(f.code), f.name, f.channel_or_pin, static_cast<double>(f.threshold_min));
    auto append = [&](const char *format, double value) {
        if (n >= 0 && static_cast<size_t>(n) < sizeof line)
            n += snprintf(line + n, sizeof line - static_cast<size_t>(n), format, value);
    };
    if (f.code == CODE_IN_RANGE || f.code == CODE_OUT_OF_RANGE) append("-%.2f", static_cast<double>(f.threshold_max));
    if (f.hysteresis > 0.0f) append(", hysteresis: %.2f", static_cast<double>(f.hysteresis));
    log_line(LOG_INFO, "%s)", line);
}

// Whether the caller holds none of the fault store's locks, that is the fault lock (debug
// builds only). adc_lock and io_lock are the board store's: its operations check that the
// caller does not hold the one they take.
[[maybe_unused]] bool holds_no_store_lock() {
#ifndef NDEBUG
    return !fault_engine.lock.held_by_caller();
#else
    return true;
#endif
}

}  // namespace

int32_t fault_add_notification(uint8_t channel_or_pin, uint32_t code, uint32_t delay_ms, uint16_t id,
                               const char *name, float threshold_min, float threshold_max,
                               float hysteresis) {
    assert(holds_no_store_lock());
    FaultLine line{};
    {
        // The table is checked under the fault lock: a reload may release it at any time.
        std::lock_guard guard(fault_engine.lock);
        if (!fault_engine.table) return -1;
        if (id == 0) id = fault_engine.next_id++;

        const bool adc = condition_code_is_adc(code);
        IoFault fault{};
        fault.id = id;
        fault.fault_direction = condition_code_direction(code);
        fault.condition_operator = condition_code_to_operator(code);
        fault.threshold_min = threshold_min;
        fault.threshold_max = threshold_max;
        fault.hysteresis = hysteresis;
        fault.delay_ms = delay_ms;
        fault.condition_since = timespec{};
        fault.active = false;
        fault.callback = fault_notification_callback;
        fault.monitored_value = enable_source(channel_or_pin, adc);

        {
            MonitorHold hold(fault_engine.monitor);
            FaultSource &source = fault_engine_source(id);
            source.channel_or_pin = channel_or_pin;
            source.is_adc_source = adc;
            if (name && name[0] != '\0')
                text_copy(source.name, name);
            else
                snprintf(source.name, sizeof source.name, "Fault_%04X", id);
            fault_table_add(fault_engine.table, &fault);
            text_copy(line.name, source.name);
        }
    }
    line.id = id;
    line.code = code;
    line.channel_or_pin = channel_or_pin;
    line.threshold_min = threshold_min;
    line.threshold_max = threshold_max;
    line.hysteresis = hysteresis;
    print_fault_line("Added notification fault ID", line);
    return id;
}

// Applies *config to its fault, if the table holds it, and fills the log line. The caller
// holds the fault lock and has checked that the table exists.
static bool modify_locked(const FaultConfig &config, FaultLine &line) {
    assert(fault_engine.lock.held_by_caller());
    IoFault *fault = fault_table_find(fault_engine.table, config.id);
    if (!fault) return false;

    FaultSource &source = fault_engine_source(config.id);
    const bool retarget = config.channel_or_pin != source.channel_or_pin;
    const bool adc = condition_code_is_adc(config.condition_code);
    const float *watched = retarget ? enable_source(config.channel_or_pin, adc) : nullptr;

    MonitorHold hold(fault_engine.monitor);
    if (retarget) {
        // A number outside the board is recorded, but the fault keeps watching its
        // previous source.
        if (watched) fault->monitored_value = watched;
        source.channel_or_pin = config.channel_or_pin;
        source.is_adc_source = adc;
    }
    if (config.name[0] != '\0') text_copy_n(source.name, sizeof source.name, config.name, sizeof config.name);
    // id, active, condition_since and callback stay: the next pass re-evaluates the fault
    // under its new settings.
    fault->threshold_min = config.threshold_min;
    fault->threshold_max = config.threshold_max;
    fault->condition_operator = condition_code_to_operator(config.condition_code);
    fault->delay_ms = config.delay_ms;
    fault->hysteresis = config.hysteresis;
    fault->fault_direction = config.fault_direction;

    line.id = config.id;
    line.code = config.condition_code;
    text_copy(line.name, source.name);
    line.channel_or_pin = config.channel_or_pin;
    line.threshold_min = config.threshold_min;
    line.threshold_max = config.threshold_max;
    line.hysteresis = config.hysteresis;
    return true;
}

int32_t fault_modify(const FaultConfig *config) {
    assert(holds_no_store_lock());
    if (!config || config->id == 0) return -1;
    FaultLine line{};
    bool modified = false;
    {
        std::lock_guard guard(fault_engine.lock);
        if (!fault_engine.table) return -1;
        modified = modify_locked(*config, line);
    }
    if (!modified) {
        log_line(LOG_INFO, "Failed to modify fault ID %d: Fault not found", config->id);
        return -1;
    }
    print_fault_line("Modified fault ID", line);
    return 0;
}

int32_t fault_remove(uint16_t id) {
    assert(holds_no_store_lock());
    {
        std::lock_guard guard(fault_engine.lock);
        if (!fault_engine.table) return -1;
        MonitorHold hold(fault_engine.monitor);
        fault_table_remove(fault_engine.table, id);
    }
    log_line(LOG_INFO, "Removed fault ID %d", id);
    return 0;
}
