// GPIO commands: the "gpio_command" queue callback, which validates a command, drives one
// digital output steadily, as a pulse or as a "toggle" (driven to the requested state),
// and answers every command that reached its parameters with an indented
// "gpio_command_response" on "gpio_response".
//
// Threads: runs on the broker thread with bindings_lock held, one command at a time. The
// output is driven through board_set_output_state (io_lock); the response only goes to
// the context's publisher (in the agent, the broker client's outbound ring, ring_lock). A
// pulse sleeps on the broker thread, so nothing is consumed or published until it ends.
#include "control/gpio_command.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "board/board.h"
#include "control/control_message.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/number.h"
#include "util/publisher.h"
#include "util/raii.h"
#include "util/settings.h"

// Pulse lengths: a missing, zero or negative length gives the default, longer ones are cut
// to kGpioPulseMaxMs.
static constexpr int32_t kPulseDefaultMs = 100;

// Builds, prints and publishes one indented "gpio_command_response" on "gpio_response".
static void send_gpio_response(const char *status, const char *message, int32_t output_id, const char *action,
                               const Publisher *publisher) {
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
    // A response the broker client cannot take is lost with the line above as its trace:
    // the command has run, and a GPIO command is answered at most once.
    (void)publisher_send(publisher, kQueueGpioResponse, text.get(), strlen(text.get()));
}

// Prints the delay line when the sender stamped its command with a numeric time. A stamp of
// +inf or -inf (1e999 reads as one) is a number too: the delay printed is -inf or inf.
static void print_execution_delay(const cJSON *timestamp) {
    if (!cJSON_IsNumber(timestamp)) return;
    double delay = static_cast<double>(clock_wall_seconds()) - cJSON_GetNumberValue(timestamp);
    log_line(LOG_INFO, "GPIO command execution delay: %.3f seconds", delay);
}

namespace {

// A command as read from its message. The texts belong to the message's JSON tree.
struct GpioCommand {
    int32_t output;
    bool state;
    const char *action;
    bool invert;
    int32_t duration_ms;  // as sent, truncated to 32 bits; 0 when absent
    const cJSON *timestamp;
};

enum class GpioParse {
    ok,
    ignored,             // not a GPIO command for this board: a line, no answer
    invalid_parameters,  // answered "Invalid command parameters"
};

}  // namespace

// Reads the envelope and the command's parameters, printing why a message is not taken.
static GpioParse parse_gpio_command(const ControlMessage &message, GpioCommand *command) {
    const cJSON *message_type = message.message_type;
    const cJSON *system_type = message.system_type;
    const cJSON *data = message.data;
    if (!cJSON_IsString(message_type) || strcmp(cJSON_GetStringValue(message_type), "gpio_command") != 0) {
        log_line(LOG_INFO, "Invalid GPIO command message type");
        return GpioParse::ignored;
    }
    if (!cJSON_IsString(system_type) || strcmp(cJSON_GetStringValue(system_type), "generic_board") != 0) {
        log_line(LOG_INFO, "GPIO command not for generic_board system");
        return GpioParse::ignored;
    }
    if (!cJSON_IsObject(data)) {
        log_line(LOG_INFO, "Invalid GPIO command data");
        return GpioParse::ignored;
    }

    const cJSON *output_item = cJSON_GetObjectItem(data, "output_id");
    const cJSON *state_item = cJSON_GetObjectItem(data, "state");
    const cJSON *action_item = cJSON_GetObjectItem(data, "action_type");
    const cJSON *duration_item = cJSON_GetObjectItem(data, "pulse_duration_ms");
    if (!cJSON_IsNumber(output_item) || !cJSON_IsBool(state_item) || !cJSON_IsString(action_item)) {
        log_line(LOG_INFO, "Invalid GPIO command parameters");
        return GpioParse::invalid_parameters;
    }
    // An infinite output index gives -1, an invalid output; an infinite duration saturates
    // like any duration beyond 32 bits: +inf is cut to the longest pulse, -inf gives the
    // default one.
    command->output = number_index_i32(cJSON_GetNumberValue(output_item));
    command->state = cJSON_IsTrue(state_item);
    command->action = cJSON_GetStringValue(action_item);
    command->invert = cJSON_IsTrue(cJSON_GetObjectItem(data, "invert_logic"));
    command->duration_ms =
        cJSON_IsNumber(duration_item) ? number_trunc_i32(cJSON_GetNumberValue(duration_item)) : 0;
    command->timestamp = cJSON_GetObjectItem(data, "timestamp");
    return GpioParse::ok;
}

// Whether the command names one of the four outputs; answers the error when not.
static bool check_gpio_command(const GpioCommand &command, const Publisher *publisher) {
    if (command.output >= 0 && command.output <= 3) return true;
    log_line(LOG_INFO, "Invalid GPIO output ID: %d", command.output);
    send_gpio_response("error", "Invalid GPIO output ID", command.output, command.action, publisher);
    return false;
}

// Drives the output as the action says and answers.
static void act_on_gpio_command(const GpioCommand &command, const ControlContext &context) {
    const int32_t output = command.output;
    const char *action = command.action;
    const char *level = command.state ? "HIGH" : "LOW";
    const Publisher *publisher = &context.publisher;
    log_line(LOG_INFO, "Executing GPIO command: output=%d, state=%s, action=%s, invert=%s", output, level, action,
             command.invert ? "YES" : "NO");
    auto index = static_cast<unsigned>(output);
    if (strcmp(action, "steady") == 0) {
        board_set_output_state(index, command.state ? 1 : 0);
        log_line(LOG_INFO, "GPIO output %d set to steady %s", output, level);
        send_gpio_response("success", "Steady state set", output, action, publisher);
    } else if (strcmp(action, "pulse") == 0) {
        int32_t duration = command.duration_ms;
        if (duration <= 0) {
            duration = kPulseDefaultMs;
        } else if (duration > kGpioPulseMaxMs) {
            log_line(LOG_INFO, "Pulse duration limited to 10 seconds");
            duration = kGpioPulseMaxMs;
        }
        log_line(LOG_INFO, "Starting pulse on GPIO output %d: %s for %dms", output, level, duration);
        board_set_output_state(index, command.state ? 1 : 0);
        (context.sleep_ms ? context.sleep_ms : sleep_ms)(duration);
        board_set_output_state(index, command.state ? 0 : 1);
        log_line(LOG_INFO, "Pulse completed on GPIO output %d", output);
        send_gpio_response("success", "Pulse completed", output, action, publisher);
    } else if (strcmp(action, "toggle") == 0) {
        // Driven to the requested state, whatever the output held before.
        board_set_output_state(index, command.state ? 1 : 0);
        log_line(LOG_INFO, "GPIO output %d toggled to %s", output, level);
        send_gpio_response("success", "State toggled", output, action, publisher);
    } else {
        log_line(LOG_INFO, "Unknown GPIO action type: %s", action);
        send_gpio_response("error", "Unknown action type", output, action, publisher);
    }
}

void handle_gpio_command(const MessageBody *body, void *user_data) {
    const auto *context = static_cast<const ControlContext *>(user_data);
    if (!context) {
        log_line(LOG_INFO, "User data is NULL in handle_gpio_command");
        return;
    }
    static constexpr ControlMessageLines kLines{"Invalid GPIO command message", "Received GPIO command: ",
                                                "Failed to parse GPIO command JSON"};
    ControlMessage message{};
    if (!control_message_read(body, kLines, &message)) return;
    GpioCommand command{};
    switch (parse_gpio_command(message, &command)) {
    case GpioParse::ignored: return;
    case GpioParse::invalid_parameters:
        send_gpio_response("error", "Invalid command parameters", -1, "unknown", &context->publisher);
        return;
    case GpioParse::ok: break;
    }
    if (!check_gpio_command(command, &context->publisher)) return;
    act_on_gpio_command(command, *context);
    print_execution_delay(command.timestamp);
}
