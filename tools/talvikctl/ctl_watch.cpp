// `talvikctl watch`: the agent's status reports as a live table, each enabled channel with
// the trend of its last minute. Listens on the "agent_data" exchange through a private
// queue; on a terminal it redraws the table in place about four times a second (so the
// report's age keeps counting), elsewhere it prints each report once. Single-threaded.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "ctl_broker.h"
#include "ctl_command.h"
#include "ctl_report.h"
#include "util/settings.h"

int ctl_watch_run(const CtlGlobal &global, int argc, char **argv) {
    bool once = false;
    double timeout_s = 0;  // 0: no limit (default 10 s with --once)
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--once") == 0) {
            once = true;
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            if (!ctl_parse_seconds(argv[++i], &timeout_s)) return ctl_usage_error("watch", "bad --timeout value");
        } else {
            return ctl_usage_error("watch", std::string("unexpected argument ") + argv[i]);
        }
    }
    if (once && timeout_s == 0) timeout_s = 10;

    CtlBroker broker;
    if (!ctl_broker_connect(&broker, global) || !ctl_broker_consume_exchange(&broker, kExchangeAgentData)) {
        fprintf(stderr, "talvikctl watch: %s\n", broker.error.c_str());
        ctl_broker_close(&broker);
        return kCtlExitFailed;
    }
    ctl_install_stop_signals();

    // Redrawn in place only on a terminal and when watching continuously.
    const bool live = !once && isatty(STDOUT_FILENO);
    // Sparklines of the last minute beside the channels: block characters on a terminal,
    // digits 0-7 elsewhere (a log or a pipe).
    const bool unicode = isatty(STDOUT_FILENO);
    CtlTrends trends;
    const double start = ctl_now();
    std::string latest;
    double received_at = 0;
    double last_draw = -1;
    int status = kCtlExitOk;
    if (live) printf("\033[H\033[J(waiting for a status report on vhost \"%s\"...)\n", broker.vhost.c_str());
    fflush(stdout);
    while (!ctl_stop_requested()) {
        std::string body;
        int got = ctl_broker_next(&broker, 250, &body);
        if (got < 0) {
            fprintf(stderr, "talvikctl watch: %s\n", broker.error.c_str());
            status = kCtlExitFailed;
            break;
        }
        double now = ctl_now();
        if (got == 1) {
            latest = body;
            received_at = now;
            ctl_trends_add(&trends, body, now);
        }
        bool fresh = got == 1;
        if (!latest.empty() && (fresh || (live && now - last_draw >= 0.25))) {
            // One report (--once) has no trend to show.
            CtlTrendView view{&trends, now, unicode};
            std::string table = ctl_report_render(latest, now - received_at, static_cast<long>(time(nullptr)),
                                                  broker.vhost, once ? nullptr : &view);
            if (live) {
                // Home, draw, clear whatever the previous (longer) table left below.
                printf("\033[H%s\033[J", table.c_str());
            } else {
                printf("%s%s", last_draw >= 0 ? "\n" : "", table.c_str());
            }
            fflush(stdout);
            last_draw = now;
            if (once) break;
        }
        if (timeout_s > 0 && now - start >= timeout_s && (once || latest.empty())) {
            if (global.url.empty())
                fprintf(stderr, "talvikctl watch: no status report within %g s on vhost \"%s\" (is the agent running?)\n",
                        timeout_s, broker.vhost.c_str());
            else
                fprintf(stderr,
                        "talvikctl watch: no status report from board \"%s\" within %g s on vhost \"%s\" of the central "
                        "broker (is the board linked, and its agent running?)\n",
                        broker.board.c_str(), timeout_s, broker.vhost.c_str());
            status = kCtlExitFailed;
            break;
        }
        if (timeout_s > 0 && !once && now - start >= timeout_s) break;
    }
    ctl_broker_close(&broker);
    return status;
}
