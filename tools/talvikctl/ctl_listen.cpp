// `talvikctl listen NAME`: prints the messages of a queue, or of the "agent_data" fanout
// exchange through a private queue, as indented JSON (or as they came, with --raw).
// Single-threaded.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "ctl_broker.h"
#include "ctl_command.h"
#include "util/raii.h"
#include "util/settings.h"

// Parses the options, connects, starts consuming from a queue or an exchange, then prints one
// message per turn until a stop signal, the --count limit, the --timeout deadline or a broker
// error ends the loop. The CtlBroker carries the connection and the text of its last error through
// all the calls, and is closed on the failure path as well as at the end. Only errors and a count
// not reached in time give a failing exit status.
int ctl_listen_run(const CtlGlobal &global, int argc, char **argv) {
    bool raw = false;
    bool exchange = false;
    long count = 0;  // 0: no limit
    double timeout_s = 0;
    const char *name = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--raw") == 0) {
            raw = true;
        } else if (strcmp(argv[i], "--exchange") == 0) {
            exchange = true;
        } else if (strcmp(argv[i], "--once") == 0) {
            count = 1;
        } else if (strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            if (!ctl_parse_count(argv[++i], &count)) return ctl_usage_error("listen", "bad --count value");
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            if (!ctl_parse_seconds(argv[++i], &timeout_s)) return ctl_usage_error("listen", "bad --timeout value");
        } else if (argv[i][0] == '-' && argv[i][1] == '-') {
            return ctl_usage_error("listen", std::string("unknown option or missing value: ") + argv[i]);
        } else if (!name) {
            name = argv[i];
        } else {
            return ctl_usage_error("listen", std::string("unexpected argument ") + argv[i]);
        }
    }
    if (!name || !*name) return ctl_usage_error("listen", "needs a queue (or agent_data)");
    // This name means the exchange even without --exchange.
    if (strcmp(name, kExchangeAgentData) == 0) exchange = true;

    CtlBroker broker;
    bool ok = ctl_broker_connect(&broker, global) &&
              (exchange ? ctl_broker_consume_exchange(&broker, name) : ctl_broker_consume_queue(&broker, name));
    if (!ok) {
        fprintf(stderr, "talvikctl listen: %s\n", broker.error.c_str());
        ctl_broker_close(&broker);
        return kCtlExitFailed;
    }
    ctl_install_stop_signals();

    const double start = ctl_now();
    long received = 0;
    int status = kCtlExitOk;
    while (!ctl_stop_requested() && (count == 0 || received < count)) {
        // Waiting in short slices brings the loop back to the stop flag and the deadline while no
        // message comes.
        int wait_ms = 250;
        if (timeout_s > 0) {
            double left = timeout_s - (ctl_now() - start);
            if (left <= 0) {
                // Running out of time fails only when a number was asked for: --count 5 --timeout
                // 2 with 3 received fails, while --timeout alone just ends the listening.
                if (count > 0) {
                    fprintf(stderr, "talvikctl listen: %ld of %ld messages within %g s\n", received, count, timeout_s);
                    status = kCtlExitFailed;
                }
                break;
            }
            // The added millisecond keeps the last wait above 0: 0.0004 s left would otherwise
            // truncate to 0 ms and spin.
            if (left * 1000 < wait_ms) wait_ms = static_cast<int>(left * 1000) + 1;
        }
        std::string body;
        int got = ctl_broker_next(&broker, wait_ms, &body);
        if (got < 0) {
            fprintf(stderr, "talvikctl listen: %s\n", broker.error.c_str());
            status = kCtlExitFailed;
            break;
        }
        if (got == 0) continue;
        ++received;
        // With --raw, or when the body is not JSON, both pointers stay null and the bytes are
        // written as they came.
        CjsonPtr parsed(raw ? nullptr : cJSON_ParseWithLength(body.data(), body.size()));
        CjsonText pretty(parsed ? cJSON_Print(parsed.get()) : nullptr);
        if (pretty) {
            printf("%s\n", pretty.get());
        } else {
            fwrite(body.data(), 1, body.size(), stdout);
            fputc('\n', stdout);
        }
        // Shows each message at once even when stdout is a pipe or a file, which is otherwise
        // buffered in blocks.
        fflush(stdout);
    }
    ctl_broker_close(&broker);
    return status;
}
