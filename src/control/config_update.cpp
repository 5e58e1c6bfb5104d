// Run-time configuration updates: the "agent_update" queue callback. It checks the
// message envelope, prints what it received and dispatches on "update_type" to one of
// twelve procedures: six that replace analogue channel, calibration, input and output
// records or drive an output, five that install, change and remove faults, and the
// reload of the whole configuration. Nothing is written back and nothing is answered;
// every outcome is a printed line.
//
// Threads: runs on the broker thread with bindings_lock held, one message at a time, so
// it is the only run-time writer of channel and I/O configuration. Record changes go
// through the store operations (adc_lock / io_lock), fault changes through the fault
// operations (fault_lock, then the monitor lock). A reload holds config_lock for its
// whole cleanup, load and monitor restart: the acquisition cycle and the status report on
// the main thread hold it for each cycle and each report, so neither ever sees a ring,
// record or fault table that the reload releases. Lock order: bindings_lock ->
// config_lock -> fault_lock -> (adc_lock | io_lock | monitor lock).
#include "control/config_update.h"

#include <cjson/cJSON.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "board/board.h"
#include "board/db.h"
#include "fault/fault_condition.h"
#include "fault/fault_detection.h"
#include "fault/fault_ops.h"
#include "system/generic_board.h"
#include "util/number.h"
#include "util/raii.h"
#include "util/settings.h"
#include "util/text.h"

// Member `key` of `object`, ignoring letter case; nullptr when absent or when `object` is
// not an object (a non-object counts as an object without members).
static const cJSON *member(const cJSON *object, const char *key) {
    if (!cJSON_IsObject(object)) return nullptr;
    return cJSON_GetObjectItem(object, key);
}

// What the Debug lines show for an envelope key.
static const char *debug_text(const cJSON *item) {
    if (!item) return "NULL";
    if (!cJSON_IsString(item)) return "NOT_STRING";
    return cJSON_GetStringValue(item);
}

// A channel, input or output index from a message: truncated toward zero to 32 bits. An
// infinity (1e999 reads as one) gives -1, which the store ignores like any index beyond
// its table, and which the printed lines show (number_index_i32).
static int32_t index_of(const cJSON *item) { return number_index_i32(cJSON_GetNumberValue(item)); }

// The fault id of a message's number item into *id: truncated toward zero to 32 bits (the
// fault operations keep its low 16 bits). false when the item is not a number, or is an
// infinity or NaN: every 16-bit value names a fault (0 asks for a new one), so there is
// no value that would address none, and such an id is refused as a missing one is.
static bool fault_id_of(const cJSON *item, int32_t *id) {
    if (!cJSON_IsNumber(item) || !std::isfinite(cJSON_GetNumberValue(item))) return false;
    *id = number_trunc_i32(cJSON_GetNumberValue(item));
    return true;
}

// avg_samples from a configured avg_count: truncated toward zero, negatives as 0, and
// 4 x avg_count kept to its low 16 bits (the database load's conversion). An infinity or
// NaN has no low bits to keep and counts as an invalid count does: 0, a window of no
// samples, as for a negative count.
static uint16_t avg_samples_of(double avg_count) {
    double whole = std::trunc(avg_count);
    if (!std::isfinite(whole) || !(whole > 0.0)) return 0;
    // 4 * n mod 65536 depends only on n mod 16384; fmod is exact for every double.
    auto n = static_cast<uint32_t>(std::fmod(whole, 16384.0));
    return static_cast<uint16_t>(4u * n);
}

// A number member as single precision, or 0 when it is absent or not a number. An infinity
// stays one (so does a finite value beyond single precision's range): a threshold of
// +inf is never exceeded and one of -inf never undercut, which the detection thread's
// comparisons handle like any other value.
static float float_or_zero(const cJSON *item) {
    return cJSON_IsNumber(item) ? static_cast<float>(cJSON_GetNumberValue(item)) : 0.0f;
}

// ---- channel and I/O procedures ----

// Applies a calibration object to a working channel record: curve, coefficients, F-scale
// points (only for an fscale curve and two complete points) and the zero clamp (removed
// when the object does not carry one). Numbers are taken in single precision as they
// are, infinities included; a curve with an infinite coefficient or point gives infinite
// or NaN values, which the status report shows as null and the detection thread compares
// like any other value.
static void apply_calibration(const cJSON *object, AdcChannel &channel) {
    Calibration &cal = channel.calibration;
    const cJSON *curve = member(object, "curve_type");
    if (cJSON_IsString(curve)) {
        int32_t code = calib_curve_from_name(cJSON_GetStringValue(curve));
        if (code >= 0) cal.curve_type = code;
    }
    const cJSON *coefficients = member(object, "coefficients");
    if (cJSON_IsObject(coefficients)) {
        const cJSON *a = member(coefficients, "a");
        const cJSON *b = member(coefficients, "b");
        const cJSON *c = member(coefficients, "c");
        if (cJSON_IsNumber(a)) cal.a = static_cast<float>(cJSON_GetNumberValue(a));
        if (cJSON_IsNumber(b)) cal.b = static_cast<float>(cJSON_GetNumberValue(b));
        if (cJSON_IsNumber(c)) cal.c = static_cast<float>(cJSON_GetNumberValue(c));
    }
    if (cal.curve_type == CURVE_FSCALE) {
        const cJSON *points = member(object, "points");
        const cJSON *first = cJSON_IsArray(points) && cJSON_GetArraySize(points) >= 2 ? cJSON_GetArrayItem(points, 0)
                                                                                      : nullptr;
        const cJSON *second = first ? cJSON_GetArrayItem(points, 1) : nullptr;
        const cJSON *raw1 = member(first, "rawValue");
        const cJSON *measured1 = member(first, "measuredValue");
        const cJSON *raw2 = member(second, "rawValue");
        const cJSON *measured2 = member(second, "measuredValue");
        if (raw1 && measured1 && raw2 && measured2) {
            // A member that is not a number reads as NaN.
            cal.points[0].raw = static_cast<float>(cJSON_GetNumberValue(raw1));
            cal.points[0].measured = static_cast<float>(cJSON_GetNumberValue(measured1));
            cal.points[1].raw = static_cast<float>(cJSON_GetNumberValue(raw2));
            cal.points[1].measured = static_cast<float>(cJSON_GetNumberValue(measured2));
            printf("Updated F-scale points: (%f, %f) to (%f, %f), curve: %f\n",
                   static_cast<double>(cal.points[0].raw), static_cast<double>(cal.points[0].measured),
                   static_cast<double>(cal.points[1].raw), static_cast<double>(cal.points[1].measured),
                   static_cast<double>(cal.a));
        }
    }
    const cJSON *clamp = member(object, "zero_clamp_threshold");
    cal.zero_clamp_threshold = cJSON_IsNumber(clamp) ? static_cast<float>(cJSON_GetNumberValue(clamp)) : 0.0f;
}

static void adc_channel_update(const cJSON *data) {
    const cJSON *id = member(data, "channel_id");
    const cJSON *config = member(data, "config");
    if (!cJSON_IsNumber(id) || !config) {
        printf("Invalid ADC channel update data\n");
        return;
    }
    int32_t channel = index_of(id);
    printf("Updating ADC channel %d configuration\n", channel);

    AdcChannel record{};
    const cJSON *enabled = member(config, "enabled");
    const cJSON *name = member(config, "name");
    const cJSON *units = member(config, "units");
    const cJSON *avg_count = member(config, "avg_count");
    if (cJSON_IsBool(enabled)) record.enabled = cJSON_IsTrue(enabled) ? 1 : 0;
    if (cJSON_IsString(name)) text_copy(record.name, cJSON_GetStringValue(name));
    if (cJSON_IsString(units)) text_copy(record.units, cJSON_GetStringValue(units));
    if (cJSON_IsNumber(avg_count)) record.avg_samples = avg_samples_of(cJSON_GetNumberValue(avg_count));

    // The calibration is kept unless the message changes it.
    AdcChannel current{};
    board_get_adc_channel(static_cast<unsigned>(channel), &current);
    record.calibration = current.calibration;
    const cJSON *calibration = member(config, "calibration");
    if (cJSON_IsObject(calibration)) apply_calibration(calibration, record);

    record.ring = nullptr;
    record.value = 0.0f;
    record.raw_value = 0.0f;
    board_set_adc_channel(static_cast<unsigned>(channel), &record);
    printf("ADC channel %d updated: %s (%s) - %s\n", channel, record.name, record.units,
           record.enabled ? "ENABLED" : "DISABLED");
}

static void adc_calibration_update(const cJSON *data) {
    const cJSON *id = member(data, "channel_id");
    const cJSON *calibration = member(data, "calibration");
    if (!cJSON_IsNumber(id) || !calibration) {
        printf("Invalid ADC calibration update data\n");
        return;
    }
    int32_t channel = index_of(id);
    printf("Updating ADC channel %d calibration only\n", channel);

    // A channel outside the board leaves the record zero; the store ignores it.
    AdcChannel record{};
    board_get_adc_channel(static_cast<unsigned>(channel), &record);
    if (cJSON_IsObject(calibration)) apply_calibration(calibration, record);
    board_set_adc_channel(static_cast<unsigned>(channel), &record);

    const Calibration &cal = record.calibration;
    const char *curve = calib_curve_name(cal.curve_type);
    printf("ADC channel %d calibration updated: %s curve (a=%.3f, b=%.3f, c=%.3f)\n", channel,
           curve ? curve : "unknown", static_cast<double>(cal.a), static_cast<double>(cal.b),
           static_cast<double>(cal.c));
}

static void adc_calibration_clear(const cJSON *data) {
    const cJSON *id = member(data, "channel_id");
    if (!cJSON_IsNumber(id)) {
        printf("Invalid calibration clear data\n");
        return;
    }
    int32_t channel = index_of(id);
    AdcChannel record{};
    board_get_adc_channel(static_cast<unsigned>(channel), &record);
    // Linear passthrough; the F-scale points are kept.
    calib_set_neutral(&record.calibration);
    board_set_adc_channel(static_cast<unsigned>(channel), &record);
    printf("ADC channel %d calibration cleared (reset to linear passthrough)\n", channel);
}

// The words of the input and output update procedures.
struct IoUpdateKind {
    const char *id_key;     // "input_id" / "output_id"
    const char *noun;       // "input" / "output" in the lines below
};
static constexpr IoUpdateKind kInputKind{"input_id", "input"};
static constexpr IoUpdateKind kOutputKind{"output_id", "output"};

// gpio_input_update and gpio_output_update: a new record from "config" replaces the old
// one. Storing an output record drives nothing.
template <typename Io>
static void io_update(const cJSON *data, const IoUpdateKind &kind, void (*store)(unsigned, const Io *)) {
    const cJSON *id = member(data, kind.id_key);
    const cJSON *config = member(data, "config");
    if (!cJSON_IsNumber(id) || !config) {
        printf("Invalid GPIO %s update data\n", kind.noun);
        return;
    }
    int32_t index = index_of(id);
    printf("Updating GPIO %s %d configuration\n", kind.noun, index);

    Io record{};
    const cJSON *enabled = member(config, "enabled");
    const cJSON *name = member(config, "name");
    const cJSON *invert = member(config, "invert_logic");
    if (cJSON_IsBool(enabled)) record.enabled = cJSON_IsTrue(enabled) ? 1 : 0;
    if (cJSON_IsString(name)) text_copy(record.name, cJSON_GetStringValue(name));
    if (cJSON_IsBool(invert)) record.invert_logic = cJSON_IsTrue(invert) ? 1 : 0;
    store(static_cast<unsigned>(index), &record);
    printf("GPIO %s %d updated: %s - %s %s\n", kind.noun, index, record.name,
           record.enabled ? "ENABLED" : "DISABLED", record.invert_logic ? "(INVERTED)" : "");
}

static void gpio_input_update(const cJSON *data) { io_update<DigitalInput>(data, kInputKind, board_set_digital_input); }

static void gpio_output_update(const cJSON *data) {
    io_update<DigitalOutput>(data, kOutputKind, board_set_digital_output);
}

static void gpio_output_state(const cJSON *data) {
    const cJSON *id = member(data, "output_id");
    const cJSON *state = member(data, "state");
    if (!cJSON_IsNumber(id) || !cJSON_IsBool(state)) {
        printf("Invalid GPIO output state change data\n");
        return;
    }
    int32_t output = index_of(id);
    bool high = cJSON_IsTrue(state);
    board_set_output_state(static_cast<unsigned>(output), high ? 1 : 0);
    printf("GPIO output %d state set to: %s\n", output, high ? "HIGH" : "LOW");
}

// ---- fault procedures ----

// The delay of a fault description: "delay_ms" truncated toward zero, negatives (-inf
// included) as 0, values beyond 32 bits (+inf included) as the longest delay, UINT32_MAX.
static uint32_t delay_of(const cJSON *fault_config) {
    const cJSON *delay = member(fault_config, "delay_ms");
    return cJSON_IsNumber(delay) ? number_trunc_u32(cJSON_GetNumberValue(delay)) : 0;
}

// The name of a fault description, or nullptr when it has no string "name".
static const char *name_of(const cJSON *fault_config) {
    const cJSON *name = member(fault_config, "name");
    return cJSON_IsString(name) ? cJSON_GetStringValue(name) : nullptr;
}

// The parts of a condition object that both fault procedures pass on.
struct ConditionParts {
    uint8_t source;
    int32_t code;
    float threshold_min;
    float threshold_max;
    float hysteresis;
};

static ConditionParts condition_parts(const cJSON *condition) {
    ConditionParts parts{};
    // The source's kind follows from the condition's code; only its number is taken here.
    (void)condition_source_decode(cJSON_GetStringValue(member(condition, "input_source")), &parts.source);
    parts.code = parse_condition_operator(cJSON_GetStringValue(member(condition, "condition_operator")));
    parts.threshold_min = float_or_zero(member(condition, "threshold_min"));
    parts.threshold_max = float_or_zero(member(condition, "threshold_max"));
    parts.hysteresis = float_or_zero(member(condition, "hysteresis"));
    return parts;
}

static void io_fault_create(const cJSON *data) {
    printf("Creating new fault configuration\n");
    const cJSON *fault_config = member(data, "fault_config");
    const cJSON *id = member(fault_config, "id");
    const cJSON *condition = member(fault_config, "input_condition");
    int32_t requested = 0;
    if (!fault_id_of(id, &requested) || !cJSON_IsObject(condition)) {
        printf("Invalid fault configuration - missing required fields\n");
        return;
    }
    uint32_t delay = delay_of(fault_config);
    const char *name = name_of(fault_config);
    if (!cJSON_IsString(member(condition, "input_source")) || !cJSON_IsString(member(condition, "condition_operator"))) {
        printf("Invalid input condition data\n");
        return;
    }
    // A created fault is always installed, whatever "enabled" says.
    ConditionParts parts = condition_parts(condition);
    int32_t result = fault_add_notification(parts.source, static_cast<uint32_t>(parts.code), delay,
                                            static_cast<uint16_t>(requested), name, parts.threshold_min,
                                            parts.threshold_max, parts.hysteresis);
    if (result >= 0) {
        printf("Created notification fault ID %d (requested ID %d)\n", result, requested);
    } else {
        printf("Failed to create fault ID %d (error: %d)\n", requested, result);
    }
}

static void io_fault_update(const cJSON *data) {
    printf("Updating IO fault configuration\n");
    const cJSON *id_item = member(data, "fault_id");
    const cJSON *fault_config = member(data, "fault_config");
    int32_t id = 0;
    if (!fault_id_of(id_item, &id) || !fault_config) {
        printf("Invalid IO fault update data - missing fault_id or fault_config\n");
        return;
    }
    const cJSON *enabled = member(fault_config, "enabled");
    if (enabled && !cJSON_IsTrue(enabled)) {
        printf("Disabling/removing fault ID %d (enabled=false)\n", id);
        fault_remove(static_cast<uint16_t>(id));
        return;
    }
    const cJSON *condition = member(fault_config, "input_condition");
    if (!cJSON_IsObject(condition)) {
        printf("Invalid fault configuration - missing input_condition\n");
        return;
    }
    uint32_t delay = delay_of(fault_config);
    const char *name = name_of(fault_config);
    if (!cJSON_IsString(member(condition, "input_source"))) {
        printf("Invalid input source\n");
        return;
    }
    if (!cJSON_IsString(member(condition, "condition_operator"))) {
        printf("Invalid input condition operator\n");
        return;
    }
    ConditionParts parts = condition_parts(condition);

    FaultConfig config{};
    config.id = static_cast<uint16_t>(id);
    if (name) {
        text_copy(config.name, name);
    } else {
        snprintf(config.name, sizeof config.name, "Fault_%d", id);
    }
    config.condition_code = static_cast<uint32_t>(parts.code);
    config.channel_or_pin = parts.source;
    config.threshold_min = parts.threshold_min;
    config.threshold_max = parts.threshold_max;
    config.hysteresis = parts.hysteresis;
    config.delay_ms = delay;
    config.fault_direction = condition_code_direction(static_cast<uint32_t>(parts.code));
    config.enabled = true;
    if (fault_modify(&config) == 0) {
        printf("Updated IO fault ID %d successfully\n", id);
        return;
    }
    printf("Fault ID %d not found, creating new fault\n", id);
    // The message's own name (or none), not the Fault_%d text of the descriptor.
    int32_t result = fault_add_notification(parts.source, static_cast<uint32_t>(parts.code), delay,
                                            static_cast<uint16_t>(id), name, parts.threshold_min,
                                            parts.threshold_max, parts.hysteresis);
    if (result >= 0) {
        printf("Created new fault ID %d (requested ID %d)\n", result, id);
    } else {
        printf("Failed to create fault ID %d (error: %d)\n", id, result);
    }
}

static void io_fault_delete(const cJSON *data) {
    int32_t fault = 0;
    if (!fault_id_of(member(data, "fault_id"), &fault)) {
        printf("Invalid fault delete data\n");
        return;
    }
    fault_remove(static_cast<uint16_t>(fault));
    printf("Deleted fault ID %d\n", fault);
}

static void io_fault_enable(const cJSON *data) {
    const cJSON *enabled = member(data, "enabled");
    int32_t fault = 0;
    if (!fault_id_of(member(data, "fault_id"), &fault) || !cJSON_IsBool(enabled)) {
        printf("Invalid fault enable data\n");
        return;
    }
    if (cJSON_IsTrue(enabled)) {
        // Only reported: a removed fault is not re-installed.
        printf("Enabling fault ID %d\n", fault);
        return;
    }
    fault_remove(static_cast<uint16_t>(fault));
    printf("Disabled fault ID %d\n", fault);
}

static void io_fault_test(const cJSON *data) {
    int32_t fault = 0;
    if (!fault_id_of(member(data, "fault_id"), &fault)) {
        printf("Invalid fault test data\n");
        return;
    }
    printf("Testing fault ID %d outputs\n", fault);
}

static void reload_config(const cJSON *data) {
    if (!cJSON_IsTrue(member(data, "reload_all"))) return;
    printf("Reloading all configuration from database\n");
    {
        // The whole rebuild is one step for the acquisition cycle and the status report.
        std::lock_guard guard(board_config.config_lock);
        generic_board_cleanup();
        generic_board_init(db_probe());
        // Cleanup stopped the detection thread; the reloaded faults need a new one.
        fault_detection_restart();
    }
    printf("Configuration reloaded from database\n");
}

// ---- envelope and dispatch ----

struct UpdateProcedure {
    const char *update_type;
    void (*run)(const cJSON *data);
};

// Tried in this order; the first name that matches exactly runs.
static constexpr UpdateProcedure kProcedures[] = {
    {"adc_channel_update", adc_channel_update},          // replace one channel's configuration
    {"adc_calibration_update", adc_calibration_update},  // change one channel's calibration
    {"adc_calibration_clear", adc_calibration_clear},    // reset a calibration to linear
    {"gpio_input_update", gpio_input_update},            // replace one input's configuration
    {"gpio_output_update", gpio_output_update},          // replace one output's configuration
    {"gpio_output_state", gpio_output_state},            // drive one output
    {"io_fault_create", io_fault_create},                // install a fault
    {"io_fault_update", io_fault_update},                // change, replace or remove a fault
    {"io_fault_delete", io_fault_delete},                // remove a fault
    {"io_fault_enable", io_fault_enable},                // remove a fault, or only report
    {"io_fault_test", io_fault_test},                    // only report
    {"reload_config", reload_config},                    // reload the whole configuration
};

void handle_config_update(const MessageBody *body, void *) {
    if (!body || !body->bytes) {
        printf("Invalid configuration update message\n");
        return;
    }
    int shown = body->length > INT_MAX ? INT_MAX : static_cast<int>(body->length);
    printf("Received message: %.*s\n", shown, body->bytes);

    CjsonPtr root(cJSON_ParseWithLength(body->bytes, body->length));
    if (!root) {
        printf("Failed to parse configuration update JSON\n");
        return;
    }
    const cJSON *message_type = cJSON_GetObjectItem(root.get(), "message_type");
    const cJSON *system_type = cJSON_GetObjectItem(root.get(), "system_type");
    const cJSON *update_type = cJSON_GetObjectItem(root.get(), "update_type");
    const cJSON *data = cJSON_GetObjectItem(root.get(), "data");
    printf("Debug: message_type = %s\n", debug_text(message_type));
    printf("Debug: system_type = %s\n", debug_text(system_type));
    printf("Debug: update_type = %s\n", debug_text(update_type));

    if (!cJSON_IsString(message_type)) {
        printf("Invalid message type field\n");
        return;
    }
    const char *message = cJSON_GetStringValue(message_type);
    printf("Debug: comparing message_type '%s' with 'config_update'\n", message);
    if (strcmp(message, "config_update") != 0) {
        printf("Invalid message type: expected 'config_update', got '%s'\n", message);
        return;
    }
    if (!cJSON_IsString(system_type)) {
        printf("Invalid system type field\n");
        return;
    }
    const char *system = cJSON_GetStringValue(system_type);
    printf("Debug: comparing system_type '%s' with 'generic_board'\n", system);
    if (strcmp(system, "generic_board") != 0) {
        printf("Message not for generic_board system: got '%s'\n", system);
        return;
    }
    if (!cJSON_IsString(update_type) || !data) {
        printf("Invalid update message format\n");
        return;
    }
    const char *type = cJSON_GetStringValue(update_type);
    printf("Processing configuration update: %s\n", type);
    for (const UpdateProcedure &procedure : kProcedures) {
        if (strcmp(type, procedure.update_type) == 0) {
            procedure.run(data);
            return;
        }
    }
    printf("Unknown update type: %s\n", type);
}
