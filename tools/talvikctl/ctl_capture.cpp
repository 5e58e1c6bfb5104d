// `talvikctl capture`: the captures of the full-rate signal that the agent publishes on
// "agent_capture" (docs/capture.md). `list` shows the captures waiting in the queue,
// `show` one of them (a summary, --csv, --png), `save` writes one to a file, `check` runs
// the fault rules of a configuration database over one.
//
// Nothing is taken from the queue: the captures are read with explicit acknowledgement
// and none is acknowledged, so the broker puts each back in its place when talvikctl
// closes its channel (`save --remove` takes the one saved). Through a fleet's central
// broker (--url --board) the board's copies are kept in a central queue of their own,
// "talvik.captures.<board>", which talvikctl makes (bound, bounded) the first time it is
// asked; captures copied before that are not kept.
//
// Single-threaded.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ctl_broker.h"
#include "ctl_capture_check.h"
#include "ctl_capture_csv.h"
#include "ctl_capture_file.h"
#include "ctl_capture_plot.h"
#include "ctl_capture_summary.h"
#include "ctl_command.h"

namespace {

// The agent's queue of captures, and what it keeps while nobody takes them.
constexpr const char *kCaptureQueue = "agent_capture";
// The central queue of one board's captures, and its bounds.
constexpr const char *kCentralCapturePrefix = "talvik.captures.";
constexpr int64_t kCentralMaxCaptures = 20;
constexpr int64_t kCentralMaxBytes = 32LL * 1024 * 1024;
// How long to wait for each waiting capture to arrive once asked for.
constexpr int kBrowseTimeoutMs = 5000;

// Where the captures wait, as talvikctl reads them.
struct CaptureSource {
    CtlBroker broker;
    std::string queue;
    std::vector<CtlBrowsed> messages;
    bool missing = false;
    ~CaptureSource() { ctl_broker_close(&broker); }
};

// Connects and reads every capture waiting, taking none. false with a message printed.
bool browse(const CtlGlobal &global, const char *command, CaptureSource *source) {
    if (!ctl_broker_connect(&source->broker, global)) {
        fprintf(stderr, "talvikctl capture %s: %s\n", command, source->broker.error.c_str());
        return false;
    }
    source->queue = kCaptureQueue;
    if (!source->broker.board.empty()) {
        if (source->broker.board == "*") {
            fprintf(stderr, "talvikctl capture %s: captures are kept per board: --board ID, not *\n", command);
            return false;
        }
        source->queue = kCentralCapturePrefix + source->broker.board;
        bool made = false;
        if (!ctl_broker_ensure_kept_queue(&source->broker, source->queue, source->broker.exchange,
                                          source->broker.board + "." + kCaptureQueue, kCentralMaxCaptures,
                                          kCentralMaxBytes, &made)) {
            fprintf(stderr, "talvikctl capture %s: %s\n", command, source->broker.error.c_str());
            return false;
        }
        if (made)
            fprintf(stderr,
                    "talvikctl capture: made the central queue %s: the board's captures are kept there from now on "
                    "(the last %lld, at most %lld MiB)\n",
                    source->queue.c_str(), static_cast<long long>(kCentralMaxCaptures),
                    static_cast<long long>(kCentralMaxBytes >> 20));
    }
    if (!ctl_broker_browse(&source->broker, source->queue, &source->messages, kBrowseTimeoutMs, &source->missing) &&
        !source->missing) {
        fprintf(stderr, "talvikctl capture %s: %s\n", command, source->broker.error.c_str());
        return false;
    }
    return true;
}

// Whether a CAPTURE argument names a file rather than a capture in the queue.
bool names_file(const std::string &argument) {
    struct stat info {};
    return argument == "-" || argument.find('/') != std::string::npos || stat(argument.c_str(), &info) == 0;
}

// A capture found for a command, and where it came from.
struct Found {
    CaptureSource source;  // the queue it waits in, when it does
    int index = -1;        // its place in source.messages; -1 for a file
    std::string body;
    CtlCapturePtr capture;
};

// Finds the capture CAPTURE names: a file, or a capture waiting in the queue (its id, or
// "latest"). false with a message printed.
bool find_capture(const CtlGlobal &global, const char *command, const std::string &argument, Found *found) {
    std::string error;
    if (names_file(argument)) {
        if (!ctl_capture_read_body(argument, &found->body, &error)) {
            fprintf(stderr, "talvikctl capture %s: %s\n", command, error.c_str());
            return false;
        }
        found->capture = ctl_capture_parse(found->body, &error);
        if (!found->capture) fprintf(stderr, "talvikctl capture %s: %s: %s\n", command, argument.c_str(), error.c_str());
        return found->capture != nullptr;
    }
    if (!browse(global, command, &found->source)) return false;
    const std::vector<CtlBrowsed> &messages = found->source.messages;
    for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i) {
        CtlCapturePtr capture = ctl_capture_parse(messages[i].body, &error);
        if (!capture || (argument != "latest" && argument != capture->record.id)) continue;
        found->index = i;
        found->body = messages[i].body;
        found->capture = std::move(capture);
        return true;
    }
    fprintf(stderr, "talvikctl capture %s: no capture %s waiting in %s (talvikctl capture list shows them)\n", command,
            argument.c_str(), found->source.queue.c_str());
    return false;
}

// The arguments after "capture VERB": the options named in `valued` take a value, those
// in `flags` none, and at most `most` others are positional.
struct Arguments {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::vector<std::string> positional;
    bool has(const char *flag) const { return flags.count(flag) != 0; }
    const char *value(const char *option) const {
        auto found = values.find(option);
        return found == values.end() ? nullptr : found->second.c_str();
    }
};

// kCtlExitOk, or the usage error printed.
int parse_arguments(int argc, char **argv, std::initializer_list<std::string> valued,
                    std::initializer_list<std::string> flags, size_t most, Arguments *out) {
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (std::find(valued.begin(), valued.end(), argument) != valued.end() && i + 1 < argc) {
            out->values[argument] = argv[++i];
        } else if (std::find(flags.begin(), flags.end(), argument) != flags.end()) {
            out->flags.insert(argument);
        } else if (argument.rfind("--", 0) == 0) {
            return ctl_usage_error("capture", "unknown option or missing value: " + argument);
        } else if (out->positional.size() < most) {
            out->positional.push_back(argument);
        } else {
            return ctl_usage_error("capture", "unexpected argument " + argument);
        }
    }
    return kCtlExitOk;
}

int run_list(const CtlGlobal &global, int argc, char **argv) {
    Arguments arguments;
    if (int usage = parse_arguments(argc, argv, {}, {}, 0, &arguments); usage != kCtlExitOk) return usage;
    CaptureSource source;
    if (!browse(global, "list", &source)) return kCtlExitFailed;
    if (source.missing) {
        printf("No captures: there is no queue %s yet (the agent makes it with its first capture).\n",
               source.queue.c_str());
        return kCtlExitOk;
    }
    printf("%zu capture%s waiting in %s (none taken):\n", source.messages.size(),
           source.messages.size() == 1 ? "" : "s", source.queue.c_str());
    if (source.messages.empty()) return kCtlExitOk;
    printf("%s", ctl_capture_list_heading().c_str());
    for (const CtlBrowsed &message : source.messages) {
        std::string error;
        CtlCapturePtr capture = ctl_capture_parse(message.body, &error);
        if (capture)
            printf("%s", ctl_capture_list_row(*capture).c_str());
        else
            printf("(a message of %zu bytes that is %s)\n", message.body.size(), error.c_str());
    }
    return kCtlExitOk;
}

// Parses "WIDTHxPANEL" for --size.
bool parse_size(const char *text, CtlPlotOptions *options) {
    int width = 0, height = 0;
    char tail = 0;
    if (sscanf(text, "%dx%d%c", &width, &height, &tail) != 2) return false;
    if (width < 200 || width > 10000 || height < 40 || height > 2000) return false;
    options->width = width;
    options->panel_height = height;
    return true;
}

// Writes the CSV to `path` ("-": standard output). false with a message printed.
bool write_csv(const Capture &capture, const char *path) {
    const bool to_stdout = strcmp(path, "-") == 0;
    FILE *out = to_stdout ? stdout : fopen(path, "w");
    bool written = out && ctl_capture_write_csv(capture, out);
    if (out && !to_stdout) written = fclose(out) == 0 && written;
    if (!written) fprintf(stderr, "talvikctl capture show: cannot write %s\n", path);
    return written;
}

int run_show(const CtlGlobal &global, int argc, char **argv) {
    Arguments arguments;
    if (int usage = parse_arguments(argc, argv, {"--csv", "--png", "--size"}, {}, 1, &arguments); usage != kCtlExitOk)
        return usage;
    CtlPlotOptions plot;
    const char *csv = arguments.value("--csv"), *png = arguments.value("--png"), *size = arguments.value("--size");
    if (size && !parse_size(size, &plot)) return ctl_usage_error("capture", "bad --size (WIDTHxPANEL, pixels)");
    if (arguments.positional.empty()) return ctl_usage_error("capture", "show needs a capture (a file, an id or latest)");
    Found found;
    if (!find_capture(global, "show", arguments.positional[0], &found)) return kCtlExitFailed;
    const Capture &capture = found.capture->record;
    // A CSV on standard output stands alone there.
    const bool quiet = csv && strcmp(csv, "-") == 0;
    if (!quiet) printf("%s", ctl_capture_summary(*found.capture).c_str());
    if (csv) {
        if (!write_csv(capture, csv)) return kCtlExitFailed;
        if (!quiet) printf("CSV: %s (%u rows)\n", csv, capture.sweep_count);
    }
    if (png) {
        std::string error;
        if (!ctl_capture_plot(capture, plot, png, &error)) {
            fprintf(stderr, "talvikctl capture show: %s\n", error.c_str());
            return kCtlExitFailed;
        }
        if (!quiet) printf("picture: %s\n", png);
    }
    return kCtlExitOk;
}

int run_save(const CtlGlobal &global, int argc, char **argv) {
    Arguments arguments;
    if (int usage = parse_arguments(argc, argv, {}, {"--remove"}, 2, &arguments); usage != kCtlExitOk) return usage;
    if (arguments.positional.empty()) return ctl_usage_error("capture", "save needs a capture (an id or latest)");
    Found found;
    if (!find_capture(global, "save", arguments.positional[0], &found)) return kCtlExitFailed;
    const std::string path =
        arguments.positional.size() > 1 ? arguments.positional[1] : std::string(found.capture->record.id) + ".json";
    std::string error;
    if (!ctl_capture_write_body(path, found.body, &error)) {
        fprintf(stderr, "talvikctl capture save: %s\n", error.c_str());
        return kCtlExitFailed;
    }
    const bool remove = arguments.has("--remove") && found.index >= 0;
    CaptureSource &source = found.source;
    if (remove && !ctl_broker_take(&source.broker, source.messages[found.index].delivery_tag)) {
        fprintf(stderr, "talvikctl capture save: saved, but not removed from %s: %s\n", source.queue.c_str(),
                source.broker.error.c_str());
        return kCtlExitFailed;
    }
    const std::string removed = remove ? ", and removed it from " + source.queue : "";
    if (path != "-")
        fprintf(stderr, "Saved capture %s (%zu bytes) to %s%s.\n", found.capture->record.id, found.body.size(),
                path.c_str(), removed.c_str());
    return kCtlExitOk;
}

int run_check(const CtlGlobal &global, int argc, char **argv) {
    Arguments arguments;
    if (int usage = parse_arguments(argc, argv, {"--db", "--calibration"}, {"--json"}, 1, &arguments);
        usage != kCtlExitOk)
        return usage;
    const char *db = arguments.value("--db"), *from = arguments.value("--calibration");
    if (arguments.positional.empty() || !db) return ctl_usage_error("capture", "check needs a capture and --db FILE");
    CtlCheckOptions options;
    if (from && strcmp(from, "capture") == 0)
        options.calibration = CtlCheckCalibration::capture;
    else if (from && strcmp(from, "database") != 0)
        return ctl_usage_error("capture", "--calibration is database or capture");
    CtlCheckConfig config;
    std::string error;
    if (!ctl_check_load_database(db, &config, &error)) {
        fprintf(stderr, "talvikctl capture check: %s\n", error.c_str());
        return kCtlExitFailed;
    }
    Found found;
    if (!find_capture(global, "check", arguments.positional[0], &found)) return kCtlExitFailed;
    const Capture &capture = found.capture->record;
    const CtlCheckResult result = ctl_check_run(capture, config, options);
    if (arguments.has("--json")) {
        printf("%s", ctl_check_json(capture, config, result).c_str());
    } else {
        printf("Check of capture %s of board \"%s\" against the faults of %s\n", capture.id, capture.board, db);
        printf("%s", ctl_check_report(capture, config, result, options).c_str());
    }
    return kCtlExitOk;
}

}  // namespace

int ctl_capture_run(const CtlGlobal &global, int argc, char **argv) {
    if (argc < 2) return ctl_usage_error("capture", "needs list, show, save or check");
    const std::string verb = argv[1];
    if (verb == "list") return run_list(global, argc, argv);
    if (verb == "show") return run_show(global, argc, argv);
    if (verb == "save") return run_save(global, argc, argv);
    if (verb == "check") return run_check(global, argc, argv);
    return ctl_usage_error("capture", "unknown subcommand " + verb + " (list, show, save or check)");
}
