// talvikctl's commands: one table entry each, with its help text and its entry point.
// A new command is a new ctl_<name>.cpp with a ctl_<name>_run function and one entry in
// the table in talvikctl.cpp.
#pragma once
#include <string>

// Exit statuses of every command.
inline constexpr int kCtlExitOk = 0;
inline constexpr int kCtlExitFailed = 1;   // broker unreachable, time-out, lost connection
inline constexpr int kCtlExitUsage = 2;    // unknown command or option, bad argument

// Options that come before the command.
struct CtlGlobal {
    std::string vhost;  // --vhost, else TALVIK_BROKER_VHOST, else "/"
    // Through a fleet's central broker (docs/fleet.md): with `url` set, commands go to one
    // board's central command queues and answers, reports and notifications are read from
    // the board's copies there (taking nothing from anyone).
    std::string url;            // --url: amqp[s]://USER[:PASSWORD]@HOST[:PORT]/VHOST; never printed
    std::string board;          // --board: the board's identity ("*": every board, to listen)
    std::string password_file;  // --password-file: the URL's password, first line of the file
    std::string exchange;       // --exchange: the central topic exchange (default talvik.fleet)
};

struct CtlCommand {
    const char *name;     // as typed: "watch"
    const char *summary;  // one line for the overview
    const char *help;     // the whole text of `talvikctl NAME --help`
    // Runs the command; argv[0] is the command's name, the rest its own arguments.
    int (*run)(const CtlGlobal &global, int argc, char **argv);
};

// Prints "talvikctl NAME: " and the message on stderr, and a pointer to --help; returns
// kCtlExitUsage.
int ctl_usage_error(const char *command, const std::string &message);

// Reads a time-out or period in seconds ("2", "0.5"); false unless 0 < value <= 86400.
bool ctl_parse_seconds(const char *text, double *out);
// Reads a count 1..1000000.
bool ctl_parse_count(const char *text, long *out);
// Reads a whole number in the 32-bit signed range ("-1", "3").
bool ctl_parse_int(const char *text, long *out);
// Reads a finite number ("2.5", "-1e3").
bool ctl_parse_number(const char *text, double *out);

// True once SIGINT or SIGTERM arrived (installed by ctl_install_stop_signals): commands
// that wait end their loop and close the connection properly.
bool ctl_stop_requested();
void ctl_install_stop_signals();

// Monotonic seconds.
double ctl_now();

int ctl_watch_run(const CtlGlobal &global, int argc, char **argv);
int ctl_send_run(const CtlGlobal &global, int argc, char **argv);
int ctl_listen_run(const CtlGlobal &global, int argc, char **argv);
int ctl_gpio_run(const CtlGlobal &global, int argc, char **argv);
int ctl_channel_run(const CtlGlobal &global, int argc, char **argv);
int ctl_calibration_run(const CtlGlobal &global, int argc, char **argv);
int ctl_input_run(const CtlGlobal &global, int argc, char **argv);
int ctl_output_run(const CtlGlobal &global, int argc, char **argv);
int ctl_fault_run(const CtlGlobal &global, int argc, char **argv);
int ctl_reload_run(const CtlGlobal &global, int argc, char **argv);
int ctl_health_run(const CtlGlobal &global, int argc, char **argv);
int ctl_fleet_run(const CtlGlobal &global, int argc, char **argv);
int ctl_capture_run(const CtlGlobal &global, int argc, char **argv);
