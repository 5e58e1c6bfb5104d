// `talvikctl gpio OUTPUT steady|pulse|toggle on|off [--ms N]`: sends one "gpio_command"
// and waits for the agent's answer on "gpio_response", which it prints as it came.
// Single-threaded.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ctl_broker.h"
#include "ctl_command.h"
#include "util/number.h"
#include "util/raii.h"
#include "util/settings.h"

// The actions the agent knows, as typed and as sent.
static constexpr const char *kGpioActions[] = {
    "steady",  // drive the output to the state
    "pulse",   // drive it to the state for --ms milliseconds, then back
    "toggle",  // the agent drives the output to the state, as for steady
};

// Waiting beyond the pulse itself: the agent answers within a few milliseconds.
static constexpr double kGpioAnswerSeconds = 10.0;

static bool known_action(const char *action) {
    for (const char *known : kGpioActions) {
        if (strcmp(known, action) == 0) return true;
    }
    return false;
}

// The command message, compact, in the key order the agent's peers use.
static std::string gpio_message(long output, bool state, const char *action, const long *pulse_ms, bool invert) {
    CjsonPtr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "message_type", "gpio_command");
    cJSON_AddStringToObject(root.get(), "system_type", "generic_board");
    cJSON *data = cJSON_AddObjectToObject(root.get(), "data");
    cJSON_AddNumberToObject(data, "output_id", static_cast<double>(output));
    cJSON_AddBoolToObject(data, "state", state);
    cJSON_AddStringToObject(data, "action_type", action);
    if (pulse_ms) cJSON_AddNumberToObject(data, "pulse_duration_ms", static_cast<double>(*pulse_ms));
    if (invert) cJSON_AddBoolToObject(data, "invert_logic", true);
    cJSON_AddNumberToObject(data, "timestamp", static_cast<double>(time(nullptr)));
    CjsonText text(cJSON_PrintUnformatted(root.get()));
    return text ? text.get() : "";
}

// The response's data.output_id and data.action, or false when it is no response.
static bool response_of(const std::string &body, long *output, std::string *action, std::string *status) {
    CjsonPtr root(cJSON_ParseWithLength(body.data(), body.size()));
    const cJSON *type = cJSON_GetObjectItem(root.get(), "message_type");
    const cJSON *data = cJSON_GetObjectItem(root.get(), "data");
    if (!cJSON_IsString(type) || strcmp(type->valuestring, "gpio_command_response") != 0 || !cJSON_IsObject(data)) {
        return false;
    }
    const cJSON *id = cJSON_GetObjectItem(data, "output_id");
    const cJSON *act = cJSON_GetObjectItem(data, "action");
    const cJSON *stat = cJSON_GetObjectItem(data, "status");
    // An infinite output_id answers no command of ours.
    if (!cJSON_IsNumber(id) || !std::isfinite(cJSON_GetNumberValue(id)) || !cJSON_IsString(act) ||
        !cJSON_IsString(stat))
        return false;
    *output = static_cast<long>(number_trunc_i64(cJSON_GetNumberValue(id)));
    *action = act->valuestring;
    *status = stat->valuestring;
    return true;
}

int ctl_gpio_run(const CtlGlobal &global, int argc, char **argv) {
    const char *positional[3] = {};
    int count = 0;
    long pulse_ms = 0;
    bool have_ms = false;
    bool invert = false;
    bool dry_run = false;
    double timeout_s = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--ms") == 0 && i + 1 < argc) {
            if (!ctl_parse_int(argv[++i], &pulse_ms)) return ctl_usage_error("gpio", "bad --ms value");
            have_ms = true;
        } else if (strcmp(argv[i], "--invert") == 0) {
            invert = true;
        } else if (strcmp(argv[i], "--dry-run") == 0) {
            dry_run = true;
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            if (!ctl_parse_seconds(argv[++i], &timeout_s)) return ctl_usage_error("gpio", "bad --timeout value");
        } else if (argv[i][0] == '-' && argv[i][1] == '-') {
            return ctl_usage_error("gpio", std::string("unknown option or missing value: ") + argv[i]);
        } else if (count < 3) {
            positional[count++] = argv[i];
        } else {
            return ctl_usage_error("gpio", std::string("unexpected argument ") + argv[i]);
        }
    }
    if (count < 3) return ctl_usage_error("gpio", "needs OUTPUT, an action and on or off");
    long output = 0;
    if (!ctl_parse_int(positional[0], &output)) return ctl_usage_error("gpio", "OUTPUT must be a number (0-3)");
    const char *action = positional[1];
    if (!known_action(action)) return ctl_usage_error("gpio", "the action is steady, pulse or toggle");
    bool state;
    if (strcmp(positional[2], "on") == 0) {
        state = true;
    } else if (strcmp(positional[2], "off") == 0) {
        state = false;
    } else {
        return ctl_usage_error("gpio", "the state is on or off");
    }
    bool pulse = strcmp(action, "pulse") == 0;
    if (have_ms && !pulse) return ctl_usage_error("gpio", "--ms belongs to a pulse");

    std::string message = gpio_message(output, state, action, pulse && have_ms ? &pulse_ms : nullptr, invert);
    if (dry_run) {
        printf("%s\n", message.c_str());
        return kCtlExitOk;
    }
    if (timeout_s == 0) {
        // The agent answers a pulse when it has ended (at most 10 s).
        double pulse_s = pulse ? static_cast<double>(have_ms && pulse_ms > 0 ? (pulse_ms > 10000 ? 10000 : pulse_ms) : 100) / 1000.0 : 0;
        timeout_s = kGpioAnswerSeconds + pulse_s;
    }

    CtlBroker broker;
    // Consume the responses before sending, so the answer cannot slip past.
    bool ok = ctl_broker_connect(&broker, global) && ctl_broker_consume_queue(&broker, kQueueGpioResponse) &&
              ctl_broker_publish(&broker, kQueueGpioCommand, message);
    if (!ok) {
        fprintf(stderr, "talvikctl gpio: %s\n", broker.error.c_str());
        ctl_broker_close(&broker);
        return kCtlExitFailed;
    }
    ctl_install_stop_signals();

    const double start = ctl_now();
    int status = kCtlExitFailed;
    bool answered = false;
    bool failed = false;
    while (!ctl_stop_requested()) {
        double left = timeout_s - (ctl_now() - start);
        if (left <= 0) break;
        int wait_ms = left * 1000 < 250 ? static_cast<int>(left * 1000) + 1 : 250;
        std::string body;
        int got = ctl_broker_next(&broker, wait_ms, &body);
        if (got < 0) {
            fprintf(stderr, "talvikctl gpio: %s\n", broker.error.c_str());
            failed = true;
            break;
        }
        if (got == 0) continue;
        long answered_output = 0;
        std::string answered_action, answered_status;
        if (!response_of(body, &answered_output, &answered_action, &answered_status) || answered_output != output ||
            answered_action != action) {
            // An answer to someone else's command (taken from the shared queue all the same).
            fprintf(stderr, "talvikctl gpio: skipped a response to another command: %s\n", body.c_str());
            continue;
        }
        printf("%s\n", body.c_str());
        answered = true;
        status = answered_status == "success" ? kCtlExitOk : kCtlExitFailed;
        break;
    }
    if (!answered && !failed && !ctl_stop_requested()) {
        if (global.url.empty())
            fprintf(stderr,
                    "talvikctl gpio: no response on %s within %g s (is the agent running on virtual host \"%s\"?)\n",
                    kQueueGpioResponse, timeout_s, broker.vhost.c_str());
        else
            fprintf(stderr,
                    "talvikctl gpio: no response on %s from board \"%s\" within %g s (is the board linked to virtual "
                    "host \"%s\" of the central broker, and its agent running?)\n",
                    kQueueGpioResponse, broker.board.c_str(), timeout_s, broker.vhost.c_str());
    }
    ctl_broker_close(&broker);
    return status;
}
