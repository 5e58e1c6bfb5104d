// talvikctl: a command-line client for the agent's queues, for a person at a terminal and
// for scripts. Parses the options that come before the command, finds the command in the
// table and runs it. Single-threaded; the stop flag is set from signal handlers.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ctl_command.h"
#include "util/settings.h"

namespace {

constexpr const char *kOverview =
    "Usage: talvikctl [--vhost NAME] COMMAND [ARGUMENTS]\n"
    "\n"
    "Talks to talvik-agent through the local broker (localhost:5672, user guest).\n"
    "\n"
    "Commands:\n";

constexpr const char *kGlobalHelp =
    "\n"
    "Options:\n"
    "  --vhost NAME   the broker's virtual host (default: TALVIK_BROKER_VHOST, else \"/\");\n"
    "                 use the agent's\n"
    "  --help         this text; `talvikctl COMMAND --help` explains a command\n"
    "\n"
    "The password is the agent's setting: TALVIK_BROKER_PASSWORD, else the first line of\n"
    "/etc/talvik/broker-password, else \"guest\".\n"
    "\n"
    "Exit status: 0 success, 1 broker unreachable, time-out or lost connection, 2 usage\n"
    "error.\n";

constexpr CtlCommand kCommands[] = {
    // Live table of the status reports.
    {"watch", "show the agent's status reports as a live table",
     "Usage: talvikctl watch [--once] [--timeout SECONDS]\n"
     "\n"
     "Shows the agent's status reports (exchange \"agent_data\") as a table: channels with\n"
     "name, enabled, raw and calibrated value and units; inputs; outputs; faults with their\n"
     "state; and how old the report is. On a terminal the table is redrawn in place until\n"
     "Ctrl-C; otherwise each report is printed as it comes.\n"
     "\n"
     "  --once             print the next report and end (exit status 1 if none comes)\n"
     "  --timeout SECONDS  give up after SECONDS (--once: default 10); without --once,\n"
     "                     end after SECONDS, with status 1 if no report came\n",
     ctl_watch_run},
    // Publish one message.
    {"send", "publish a message to a queue",
     "Usage: talvikctl send [--raw] QUEUE MESSAGE\n"
     "\n"
     "Publishes MESSAGE to QUEUE as the agent's peers do (default exchange, content type\n"
     "text/plain, persistent), declaring the queue first as the agent declares it. MESSAGE\n"
     "\"-\" reads it from standard input. Examples:\n"
     "  talvikctl send gpio_command '{\"command\":\"set\",\"pin\":0,\"state\":true}'\n"
     "  talvikctl send --raw reboot ''\n"
     "\n"
     "  --raw   send MESSAGE as it is, even if it is not JSON\n",
     ctl_send_run},
    // Print messages.
    {"listen", "print the messages of a queue or of agent_data",
     "Usage: talvikctl listen [--raw] [--exchange] [--once | --count N] [--timeout SECONDS] NAME\n"
     "\n"
     "Prints each message of queue NAME as indented JSON. For \"agent_data\" (or any NAME with\n"
     "--exchange) it listens on that fanout exchange through a private queue, so it takes\n"
     "nothing from anyone else; on a queue it consumes the messages (a queue the agent\n"
     "reads, such as gpio_command, is then shared with the agent).\n"
     "\n"
     "  --raw              print each message as it came, one per line\n"
     "  --exchange         NAME is a fanout exchange\n"
     "  --once             end after one message (--count 1)\n"
     "  --count N          end after N messages\n"
     "  --timeout SECONDS  end after SECONDS; exit status 1 if --count was not reached\n",
     ctl_listen_run},
};

std::atomic<bool> stop_flag{false};

void handle_stop(int) { stop_flag.store(true); }

const CtlCommand *find_command(const char *name) {
    for (const CtlCommand &command : kCommands) {
        if (strcmp(command.name, name) == 0) return &command;
    }
    return nullptr;
}

void print_overview(FILE *out) {
    fputs(kOverview, out);
    for (const CtlCommand &command : kCommands) fprintf(out, "  %-8s %s\n", command.name, command.summary);
    fputs(kGlobalHelp, out);
}

}  // namespace

int ctl_usage_error(const char *command, const std::string &message) {
    fprintf(stderr, "talvikctl %s: %s\nTry 'talvikctl %s --help'.\n", command, message.c_str(), command);
    return kCtlExitUsage;
}

bool ctl_parse_seconds(const char *text, double *out) {
    char *end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || value <= 0 || value > 86400) return false;
    *out = value;
    return true;
}

bool ctl_parse_count(const char *text, long *out) {
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 1000000) return false;
    *out = value;
    return true;
}

bool ctl_stop_requested() { return stop_flag.load(); }

void ctl_install_stop_signals() {
    struct sigaction action {};
    action.sa_handler = handle_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

double ctl_now() {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int main(int argc, char **argv) {
    CtlGlobal global;
    char vhost[256];
    settings_broker_vhost(vhost, sizeof vhost);
    global.vhost = vhost;

    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_overview(stdout);
            return kCtlExitOk;
        }
        if (strcmp(argv[i], "--vhost") == 0 && i + 1 < argc) {
            global.vhost = argv[++i];
            if (global.vhost.empty()) global.vhost = kBrokerDefaultVhost;
        } else if (strncmp(argv[i], "--vhost=", 8) == 0) {
            global.vhost = argv[i] + 8;
            if (global.vhost.empty()) global.vhost = kBrokerDefaultVhost;
        } else {
            fprintf(stderr, "talvikctl: unknown option %s\nTry 'talvikctl --help'.\n", argv[i]);
            return kCtlExitUsage;
        }
    }
    if (i >= argc) {
        print_overview(stderr);
        return kCtlExitUsage;
    }
    const CtlCommand *command = find_command(argv[i]);
    if (!command) {
        fprintf(stderr, "talvikctl: unknown command %s\nTry 'talvikctl --help'.\n", argv[i]);
        return kCtlExitUsage;
    }
    for (int k = i + 1; k < argc; ++k) {
        if (strcmp(argv[k], "--help") == 0 || strcmp(argv[k], "-h") == 0) {
            fputs(command->help, stdout);
            return kCtlExitOk;
        }
        if (strcmp(argv[k], "--vhost") == 0 && k + 1 < argc) {
            // Also accepted after the command, where people tend to put it.
            global.vhost = argv[k + 1];
            for (int m = k; m + 2 < argc; ++m) argv[m] = argv[m + 2];
            argc -= 2;
            --k;
        }
    }
    return command->run(global, argc - i, argv + i);
}
