// libFuzzer target: handle_gpio_command, the "gpio_command" queue callback.
//
// An input is one command body, or several separated by kFuzzMessageSeparator, handled in
// order. Every input starts from a board whose four outputs are enabled (outputs 1 and 3
// inverted), so the commands reach the output operation. The handler's context answers
// through a publisher that checks each response as it comes: at most one per command, on
// "gpio_response", valid JSON with the response's keys and types.
//
// Pulses wait with the context's sleep, which does not sleep: it records the length asked
// for, which must lie within 1..10000 ms (a missing, zero or negative length is 100). What
// the pulse drives is untouched. GPIO writes go to unrequested lines: they fail with a printed error
// and touch no device.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board/board.h"
#include "board/board_internal.h"
#include "control/control_context.h"
#include "control/gpio_command.h"
#include "fuzz_support.h"
#include "util/raii.h"
#include "util/settings.h"

namespace {

int sleeps;     // pulse waits during the current command
int responses;  // responses published by the current command

bool is_string(const cJSON *object, const char *key) { return cJSON_IsString(cJSON_GetObjectItem(object, key)); }

void check_response(const char *queue, const char *body, size_t length) {
    responses++;
    FUZZ_CHECK(strcmp(queue, kQueueGpioResponse) == 0);
    FUZZ_CHECK(strlen(body) == length);
    CjsonPtr root(cJSON_Parse(body));
    FUZZ_CHECK(cJSON_IsObject(root.get()));
    const cJSON *type = cJSON_GetObjectItem(root.get(), "message_type");
    FUZZ_CHECK(cJSON_IsString(type) && strcmp(type->valuestring, "gpio_command_response") == 0);
    FUZZ_CHECK(is_string(root.get(), "system_type"));
    const cJSON *data = cJSON_GetObjectItem(root.get(), "data");
    FUZZ_CHECK(cJSON_IsObject(data));
    const cJSON *status = cJSON_GetObjectItem(data, "status");
    FUZZ_CHECK(cJSON_IsString(status) &&
               (strcmp(status->valuestring, "success") == 0 || strcmp(status->valuestring, "error") == 0));
    FUZZ_CHECK(is_string(data, "message") && is_string(data, "action"));
    const cJSON *output = cJSON_GetObjectItem(data, "output_id");
    FUZZ_CHECK(cJSON_IsNumber(output));
    // A successful command names one of the four outputs.
    if (strcmp(status->valuestring, "success") == 0)
        FUZZ_CHECK(output->valuedouble >= 0 && output->valuedouble <= 3);
    FUZZ_CHECK(cJSON_IsNumber(cJSON_GetObjectItem(data, "timestamp")));
}

int publish(void *, const char *queue, const char *body, size_t length) {
    check_response(queue, body, length);
    return 0;
}

void record_pulse(int32_t ms) {
    sleeps++;
    FUZZ_CHECK(ms >= 1 && ms <= 10000);
}

ControlContext context{Publisher{publish, nullptr}, record_pulse, nullptr};

void handle_one(const char *bytes, size_t length) {
    sleeps = 0;
    responses = 0;
    MessageBody body{length, bytes};
    handle_gpio_command(&body, &context);
    FUZZ_CHECK(responses <= 1);
    FUZZ_CHECK(sleeps <= 1);
}

void enable_outputs() {
    std::lock_guard guard(board_config.io_lock);
    for (int i = 0; i < 4; i++) {
        DigitalOutput &out = board_config.digital_outputs[i];
        out.enabled = 1;
        out.invert_logic = static_cast<uint8_t>(i & 1);
        snprintf(out.name, sizeof out.name, "OUTPUT_%d", i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_silent_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_reset_board();
    enable_outputs();
    fuzz_for_each_message(data, size, 8, handle_one);
    fuzz_reset_board();
    return 0;
}
