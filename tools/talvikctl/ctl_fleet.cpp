// `talvikctl fleet link|status|unlink`: connects this board's broker to a fleet's central
// broker with RabbitMQ's own shovels (docs/fleet.md), shows the link, and removes it.
//
// Everything on the board's broker goes through rabbitmqctl (root, or the rabbitmq user):
// the definitions of a link, passwords included, are handed to `rabbitmqctl
// import_definitions` on its standard input, never on a command line. On the central
// broker talvikctl itself declares the exchange of the copies and the board's command
// queues, which also proves the URL and its credentials before anything is changed here.
// A password is never printed: URLs are shown masked, and rabbitmqctl's messages are
// shown with the password blotted out.
//
// Single-threaded.
#include "ctl_fleet.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ctl_broker.h"
#include "ctl_command.h"
#include "ctl_url.h"
#include "util/raii.h"
#include "util/settings.h"
#include "util/uplink_names.h"

namespace {

// How the shovels of a link work (rabbitmq_shovel's dynamic shovel parameters).
constexpr int kReconnectDelayS = 5;       // after a lost connection, either end
constexpr int kUplinkPrefetch = 256;      // copies in flight from the board to the centre
constexpr int kCommandPrefetch = 16;      // commands in flight from the centre to the board
constexpr long kDefaultBacklogMb = 256;   // copies the board keeps while the centre is away
constexpr const char *kRabbitmqctlEnv = "TALVIK_RABBITMQCTL";

// --- rabbitmqctl ----------------------------------------------------------------------

// The rabbitmqctl to run: $TALVIK_RABBITMQCTL, else the one on PATH.
std::string rabbitmqctl_program() {
    const char *env = getenv(kRabbitmqctlEnv);
    return env && *env ? env : "rabbitmqctl";
}

// Runs rabbitmqctl with `args`, `input` on its standard input; its exit status (-1 when
// it could not run) and its standard output in *output, followed by its standard error
// when it failed (a warning on standard error must not spoil the JSON it printed).
int run_rabbitmqctl(const std::vector<std::string> &args, const std::string &input, std::string *output) {
    std::vector<std::string> command = {rabbitmqctl_program()};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    char err_path[] = "/tmp/talvikctl-rabbitmqctl-XXXXXX";
    int err = mkostemp(err_path, O_CLOEXEC);
    if (err < 0) return -1;
    unlink(err_path);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(err);
        return -1;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], err}) close(fd);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {in[0], in[1], out[0], out[1], err}) close(fd);
        return -1;
    }
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err, 2);
        execvp(argv[0], argv.data());
        fprintf(stderr, "cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // The input (definitions of a few kB) fits the pipe; one that rabbitmqctl does not read
    // must not end talvikctl.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    size_t written = 0;
    while (written < input.size()) {
        ssize_t n = write(in[1], input.data() + written, input.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    close(in[1]);
    sigaction(SIGPIPE, &previous, nullptr);
    output->clear();
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) output->append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (result != 0 && lseek(err, 0, SEEK_SET) == 0) {
        while ((n = read(err, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) output->append(buffer, static_cast<size_t>(n));
        }
    }
    close(err);
    return result;
}

// `text` with every occurrence of `secret` (as it is and percent-encoded) blotted out.
std::string without_secret(std::string text, const std::string &secret) {
    if (secret.empty()) return text;
    for (const std::string &form : {secret, ctl_url_encode(secret)}) {
        for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 4))
            text.replace(at, form.size(), "****");
    }
    return text;
}

// Prints a failed rabbitmqctl call: what it was for and its own words (no secret).
void report_rabbitmqctl(const char *what, int status, const std::string &output, const std::string &secret = "") {
    fprintf(stderr, "talvikctl fleet: %s failed (rabbitmqctl exit status %d)", what, status);
    std::string text = without_secret(output, secret);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) fprintf(stderr, ":\n%s", text.c_str());
    fprintf(stderr, "\n");
    if (text.find("component shovel not found") != std::string::npos)
        fprintf(stderr, "talvikctl fleet: enable the shovel plugin first: rabbitmq-plugins enable rabbitmq_shovel\n");
}

// rabbitmqctl's JSON output (--formatter json) as an array, or nullptr.
CjsonPtr json_of(const std::string &output) {
    size_t start = output.find('[');
    if (start == std::string::npos) return nullptr;
    CjsonPtr parsed(cJSON_Parse(output.c_str() + start));
    if (!cJSON_IsArray(parsed.get())) return nullptr;
    return parsed;
}

std::string string_member(const cJSON *object, const char *key) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : "";
}

// --- The link's definitions -------------------------------------------------------------

// A URL for the shovels of this node's virtual host `vhost` (a direct connection).
std::string local_uri(const std::string &vhost) { return "amqp:///" + ctl_url_encode(vhost); }

cJSON *shovel_parameter(const std::string &vhost, const std::string &name, cJSON *value) {
    cJSON *parameter = cJSON_CreateObject();
    cJSON_AddStringToObject(parameter, "vhost", vhost.c_str());
    cJSON_AddStringToObject(parameter, "component", "shovel");
    cJSON_AddStringToObject(parameter, "name", name.c_str());
    cJSON_AddItemToObject(parameter, "value", value);
    return parameter;
}

// Settings every shovel of the link shares: nothing is taken from the source before the
// destination has confirmed it, the source is never deleted, and a lost connection is
// tried again every few seconds.
void add_common(cJSON *value, int prefetch) {
    cJSON_AddStringToObject(value, "ack-mode", "on-confirm");
    cJSON_AddStringToObject(value, "src-delete-after", "never");
    cJSON_AddNumberToObject(value, "src-prefetch-count", prefetch);
    cJSON_AddNumberToObject(value, "reconnect-delay", kReconnectDelayS);
    cJSON_AddBoolToObject(value, "dest-add-forward-headers", false);
}

struct LinkPlan {
    std::string vhost;                      // of this board's broker
    std::string board;
    std::vector<std::string> central_uris;  // with the password; never printed
    std::string exchange;                   // central
    long backlog_mb = kDefaultBacklogMb;
};

// The central broker's URL as a shovel takes it: one text, or a list of the nodes of a
// cluster, of which the shovel connects to one at a time (picked at random).
void add_central_uri(cJSON *value, const char *key, const std::vector<std::string> &uris) {
    if (uris.size() == 1) {
        cJSON_AddStringToObject(value, key, uris[0].c_str());
        return;
    }
    cJSON *list = cJSON_AddArrayToObject(value, key);
    for (const std::string &uri : uris) cJSON_AddItemToArray(list, cJSON_CreateString(uri.c_str()));
}

void forget(std::vector<std::string> &secrets) {
    for (std::string &secret : secrets) explicit_bzero(secret.data(), secret.size());
}

// The definitions of a link, for `rabbitmqctl import_definitions`: the exchange the agent
// copies to and the durable queue that holds the copies until the uplink shovel has them
// confirmed centrally (lazy, bounded by a policy), the board's command queues as the agent
// declares them (so that commands arriving before the agent has run are kept), and the
// five shovels.
std::string link_definitions(const LinkPlan &plan) {
    CjsonPtr root(cJSON_CreateObject());
    const char *vhost = plan.vhost.c_str();

    cJSON *exchanges = cJSON_AddArrayToObject(root.get(), "exchanges");
    cJSON *exchange = cJSON_CreateObject();
    cJSON_AddStringToObject(exchange, "name", kFleetUplinkExchange);
    cJSON_AddStringToObject(exchange, "vhost", vhost);
    cJSON_AddStringToObject(exchange, "type", "topic");
    cJSON_AddBoolToObject(exchange, "durable", true);
    cJSON_AddBoolToObject(exchange, "auto_delete", false);
    cJSON_AddBoolToObject(exchange, "internal", false);
    cJSON_AddObjectToObject(exchange, "arguments");
    cJSON_AddItemToArray(exchanges, exchange);

    cJSON *queues = cJSON_AddArrayToObject(root.get(), "queues");
    auto add_queue = [&](const char *name, bool durable) {
        cJSON *queue = cJSON_CreateObject();
        cJSON_AddStringToObject(queue, "name", name);
        cJSON_AddStringToObject(queue, "vhost", vhost);
        cJSON_AddBoolToObject(queue, "durable", durable);
        cJSON_AddBoolToObject(queue, "auto_delete", false);
        cJSON_AddObjectToObject(queue, "arguments");
        cJSON_AddItemToArray(queues, queue);
    };
    add_queue(kFleetUplinkQueue, true);
    for (const char *queue : kFleetCommandQueues) add_queue(queue, false);

    cJSON *bindings = cJSON_AddArrayToObject(root.get(), "bindings");
    cJSON *binding = cJSON_CreateObject();
    cJSON_AddStringToObject(binding, "source", kFleetUplinkExchange);
    cJSON_AddStringToObject(binding, "vhost", vhost);
    cJSON_AddStringToObject(binding, "destination", kFleetUplinkQueue);
    cJSON_AddStringToObject(binding, "destination_type", "queue");
    cJSON_AddStringToObject(binding, "routing_key", "#");
    cJSON_AddObjectToObject(binding, "arguments");
    cJSON_AddItemToArray(bindings, binding);

    cJSON *policies = cJSON_AddArrayToObject(root.get(), "policies");
    cJSON *policy = cJSON_CreateObject();
    cJSON_AddStringToObject(policy, "vhost", vhost);
    cJSON_AddStringToObject(policy, "name", kFleetPolicy);
    cJSON_AddStringToObject(policy, "pattern", "^talvik\\.uplink$");
    cJSON_AddStringToObject(policy, "apply-to", "queues");
    cJSON_AddNumberToObject(policy, "priority", 10);
    cJSON *definition = cJSON_AddObjectToObject(policy, "definition");
    cJSON_AddStringToObject(definition, "queue-mode", "lazy");  // the backlog lives on disk
    if (plan.backlog_mb > 0) {
        cJSON_AddNumberToObject(definition, "max-length-bytes", static_cast<double>(plan.backlog_mb) * 1024 * 1024);
        cJSON_AddStringToObject(definition, "overflow", "drop-head");
    }
    cJSON_AddItemToArray(policies, policy);

    cJSON *parameters = cJSON_AddArrayToObject(root.get(), "parameters");
    cJSON *uplink = cJSON_CreateObject();
    cJSON_AddStringToObject(uplink, "src-uri", local_uri(plan.vhost).c_str());
    cJSON_AddStringToObject(uplink, "src-queue", kFleetUplinkQueue);
    add_central_uri(uplink, "dest-uri", plan.central_uris);
    cJSON_AddStringToObject(uplink, "dest-exchange", plan.exchange.c_str());
    add_common(uplink, kUplinkPrefetch);
    cJSON_AddItemToArray(parameters, shovel_parameter(plan.vhost, kFleetUplinkShovel, uplink));
    for (const char *queue : kFleetCommandQueues) {
        cJSON *down = cJSON_CreateObject();
        add_central_uri(down, "src-uri", plan.central_uris);
        cJSON_AddStringToObject(down, "src-queue", ctl_fleet_command_queue(plan.board, queue).c_str());
        cJSON_AddStringToObject(down, "dest-uri", local_uri(plan.vhost).c_str());
        // The default exchange with the queue's name as routing key: the agent hands a
        // delivery to the queue its routing key names, and nothing is declared on the
        // board beyond the agent's own queue.
        cJSON_AddStringToObject(down, "dest-exchange", "");
        cJSON_AddStringToObject(down, "dest-exchange-key", queue);
        add_common(down, kCommandPrefetch);
        cJSON_AddItemToArray(parameters, shovel_parameter(plan.vhost, ctl_fleet_down_shovel(queue), down));
    }
    CjsonText text(cJSON_PrintUnformatted(root.get()));
    std::string definitions = text ? text.get() : "";
    if (text) explicit_bzero(text.get(), strlen(text.get()));
    return definitions;
}

// --- The agent's setting ----------------------------------------------------------------

std::string env_file_text(const std::string &board) {
    return "# The fleet uplink (talvikctl fleet link): the agent copies every message it publishes\n"
           "# to this exchange of the local broker, marked with this board's identity.\n" +
           std::string(kUplinkExchangeEnv) + "=" + kFleetUplinkExchange + "\n" + kBoardIdEnv + "=" + board + "\n";
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes the file whole or not at all (a new file renamed over the old one), mode 0644.
bool write_env_file(const std::string &path, const std::string &text) {
    std::string temporary = path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fchmod(fd, 0644) == 0 &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

// --- link -----------------------------------------------------------------------------

int fleet_link(const CtlGlobal &global, int argc, char **argv) {
    std::vector<std::string> urls;
    std::string board, password_file, env_file = kFleetEnvFile, exchange = kFleetExchange, queue_type = "classic";
    long backlog_mb = kDefaultBacklogMb;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--board" && has_value) {
            board = argv[++i];
        } else if (arg == "--password-file" && has_value) {
            password_file = argv[++i];
        } else if (arg == "--exchange" && has_value) {
            exchange = argv[++i];
        } else if (arg == "--env-file" && has_value) {
            env_file = argv[++i];
        } else if (arg == "--queue-type" && has_value) {
            queue_type = argv[++i];
            if (queue_type != "classic" && queue_type != "quorum")
                return ctl_usage_error("fleet", "--queue-type is classic or quorum");
        } else if (arg == "--max-backlog-mb" && has_value) {
            long value = 0;
            if (!ctl_parse_int(argv[++i], &value) || value < 0 || value > 1024 * 1024)
                return ctl_usage_error("fleet", "--max-backlog-mb is a whole number of MiB from 0 (no bound) to 1048576");
            backlog_mb = value;
        } else if (arg.rfind("--", 0) == 0) {
            return ctl_usage_error("fleet", "unknown option or missing value: " + arg);
        } else {
            urls.push_back(arg);
        }
    }
    if (urls.empty()) return ctl_usage_error("fleet", "link needs the central broker's URL");
    if (board.empty()) return ctl_usage_error("fleet", "link needs --board ID");
    if (!ctl_fleet_board_ok(board)) return ctl_usage_error("fleet", "--board must be 1-64 letters, digits, - and _");
    if (!ctl_fleet_exchange_ok(exchange))
        return ctl_usage_error("fleet", "--exchange must be 1-255 letters, digits and -_.: not beginning with amq.");
    for (const std::string &url : urls) {
        CtlUrl parsed;
        std::string problem;
        if (!ctl_url_parse(url, &parsed, &problem)) return ctl_usage_error("fleet", problem);
        if (parsed.has_password && !password_file.empty())
            return ctl_usage_error("fleet", "give the password in the URL or in --password-file, not in both");
        explicit_bzero(parsed.password.data(), parsed.password.size());
    }

    std::string password;
    if (!password_file.empty() && !ctl_read_password_file(password_file, &password)) {
        fprintf(stderr, "talvikctl fleet: cannot read a password from %s\n", password_file.c_str());
        return kCtlExitFailed;
    }
    std::string shown;
    for (const std::string &url : urls) shown += (shown.empty() ? "" : ", ") + ctl_url_masked(url);
    LinkPlan plan;
    plan.vhost = global.vhost;
    plan.board = board;
    for (const std::string &url : urls)
        plan.central_uris.push_back(password_file.empty() ? url : ctl_url_with_password(url, password));
    plan.exchange = exchange;
    plan.backlog_mb = backlog_mb;

    // The central side first, through the first node that answers: it proves the URL and
    // the credentials, and the exchange and queues the shovels use exist before they start.
    CtlBroker central;
    bool ok = false;
    std::string failures;
    for (const std::string &url : urls) {
        central = CtlBroker{};
        ok = ctl_broker_connect_url(&central, url, password_file.empty() ? nullptr : &password);
        if (ok) break;
        failures += "\n  " + central.error;
    }
    if (ok) ok = ctl_broker_ensure_topic(&central, exchange);
    for (const char *queue : kFleetCommandQueues) {
        if (ok) ok = ctl_broker_ensure_queue(&central, ctl_fleet_command_queue(board, queue), queue_type);
    }
    if (!ok) {
        if (failures.empty() || central.conn)
            fprintf(stderr, "talvikctl fleet: central broker %s: %s\n", shown.c_str(), central.error.c_str());
        else
            fprintf(stderr, "talvikctl fleet: no central broker answered:%s\n", failures.c_str());
        ctl_broker_close(&central);
        explicit_bzero(password.data(), password.size());
        forget(plan.central_uris);
        return kCtlExitFailed;
    }
    ctl_broker_close(&central);

    std::string definitions = link_definitions(plan);
    std::string output;
    int status = run_rabbitmqctl({"-q", "import_definitions"}, definitions, &output);
    explicit_bzero(definitions.data(), definitions.size());
    forget(plan.central_uris);
    if (status != 0) {
        report_rabbitmqctl("defining the link on this board's broker", status, output, password);
        explicit_bzero(password.data(), password.size());
        return kCtlExitFailed;
    }
    explicit_bzero(password.data(), password.size());

    printf("Linked virtual host \"%s\" of this board's broker as board \"%s\" to %s (exchange \"%s\").\n",
           global.vhost.c_str(), board.c_str(), shown.c_str(), exchange.c_str());
    std::string setting = env_file_text(board);
    if (read_text(env_file) == setting) {
        printf("The agent's setting in %s is already in place.\n", env_file.c_str());
        return kCtlExitOk;
    }
    if (!write_env_file(env_file, setting)) {
        fprintf(stderr, "talvikctl fleet: cannot write %s (%s); the agent needs TALVIK_UPLINK_EXCHANGE=%s and "
                        "TALVIK_BOARD_ID=%s\n",
                env_file.c_str(), strerror(errno), kFleetUplinkExchange, board.c_str());
        return kCtlExitFailed;
    }
    printf("Wrote the agent's setting to %s: restart the agent (systemctl restart talvik-agent) for it to copy "
           "its messages.\n",
           env_file.c_str());
    return kCtlExitOk;
}

// --- status ---------------------------------------------------------------------------

struct ShovelState {
    std::string name;
    std::string state;   // running, starting, terminated; "" when the node has none
    std::string reason;  // why it terminated
};

int fleet_status(const CtlGlobal &global, int argc, char **argv) {
    std::string env_file = kFleetEnvFile;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--env-file") == 0 && i + 1 < argc) {
            env_file = argv[++i];
        } else {
            return ctl_usage_error("fleet", std::string("unknown option or missing value: ") + argv[i]);
        }
    }
    std::string output;
    int status = run_rabbitmqctl({"-q", "list_parameters", "-p", global.vhost, "--formatter", "json"}, "", &output);
    if (status != 0) {
        report_rabbitmqctl("reading the shovels of this board's broker", status, output);
        return kCtlExitFailed;
    }
    CjsonPtr parameters = json_of(output);
    explicit_bzero(output.data(), output.size());
    std::string board, central_uri, exchange;
    std::vector<ShovelState> shovels;
    const cJSON *parameter = nullptr;
    cJSON_ArrayForEach(parameter, parameters.get()) {
        std::string name = string_member(parameter, "name");
        if (string_member(parameter, "component") != "shovel" || name.rfind("talvik-", 0) != 0) continue;
        CjsonPtr value(cJSON_Parse(string_member(parameter, "value").c_str()));
        if (name == kFleetUplinkShovel) {
            const cJSON *uris = cJSON_GetObjectItemCaseSensitive(value.get(), "dest-uri");
            const cJSON *list = cJSON_IsArray(uris) ? uris : nullptr;
            const cJSON *uri = nullptr;
            if (cJSON_IsString(uris)) central_uri = ctl_url_masked(uris->valuestring);
            cJSON_ArrayForEach(uri, list) {
                if (cJSON_IsString(uri)) central_uri += (central_uri.empty() ? "" : ", ") + ctl_url_masked(uri->valuestring);
            }
            exchange = string_member(value.get(), "dest-exchange");
        } else {
            // "talvik.cmd.<board>.<queue>"
            std::string source = string_member(value.get(), "src-queue");
            size_t first = source.find('.', strlen("talvik.cmd."));
            if (source.rfind("talvik.cmd.", 0) == 0 && first != std::string::npos)
                board = source.substr(strlen("talvik.cmd."), first - strlen("talvik.cmd."));
        }
        shovels.push_back({name, "", ""});
    }
    if (shovels.empty()) {
        printf("No fleet link on virtual host \"%s\" of this board's broker.\n", global.vhost.c_str());
        return kCtlExitFailed;
    }

    status = run_rabbitmqctl({"-q", "shovel_status", "--formatter", "json"}, "", &output);
    CjsonPtr states = status == 0 ? json_of(output) : nullptr;
    if (status != 0) report_rabbitmqctl("reading the shovels' states", status, output);
    const cJSON *state = nullptr;
    cJSON_ArrayForEach(state, states.get()) {
        if (string_member(state, "vhost") != global.vhost) continue;
        for (ShovelState &shovel : shovels) {
            if (shovel.name != string_member(state, "name")) continue;
            shovel.state = string_member(state, "state");
            shovel.reason = string_member(state, "termination_reason");
        }
    }
    status = run_rabbitmqctl({"-q", "list_queues", "-p", global.vhost, "name", "messages", "--formatter", "json"}, "",
                             &output);
    CjsonPtr queues = status == 0 ? json_of(output) : nullptr;
    long long backlog = -1;
    const cJSON *queue = nullptr;
    cJSON_ArrayForEach(queue, queues.get()) {
        const cJSON *messages = cJSON_GetObjectItemCaseSensitive(queue, "messages");
        if (string_member(queue, "name") == kFleetUplinkQueue && cJSON_IsNumber(messages))
            backlog = static_cast<long long>(messages->valuedouble);
    }

    printf("Fleet link of virtual host \"%s\": board \"%s\"\n", global.vhost.c_str(), board.c_str());
    printf("central broker: %s, exchange \"%s\"\n", central_uri.empty() ? "(no uplink)" : central_uri.c_str(),
           exchange.c_str());
    int not_running = 0;
    for (const ShovelState &shovel : shovels) {
        std::string shown = shovel.state.empty() ? "not started" : shovel.state;
        if (shovel.state != "running") not_running++;
        printf("  %-28s %-12s%s%s\n", shovel.name.c_str(), shown.c_str(), shovel.reason.empty() ? "" : " ",
               shovel.reason.c_str());
    }
    if (backlog >= 0)
        printf("copies waiting for the uplink: %lld\n", backlog);
    else
        printf("copies waiting for the uplink: unknown (no queue %s)\n", kFleetUplinkQueue);
    std::string setting = read_text(env_file);
    if (setting.empty()) {
        printf("agent setting: none in %s (the agent makes no copies)\n", env_file.c_str());
    } else {
        std::string shown;
        std::istringstream lines(setting);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#') shown += (shown.empty() ? "" : " ") + line;
        printf("agent setting in %s: %s\n", env_file.c_str(), shown.c_str());
    }
    return not_running == 0 ? kCtlExitOk : kCtlExitFailed;
}

// --- unlink ---------------------------------------------------------------------------

int fleet_unlink(const CtlGlobal &global, int argc, char **argv) {
    std::string env_file = kFleetEnvFile;
    bool keep_backlog = false;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--env-file") == 0 && i + 1 < argc) {
            env_file = argv[++i];
        } else if (strcmp(argv[i], "--keep-backlog") == 0) {
            keep_backlog = true;
        } else {
            return ctl_usage_error("fleet", std::string("unknown option or missing value: ") + argv[i]);
        }
    }
    std::vector<std::string> shovels = {kFleetUplinkShovel};
    for (const char *queue : kFleetCommandQueues) shovels.push_back(ctl_fleet_down_shovel(queue));
    int failures = 0;
    int removed = 0;
    std::string output;
    for (const std::string &shovel : shovels) {
        int status = run_rabbitmqctl({"-q", "clear_parameter", "-p", global.vhost, "shovel", shovel}, "", &output);
        if (status == 0) {
            removed++;
        } else if (output.find("does not exist") == std::string::npos) {  // not linked (or not whole)
            report_rabbitmqctl(("removing shovel " + shovel).c_str(), status, output);
            failures++;
        }
    }
    run_rabbitmqctl({"-q", "clear_policy", "-p", global.vhost, kFleetPolicy}, "", &output);
    if (!keep_backlog) {
        // The copies nobody will carry any more.
        run_rabbitmqctl({"-q", "delete_queue", "-p", global.vhost, kFleetUplinkQueue}, "", &output);
    }
    printf("Removed %d shovels of the fleet link from virtual host \"%s\"%s.\n", removed, global.vhost.c_str(),
           keep_backlog ? " (the copies not yet carried are kept)" : "");
    if (access(env_file.c_str(), F_OK) == 0) {
        if (unlink(env_file.c_str()) != 0) {
            fprintf(stderr, "talvikctl fleet: cannot remove %s: %s\n", env_file.c_str(), strerror(errno));
            failures++;
        } else {
            printf("Removed the agent's setting %s: restart the agent (systemctl restart talvik-agent) for it to "
                   "stop copying its messages.\n",
                   env_file.c_str());
        }
    }
    return failures == 0 ? kCtlExitOk : kCtlExitFailed;
}

}  // namespace

bool ctl_fleet_board_ok(const std::string &board) {
    return board.find('\0') == std::string::npos && uplink_board_id_ok(board.c_str());
}

bool ctl_fleet_exchange_ok(const std::string &exchange) {
    return exchange.find('\0') == std::string::npos && uplink_exchange_ok(exchange.c_str());
}

int ctl_fleet_run(const CtlGlobal &global, int argc, char **argv) {
    if (argc < 2) return ctl_usage_error("fleet", "needs link, status or unlink");
    std::string verb = argv[1];
    if (verb == "link") return fleet_link(global, argc, argv);
    if (verb == "status") return fleet_status(global, argc, argv);
    if (verb == "unlink") return fleet_unlink(global, argc, argv);
    return ctl_usage_error("fleet", "unknown sub-command " + verb + " (link, status or unlink)");
}
