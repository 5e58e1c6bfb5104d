// `talvikctl --url URL fleet boards`: which boards of a fleet are alive, seen from the
// central broker. Listens for a while to every board's copies on the central exchange
// (through a private queue, taking nothing from anyone) and then shows each board that
// sent something: how old its last status report is, online or stale (no report within
// three of its own periods), its active faults in that report, and its reports a second.
//
// Single-threaded.
#include <cstdio>
#include <cstring>
#include <string>

#include "ctl_boards.h"
#include "ctl_broker.h"
#include "ctl_command.h"
#include "ctl_fleet.h"

namespace {

constexpr double kDefaultListenSeconds = 15;

}  // namespace

int ctl_fleet_boards_run(const CtlGlobal &global, int argc, char **argv) {
    double seconds = kDefaultListenSeconds;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            if (!ctl_parse_seconds(argv[++i], &seconds)) return ctl_usage_error("fleet", "bad --seconds value");
        } else {
            return ctl_usage_error("fleet", std::string("unknown option or missing value: ") + argv[i]);
        }
    }
    if (global.url.empty()) return ctl_usage_error("fleet", "boards needs --url of the central broker");
    if (!global.board.empty() && global.board != "*" && !ctl_fleet_board_ok(global.board))
        return ctl_usage_error("fleet", "--board must be 1-64 letters, digits, - and _ (or *)");

    CtlGlobal every = global;
    if (every.board.empty()) every.board = "*";  // only the board's copies are read, never its commands
    std::string key = "#";  // every board's copies, or one board's
    if (every.board != "*") key.insert(0, every.board + ".");
    CtlBroker broker;
    bool ok = ctl_broker_connect(&broker, every) && ctl_broker_consume_copies(&broker, key);
    if (!ok) {
        fprintf(stderr, "talvikctl fleet: %s\n", broker.error.c_str());
        ctl_broker_close(&broker);
        return kCtlExitFailed;
    }
    ctl_install_stop_signals();
    CtlBoards boards;
    const double start = ctl_now();
    int status = kCtlExitOk;
    while (!ctl_stop_requested()) {
        double left = seconds - (ctl_now() - start);
        if (left <= 0) break;
        CtlDelivery delivery;
        int got = ctl_broker_next_delivery(&broker, left * 1000 < 250 ? static_cast<int>(left * 1000) + 1 : 250, &delivery);
        if (got < 0) {
            fprintf(stderr, "talvikctl fleet: %s\n", broker.error.c_str());
            status = kCtlExitFailed;
            break;
        }
        if (got == 1) ctl_boards_take(&boards, delivery.routing_key, delivery.body, ctl_now());
    }
    ctl_broker_close(&broker);
    if (status != kCtlExitOk) return status;
    const double now = ctl_now(), listened = now - start;
    if (boards.empty()) {
        printf("No board sent anything to exchange \"%s\" of virtual host \"%s\" within %.0f s.\n",
               broker.exchange.c_str(), broker.vhost.c_str(), listened);
        return kCtlExitFailed;
    }
    printf("Boards heard on exchange \"%s\" of virtual host \"%s\" within %.0f s:\n", broker.exchange.c_str(),
           broker.vhost.c_str(), listened);
    std::string table;
    int stale = ctl_boards_render(boards, listened, now, &table);
    fputs(table.c_str(), stdout);
    return stale == 0 ? kCtlExitOk : kCtlExitFailed;
}
