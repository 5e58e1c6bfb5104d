// The configuration commands: `channel`, `calibration`, `input`, `output`, `fault` and
// `reload` each build one "config_update" message for the "agent_update" queue and send
// it (or only print it, with --dry-run). The agent answers nothing; what it did shows in
// its log and in the next status report (`talvikctl watch`). Single-threaded.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ctl_broker.h"
#include "ctl_command.h"
#include "fault/fault_condition.h"
#include "signal/calib.h"
#include "util/raii.h"
#include "util/settings.h"

namespace {

// The curve names, the condition operators and the source texts are the agent's own
// (signal/calib.h, fault/fault_condition.h), so talvikctl accepts exactly what the agent
// understands.

// The name of a condition operator (a fault's "condition_operator") by ConditionCode, in
// the order a configuration message numbers them; nullptr past the last.
const char *operator_name(uint32_t code) {
    // The range check comes first and also gives choices() its end. A negative number cast to
    // uint32_t is far past the last code, so it yields nullptr too.
    return code <= CODE_OUT_OF_RANGE ? condition_operator_name(condition_code_to_operator(code)) : nullptr;
}

// Whether the agent knows the operator name: it reads back to the same name.
bool known_operator(const char *name) {
    return strcmp(operator_name(static_cast<uint32_t>(parse_condition_operator(name))), name) == 0;
}

// "first, second, ..." of name(0), name(1), ... up to the first nullptr: the choices a
// usage error lists.
template <typename NameOf> std::string choices(NameOf name) {
    // The name function must return nullptr at some index, or the loop would not end. It is called
    // twice per name, so it should have no side effects.
    std::string text;
    for (int32_t i = 0; name(i); i++) text += (i ? ", " : "") + std::string(name(i));
    return text;
}

// The `fault` sub-commands.
constexpr const char *kFaultVerbs[] = {
    "create",  // io_fault_create
    "update",  // io_fault_update (--disable: removes the fault)
    "delete",  // io_fault_delete
    "enable",  // io_fault_enable: on only reports, off removes the fault
    "test",    // io_fault_test: only reported
};

// The array is taken by reference so that its length N is deduced; adding a word to the list needs
// no count to be changed.
template <size_t N> bool one_of(const char *const (&words)[N], const char *text) {
    for (const char *word : words) {
        if (strcmp(word, text) == 0) return true;
    }
    return false;
}

// The parsed command line of one configuration command: its positional words and the
// options it was given, in the order the command asks for them.
struct Args {
    // The command name is kept as a pointer, and words point into argv, so both must outlive this
    // object. The name is used in error messages.
    explicit Args(const char *name) : command(name) {}
    const char *command;
    std::vector<const char *> words;
    bool dry_run = false;
};

// Puts the listed members of `object` in the listed order, whatever order the options
// came in, so a message always reads the same.
void reorder(cJSON *object, std::initializer_list<const char *> keys) {
    // Each member found is detached and appended again, so the listed ones end up last and in list
    // order; a member not listed stays in front of them. Members c, a with the list a, b, c become
    // a, c: the absent b is skipped.
    for (const char *key : keys) {
        cJSON *item = cJSON_DetachItemFromObjectCaseSensitive(object, key);
        if (item) cJSON_AddItemToObject(object, key, item);
    }
}

void reorder_calibration(cJSON *cal) {
    // Without coefficients the lookup gives nullptr, and detaching from that finds nothing, so the
    // call does nothing.
    reorder(cJSON_GetObjectItemCaseSensitive(cal, "coefficients"), {"a", "b", "c"});
    reorder(cal, {"curve_type", "coefficients", "points", "zero_clamp_threshold"});
}

// Sends (or prints) the message for update_type with data; takes ownership of data.
int send_update(const CtlGlobal &global, const Args &args, const char *update_type, cJSON *data) {
    // The root frees the whole message on each return below. Once data is added it belongs to the
    // root, so callers must not touch or delete it after this call.
    CjsonPtr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "message_type", "config_update");
    cJSON_AddStringToObject(root.get(), "system_type", "generic_board");
    cJSON_AddStringToObject(root.get(), "update_type", update_type);
    cJSON_AddItemToObject(root.get(), "data", data);
    CjsonText text(cJSON_PrintUnformatted(root.get()));
    if (!text) {
        fprintf(stderr, "talvikctl %s: out of memory\n", args.command);
        return kCtlExitFailed;
    }
    // Prints the bare message and opens no connection, so the output can be piped into `talvikctl
    // send QUEUE -`, which strips the final newline.
    if (args.dry_run) {
        printf("%s\n", text.get());
        return kCtlExitOk;
    }
    CtlBroker broker;
    // Publishing is tried only after a successful connect; a failure of either leaves ok false,
    // and the reason is read from broker.error.
    bool ok = ctl_broker_connect(&broker, global) && ctl_broker_publish(&broker, kQueueAgentUpdate, text.get());
    if (ok) {
        printf("sent to %s: %s\n", kQueueAgentUpdate, text.get());
    } else {
        fprintf(stderr, "talvikctl %s: %s\n", args.command, broker.error.c_str());
    }
    // Reached after a failed connect as well. The exit status was settled before it and does not
    // depend on the close.
    ctl_broker_close(&broker);
    return ok ? kCtlExitOk : kCtlExitFailed;
}

// Walks a command's arguments: options with their values go into JSON objects, other
// words are collected by the command. The first problem is kept in error().
class Scanner {
  public:
    // Keeps argv without copying it. Scanning starts at index 1, because argv[0] is not one of the
    // command's arguments.
    Scanner(int argc, char **argv) : argc_(argc), argv_(argv) {}

    bool done() const { return i_ >= argc_; }
    // Reads argv at the cursor without a bounds check, as do is() and is_option(), so done() must
    // be false before any of them is called.
    const char *current() const { return argv_[i_]; }
    bool is(const char *option) const { return strcmp(argv_[i_], option) == 0; }
    // Two dashes make an option. A lone "-" or a word such as -5 counts as a positional word.
    bool is_option() const { return argv_[i_][0] == '-' && argv_[i_][1] == '-'; }
    void next() { ++i_; }

    // The value of the current option (and steps past both); nullptr when it is missing.
    const char *value() {
        // Moving the cursor to the end makes done() true, so the caller's loop stops. current()
        // must not be used after this.
        if (i_ + 1 >= argc_) {
            error_ = std::string(argv_[i_]) + " needs a value";
            i_ = argc_;
            return nullptr;
        }
        ++i_;
        // The next word is taken whatever it looks like. This lets negative numbers through as
        // values, and it also means that "--name --enable" sets the name to "--enable".
        const char *v = argv_[i_];
        ++i_;
        return v;
    }
    bool number(cJSON *object, const char *key) {
        // Saved first, because value() moves the cursor past the option and the error message
        // still has to name it.
        const char *option = argv_[i_];
        const char *text = value();
        double v = 0;
        if (!text) return false;
        if (!ctl_parse_number(text, &v)) {
            error_ = std::string("bad ") + option + " value " + text;
            return false;
        }
        // cJSON would keep two members with the same key, so the old one goes first and the last
        // option wins: "--min 1 --min 2" leaves just threshold_min 2. A bad value returns before
        // this and leaves the object as it was.
        cJSON_DeleteItemFromObjectCaseSensitive(object, key);
        cJSON_AddNumberToObject(object, key, v);
        return true;
    }
    bool text(cJSON *object, const char *key) {
        const char *v = value();
        if (!v) return false;
        cJSON_DeleteItemFromObjectCaseSensitive(object, key);
        cJSON_AddStringToObject(object, key, v);
        return true;
    }
    // The value comes from the option's own spelling, so the cursor moves by one word only. With
    // "--enable --disable" the later one wins and enabled is false.
    void flag(cJSON *object, const char *key, bool v) {
        cJSON_DeleteItemFromObjectCaseSensitive(object, key);
        cJSON_AddBoolToObject(object, key, v);
        ++i_;
    }
    // Overwrites an earlier message. The first problem is the one reported because the command
    // loops stop as soon as error() is not empty; for the same reason the message must not be
    // empty.
    void fail(const std::string &message) { error_ = message; }
    const std::string &error() const { return error_; }

  private:
    int argc_;
    char **argv_;
    int i_ = 1;
    std::string error_;
};

// Adds the calibration options to `cal`. True when the current option was one of them.
bool calibration_option(Scanner &scan, cJSON *cal) {
    if (scan.is("--curve")) {
        const char *curve = scan.value();
        // The error is already recorded. Returning true says that the option was recognised; false
        // would make the caller report an unknown option and read current() past the last
        // argument.
        if (!curve) return true;
        // A negative result means that the name is not a known curve. The name itself is sent, not
        // its number.
        if (calib_curve_from_name(curve) < 0) {
            scan.fail(std::string("unknown curve ") + curve + " (" + choices(calib_curve_name) + ")");
            return true;
        }
        cJSON_DeleteItemFromObjectCaseSensitive(cal, "curve_type");
        cJSON_AddStringToObject(cal, "curve_type", curve);
        return true;
    }
    for (const char *coefficient : {"a", "b", "c"}) {
        // Matches exactly --a, --b or --c. Callers have checked is_option(), so index 2 is at
        // worst the terminating zero, and index 3 is read only after a letter matched.
        // "--avg-count" has an a at index 2 but fails on the v after it.
        if (scan.current()[2] == coefficient[0] && scan.current()[3] == '\0') {
            cJSON *coefficients = cJSON_GetObjectItemCaseSensitive(cal, "coefficients");
            // The object is created by the first coefficient and shared by the later ones, so "--a
            // 1 --b 2" gives {"a":1,"b":2}.
            if (!coefficients) coefficients = cJSON_AddObjectToObject(cal, "coefficients");
            scan.number(coefficients, coefficient);
            return true;
        }
    }
    if (scan.is("--zero-clamp")) {
        scan.number(cal, "zero_clamp_threshold");
        return true;
    }
    if (scan.is("--points")) {
        const char *text = scan.value();
        if (!text) return true;
        double raw1, measured1, raw2, measured2;
        char tail = 0;
        // The final %c catches trailing text. "0:4,100:20" fills four fields and passes,
        // "0:4,100:20x" fills five, and "0:4" stops at two; the last two are refused.
        if (sscanf(text, "%lf:%lf,%lf:%lf%c", &raw1, &measured1, &raw2, &measured2, &tail) != 4) {
            scan.fail(std::string("bad --points value ") + text + " (RAW1:MEASURED1,RAW2:MEASURED2)");
            return true;
        }
        cJSON_DeleteItemFromObjectCaseSensitive(cal, "points");
        cJSON *points = cJSON_AddArrayToObject(cal, "points");
        // The points keep the order in which they were typed. "0:4,100:20" becomes
        // [{"rawValue":0,"measuredValue":4},{"rawValue":100,"measuredValue":20}].
        for (auto [raw, measured] : {std::pair{raw1, measured1}, std::pair{raw2, measured2}}) {
            cJSON *point = cJSON_CreateObject();
            cJSON_AddNumberToObject(point, "rawValue", raw);
            cJSON_AddNumberToObject(point, "measuredValue", measured);
            cJSON_AddItemToArray(points, point);
        }
        return true;
    }
    return false;
}

// Reads an index or fault id word ("3"); false with a usage message otherwise.
bool index_word(const char *command, const char *text, const char *what, long *out, int *status) {
    // A null text stands for a word that was not given, so callers can pass a missing word
    // straight in and get the usage error.
    if (!text || !ctl_parse_int(text, out)) {
        *status = ctl_usage_error(command, std::string("needs ") + what + " as a number");
        return false;
    }
    return true;
}

}  // namespace

int ctl_channel_run(const CtlGlobal &global, int argc, char **argv) {
    Args args("channel");
    // Calibration options are gathered apart from the channel's own settings, so that cal having a
    // child tells whether any were given.
    CjsonPtr config(cJSON_CreateObject());
    CjsonPtr cal(cJSON_CreateObject());
    Scanner scan(argc, argv);
    while (!scan.done() && scan.error().empty()) {
        if (scan.is("--enable") || scan.is("--disable")) {
            // The is() call is evaluated before flag() moves the cursor, so it still sees this
            // option.
            scan.flag(config.get(), "enabled", scan.is("--enable"));
        } else if (scan.is("--name")) {
            scan.text(config.get(), "name");
        } else if (scan.is("--units")) {
            scan.text(config.get(), "units");
        } else if (scan.is("--avg-count")) {
            scan.number(config.get(), "avg_count");
        } else if (scan.is("--dry-run")) {
            args.dry_run = true;
            scan.next();
        } else if (scan.is_option()) {
            // Comes after the channel's own options, and only for words that start with two
            // dashes, which calibration_option relies on.
            if (!calibration_option(scan, cal.get())) scan.fail(std::string("unknown option ") + scan.current());
        } else {
            args.words.push_back(scan.current());
            scan.next();
        }
    }
    // Checked before the words are counted: a scan that stopped early may not have reached
    // CHANNEL, and the real problem should be the one reported.
    if (!scan.error().empty()) return ctl_usage_error("channel", scan.error());
    if (args.words.size() != 1) return ctl_usage_error("channel", "needs exactly one CHANNEL");
    long channel = 0;
    int status = kCtlExitUsage;
    if (!index_word("channel", args.words[0], "CHANNEL", &channel, &status)) return status;
    // Without calibration options the key is left out instead of being sent as an empty object.
    // release() hands the tree to config, which frees it from then on.
    if (cal->child) {
        reorder_calibration(cal.get());
        cJSON_AddItemToObject(config.get(), "calibration", cal.release());
    }
    reorder(config.get(), {"enabled", "name", "units", "avg_count", "calibration"});

    cJSON *data = cJSON_CreateObject();
    // For "channel 3 --enable" the data becomes {"channel_id":3,"config":{"enabled":true}}.
    cJSON_AddNumberToObject(data, "channel_id", static_cast<double>(channel));
    cJSON_AddItemToObject(data, "config", config.release());
    return send_update(global, args, "adc_channel_update", data);
}

int ctl_calibration_run(const CtlGlobal &global, int argc, char **argv) {
    Args args("calibration");
    CjsonPtr cal(cJSON_CreateObject());
    bool clear = false;
    Scanner scan(argc, argv);
    while (!scan.done() && scan.error().empty()) {
        if (scan.is("--clear")) {
            clear = true;
            scan.next();
        } else if (scan.is("--dry-run")) {
            args.dry_run = true;
            scan.next();
        } else if (scan.is_option()) {
            if (!calibration_option(scan, cal.get())) scan.fail(std::string("unknown option ") + scan.current());
        } else {
            args.words.push_back(scan.current());
            scan.next();
        }
    }
    if (!scan.error().empty()) return ctl_usage_error("calibration", scan.error());
    if (args.words.size() != 1) return ctl_usage_error("calibration", "needs exactly one CHANNEL");
    long channel = 0;
    int status = kCtlExitUsage;
    if (!index_word("calibration", args.words[0], "CHANNEL", &channel, &status)) return status;
    // Clearing and changing are two different update types and one run sends one message, so they
    // cannot be combined. Both checks come before data is created, so these returns have nothing
    // to free.
    if (clear && cal->child) return ctl_usage_error("calibration", "--clear takes no other calibration option");
    if (!clear && !cal->child) return ctl_usage_error("calibration", "nothing to change (see --help)");

    cJSON *data = cJSON_CreateObject();
    cJSON_AddNumberToObject(data, "channel_id", static_cast<double>(channel));
    // The clear message carries just the channel id; cal is known to be empty here.
    if (clear) return send_update(global, args, "adc_calibration_clear", data);
    reorder_calibration(cal.get());
    cJSON_AddItemToObject(data, "calibration", cal.release());
    return send_update(global, args, "adc_calibration_update", data);
}

// `input` and `output`: the same record; `output` also drives a state.
static int io_run(const CtlGlobal &global, int argc, char **argv, bool output) {
    const char *command = output ? "output" : "input";
    Args args(command);
    CjsonPtr config(cJSON_CreateObject());
    // Stays nullptr unless --state is given, and later decides between driving the output and
    // changing its record.
    const char *state = nullptr;
    Scanner scan(argc, argv);
    while (!scan.done() && scan.error().empty()) {
        if (scan.is("--enable") || scan.is("--disable")) {
            scan.flag(config.get(), "enabled", scan.is("--enable"));
        } else if (scan.is("--invert") || scan.is("--no-invert")) {
            scan.flag(config.get(), "invert_logic", scan.is("--invert"));
        } else if (scan.is("--name")) {
            scan.text(config.get(), "name");
        } else if (output && scan.is("--state")) {
            // For `input` this branch is skipped, so --state ends up as an unknown option there.
            // If the value is missing, state becomes nullptr and the scanner holds the error.
            state = scan.value();
            if (state && strcmp(state, "on") != 0 && strcmp(state, "off") != 0) scan.fail("--state is on or off");
        } else if (scan.is("--dry-run")) {
            args.dry_run = true;
            scan.next();
        } else if (scan.is_option()) {
            scan.fail(std::string("unknown option ") + scan.current());
        } else {
            args.words.push_back(scan.current());
            scan.next();
        }
    }
    if (!scan.error().empty()) return ctl_usage_error(command, scan.error());
    if (args.words.size() != 1) return ctl_usage_error(command, output ? "needs exactly one OUTPUT" : "needs exactly one INPUT");
    long index = 0;
    int status = kCtlExitUsage;
    if (!index_word(command, args.words[0], output ? "OUTPUT" : "INPUT", &index, &status)) return status;

    cJSON *data = cJSON_CreateObject();
    cJSON_AddNumberToObject(data, output ? "output_id" : "input_id", static_cast<double>(index));
    if (state) {
        // The state and the record travel in different update types, so one message cannot carry
        // both. data has not been handed to send_update yet and must be deleted here.
        if (config->child) {
            cJSON_Delete(data);
            return ctl_usage_error(command, "--state drives the output; change its record in a separate command");
        }
        // "output 2 --state on" gives {"output_id":2,"state":true}, with no config member.
        cJSON_AddBoolToObject(data, "state", strcmp(state, "on") == 0);
        return send_update(global, args, "gpio_output_state", data);
    }
    reorder(config.get(), {"enabled", "name", "invert_logic"});
    cJSON_AddItemToObject(data, "config", config.release());
    return send_update(global, args, output ? "gpio_output_update" : "gpio_input_update", data);
}

int ctl_input_run(const CtlGlobal &global, int argc, char **argv) { return io_run(global, argc, argv, false); }
int ctl_output_run(const CtlGlobal &global, int argc, char **argv) { return io_run(global, argc, argv, true); }

// `fault create|update|delete|enable|test ID ...`.
int ctl_fault_run(const CtlGlobal &global, int argc, char **argv) {
    Args args("fault");
    // Name and delay are collected in one object and the condition's members in another, because
    // the condition is nested in the message. Their children later show which kinds of option were
    // used.
    CjsonPtr fault(cJSON_CreateObject());
    CjsonPtr condition(cJSON_CreateObject());
    bool disable = false;
    Scanner scan(argc, argv);
    while (!scan.done() && scan.error().empty()) {
        if (scan.is("--source")) {
            const char *source = scan.value();
            // The scanner already holds the error, which is reported after the loop.
            if (!source) break;
            // The agent's decoder tells the "adc-" and "gpio-" prefixes; the number after
            // the dash must be a whole non-negative number here.
            uint8_t low_bits = 0;
            // The decoder needs somewhere to put the number it reads, but low_bits is not used;
            // the full number is parsed again below.
            const bool known = condition_source_decode(source, &low_bits) != ConditionSourceKind::none;
            long number = 0;
            // The order matters: a known source has a dash, so strchr finds it; for an unknown one
            // the result could be nullptr, and the parse is skipped. "adc-3" parses "3", while
            // "adc--3" is refused.
            if (!known || !ctl_parse_int(strchr(source, '-') + 1, &number) || number < 0) {
                scan.fail(std::string("bad --source ") + source + " (adc-N or gpio-N)");
                break;
            }
            // The source is stored as it was typed, prefix included, and replaces one from an
            // earlier --source.
            cJSON_DeleteItemFromObjectCaseSensitive(condition.get(), "input_source");
            cJSON_AddStringToObject(condition.get(), "input_source", source);
        } else if (scan.is("--op")) {
            const char *op = scan.value();
            if (!op) break;
            if (!known_operator(op)) {
                // The lambda adapts operator_name, which takes an unsigned code, to the signed
                // index that choices() counts with.
                scan.fail(std::string("unknown operator ") + op + " (" +
                          choices([](int32_t code) { return operator_name(static_cast<uint32_t>(code)); }) + ")");
                break;
            }
            cJSON_DeleteItemFromObjectCaseSensitive(condition.get(), "condition_operator");
            cJSON_AddStringToObject(condition.get(), "condition_operator", op);
        } else if (scan.is("--min")) {
            scan.number(condition.get(), "threshold_min");
        } else if (scan.is("--max")) {
            scan.number(condition.get(), "threshold_max");
        } else if (scan.is("--hysteresis")) {
            scan.number(condition.get(), "hysteresis");
        } else if (scan.is("--delay")) {
            scan.number(fault.get(), "delay_ms");
        } else if (scan.is("--name")) {
            scan.text(fault.get(), "name");
        } else if (scan.is("--disable")) {
            // Kept as a flag and not put into a message object, because whether it is allowed
            // depends on the verb, which may come later on the command line.
            disable = true;
            scan.next();
        } else if (scan.is("--dry-run")) {
            args.dry_run = true;
            scan.next();
        } else if (scan.is_option()) {
            scan.fail(std::string("unknown option ") + scan.current());
        } else {
            args.words.push_back(scan.current());
            scan.next();
        }
    }
    if (!scan.error().empty()) return ctl_usage_error("fault", scan.error());
    if (args.words.empty()) return ctl_usage_error("fault", "needs create, update, delete, enable or test");
    const char *verb = args.words[0];
    // The verb is checked before the ID, so a mistyped verb is named even when the ID is missing
    // as well.
    if (!one_of(kFaultVerbs, verb)) return ctl_usage_error("fault", std::string("unknown fault command ") + verb);
    long id = 0;
    int status = kCtlExitUsage;
    if (!index_word("fault", args.words.size() > 1 ? args.words[1] : nullptr, "a fault ID", &id, &status)) return status;
    bool has_condition = condition->child != nullptr;
    bool has_fault_options = fault->child != nullptr;

    if (strcmp(verb, "create") == 0 || strcmp(verb, "update") == 0) {
        // Only create and update get here, so the first letter tells them apart.
        bool create = verb[0] == 'c';
        // The verb is counted among the words, so two means the verb and its ID.
        if (args.words.size() != 2) return ctl_usage_error("fault", std::string("fault ") + verb + " takes one ID");
        if (disable) {
            if (create) return ctl_usage_error("fault", "--disable belongs to fault update");
            if (has_condition || has_fault_options) {
                return ctl_usage_error("fault", "--disable removes the fault; it takes no other option");
            }
            cJSON *data = cJSON_CreateObject();
            cJSON_AddNumberToObject(data, "fault_id", static_cast<double>(id));
            // The new object already belongs to data, so it needs no separate delete.
            cJSON *config = cJSON_AddObjectToObject(data, "fault_config");
            cJSON_AddBoolToObject(config, "enabled", false);
            return send_update(global, args, "io_fault_update", data);
        }
        // Required for update as well as create: a new name or delay alone is refused. The
        // thresholds, hysteresis, name and delay are optional and are left out of the message when
        // not given.
        if (!cJSON_GetObjectItemCaseSensitive(condition.get(), "input_source") ||
            !cJSON_GetObjectItemCaseSensitive(condition.get(), "condition_operator")) {
            return ctl_usage_error("fault", "needs --source and --op");
        }
        // Keys in the order the agent's peers write them.
        cJSON *config = cJSON_CreateObject();
        // The two messages carry the ID in different places. Create 5 puts "id":5 inside
        // fault_config; update 5 puts "fault_id":5 beside it.
        if (create) cJSON_AddNumberToObject(config, "id", static_cast<double>(id));
        // Moves the members over instead of copying them. Each is detached first, so it has a
        // single owner, and the list fixes their order whatever order the options had.
        for (const char *key : {"name", "delay_ms"}) {
            cJSON *item = cJSON_DetachItemFromObjectCaseSensitive(fault.get(), key);
            if (item) cJSON_AddItemToObject(config, key, item);
        }
        reorder(condition.get(), {"input_source", "condition_operator", "threshold_min", "threshold_max", "hysteresis"});
        // From here config owns the condition, and condition.get() is nullptr.
        cJSON_AddItemToObject(config, "input_condition", condition.release());
        cJSON *data = cJSON_CreateObject();
        if (!create) cJSON_AddNumberToObject(data, "fault_id", static_cast<double>(id));
        cJSON_AddItemToObject(data, "fault_config", config);
        return send_update(global, args, create ? "io_fault_create" : "io_fault_update", data);
    }
    // delete, enable and test are described by the ID and words alone, so an option given with
    // them is refused instead of being silently dropped.
    if (has_condition || has_fault_options || disable) {
        return ctl_usage_error("fault", std::string("fault ") + verb + " takes no option but --dry-run");
    }
    cJSON *data = cJSON_CreateObject();
    cJSON_AddNumberToObject(data, "fault_id", static_cast<double>(id));
    if (strcmp(verb, "delete") == 0 || strcmp(verb, "test") == 0) {
        if (args.words.size() != 2) {
            // Until send_update takes it, data is a plain pointer, so each early return from here
            // on has to delete it.
            cJSON_Delete(data);
            return ctl_usage_error("fault", std::string("fault ") + verb + " takes one ID");
        }
        // delete and test send the same data, the fault_id, and differ only in the update type;
        // the first letter picks it.
        return send_update(global, args, verb[0] == 'd' ? "io_fault_delete" : "io_fault_test", data);
    }
    if (strcmp(verb, "enable") == 0) {
        // A complete command has three words: enable, the ID and on or off.
        const char *state = args.words.size() == 3 ? args.words[2] : "";
        if (strcmp(state, "on") != 0 && strcmp(state, "off") != 0) {
            cJSON_Delete(data);
            return ctl_usage_error("fault", "fault enable takes an ID and on or off");
        }
        cJSON_AddBoolToObject(data, "enabled", strcmp(state, "on") == 0);
        return send_update(global, args, "io_fault_enable", data);
    }
    // The check against kFaultVerbs keeps unknown verbs away. A verb added to that list without a
    // branch of its own would end here.
    cJSON_Delete(data);
    return ctl_usage_error("fault", std::string("unknown fault command ") + verb);  // not reached
}

int ctl_reload_run(const CtlGlobal &global, int argc, char **argv) {
    Args args("reload");
    // Takes neither values nor positional words, so a plain loop does without the Scanner.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--dry-run") == 0) {
            args.dry_run = true;
        } else {
            return ctl_usage_error("reload", std::string("unexpected argument ") + argv[i]);
        }
    }
    cJSON *data = cJSON_CreateObject();
    cJSON_AddBoolToObject(data, "reload_all", true);
    return send_update(global, args, "reload_config", data);
}
