// Fault notifications: the callback every fault carries. On each activation and clearing
// it publishes one compact "fault_notification" JSON message on the "agent_fault" queue
// and prints a human-readable account on stdout.
//
// DESIGN: runs only on the detection thread, inside a pass, with the monitor lock held.
// Every change of the fault sources is made under that same lock (fault_ops.cpp), so the
// source record is read here without the fault lock (which must not be taken: the
// operations take the monitor lock while holding it). The board's name of the source
// channel or input is copied under adc_lock or io_lock by the store (monitor lock ->
// adc_lock/io_lock; nobody takes the monitor lock while holding either). The publisher is
// read once per call from the engine; the agent's only copies the text into the broker
// client's outbound ring (ring_lock, innermost).
#include "fault/fault_notify.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "fault/fault_condition.h"
#include "fault/fault_engine.h"
#include "fault/fault_engine_internal.h"
#include "util/atomic_field.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/raii.h"
#include "util/settings.h"
#include "util/text.h"

namespace {

// The notification object for a fault whose watched value is `current`.
char *notification_json(const IoFault &fault, const FaultSource &source, const char *source_name,
                        int64_t timestamp, double current) {
    CjsonPtr root(cJSON_CreateObject());
    if (!root) return nullptr;
    cJSON *object = root.get();
    const bool active = atomic_load_relaxed(fault.active);
    char input_source[20];
    condition_source_format(input_source, sizeof input_source, source.is_adc_source, source.channel_or_pin);

    cJSON_AddItemToObject(object, "timestamp", cJSON_CreateNumber(static_cast<double>(timestamp)));
    cJSON_AddNumberToObject(object, "fault_id", fault.id);
    cJSON_AddStringToObject(object, "fault_name", source.name);
    cJSON_AddBoolToObject(object, "fault_active", active);
    cJSON_AddStringToObject(object, "message_type", "fault_notification");
    cJSON_AddStringToObject(object, "system_type", "generic_board");
    cJSON_AddNumberToObject(object, "source_channel_or_pin", source.channel_or_pin);
    cJSON_AddStringToObject(object, "source_type", source.is_adc_source ? "adc" : "gpio");
    cJSON_AddStringToObject(object, "source_name", source_name ? source_name : "");
    cJSON_AddNumberToObject(object, "threshold_type", fault.condition_operator);
    cJSON_AddNumberToObject(object, "threshold_min", static_cast<double>(fault.threshold_min));
    cJSON_AddNumberToObject(object, "threshold_max", static_cast<double>(fault.threshold_max));
    cJSON_AddNumberToObject(object, "hysteresis", static_cast<double>(fault.hysteresis));
    cJSON_AddNumberToObject(object, "delay_ms", fault.delay_ms);
    cJSON_AddNumberToObject(object, "current_value", current);
    cJSON_AddStringToObject(object, "fault_type_string", condition_operator_label(fault.condition_operator));
    cJSON_AddStringToObject(object, "input_source", input_source);
    cJSON_AddStringToObject(object, "condition_operator", condition_operator_name(fault.condition_operator));
    cJSON_AddStringToObject(object, "severity", active ? "WARNING" : "INFO");
    return cJSON_PrintUnformatted(object);
}

double watched_value(const IoFault &fault) {
    return fault.monitored_value ? static_cast<double>(atomic_load_relaxed(*fault.monitored_value)) : 0.0;
}

}  // namespace

// A number outside the board can be recorded by a modify while the fault keeps watching
// its previous source; it has no board record, so its name is the empty text.
void fault_notification_source_name(const FaultSource &source, char *out, size_t size) {
    if (source.is_adc_source)
        board_channel_name(source.channel_or_pin, out, size);
    else
        board_input_name(source.channel_or_pin, out, size);
}

char *fault_notification_json(const IoFault *fault, const FaultSource &source, const char *source_name,
                              int64_t timestamp) {
    if (!fault) return nullptr;
    return notification_json(*fault, source, source_name, timestamp, watched_value(*fault));
}

// For fault_notification_stats. Written by the detection thread.
constinit static std::atomic<uint64_t> notifications_sent{0};
constinit static std::atomic<uint64_t> notifications_failed{0};
constinit static std::atomic<int64_t> last_callback_ns{0};

void fault_notification_stats(FaultNotificationStats *out) {
    if (!out) return;
    out->sent = notifications_sent.load(std::memory_order_relaxed);
    out->failed = notifications_failed.load(std::memory_order_relaxed);
    out->last_callback_ns = last_callback_ns.load(std::memory_order_relaxed);
}

static void note_callback_time(const timespec &began) {
    last_callback_ns.store(clock_to_ns(clock_monotonic_now()) - clock_to_ns(began), std::memory_order_relaxed);
}

int fault_notification_callback(IoFault *fault) {
    const timespec began = clock_monotonic_now();
    log_line(LOG_INFO, "Fault callback triggered");
    if (!fault) {
        note_callback_time(began);
        return 0;
    }
    const FaultSource source = fault_engine_source(fault->id);
    const bool active = atomic_load_relaxed(fault->active);
    // Read once, so the message and the console show the same value.
    const double current = watched_value(*fault);

    if (const Publisher *publisher = fault_engine_publisher()) {
        char source_name[32];
        fault_notification_source_name(source, source_name, sizeof source_name);
        CjsonText text(notification_json(*fault, source, source_name, clock_wall_seconds(), current));
        if (text) {
            if (publisher_send(publisher, kQueueAgentFault, text.get(), strlen(text.get())) != 0) {
                notifications_failed.fetch_add(1, std::memory_order_relaxed);
                log_line(LOG_INFO, "Failed to send fault notification to agent_fault queue");
            } else {
                notifications_sent.fetch_add(1, std::memory_order_relaxed);
                log_line(LOG_INFO, "Fault notification sent to agent_fault queue: fault_id=%d, active=%s", fault->id,
                       active ? "true" : "false");
            }
        }
    }

    // The summary goes out as one write, so lines of other threads do not cut into it.
    char line[512];
    int n = snprintf(line, sizeof line, "%s %d %s fault %s (Name: %s) - NOTIFICATION ONLY",
                     source.is_adc_source ? "ADC Channel" : "GPIO Input", source.channel_or_pin,
                     condition_operator_label(fault->condition_operator), active ? "ACTIVE" : "CLEARED", source.name);
    if (source.is_adc_source && n >= 0 && static_cast<size_t>(n) < sizeof line)
        snprintf(line + n, sizeof line - static_cast<size_t>(n), "\n [Value: %.2f, Threshold Min: %.2f, Threshold Max: %.2f]",
                 current, static_cast<double>(fault->threshold_min), static_cast<double>(fault->threshold_max));
    log_line(LOG_INFO, "%s", line);
    note_callback_time(began);
    return 0;
}
