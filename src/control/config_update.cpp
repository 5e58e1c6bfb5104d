// Run-time configuration updates: the "agent_update" queue callback. It checks the
// message envelope, prints what it received and dispatches on "update_type" to one of
// twelve procedures: six here that replace analogue channel, calibration, input and output
// records or drive an output, and six in fault_update.cpp: five that install, change and
// remove faults, and the reload of the whole configuration. Nothing is written back and
// nothing is answered; every outcome is a printed line.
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

#include <cmath>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "board/db.h"
#include "control/control_message.h"
#include "control/fault_update.h"
#include "util/log.h"
#include "util/number.h"
#include "util/raii.h"
#include "util/text.h"

// Members of a message are looked up as every queue handler looks them up.
static constexpr auto member = control_message_member;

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

// ---- channel and I/O procedures ----

// The index under id_key and the member `key` of an update's data, into *index and
// *item. false, printing `invalid`, when the index is not a number or the member is
// missing.
static bool index_and_member(const cJSON *data, const char *id_key, const char *key, const char *invalid,
                             int32_t *index, const cJSON **item) {
    const cJSON *id = member(data, id_key);
    *item = member(data, key);
    if (!cJSON_IsNumber(id) || !*item) {
        log_line(LOG_INFO, "%s", invalid);
        return false;
    }
    *index = index_of(id);
    return true;
}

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
            log_line(LOG_INFO, "Updated F-scale points: (%f, %f) to (%f, %f), curve: %f",
                   static_cast<double>(cal.points[0].raw), static_cast<double>(cal.points[0].measured),
                   static_cast<double>(cal.points[1].raw), static_cast<double>(cal.points[1].measured),
                   static_cast<double>(cal.a));
        }
    }
    const cJSON *clamp = member(object, "zero_clamp_threshold");
    cal.zero_clamp_threshold = cJSON_IsNumber(clamp) ? static_cast<float>(cJSON_GetNumberValue(clamp)) : 0.0f;
}

static void adc_channel_update(const cJSON *data) {
    int32_t channel = 0;
    const cJSON *config = nullptr;
    if (!index_and_member(data, "channel_id", "config", "Invalid ADC channel update data", &channel, &config)) return;
    log_line(LOG_INFO, "Updating ADC channel %d configuration", channel);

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
    log_line(LOG_INFO, "ADC channel %d updated: %s (%s) - %s", channel, record.name, record.units,
           record.enabled ? "ENABLED" : "DISABLED");
}

static void adc_calibration_update(const cJSON *data) {
    int32_t channel = 0;
    const cJSON *calibration = nullptr;
    if (!index_and_member(data, "channel_id", "calibration", "Invalid ADC calibration update data", &channel,
                          &calibration))
        return;
    log_line(LOG_INFO, "Updating ADC channel %d calibration only", channel);

    // A channel outside the board leaves the record zero; the store ignores it.
    AdcChannel record{};
    board_get_adc_channel(static_cast<unsigned>(channel), &record);
    if (cJSON_IsObject(calibration)) apply_calibration(calibration, record);
    board_set_adc_channel(static_cast<unsigned>(channel), &record);

    const Calibration &cal = record.calibration;
    const char *curve = calib_curve_name(cal.curve_type);
    log_line(LOG_INFO, "ADC channel %d calibration updated: %s curve (a=%.3f, b=%.3f, c=%.3f)", channel,
           curve ? curve : "unknown", static_cast<double>(cal.a), static_cast<double>(cal.b),
           static_cast<double>(cal.c));
}

static void adc_calibration_clear(const cJSON *data) {
    const cJSON *id = member(data, "channel_id");
    if (!cJSON_IsNumber(id)) {
        log_line(LOG_INFO, "Invalid calibration clear data");
        return;
    }
    int32_t channel = index_of(id);
    AdcChannel record{};
    board_get_adc_channel(static_cast<unsigned>(channel), &record);
    // Linear passthrough; the F-scale points are kept.
    calib_set_neutral(&record.calibration);
    board_set_adc_channel(static_cast<unsigned>(channel), &record);
    log_line(LOG_INFO, "ADC channel %d calibration cleared (reset to linear passthrough)", channel);
}

// The words of the input and output update procedures.
struct IoUpdateKind {
    const char *id_key;   // "input_id" / "output_id"
    const char *noun;     // "input" / "output" in the lines below
    const char *invalid;  // the line of an update without an index or a "config"
};
static constexpr IoUpdateKind kInputKind{"input_id", "input", "Invalid GPIO input update data"};
static constexpr IoUpdateKind kOutputKind{"output_id", "output", "Invalid GPIO output update data"};

// gpio_input_update and gpio_output_update: a new record from "config" replaces the old
// one. Storing an output record drives nothing.
template <typename Io>
static void io_update(const cJSON *data, const IoUpdateKind &kind, void (*store)(unsigned, const Io *)) {
    int32_t index = 0;
    const cJSON *config = nullptr;
    if (!index_and_member(data, kind.id_key, "config", kind.invalid, &index, &config)) return;
    log_line(LOG_INFO, "Updating GPIO %s %d configuration", kind.noun, index);

    Io record{};
    const cJSON *enabled = member(config, "enabled");
    const cJSON *name = member(config, "name");
    const cJSON *invert = member(config, "invert_logic");
    if (cJSON_IsBool(enabled)) record.enabled = cJSON_IsTrue(enabled) ? 1 : 0;
    if (cJSON_IsString(name)) text_copy(record.name, cJSON_GetStringValue(name));
    if (cJSON_IsBool(invert)) record.invert_logic = cJSON_IsTrue(invert) ? 1 : 0;
    store(static_cast<unsigned>(index), &record);
    log_line(LOG_INFO, "GPIO %s %d updated: %s - %s %s", kind.noun, index, record.name,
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
        log_line(LOG_INFO, "Invalid GPIO output state change data");
        return;
    }
    int32_t output = index_of(id);
    bool high = cJSON_IsTrue(state);
    board_set_output_state(static_cast<unsigned>(output), high ? 1 : 0);
    log_line(LOG_INFO, "GPIO output %d state set to: %s", output, high ? "HIGH" : "LOW");
}

// ---- envelope and dispatch ----

struct UpdateProcedure {
    const char *update_type;
    void (*run)(const cJSON *data, const ControlContext &context);
};

// A procedure that needs nothing but the message's data.
template <void (*procedure)(const cJSON *)>
static void with_data(const cJSON *data, const ControlContext &) {
    procedure(data);
}

static void reload_config(const cJSON *data, const ControlContext &context) {
    fault_update_reload(data, context.find_database ? context.find_database : db_probe);
}

// Tried in this order; the first name that matches exactly runs.
static constexpr UpdateProcedure kProcedures[] = {
    {"adc_channel_update", with_data<adc_channel_update>},          // replace one channel's configuration
    {"adc_calibration_update", with_data<adc_calibration_update>},  // change one channel's calibration
    {"adc_calibration_clear", with_data<adc_calibration_clear>},    // reset a calibration to linear
    {"gpio_input_update", with_data<gpio_input_update>},            // replace one input's configuration
    {"gpio_output_update", with_data<gpio_output_update>},          // replace one output's configuration
    {"gpio_output_state", with_data<gpio_output_state>},            // drive one output
    {"io_fault_create", with_data<fault_update_create>},            // install a fault
    {"io_fault_update", with_data<fault_update_change>},            // change, replace or remove a fault
    {"io_fault_delete", with_data<fault_update_delete>},            // remove a fault
    {"io_fault_enable", with_data<fault_update_enable>},            // remove a fault, or only report
    {"io_fault_test", with_data<fault_update_test>},                // only report
    {"reload_config", reload_config},                               // reload the whole configuration
};

// One string member of the envelope and the value it must have, with the lines that say
// what was found.
struct EnvelopeField {
    const char *key;         // as the Debug line names it
    const char *expected;
    const char *not_string;  // printed when the member is missing or not a string
    const char *mismatch;    // printed with the member's value when it is another string
};
static constexpr EnvelopeField kMessageType{"message_type", "config_update", "Invalid message type field",
                                            "Invalid message type: expected 'config_update', got '%s'"};
static constexpr EnvelopeField kSystemType{"system_type", "generic_board", "Invalid system type field",
                                           "Message not for generic_board system: got '%s'"};

// Whether the envelope member `item` is the string the field expects, printing the Debug
// comparison and, when it is not, why.
static bool envelope_field_matches(const cJSON *item, const EnvelopeField &field) {
    if (!cJSON_IsString(item)) {
        log_line(LOG_INFO, "%s", field.not_string);
        return false;
    }
    const char *value = cJSON_GetStringValue(item);
    log_line(LOG_INFO, "Debug: comparing %s '%s' with '%s'", field.key, value, field.expected);
    if (strcmp(value, field.expected) == 0) return true;
    log_line(LOG_INFO, field.mismatch, value);
    return false;
}

void handle_config_update(const MessageBody *body, void *user_data) {
    static constexpr ControlContext kDefaults{};
    const auto *context = static_cast<const ControlContext *>(user_data);
    static constexpr ControlMessageLines kLines{"Invalid configuration update message", "Received message: ",
                                                "Failed to parse configuration update JSON"};
    ControlMessage message{};
    if (!control_message_read(body, kLines, &message)) return;
    log_line(LOG_INFO, "Debug: message_type = %s", debug_text(message.message_type));
    log_line(LOG_INFO, "Debug: system_type = %s", debug_text(message.system_type));
    log_line(LOG_INFO, "Debug: update_type = %s", debug_text(message.update_type));

    if (!envelope_field_matches(message.message_type, kMessageType)) return;
    if (!envelope_field_matches(message.system_type, kSystemType)) return;
    const cJSON *update_type = message.update_type;
    const cJSON *data = message.data;
    if (!cJSON_IsString(update_type) || !data) {
        log_line(LOG_INFO, "Invalid update message format");
        return;
    }
    const char *type = cJSON_GetStringValue(update_type);
    log_line(LOG_INFO, "Processing configuration update: %s", type);
    for (const UpdateProcedure &procedure : kProcedures) {
        if (strcmp(type, procedure.update_type) == 0) {
            procedure.run(data, context ? *context : kDefaults);
            return;
        }
    }
    log_line(LOG_INFO, "Unknown update type: %s", type);
}
