// The status report: one compact JSON snapshot of every channel, input, output and fault,
// published on the fanout exchange "agent_data" every status period.
//
// Threads: built on the acquisition thread between two cycles (the caller holds
// config_lock). Takes adc_lock, io_lock and fault_lock one after another, never two at
// once, so the snapshot is consistent within each group. Fault `active` flags are read
// atomically because the detection thread writes them without fault_lock.
#include "core/status_report.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board/board.h"
#include "broker/rabbitmq_handler.h"
#include "fault/fault_condition.h"
#include "fault/fault_table.h"
#include "signal/calib.h"
#include "util/atomic_field.h"
#include "util/clock.h"
#include "util/raii.h"
#include "util/settings.h"

// Every builder below gives a complete element or nullptr: a cJSON_Add* call that cannot
// allocate returns nullptr (and frees what it made), and the element is then dropped
// whole, so a report is sent complete or not at all.

static cJSON *channel_element(int id, const AdcChannel &ch) {
    CjsonPtr item(cJSON_CreateObject());
    if (!item) return nullptr;
    cJSON *object = item.get();
    bool built = cJSON_AddNumberToObject(object, "id", id) && cJSON_AddStringToObject(object, "name", ch.name) &&
                 cJSON_AddNumberToObject(object, "value", static_cast<double>(atomic_load_relaxed(ch.value))) &&
                 cJSON_AddNumberToObject(object, "raw_value", static_cast<double>(atomic_load_relaxed(ch.raw_value))) &&
                 cJSON_AddStringToObject(object, "units", ch.units) &&
                 cJSON_AddBoolToObject(object, "enabled", ch.enabled != 0) &&
                 cJSON_AddNumberToObject(object, "avgCount", ch.avg_samples / 4);
    if (!built) return nullptr;
    cJSON *calibration = cJSON_AddObjectToObject(object, "calibration");
    const char *curve = calib_curve_name(ch.calibration.curve_type);
    if (!calibration || !cJSON_AddStringToObject(calibration, "curveType", curve ? curve : "linear")) return nullptr;
    cJSON *coefficients = cJSON_AddObjectToObject(calibration, "coefficients");
    built = coefficients && cJSON_AddNumberToObject(coefficients, "a", static_cast<double>(ch.calibration.a)) &&
            cJSON_AddNumberToObject(coefficients, "b", static_cast<double>(ch.calibration.b)) &&
            cJSON_AddNumberToObject(coefficients, "c", static_cast<double>(ch.calibration.c));
    return built ? item.release() : nullptr;
}

template <typename Io> static cJSON *io_element(int id, const Io &io) {
    CjsonPtr item(cJSON_CreateObject());
    if (!item) return nullptr;
    cJSON *object = item.get();
    bool built = cJSON_AddNumberToObject(object, "id", id) && cJSON_AddStringToObject(object, "name", io.name) &&
                 cJSON_AddBoolToObject(object, "state", io.state != 0) &&
                 cJSON_AddNumberToObject(object, "value", static_cast<double>(atomic_load_relaxed(io.value))) &&
                 cJSON_AddBoolToObject(object, "enabled", io.enabled != 0) &&
                 cJSON_AddBoolToObject(object, "invert_logic", io.invert_logic != 0);
    return built ? item.release() : nullptr;
}

static cJSON *fault_element(const IoFault &fault) {
    const FaultSource &source = fault_sources[fault.id % 256];
    char input_source[20];
    condition_source_format(input_source, sizeof input_source, source.is_adc_source, source.channel_or_pin);
    double current = fault.monitored_value ? static_cast<double>(atomic_load_relaxed(*fault.monitored_value)) : 0.0;

    CjsonPtr item(cJSON_CreateObject());
    if (!item) return nullptr;
    cJSON *object = item.get();
    bool built = cJSON_AddNumberToObject(object, "id", fault.id) && cJSON_AddStringToObject(object, "name", source.name) &&
                 cJSON_AddBoolToObject(object, "active", atomic_load_relaxed(fault.active)) &&
                 cJSON_AddNumberToObject(object, "threshold_type", fault.condition_operator) &&
                 cJSON_AddNumberToObject(object, "threshold_min", static_cast<double>(fault.threshold_min)) &&
                 cJSON_AddNumberToObject(object, "threshold_max", static_cast<double>(fault.threshold_max)) &&
                 cJSON_AddNumberToObject(object, "hysteresis", static_cast<double>(fault.hysteresis)) &&
                 cJSON_AddNumberToObject(object, "delay_ms", fault.delay_ms) &&
                 cJSON_AddNumberToObject(object, "fault_direction", fault.fault_direction) &&
                 cJSON_AddNumberToObject(object, "current_value", current) &&
                 cJSON_AddNumberToObject(object, "source_channel_or_pin", source.channel_or_pin) &&
                 cJSON_AddBoolToObject(object, "is_adc_source", source.is_adc_source) &&
                 cJSON_AddStringToObject(object, "input_source", input_source) &&
                 cJSON_AddStringToObject(object, "condition_operator", condition_operator_name(fault.condition_operator));
    return built ? item.release() : nullptr;
}

// Appends element (from a builder above) to array. false, with element released, when
// there is no element or it cannot be appended.
static bool append(cJSON *array, cJSON *element) {
    if (!element) return false;
    if (cJSON_AddItemToArray(array, element)) return true;
    cJSON_Delete(element);
    return false;
}

// Attaches array to root under key; the root owns it from then on. false, with the array
// still the caller's, when the key cannot be allocated.
static bool attach(cJSON *root, const char *key, CjsonPtr &array) {
    if (!cJSON_AddItemToObject(root, key, array.get())) return false;
    array.release();
    return true;
}

char *status_report_build(int64_t timestamp) {
    // It takes each of these in turn.
    assert(!board_config.adc_lock.held_by_caller() && !board_config.io_lock.held_by_caller() &&
           !board_config.fault_lock.held_by_caller());
    CjsonPtr root(cJSON_CreateObject());
    CjsonPtr channels(cJSON_CreateArray());
    CjsonPtr inputs(cJSON_CreateArray());
    CjsonPtr outputs(cJSON_CreateArray());
    CjsonPtr faults(cJSON_CreateArray());
    if (!root || !channels || !inputs || !outputs || !faults) return nullptr;
    if (!cJSON_AddNumberToObject(root.get(), "timestamp", static_cast<double>(timestamp))) return nullptr;

    {
        std::lock_guard guard(board_config.adc_lock);
        for (int i = 0; i < 16; i++)
            if (!append(channels.get(), channel_element(i, board_config.adc_channels[i]))) return nullptr;
    }
    {
        std::lock_guard guard(board_config.io_lock);
        for (int i = 0; i < 4; i++)
            if (!append(inputs.get(), io_element(i, board_config.digital_inputs[i]))) return nullptr;
        for (int i = 0; i < 4; i++)
            if (!append(outputs.get(), io_element(i, board_config.digital_outputs[i]))) return nullptr;
    }
    {
        std::lock_guard guard(board_config.fault_lock);
        if (const FaultTable *table = board_config.fault_table) {
            for (uint16_t i = 0; i < table->count; i++)
                if (!append(faults.get(), fault_element(table->items[i]))) return nullptr;
            if (!cJSON_AddNumberToObject(root.get(), "fault_status_bits", fault_table_status_bits(table)) ||
                !cJSON_AddNumberToObject(root.get(), "total_faults", table->count))
                return nullptr;
        }
    }

    bool built = attach(root.get(), "adc_channels", channels) && attach(root.get(), "gpio_inputs", inputs) &&
                 attach(root.get(), "gpio_outputs", outputs) && attach(root.get(), "faults", faults) &&
                 cJSON_AddStringToObject(root.get(), "system_type", "generic_board") &&
                 cJSON_AddStringToObject(root.get(), "message_type", "system_status");
    if (!built) return nullptr;
    return cJSON_PrintUnformatted(root.get());
}

// Reports queued, for the metrics.
constinit static std::atomic<uint64_t> reports_sent{0};

uint64_t status_report_sent_total() { return reports_sent.load(std::memory_order_relaxed); }

void publish_status_report(RabbitmqHandler *handler) {
    CjsonText text(status_report_build(clock_wall_seconds()));
    if (!text) return;
    if (rabbitmq_handler_publish_fanout(handler, kExchangeAgentData, text.get(), strlen(text.get())) == 0)
        reports_sent.fetch_add(1, std::memory_order_relaxed);
}
