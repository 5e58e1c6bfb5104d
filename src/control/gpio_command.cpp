// GPIO commands: the "gpio_command" queue callback, which validates a command, drives one
// digital output steadily, as a pulse or as a "toggle" (driven to the requested state),
// and answers every command that reached its parameters with an indented
// "gpio_command_response" on "gpio_response".
//
// Threads: runs on the broker thread with bindings_lock held, one command at a time. The
// output is driven through board_set_output_state (io_lock); the response only goes into
// the broker client's outbound ring (ring_lock). A pulse sleeps on the broker thread, so
// nothing is consumed or published until it ends.
#include "control/gpio_command.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "board/board.h"
#include "control/control_message.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/number.h"
#include "util/raii.h"
#include "util/settings.h"

// Pulse lengths: a missing, zero or negative length gives the default, longer ones are cut
// to kGpioPulseMaxMs.
static constexpr int32_t kPulseDefaultMs = 100;

void send_gpio_response(const char *status, const char *message, int32_t output_id, const char *action,
                        RabbitmqHandler *handler) {
    CjsonPtr root(cJSON_CreateObject());
    if (!root) return;
    cJSON *data = cJSON_CreateObject();
    if (!data) return;
    cJSON_AddStringToObject(root.get(), "message_type", "gpio_command_response");
    cJSON_AddStringToObject(root.get(), "system_type", "generic_board");
    cJSON_AddStringToObject(data, "status", status);
    cJSON_AddStringToObject(data, "message", message);
    cJSON_AddNumberToObject(data, "output_id", output_id);
    cJSON_AddStringToObject(data, "action", action);
    cJSON_AddNumberToObject(data, "timestamp", static_cast<double>(clock_wall_seconds()));
    cJSON_AddItemToObject(root.get(), "data", data);

    CjsonText text(cJSON_Print(root.get()));
    if (!text) return;
    log_line(LOG_INFO, "GPIO command response: %s", text.get());
    rabbitmq_handler_publish(handler, kQueueGpioResponse, text.get(), strlen(text.get()));
}

// Prints the delay line when the sender stamped its command with a numeric time. A stamp of
// +inf or -inf (1e999 reads as one) is a number too: the delay printed is -inf or inf.
static void print_execution_delay(const cJSON *timestamp) {
    if (!cJSON_IsNumber(timestamp)) return;
    double delay = static_cast<double>(clock_wall_seconds()) - cJSON_GetNumberValue(timestamp);
    log_line(LOG_INFO, "GPIO command execution delay: %.3f seconds", delay);
}

void handle_gpio_command(const MessageBody *body, void *user_data) {
    auto *handler = static_cast<RabbitmqHandler *>(user_data);
    if (!handler) {
        log_line(LOG_INFO, "User data is NULL in handle_gpio_command");
        return;
    }
    static constexpr ControlMessageLines kLines{"Invalid GPIO command message", "Received GPIO command: ",
                                                "Failed to parse GPIO command JSON"};
    ControlMessage message{};
    if (!control_message_read(body, kLines, &message)) return;
    const cJSON *message_type = message.message_type;
    const cJSON *system_type = message.system_type;
    const cJSON *data = message.data;
    if (!cJSON_IsString(message_type) || strcmp(cJSON_GetStringValue(message_type), "gpio_command") != 0) {
        log_line(LOG_INFO, "Invalid GPIO command message type");
        return;
    }
    if (!cJSON_IsString(system_type) || strcmp(cJSON_GetStringValue(system_type), "generic_board") != 0) {
        log_line(LOG_INFO, "GPIO command not for generic_board system");
        return;
    }
    if (!cJSON_IsObject(data)) {
        log_line(LOG_INFO, "Invalid GPIO command data");
        return;
    }

    const cJSON *output_item = cJSON_GetObjectItem(data, "output_id");
    const cJSON *state_item = cJSON_GetObjectItem(data, "state");
    const cJSON *action_item = cJSON_GetObjectItem(data, "action_type");
    const cJSON *duration_item = cJSON_GetObjectItem(data, "pulse_duration_ms");
    const cJSON *invert_item = cJSON_GetObjectItem(data, "invert_logic");
    const cJSON *timestamp = cJSON_GetObjectItem(data, "timestamp");
    if (!cJSON_IsNumber(output_item) || !cJSON_IsBool(state_item) || !cJSON_IsString(action_item)) {
        log_line(LOG_INFO, "Invalid GPIO command parameters");
        send_gpio_response("error", "Invalid command parameters", -1, "unknown", handler);
        return;
    }

    // An infinite output index gives -1, an invalid output; an infinite duration saturates
    // like any duration beyond 32 bits: +inf is cut to the longest pulse, -inf gives the
    // default one.
    int32_t output = number_index_i32(cJSON_GetNumberValue(output_item));
    bool state = cJSON_IsTrue(state_item);
    const char *action = cJSON_GetStringValue(action_item);
    bool invert = cJSON_IsTrue(invert_item);
    int32_t duration = cJSON_IsNumber(duration_item) ? number_trunc_i32(cJSON_GetNumberValue(duration_item)) : 0;
    const char *level = state ? "HIGH" : "LOW";

    if (output < 0 || output > 3) {
        log_line(LOG_INFO, "Invalid GPIO output ID: %d", output);
        send_gpio_response("error", "Invalid GPIO output ID", output, action, handler);
        return;
    }

    log_line(LOG_INFO, "Executing GPIO command: output=%d, state=%s, action=%s, invert=%s", output, level, action,
           invert ? "YES" : "NO");
    auto index = static_cast<unsigned>(output);
    if (strcmp(action, "steady") == 0) {
        board_set_output_state(index, state ? 1 : 0);
        log_line(LOG_INFO, "GPIO output %d set to steady %s", output, level);
        send_gpio_response("success", "Steady state set", output, action, handler);
    } else if (strcmp(action, "pulse") == 0) {
        if (duration <= 0) {
            duration = kPulseDefaultMs;
        } else if (duration > kGpioPulseMaxMs) {
            log_line(LOG_INFO, "Pulse duration limited to 10 seconds");
            duration = kGpioPulseMaxMs;
        }
        log_line(LOG_INFO, "Starting pulse on GPIO output %d: %s for %dms", output, level, duration);
        board_set_output_state(index, state ? 1 : 0);
        sleep_ms(duration);
        board_set_output_state(index, state ? 0 : 1);
        log_line(LOG_INFO, "Pulse completed on GPIO output %d", output);
        send_gpio_response("success", "Pulse completed", output, action, handler);
    } else if (strcmp(action, "toggle") == 0) {
        // Driven to the requested state, whatever the output held before.
        board_set_output_state(index, state ? 1 : 0);
        log_line(LOG_INFO, "GPIO output %d toggled to %s", output, level);
        send_gpio_response("success", "State toggled", output, action, handler);
    } else {
        log_line(LOG_INFO, "Unknown GPIO action type: %s", action);
        send_gpio_response("error", "Unknown action type", output, action, handler);
    }
    print_execution_delay(timestamp);
}
