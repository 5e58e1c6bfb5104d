// talvikctl: a command-line client for the agent's queues, for a person at a terminal and
// for scripts. Parses the options that come before the command, finds the command in the
// table and runs it. Single-threaded; the stop flag is set from signal handlers.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ctl_command.h"
#include "util/settings.h"

namespace {

// The first of the three pieces print_overview puts together. It ends with the heading
// "Commands:", because the lines of kCommands are printed right behind it.
constexpr const char *kOverview =
    "Usage: talvikctl [--vhost NAME] COMMAND [ARGUMENTS]\n"
    "       talvikctl --url URL --board ID [--password-file FILE] [--exchange NAME] COMMAND [ARGUMENTS]\n"
    "\n"
    "Talks to talvik-agent through the local broker (localhost:5672, user guest), or to one\n"
    "board of a fleet through the fleet's central broker (--url; `talvikctl fleet --help`).\n"
    "\n"
    "Commands:\n";

// Follows the command lines, hence the blank line at its start. The options described here are the
// ones main parses itself; a new one needs both a branch in main's option loop and a line in this
// text, as nothing ties the two together.
constexpr const char *kGlobalHelp =
    "\n"
    "Options:\n"
    "  --vhost NAME   the broker's virtual host (default: TALVIK_BROKER_VHOST, else \"/\");\n"
    "                 use the agent's\n"
    "  --help         this text; `talvikctl COMMAND --help` explains a command\n"
    "\n"
    "Through a fleet's central broker (the board linked with `talvikctl fleet link`):\n"
    "  --url URL            amqp[s]://USER[:PASSWORD]@HOST[:PORT]/VHOST of the central broker\n"
    "  --board ID           the board to address; its commands go to the central queues\n"
    "                       talvik.cmd.ID.QUEUE, and what it publishes is read from its copies\n"
    "                       (routing key ID.NAME) without taking anything from anyone; * with\n"
    "                       listen: every board\n"
    "  --password-file FILE the URL's password from the first line of FILE (keeps it off the\n"
    "                       command line)\n"
    "  --exchange NAME      the central exchange of the copies (default talvik.fleet)\n"
    "\n"
    "The password is the agent's setting: TALVIK_BROKER_PASSWORD, else the first line of\n"
    "/etc/talvik/broker-password, else \"guest\". A URL's password is never printed.\n"
    "\n"
    "Exit status: 0 success, 1 broker unreachable, time-out or lost connection, 2 usage\n"
    "error.\n";

// One entry makes a command complete: find_command looks its name up, print_overview lists its
// name and summary, and main prints its help or calls its function. The initialisers stand in that
// order: name, summary, help, function. A name must be unique, since the first match wins, and
// must not begin with "-", since main would read it as an option. Defaults written in a help text
// are copies: the 10 seconds of `watch --once`, for example, are set in ctl_watch_run and must be
// changed in both places.
constexpr CtlCommand kCommands[] = {
    // Live table of the status reports.
    {"watch", "show the agent's status reports as a live table",
     "Usage: talvikctl watch [--once] [--timeout SECONDS]\n"
     "\n"
     "Shows the agent's status reports (exchange \"agent_data\") as a table: channels with\n"
     "name, enabled, raw and calibrated value, the trend of the last minute (not with\n"
     "--once) and units; inputs; outputs; faults with their state; and how old the report\n"
     "is. On a terminal the table is redrawn in place until Ctrl-C and trends are drawn\n"
     "with block characters; otherwise each report is printed as it comes, trends as\n"
     "digits 0-7 (the lowest to the highest value of the minute).\n"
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
     "  talvikctl send gpio_command '{\"message_type\":\"gpio_command\",\"system_type\":\"generic_board\",\n"
     "      \"data\":{\"output_id\":0,\"state\":true,\"action_type\":\"steady\"}}'\n"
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
    // Drive an output and wait for the agent's answer.
    {"gpio", "drive a digital output (steady, pulse, toggle) and show the answer",
     "Usage: talvikctl gpio OUTPUT steady|pulse|toggle on|off [--ms N] [--invert]\n"
     "                      [--timeout SECONDS] [--dry-run]\n"
     "\n"
     "Sends a \"gpio_command\" for digital output OUTPUT (0-3) and prints the agent's answer\n"
     "from \"gpio_response\" as it came (indented JSON).\n"
     "  steady   drive the output on (HIGH) or off (LOW)\n"
     "  pulse    drive it to the state for --ms milliseconds, then to the other state; the\n"
     "           agent answers when the pulse has ended (no --ms, 0 or less: 100 ms; more\n"
     "           than 10000: 10 s)\n"
     "  toggle   the agent drives the output to the given state, as for steady\n"
     "An output disabled in the agent's configuration is not driven, yet the answer says\n"
     "\"success\". The command carries the time of sending, so the agent logs the delay.\n"
     "\n"
     "  --ms N             pulse length in milliseconds\n"
     "  --invert           set \"invert_logic\" (the agent only logs it)\n"
     "  --timeout SECONDS  wait this long for the answer (default 10 s plus the pulse)\n"
     "  --dry-run          print the command instead of sending it\n"
     "\n"
     "Answers are taken from the shared \"gpio_response\" queue; one to another command is\n"
     "shown on stderr and skipped. Exit status 0 for a \"success\" answer, 1 for an \"error\"\n"
     "answer, no answer or no broker, 2 for a usage error. Examples:\n"
     "  talvikctl gpio 0 steady on\n"
     "  talvikctl gpio 2 pulse on --ms 250\n",
     ctl_gpio_run},
    // Configuration updates ("agent_update"); the agent answers nothing.
    {"channel", "replace an analogue channel's configuration",
     "Usage: talvikctl channel CHANNEL [--enable|--disable] [--name TEXT] [--units TEXT]\n"
     "                         [--avg-count N] [CALIBRATION OPTIONS] [--dry-run]\n"
     "\n"
     "Sends an \"adc_channel_update\" for channel CHANNEL (0-15). The agent replaces the whole\n"
     "record: what is not given becomes disabled, an empty name or units, and a window of 0\n"
     "samples; the calibration is kept unless calibration options are given. The channel's\n"
     "average restarts. --avg-count N averages 4 x N samples.\n"
     "\n"
     "Calibration options (also for `talvikctl calibration`):\n"
     "  --curve NAME        linear, logarithmic, exponential, power or fscale\n"
     "  --a X  --b X  --c X the curve's coefficients\n"
     "  --zero-clamp X      averages below X give 0; without it the clamp is removed\n"
     "  --points R1:M1,R2:M2  the two F-scale points (raw:measured), used with fscale\n"
     "\n"
     "  --dry-run   print the message instead of sending it\n"
     "Example: talvikctl channel 3 --enable --name Pressure --units bar --avg-count 125\n",
     ctl_channel_run},
    {"calibration", "change or clear an analogue channel's calibration",
     "Usage: talvikctl calibration CHANNEL [--curve NAME] [--a X] [--b X] [--c X]\n"
     "                             [--zero-clamp X] [--points R1:M1,R2:M2] [--dry-run]\n"
     "       talvikctl calibration CHANNEL --clear [--dry-run]\n"
     "\n"
     "Sends an \"adc_calibration_update\" with the given calibration options (see\n"
     "`talvikctl channel --help`); the rest of the channel stays, its average restarts, and\n"
     "a calibration without --zero-clamp removes the clamp. --clear sends an\n"
     "\"adc_calibration_clear\": linear, a=1, b=0, c=0, no clamp (F-scale points kept).\n"
     "Example: talvikctl calibration 3 --curve linear --a 0.5 --b -2\n",
     ctl_calibration_run},
    {"input", "replace a digital input's configuration",
     "Usage: talvikctl input INPUT [--enable|--disable] [--name TEXT] [--invert|--no-invert]\n"
     "                       [--dry-run]\n"
     "\n"
     "Sends a \"gpio_input_update\" for digital input INPUT (0-3). The whole record is\n"
     "replaced: what is not given becomes disabled, an empty name, not inverted.\n"
     "Example: talvikctl input 1 --enable --name Door --invert\n",
     ctl_input_run},
    {"output", "replace a digital output's configuration, or drive it",
     "Usage: talvikctl output OUTPUT [--enable|--disable] [--name TEXT] [--invert|--no-invert]\n"
     "                        [--dry-run]\n"
     "       talvikctl output OUTPUT --state on|off [--dry-run]\n"
     "\n"
     "Sends a \"gpio_output_update\" for digital output OUTPUT (0-3): the whole record is\n"
     "replaced (what is not given becomes disabled, an empty name, not inverted) and the\n"
     "line keeps its level. --state sends a \"gpio_output_state\" instead, which drives an\n"
     "enabled output (no answer; `talvikctl gpio` waits for one).\n"
     "Example: talvikctl output 2 --enable --name Lamp\n",
     ctl_output_run},
    {"fault", "create, update, delete, enable or test an IO fault",
     "Usage: talvikctl fault create ID --source SOURCE --op OPERATOR [--min X] [--max X]\n"
     "                       [--hysteresis X] [--delay MS] [--name TEXT] [--dry-run]\n"
     "       talvikctl fault update ID --source SOURCE --op OPERATOR [same options]\n"
     "       talvikctl fault update ID --disable [--dry-run]\n"
     "       talvikctl fault delete ID [--dry-run]\n"
     "       talvikctl fault enable ID on|off [--dry-run]\n"
     "       talvikctl fault test ID [--dry-run]\n"
     "\n"
     "  create   \"io_fault_create\": installs fault ID (0: the agent picks an id)\n"
     "  update   \"io_fault_update\": changes fault ID, or installs it when it is missing;\n"
     "           --disable removes it\n"
     "  delete   \"io_fault_delete\": removes fault ID\n"
     "  enable   \"io_fault_enable\": off removes fault ID; on is only logged (a removed\n"
     "           fault is not installed again)\n"
     "  test     \"io_fault_test\": only logged\n"
     "\n"
     "  --source SOURCE   adc-N (analogue channel N) or gpio-N (digital input N); which of\n"
     "                    the two is watched follows from the operator\n"
     "  --op OPERATOR     greater_than (value > max), less_than (value < min), in_range,\n"
     "                    out_of_range (analogue); boolean_true, boolean_false (input)\n"
     "  --min X --max X   thresholds; --hysteresis X widens the clearing band\n"
     "  --delay MS        the condition must hold this long before the fault activates\n"
     "  --name TEXT       the fault's name\n"
     "Example: talvikctl fault create 12 --source adc-3 --op greater_than --max 50 --name Hot\n",
     ctl_fault_run},
    {"reload", "reload the whole configuration from the agent's database",
     "Usage: talvikctl reload [--dry-run]\n"
     "\n"
     "Sends a \"reload_config\": the agent releases its channels' histories and its faults\n"
     "and loads the configuration from its database again (the defaults when it has none).\n"
     "Changes made with the other commands since are lost.\n",
     ctl_reload_run},
    // The health metrics file, read back.
    {"health", "show the agent's health from its metrics file, with a verdict",
     "Usage: talvikctl health [--file PATH] [--max-age SECONDS]\n"
     "\n"
     "Reads the metrics file the agent writes every few seconds (TALVIK_METRICS_DIR, else\n"
     "/var/lib/prometheus/node-exporter, file talvik-agent.prom) and prints a verdict line,\n"
     "then the figures: the watched threads' progress, cycles per second, reports, the\n"
     "broker connection and outbound messages, callbacks, faults and memory.\n"
     "\n"
     "The agent is NOT HEALTHY when the file is missing or older than three of its periods\n"
     "(by the time the agent says it wrote it, else the file's time), when a thread made no\n"
     "progress within the health window, when the broker is not connected, or when no\n"
     "acquisition cycles run.\n"
     "\n"
     "  --file PATH        read this file instead\n"
     "  --max-age SECONDS  a file older than this is stale\n"
     "\n"
     "Exit status 0 healthy, 1 not healthy, 2 usage error. Talks to no broker.\n",
     ctl_health_run},
    // Captures of the full-rate signal around a fault, an input's change or a request.
    {"capture", "list, show, save and check the captures of the full-rate signal",
     "Usage: talvikctl capture list\n"
     "       talvikctl capture show CAPTURE [--csv FILE] [--png FILE] [--size WIDTHxPANEL]\n"
     "       talvikctl capture save CAPTURE [FILE] [--remove]\n"
     "       talvikctl capture check CAPTURE --db FILE [--calibration database|capture] [--json]\n"
     "\n"
     "The agent publishes a capture (every sweep's raw readings around a fault's activation or\n"
     "clearing, an input's change or a request) on the queue \"agent_capture\", which keeps\n"
     "the last 20. These commands read them there without taking any (the broker puts\n"
     "each back in its place), or from a file. CAPTURE is a file (saved with `capture save`;\n"
     "a name with a / or an existing file; - is standard input), the id of a capture in the\n"
     "queue (as `list` shows it), or latest.\n"
     "\n"
     "  list     the captures waiting: id, first trigger, time, length, sweeps, size\n"
     "  show     a summary: trigger, window, the sweeps' pace, every trigger, every channel\n"
     "           (calibration, readings, values) and input\n"
     "           --csv FILE   one row per sweep: sweep, t_s (seconds from the trigger),\n"
     "                        time_utc, per channel chN_reading, chN_avg, chN_value, per\n"
     "                        input inN_state (- writes it to standard output alone)\n"
     "           --png FILE   a picture drawn with gnuplot: each channel's value and each\n"
     "                        input's state over time, the triggers and the fault's\n"
     "                        thresholds as lines; --size 1200x150 sets the width and the\n"
     "                        height of one panel in pixels\n"
     "  save     writes the capture's message to FILE (default ID.json); --remove takes it\n"
     "           out of the queue as well\n"
     "  check    runs the fault rules of the configuration database FILE over the capture\n"
     "           with the agent's own code, without a board or a broker, and prints which\n"
     "           faults would activate and clear, and when (the sweep whose reading made\n"
     "           it), what the agent's 10 ms detection passes make of it, and how the\n"
     "           capture's own events compare. --calibration capture keeps the capture's\n"
     "           calibrations and averaging windows and takes only the faults from FILE;\n"
     "           --json prints the events as JSON\n"
     "\n"
     "Through a fleet's central broker (--url --board ID) the board's captures are kept in\n"
     "the central queue talvik.captures.ID (the last 20), which talvikctl makes the first\n"
     "time; captures copied before that are not kept. docs/capture.md has the details.\n"
     "Examples:\n"
     "  talvikctl capture list\n"
     "  talvikctl capture show latest --png latest.png\n"
     "  talvikctl capture save latest pump.json\n"
     "  talvikctl capture check pump.json --db new-thresholds.db\n",
     ctl_capture_run},
    // The link of this board's broker to a fleet's central broker.
    {"fleet", "link a board to a fleet's central broker; admit boards, show them",
     "Usage: talvikctl fleet link URL [URL...] --board ID [--password-file FILE] [--exchange NAME]\n"
     "                            [--queue-type classic|quorum] [--max-backlog-mb N] [--env-file FILE]\n"
     "       talvikctl fleet status [--env-file FILE]\n"
     "       talvikctl fleet unlink [--keep-backlog] [--env-file FILE]\n"
     "On the central broker, for its administrator:\n"
     "       talvikctl fleet admit ID --url URL [--password-out FILE] [--new-password]\n"
     "                             [--queue-type classic|quorum] [--exchange NAME] [--node NODE]\n"
     "       talvikctl fleet admit-operator NAME --url URL [--password-out FILE] [--new-password]\n"
     "                             [--exchange NAME] [--node NODE]\n"
     "       talvikctl fleet revoke NAME --url URL [--keep-queues] [--node NODE]\n"
     "       talvikctl --url URL [--board ID] fleet boards [--seconds S]\n"
     "\n"
     "  link     connects this board's broker (the agent's virtual host, --vhost) to the\n"
     "           central broker at URL with RabbitMQ's shovels (the plugin rabbitmq_shovel\n"
     "           must be enabled): a copy of everything the agent publishes goes to the\n"
     "           central topic exchange (talvik.fleet) with routing key ID.NAME (NAME the\n"
     "           queue or exchange: agent_data, agent_fault, gpio_response, fw_update_rsp),\n"
     "           and commands put in the central queues talvik.cmd.ID.QUEUE come to the\n"
     "           board's gpio_command, agent_update, fw_update_cmd and reboot. Nothing the\n"
     "           board's broker took is lost while the central broker or the link is away:\n"
     "           the copies wait on the board (up to --max-backlog-mb MiB, default 256, the\n"
     "           oldest going first beyond; 0: no bound). Writes the agent's setting to\n"
     "           --env-file (default /etc/talvik/fleet.env), which the agent reads when it\n"
     "           starts. Run it again to change the link. Several URLs: the nodes of a\n"
     "           central cluster, one of which each shovel uses at a time; --queue-type\n"
     "           quorum makes the board's central command queues quorum queues (replicated\n"
     "           across the cluster) when they do not exist yet.\n"
     "           An amqps link checks the central broker's certificate: unless the URL says\n"
     "           otherwise, the shovels get verify=verify_peer, the CA file talvikctl itself\n"
     "           used (cacertfile, else the system's CAs) and server_name_indication=HOST.\n"
     "           verify=verify_none is taken only when written, with a warning, as is plain\n"
     "           amqp to another machine.\n"
     "  status   shows the link (the URL with its password masked), the state of each\n"
     "           shovel, the copies waiting and the agent's setting; exit status 0 when every\n"
     "           shovel runs\n"
     "  unlink   removes the shovels and the agent's setting, and the copies not yet carried\n"
     "           unless --keep-backlog\n"
     "  admit    gives board ID a user of its own on the central broker (URL: its fleet's\n"
     "           virtual host, logged in as an administrator): it may publish to the\n"
     "           exchange only with routing keys ID.*, read its own command queues and\n"
     "           configure nothing; makes its command queues. A new user's password is\n"
     "           generated and written to --password-out (default ID.password, mode 0600),\n"
     "           never printed; an existing user keeps its password unless --new-password.\n"
     "  admit-operator  the same for a person who uses talvikctl --url: read the copies\n"
     "           through private queues and send commands to every board\n"
     "  revoke   deletes the user (the broker closes its connections) and, unless\n"
     "           --keep-queues, the command queues of board NAME\n"
     "  boards   listens to every board's copies (--board ID: one board's) for --seconds\n"
     "           (default 15) and shows each board that sent something: the age of its\n"
     "           last status report, online or stale (no report within three of its own\n"
     "           periods), the faults active in it, its reports a second; exit status 1\n"
     "           when a board is stale or none sent anything\n"
     "\n"
     "Users and permissions are made with rabbitmqctl on a node of the central broker\n"
     "(--node, else rabbitmqctl's own default), so admit and revoke run there.\n"
     "The URL's password is never printed: give it in --password-file FILE (first line) rather\n"
     "than in the URL on the command line. It is kept with the shovels' definitions in the\n"
     "broker's database (docs/fleet.md says who can read it). Runs rabbitmqctl (as root or the\n"
     "rabbitmq user; TALVIK_RABBITMQCTL names another one). Example:\n"
     "  talvikctl fleet link amqps://board-17@central.example/fleet --board board-17 \\\n"
     "      --password-file /etc/talvik/fleet-password\n",
     ctl_fleet_run},
};

// The only state shared between the signal handler and the rest of the program. A lock-free atomic
// may be written from a handler that interrupts any instruction, where a mutex could deadlock with
// the code it interrupted. It is never set back to false, so once a stop is requested every later
// ctl_stop_requested says so.
std::atomic<bool> stop_flag{false};

// Does nothing but set the flag: printing, allocating or closing a connection is not allowed in a
// signal handler, since the signal may have interrupted the same library call halfway. The
// clean-up is left to the command's own loop, which sees the flag and ends; ctl_watch_run closes
// its broker connection that way.
void handle_stop(int) { stop_flag.store(true); }

// Returns a pointer into kCommands, which is static, so it stays valid for the whole run and
// nobody frees it; null means there is no such command.
const CtlCommand *find_command(const char *name) {
    for (const CtlCommand &command : kCommands) {
        // The whole name must match, with its case: neither "cal" nor "Watch" finds anything, so
        // adding a command cannot change what an existing script's word means.
        if (strcmp(command.name, name) == 0) return &command;
    }
    return nullptr;
}

// The caller chooses the stream: main gives stdout when the help was asked for, so that it can be
// piped into a pager, and stderr when the command is missing, so that a script reading the output
// does not take the help for data.
void print_overview(FILE *out) {
    fputs(kOverview, out);
    // Pads the name to 12 characters so that the summaries line up: "calibration", with 11, gets
    // one space of padding and the one in the format. A name longer than 12 is not cut, but pushes
    // its own summary to the right.
    for (const CtlCommand &command : kCommands) fprintf(out, "  %-12s %s\n", command.name, command.summary);
    fputs(kGlobalHelp, out);
}

}  // namespace

// Prints the complaint and where to find help, and returns the exit status, so that a command can
// leave with a single `return ctl_usage_error(...)`, as ctl_watch_run does. `command` appears
// twice in the text: "watch" with "bad --timeout value" gives "talvikctl watch: bad --timeout
// value" and then "Try 'talvikctl watch --help'.". The message needs no newline of its own.
int ctl_usage_error(const char *command, const std::string &message) {
    fprintf(stderr, "talvikctl %s: %s\nTry 'talvikctl %s --help'.\n", command, message.c_str(), command);
    return kCtlExitUsage;
}

// Takes a duration above 0 and up to 86400 seconds, which is one day; fractions such as "0.5" are
// fine. *out is written only on success, so a caller's default survives a refused text. Zero is
// refused, which lets ctl_watch_run use 0 for "no limit" without a user's "--timeout 0" being
// mistaken for it.
bool ctl_parse_seconds(const char *text, double *out) {
    char *end = nullptr;
    // strtod sets errno on a range error but never clears it on success, so a value left over from
    // an earlier call would make a good number look bad.
    errno = 0;
    double value = strtod(text, &end);
    // Each test catches another kind of bad text: end == text means that no number was found, as
    // in "" or "abc"; a rest behind the number, as in "10s", leaves *end at the "s"; "1e999"
    // overflows and sets errno. The isfinite test is needed for "nan", which strtod accepts
    // without an error and which would pass both comparisons after it, since every comparison with
    // it is false.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || value <= 0 || value > 86400) return false;
    *out = value;
    return true;
}

// Takes a whole number from 1 to 1000000, with *out untouched on failure. Zero and negative
// numbers are refused here, so a caller does not have to check for them again.
bool ctl_parse_count(const char *text, long *out) {
    char *end = nullptr;
    errno = 0;
    // Base 10 is fixed, so "010" is ten and not an octal eight, and "0x10" stops at the "x" and is
    // refused for the rest behind the 0.
    long value = strtol(text, &end, 10);
    // The errno test matters for a number beyond the range of long, where strtol returns the
    // nearest limit instead of failing; "2.5" is refused because the parse ends at the point.
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 1000000) return false;
    *out = value;
    return true;
}

// Takes any whole number that fits a signed 32-bit integer, negative ones and 0 included. Narrower
// limits, such as a channel's or an output's highest number, are not checked here and remain the
// caller's task.
bool ctl_parse_int(const char *text, long *out) {
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    // The value is read as a long and then held to 32 bits, so a caller can store it in an int32_t
    // without losing anything: 2147483647 passes and 2147483648 does not. Where long itself has
    // only 32 bits the two comparisons can never be true, and the errno test does the refusing.
    if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
    *out = value;
    return true;
}

// Takes any finite number, for values where negative ones and zero have a meaning, such as a
// coefficient: "-2", "0" and "1e3" (1000) all pass. It differs from ctl_parse_seconds only in
// having no range.
bool ctl_parse_number(const char *text, double *out) {
    char *end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    // "inf" and "nan" are valid input for strtod and set no error, so isfinite has to refuse them;
    // neither can be written as a number in JSON.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value)) return false;
    *out = value;
    return true;
}

// For loops that wait: they must ask often enough for Ctrl-C to feel prompt. ctl_watch_run asks
// once a round and waits 250 ms for a message in each, so it normally ends within about a quarter
// of a second.
bool ctl_stop_requested() { return stop_flag.load(); }

// From this call on, Ctrl-C and SIGTERM no longer end the process by themselves, so only a command
// whose loop asks ctl_stop_requested should make it. ctl_watch_run calls it after connecting,
// which leaves the signals their default effect, ending the program at once, while a connection
// attempt may still be blocking.
void ctl_install_stop_signals() {
    // The empty braces zero the structure, and sa_flags with it. Without SA_RESTART, a blocking
    // read that the signal interrupts returns with EINTR instead of starting over, and without
    // SA_RESETHAND the handler stays in place, so a second Ctrl-C merely sets the flag again.
    struct sigaction action {};
    action.sa_handler = handle_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Seconds for measuring intervals: the start point is arbitrary, so only the difference of two
// values means anything. Where the time of day is needed, time() has to be used, as ctl_watch_run
// does for the table beside this one.
double ctl_now() {
    timespec now {};
    // The monotonic clock does not jump when the system's time is set, as may happen when a board
    // gets its time from the network after starting; with the wall clock such a jump could end a
    // time-out early or stretch it.
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Both fields are converted before they are added, so the fraction is kept: 5 s and 250000000
    // ns give 5.25.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Works in three steps: the options before the command, the command's name, then a pass over the
// command's own arguments for --help and --vhost. What the command returns becomes the exit
// status.
int main(int argc, char **argv) {
    CtlGlobal global;
    char vhost[256];
    // Runs before the options are read, so that a --vhost on the command line replaces the
    // setting.
    settings_broker_vhost(vhost, sizeof vhost);
    global.vhost = vhost;

    int i = 1;
    // Ends at the first argument that does not begin with "-", which is then the command. An
    // option's value is stepped over by the ++i in its branch, so it may begin with "-" itself. An
    // empty argument ends the loop as well and is then reported as an unknown command.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        // Options are handled from left to right, so --help wins over what follows it, but an
        // unknown option in front of it is reported first.
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_overview(stdout);
            return kCtlExitOk;
        }
        // The test for i + 1 keeps argv[++i] from running past the arguments. An option that
        // stands last without its value matches no branch and ends up in the "unknown option"
        // message. When an option is given twice, the later one counts.
        if (strcmp(argv[i], "--vhost") == 0 && i + 1 < argc) {
            global.vhost = argv[++i];
            // An empty name, as a script passes with an unset variable in --vhost "$VHOST", means
            // the default virtual host.
            if (global.vhost.empty()) global.vhost = kBrokerDefaultVhost;
        } else if (strncmp(argv[i], "--vhost=", 8) == 0) {
            // 8 is the length of "--vhost=", so the pointer stands at the value; "--vhost=" alone
            // gives an empty text, which the next line replaces. --vhost is the only option here
            // with the "=" form.
            global.vhost = argv[i] + 8;
            if (global.vhost.empty()) global.vhost = kBrokerDefaultVhost;
        } else if (strcmp(argv[i], "--url") == 0 && i + 1 < argc) {
            // Kept as text and not parsed here, so a malformed URL is not reported by this loop.
            // Whether it is empty tells the commands which broker is meant: ctl_watch_run words
            // its time-out message by it.
            global.url = argv[++i];
        } else if (strcmp(argv[i], "--board") == 0 && i + 1 < argc) {
            global.board = argv[++i];
        } else if (strcmp(argv[i], "--password-file") == 0 && i + 1 < argc) {
            // Only the file's name is stored; main does not open it, so `--help` after a command
            // works even when the file cannot be read.
            global.password_file = argv[++i];
        } else if (strcmp(argv[i], "--exchange") == 0 && i + 1 < argc) {
            global.exchange = argv[++i];
        } else {
            fprintf(stderr, "talvikctl: unknown option %s\nTry 'talvikctl --help'.\n", argv[i]);
            return kCtlExitUsage;
        }
    }
    // Options alone are not enough: without a command the overview is shown as the answer to a
    // usage error, with a failing status, unlike with --help.
    if (i >= argc) {
        print_overview(stderr);
        return kCtlExitUsage;
    }
    const CtlCommand *command = find_command(argv[i]);
    if (!command) {
        fprintf(stderr, "talvikctl: unknown command %s\nTry 'talvikctl --help'.\n", argv[i]);
        return kCtlExitUsage;
    }
    // Goes over the command's arguments before the command runs, so `talvikctl watch --help` needs
    // neither a broker nor otherwise valid arguments. It starts behind the name, at i + 1, and
    // argc may shrink on the way.
    for (int k = i + 1; k < argc; ++k) {
        if (strcmp(argv[k], "--help") == 0 || strcmp(argv[k], "-h") == 0) {
            fputs(command->help, stdout);
            return kCtlExitOk;
        }
        if (strcmp(argv[k], "--vhost") == 0 && k + 1 < argc) {
            // Also accepted after the command, where people tend to put it.
            global.vhost = argv[k + 1];
            // Closes the gap of two, so that the command never sees the option and need not know
            // it. With "watch --vhost x --once", k is 2 and argc 5: "--once" moves from index 4 to
            // 2, and argc becomes 3.
            for (int m = k; m + 2 < argc; ++m) argv[m] = argv[m + 2];
            argc -= 2;
            // The argument that moved into this place has not been looked at yet; stepping back
            // makes the loop's ++k land on it, so a --help or a second --vhost right behind the
            // first is found.
            --k;
        }
    }
    // The command gets its own name as argv[0], as a program would, and argc - i counts it, so its
    // loop starts at 1. In the example above it receives 2 arguments, "watch" and "--once".
    return command->run(global, argc - i, argv + i);
}
