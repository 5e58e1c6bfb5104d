// `talvikctl send QUEUE JSON`: publishes one message to a queue the way the agent's peers
// do. Single-threaded.
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>

#include "ctl_broker.h"
#include "ctl_command.h"
#include "util/raii.h"

// Options and words may come in any order: the first word is the queue, the second the message.
// Nothing is sent until both have passed the checks.
int ctl_send_run(const CtlGlobal &global, int argc, char **argv) {
    bool raw = false;
    const char *queue = nullptr;
    const char *message = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--raw") == 0) {
            raw = true;
        } else if (argv[i][0] == '-' && argv[i][1] == '-') {
            return ctl_usage_error("send", std::string("unknown option ") + argv[i]);
        } else if (!queue) {
            // A lone "-" lands here too, since the option test needs two dashes; as the message it
            // means standard input.
            queue = argv[i];
        } else if (!message) {
            message = argv[i];
        } else {
            return ctl_usage_error("send", std::string("unexpected argument ") + argv[i]);
        }
    }
    if (!queue || !message) return ctl_usage_error("send", "needs a queue and a message");
    // An empty word is still a non-null pointer, so the check above lets it through.
    if (!*queue) return ctl_usage_error("send", "the queue name is empty");

    std::string body;
    if (strcmp(message, "-") == 0) {
        body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    } else {
        body = message;
    }
    if (!raw) {
        // The parse result is only tested. The body goes out as it was given, with its own spacing
        // and key order.
        CjsonPtr parsed(cJSON_ParseWithLength(body.data(), body.size()));
        if (!parsed) {
            return ctl_usage_error("send", "the message is not JSON (use --raw to send it anyway)");
        }
    }

    CtlBroker broker;
    bool ok = ctl_broker_connect(&broker, global) && ctl_broker_publish(&broker, queue, body);
    // The error text lives in the broker, so it is printed before the close.
    if (!ok) fprintf(stderr, "talvikctl send: %s\n", broker.error.c_str());
    // Closing the channel waits for the broker, so the message has arrived when this ends.
    ctl_broker_close(&broker);
    return ok ? kCtlExitOk : kCtlExitFailed;
}
