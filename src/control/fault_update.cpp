// Fault configuration updates and the configuration reload: the six "agent_update"
// procedures that install, change and remove faults, only report, or rebuild the whole
// configuration from the database. handle_config_update (config_update.cpp) checks the
// envelope and dispatches to them. Every outcome is a printed line.
//
// Threads: runs on the broker thread with bindings_lock held, one message at a time.
// Fault changes go through the fault operations (the fault lock, then the monitor lock). A
// reload is one step of the board system (generic_board_reload holds its lock for the
// whole cleanup, load and monitor restart), so neither the acquisition cycle's sweep nor a
// status report ever sees a ring, record or fault table that the reload releases. Lock
// order: bindings_lock -> the board system's lock -> the fault lock -> (adc_lock | io_lock
// | monitor lock).
#include "control/fault_update.h"

#include <cmath>
#include <cstdio>

#include "control/control_message.h"
#include "fault/fault_condition.h"
#include "fault/fault_ops.h"
#include "system/generic_board.h"
#include "util/log.h"
#include "util/number.h"
#include "util/text.h"

// Members of a message are looked up as every queue handler looks them up.
static constexpr auto member = control_message_member;

// The fault id of a message's number item into *id: truncated toward zero to 32 bits (the
// fault operations keep its low 16 bits). false when the item is not a number, or is an
// infinity or NaN: every 16-bit value names a fault (0 asks for a new one), so there is
// no value that would address none, and such an id is refused as a missing one is.
static bool fault_id_of(const cJSON *item, int32_t *id) {
    if (!cJSON_IsNumber(item) || !std::isfinite(cJSON_GetNumberValue(item))) return false;
    *id = number_trunc_i32(cJSON_GetNumberValue(item));
    return true;
}

// A number member as single precision, or 0 when it is absent or not a number. An infinity
// stays one (so does a finite value beyond single precision's range): a threshold of
// +inf is never exceeded and one of -inf never undercut, which the detection thread's
// comparisons handle like any other value.
static float float_or_zero(const cJSON *item) {
    return cJSON_IsNumber(item) ? static_cast<float>(cJSON_GetNumberValue(item)) : 0.0f;
}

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

// Installs a notification fault with the id `requested` (0: a new one) and prints the
// outcome: `created` (with the id given and the id requested) or the failure line.
static void install(const ConditionParts &parts, uint32_t delay, int32_t requested, const char *name,
                    const char *created) {
    int32_t result = fault_add_notification(parts.source, static_cast<uint32_t>(parts.code), delay,
                                            static_cast<uint16_t>(requested), name, parts.threshold_min,
                                            parts.threshold_max, parts.hysteresis);
    if (result >= 0) {
        log_line(LOG_INFO, created, result, requested);
    } else {
        log_line(LOG_INFO, "Failed to create fault ID %d (error: %d)", requested, result);
    }
}

void fault_update_create(const cJSON *data) {
    log_line(LOG_INFO, "Creating new fault configuration");
    const cJSON *fault_config = member(data, "fault_config");
    const cJSON *id = member(fault_config, "id");
    const cJSON *condition = member(fault_config, "input_condition");
    int32_t requested = 0;
    if (!fault_id_of(id, &requested) || !cJSON_IsObject(condition)) {
        log_line(LOG_INFO, "Invalid fault configuration - missing required fields");
        return;
    }
    uint32_t delay = delay_of(fault_config);
    const char *name = name_of(fault_config);
    if (!cJSON_IsString(member(condition, "input_source")) || !cJSON_IsString(member(condition, "condition_operator"))) {
        log_line(LOG_INFO, "Invalid input condition data");
        return;
    }
    // A created fault is always installed, whatever "enabled" says.
    install(condition_parts(condition), delay, requested, name, "Created notification fault ID %d (requested ID %d)");
}

void fault_update_change(const cJSON *data) {
    log_line(LOG_INFO, "Updating IO fault configuration");
    const cJSON *id_item = member(data, "fault_id");
    const cJSON *fault_config = member(data, "fault_config");
    int32_t id = 0;
    if (!fault_id_of(id_item, &id) || !fault_config) {
        log_line(LOG_INFO, "Invalid IO fault update data - missing fault_id or fault_config");
        return;
    }
    const cJSON *enabled = member(fault_config, "enabled");
    if (enabled && !cJSON_IsTrue(enabled)) {
        log_line(LOG_INFO, "Disabling/removing fault ID %d (enabled=false)", id);
        // Without a fault table there is nothing to remove; the line is the same.
        (void)fault_remove(static_cast<uint16_t>(id));
        return;
    }
    const cJSON *condition = member(fault_config, "input_condition");
    if (!cJSON_IsObject(condition)) {
        log_line(LOG_INFO, "Invalid fault configuration - missing input_condition");
        return;
    }
    uint32_t delay = delay_of(fault_config);
    const char *name = name_of(fault_config);
    if (!cJSON_IsString(member(condition, "input_source"))) {
        log_line(LOG_INFO, "Invalid input source");
        return;
    }
    if (!cJSON_IsString(member(condition, "condition_operator"))) {
        log_line(LOG_INFO, "Invalid input condition operator");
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
        log_line(LOG_INFO, "Updated IO fault ID %d successfully", id);
        return;
    }
    log_line(LOG_INFO, "Fault ID %d not found, creating new fault", id);
    // The message's own name (or none), not the Fault_%d text of the descriptor.
    install(parts, delay, id, name, "Created new fault ID %d (requested ID %d)");
}

void fault_update_delete(const cJSON *data) {
    int32_t fault = 0;
    if (!fault_id_of(member(data, "fault_id"), &fault)) {
        log_line(LOG_INFO, "Invalid fault delete data");
        return;
    }
    (void)fault_remove(static_cast<uint16_t>(fault));  // as above: no table, nothing to remove
    log_line(LOG_INFO, "Deleted fault ID %d", fault);
}

void fault_update_enable(const cJSON *data) {
    const cJSON *enabled = member(data, "enabled");
    int32_t fault = 0;
    if (!fault_id_of(member(data, "fault_id"), &fault) || !cJSON_IsBool(enabled)) {
        log_line(LOG_INFO, "Invalid fault enable data");
        return;
    }
    if (cJSON_IsTrue(enabled)) {
        // Only reported: a removed fault is not re-installed.
        log_line(LOG_INFO, "Enabling fault ID %d", fault);
        return;
    }
    (void)fault_remove(static_cast<uint16_t>(fault));  // as above: no table, nothing to remove
    log_line(LOG_INFO, "Disabled fault ID %d", fault);
}

void fault_update_test(const cJSON *data) {
    int32_t fault = 0;
    if (!fault_id_of(member(data, "fault_id"), &fault)) {
        log_line(LOG_INFO, "Invalid fault test data");
        return;
    }
    log_line(LOG_INFO, "Testing fault ID %d outputs", fault);
}

void fault_update_reload(const cJSON *data, const char *(*find_database)()) {
    if (!cJSON_IsTrue(member(data, "reload_all"))) return;
    log_line(LOG_INFO, "Reloading all configuration from database");
    // The whole rebuild is one step for the acquisition cycle and the status report.
    generic_board_reload(find_database);
    log_line(LOG_INFO, "Configuration reloaded from database");
}

