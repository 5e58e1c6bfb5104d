// The status report: one compact JSON snapshot of every channel, input, output and fault,
// published on the fanout exchange "agent_data" every status period.
//
// Threads: built on the acquisition thread between two cycles (the caller holds
// config_lock). Takes adc_lock, io_lock and fault_lock one after another, never two at
// once, so the snapshot is consistent within each group. Fault `active` flags are read
// atomically because the detection thread writes them without fault_lock.
#include "core/status_report.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "board/board.h"
#include "fault/fault_table.h"
#include "messaging/rabbitmq_handler.h"
#include "signal/calib.h"
#include "util/atomic_field.h"
#include "util/clock.h"
#include "util/raii.h"
#include "util/settings.h"

static cJSON *channel_element(int id, const AdcChannel &ch) {
    cJSON *item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, "id", id);
    cJSON_AddStringToObject(item, "name", ch.name);
    cJSON_AddNumberToObject(item, "value", static_cast<double>(atomic_load_relaxed(ch.value)));
    cJSON_AddNumberToObject(item, "raw_value", static_cast<double>(atomic_load_relaxed(ch.raw_value)));
    cJSON_AddStringToObject(item, "units", ch.units);
    cJSON_AddBoolToObject(item, "enabled", ch.enabled != 0);
    cJSON_AddNumberToObject(item, "avgCount", ch.avg_samples / 4);
    cJSON *calibration = cJSON_AddObjectToObject(item, "calibration");
    const char *curve = calib_curve_name(ch.calibration.curve_type);
    cJSON_AddStringToObject(calibration, "curveType", curve ? curve : "linear");
    cJSON *coefficients = cJSON_AddObjectToObject(calibration, "coefficients");
    cJSON_AddNumberToObject(coefficients, "a", static_cast<double>(ch.calibration.a));
    cJSON_AddNumberToObject(coefficients, "b", static_cast<double>(ch.calibration.b));
    cJSON_AddNumberToObject(coefficients, "c", static_cast<double>(ch.calibration.c));
    return item;
}

template <typename Io> static cJSON *io_element(int id, const Io &io) {
    cJSON *item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, "id", id);
    cJSON_AddStringToObject(item, "name", io.name);
    cJSON_AddBoolToObject(item, "state", io.state != 0);
    cJSON_AddNumberToObject(item, "value", static_cast<double>(atomic_load_relaxed(io.value)));
    cJSON_AddBoolToObject(item, "enabled", io.enabled != 0);
    cJSON_AddBoolToObject(item, "invert_logic", io.invert_logic != 0);
    return item;
}

static cJSON *fault_element(const IoFault &fault) {
    const FaultSource &source = fault_sources[fault.id % 256];
    char input_source[20];
    snprintf(input_source, sizeof input_source, source.is_adc_source ? "adc-%d" : "gpio-%d",
             source.channel_or_pin);
    double current = fault.monitored_value ? static_cast<double>(atomic_load_relaxed(*fault.monitored_value)) : 0.0;

    cJSON *item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, "id", fault.id);
    cJSON_AddStringToObject(item, "name", source.name);
    cJSON_AddBoolToObject(item, "active", atomic_load_relaxed(fault.active));
    cJSON_AddNumberToObject(item, "threshold_type", fault.condition_operator);
    cJSON_AddNumberToObject(item, "threshold_min", static_cast<double>(fault.threshold_min));
    cJSON_AddNumberToObject(item, "threshold_max", static_cast<double>(fault.threshold_max));
    cJSON_AddNumberToObject(item, "hysteresis", static_cast<double>(fault.hysteresis));
    cJSON_AddNumberToObject(item, "delay_ms", fault.delay_ms);
    cJSON_AddNumberToObject(item, "fault_direction", fault.fault_direction);
    cJSON_AddNumberToObject(item, "current_value", current);
    cJSON_AddNumberToObject(item, "source_channel_or_pin", source.channel_or_pin);
    cJSON_AddBoolToObject(item, "is_adc_source", source.is_adc_source);
    cJSON_AddStringToObject(item, "input_source", input_source);
    cJSON_AddStringToObject(item, "condition_operator", condition_operator_name(fault.condition_operator));
    return item;
}

char *status_report_build(int64_t timestamp) {
    CjsonPtr root(cJSON_CreateObject());
    if (!root) return nullptr;
    cJSON *channels = cJSON_CreateArray();
    cJSON *inputs = cJSON_CreateArray();
    cJSON *outputs = cJSON_CreateArray();
    cJSON *faults = cJSON_CreateArray();
    // Owned by the root from here on, even if attaching them later fails.
    CjsonPtr hold_channels(channels), hold_inputs(inputs), hold_outputs(outputs), hold_faults(faults);
    cJSON_AddNumberToObject(root.get(), "timestamp", static_cast<double>(timestamp));

    {
        std::lock_guard guard(board_config.adc_lock);
        for (int i = 0; i < 16; i++) cJSON_AddItemToArray(channels, channel_element(i, board_config.adc_channels[i]));
    }
    {
        std::lock_guard guard(board_config.io_lock);
        for (int i = 0; i < 4; i++) cJSON_AddItemToArray(inputs, io_element(i, board_config.digital_inputs[i]));
        for (int i = 0; i < 4; i++) cJSON_AddItemToArray(outputs, io_element(i, board_config.digital_outputs[i]));
    }
    {
        std::lock_guard<std::mutex> guard(board_config.fault_lock);
        if (const FaultTable *table = board_config.fault_table) {
            for (uint16_t i = 0; i < table->count; i++) cJSON_AddItemToArray(faults, fault_element(table->items[i]));
            cJSON_AddNumberToObject(root.get(), "fault_status_bits", fault_table_status_bits(table));
            cJSON_AddNumberToObject(root.get(), "total_faults", table->count);
        }
    }

    cJSON_AddItemToObject(root.get(), "adc_channels", hold_channels.release());
    cJSON_AddItemToObject(root.get(), "gpio_inputs", hold_inputs.release());
    cJSON_AddItemToObject(root.get(), "gpio_outputs", hold_outputs.release());
    cJSON_AddItemToObject(root.get(), "faults", hold_faults.release());
    cJSON_AddStringToObject(root.get(), "system_type", "generic_board");
    cJSON_AddStringToObject(root.get(), "message_type", "system_status");
    return cJSON_PrintUnformatted(root.get());
}

void publish_status_report(RabbitmqHandler *handler) {
    CjsonText text(status_report_build(clock_wall_seconds()));
    if (!text) return;
    rabbitmq_handler_publish_fanout(handler, kExchangeAgentData, text.get(), strlen(text.get()));
}
