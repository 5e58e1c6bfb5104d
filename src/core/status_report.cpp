// The status report: one compact JSON snapshot of every channel, input, output and fault,
// published on the fanout exchange "agent_data" every status period.
//
// Threads: built on the acquisition thread between two cycles from one snapshot of the
// board system (system/generic_board.h), which copies the channels, the inputs and
// outputs, and the faults one group after another under the board system's lock; the
// JSON is built from the copies with no lock held.
#include "core/status_report.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstring>

#include "broker/rabbitmq_handler.h"
#include "fault/fault_condition.h"
#include "signal/calib.h"
#include "system/generic_board.h"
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
                 cJSON_AddNumberToObject(object, "value", static_cast<double>(ch.value)) &&
                 cJSON_AddNumberToObject(object, "raw_value", static_cast<double>(ch.raw_value)) &&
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
                 cJSON_AddNumberToObject(object, "value", static_cast<double>(io.value)) &&
                 cJSON_AddBoolToObject(object, "enabled", io.enabled != 0) &&
                 cJSON_AddBoolToObject(object, "invert_logic", io.invert_logic != 0);
    return built ? item.release() : nullptr;
}

static cJSON *fault_element(const FaultView &fault) {
    const FaultSource &source = fault.source;
    char input_source[20];
    condition_source_format(input_source, sizeof input_source, source.is_adc_source, source.channel_or_pin);
    double current = static_cast<double>(fault.current_value);

    CjsonPtr item(cJSON_CreateObject());
    if (!item) return nullptr;
    cJSON *object = item.get();
    bool built = cJSON_AddNumberToObject(object, "id", fault.id) && cJSON_AddStringToObject(object, "name", source.name) &&
                 cJSON_AddBoolToObject(object, "active", fault.active) &&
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

// The report text (compact JSON) of `snapshot` with wall time `timestamp`; nullptr when it
// cannot be built, with nothing of it left allocated. Any thread; no lock.
static char *status_report_text(const BoardSystemSnapshot &snapshot, int64_t timestamp) {
    CjsonPtr root(cJSON_CreateObject());
    CjsonPtr channels(cJSON_CreateArray());
    CjsonPtr inputs(cJSON_CreateArray());
    CjsonPtr outputs(cJSON_CreateArray());
    CjsonPtr faults(cJSON_CreateArray());
    if (!root || !channels || !inputs || !outputs || !faults) return nullptr;
    if (!cJSON_AddNumberToObject(root.get(), "timestamp", static_cast<double>(timestamp))) return nullptr;

    const BoardSnapshot &board = snapshot.board;
    for (int i = 0; i < 16; i++)
        if (!append(channels.get(), channel_element(i, board.channels[i]))) return nullptr;
    for (int i = 0; i < 4; i++)
        if (!append(inputs.get(), io_element(i, board.inputs[i]))) return nullptr;
    for (int i = 0; i < 4; i++)
        if (!append(outputs.get(), io_element(i, board.outputs[i]))) return nullptr;
    const FaultSnapshot &table = snapshot.faults;
    if (table.has_table) {
        for (uint16_t i = 0; i < table.count; i++)
            if (!append(faults.get(), fault_element(table.faults[i]))) return nullptr;
        if (!cJSON_AddNumberToObject(root.get(), "fault_status_bits", table.status_bits) ||
            !cJSON_AddNumberToObject(root.get(), "total_faults", table.count))
            return nullptr;
    }

    bool built = attach(root.get(), "adc_channels", channels) && attach(root.get(), "gpio_inputs", inputs) &&
                 attach(root.get(), "gpio_outputs", outputs) && attach(root.get(), "faults", faults) &&
                 cJSON_AddStringToObject(root.get(), "system_type", "generic_board") &&
                 cJSON_AddStringToObject(root.get(), "message_type", "system_status");
    if (!built) return nullptr;
    return cJSON_PrintUnformatted(root.get());
}

// The report of a snapshot taken now; nullptr when the snapshot or the text cannot be made.
static char *build_from_snapshot(int64_t timestamp, bool for_cycle) {
    BoardSystemSnapshot snapshot;
    bool complete = generic_board_snapshot(&snapshot, for_cycle);
    char *text = complete ? status_report_text(snapshot, timestamp) : nullptr;
    generic_board_snapshot_release(&snapshot);
    return text;
}

char *status_report_build(int64_t timestamp) { return build_from_snapshot(timestamp, false); }

// Reports queued, for the metrics.
constinit static std::atomic<uint64_t> reports_sent{0};

uint64_t status_report_sent_total() { return reports_sent.load(std::memory_order_relaxed); }

void publish_status_report(RabbitmqHandler *handler) {
    // The time is read before anything else, as the report's first member says.
    const int64_t timestamp = clock_wall_seconds();
    CjsonText text(build_from_snapshot(timestamp, true));
    if (!text) return;
    if (rabbitmq_handler_publish_fanout(handler, kExchangeAgentData, text.get(), strlen(text.get())) == 0)
        reports_sent.fetch_add(1, std::memory_order_relaxed);
}
