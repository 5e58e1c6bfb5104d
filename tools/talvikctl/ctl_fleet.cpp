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

#include <unistd.h>

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ctl_broker.h"
#include "ctl_command.h"
#include "ctl_files.h"
#include "ctl_rabbitmqctl.h"
#include "ctl_url.h"
#include "util/raii.h"
#include "util/settings.h"
#include "util/uplink_names.h"

namespace {

// How the shovels of a link work (rabbitmq_shovel's dynamic shovel parameters).
constexpr int kReconnectDelayS = 5;       // after a lost connection, either end
// Goes to add_common as the shovel's prefetch count. With confirmation required, it is also the
// number of copies that may be sent a second time after a lost connection, because the queue hands
// out unconfirmed ones again.
constexpr int kUplinkPrefetch = 256;      // copies in flight from the board to the centre
// The same holds for commands: one whose confirmation was lost with the connection can reach the
// board twice.
constexpr int kCommandPrefetch = 16;      // commands in flight from the centre to the board
// In MiB, so the default comes to 268435456 bytes. --max-backlog-mb replaces it, and 0 there means
// no bound.
constexpr long kDefaultBacklogMb = 256;   // copies the board keeps while the centre is away

// --- The link's definitions -------------------------------------------------------------

// A URL for the shovels of this node's virtual host `vhost` (a direct connection).
std::string local_uri(const std::string &vhost) { return "amqp:///" + ctl_url_encode(vhost); }

// Takes over `value`, which becomes part of the returned object and must not be freed or attached
// elsewhere. The caller owns the result until it adds it to the parameters array; the strings are
// copied by cJSON.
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

// Everything link_definitions needs, filled by fleet_link once its arguments have passed the
// checks. fleet_link also wipes central_uris, on the failing paths after the plan is made as well
// as on the good one.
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
    // fleet_status reads both of these forms back, so a change here has to be made there too.
    // fleet_link refuses an empty list before it gets this far.
    if (uris.size() == 1) {
        cJSON_AddStringToObject(value, key, uris[0].c_str());
        return;
    }
    cJSON *list = cJSON_AddArrayToObject(value, key);
    for (const std::string &uri : uris) cJSON_AddItemToArray(list, cJSON_CreateString(uri.c_str()));
}



// The definitions of a link, for `rabbitmqctl import_definitions`: the exchange the agent
// copies to and the durable queue that holds the copies until the uplink shovel has them
// confirmed centrally (lazy, bounded by a policy), the board's command queues as the agent
// declares them (so that commands arriving before the agent has run are kept), and the
// five shovels.
std::string link_definitions(const LinkPlan &plan) {
    // The root owns the whole tree: each array and object below is attached to it, and the plain
    // pointers only borrow. The result holds the central URLs with their passwords, so the caller
    // has to wipe it after use.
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
    // Only the durability differs between the queues. A broker refuses a second declaration of a
    // queue with other properties, so the values here must stay the same as in the agent's own
    // declaration.
    auto add_queue = [&](const char *name, bool durable) {
        cJSON *queue = cJSON_CreateObject();
        cJSON_AddStringToObject(queue, "name", name);
        cJSON_AddStringToObject(queue, "vhost", vhost);
        cJSON_AddBoolToObject(queue, "durable", durable);
        cJSON_AddBoolToObject(queue, "auto_delete", false);
        cJSON_AddObjectToObject(queue, "arguments");
        cJSON_AddItemToArray(queues, queue);
    };
    // Durable, so the queue itself outlives a restart of the board's broker; the command queues
    // after it are not.
    add_queue(kFleetUplinkQueue, true);
    for (const char *queue : kFleetCommandQueues) add_queue(queue, false);

    cJSON *bindings = cJSON_AddArrayToObject(root.get(), "bindings");
    cJSON *binding = cJSON_CreateObject();
    cJSON_AddStringToObject(binding, "source", kFleetUplinkExchange);
    cJSON_AddStringToObject(binding, "vhost", vhost);
    cJSON_AddStringToObject(binding, "destination", kFleetUplinkQueue);
    cJSON_AddStringToObject(binding, "destination_type", "queue");
    // On a topic exchange "#" matches any routing key, so each copy reaches the queue whatever
    // kind of message it is.
    cJSON_AddStringToObject(binding, "routing_key", "#");
    cJSON_AddObjectToObject(binding, "arguments");
    cJSON_AddItemToArray(bindings, binding);

    cJSON *policies = cJSON_AddArrayToObject(root.get(), "policies");
    cJSON *policy = cJSON_CreateObject();
    cJSON_AddStringToObject(policy, "vhost", vhost);
    cJSON_AddStringToObject(policy, "name", kFleetPolicy);
    // A regular expression written out by hand, which must be kept in step with kFleetUplinkQueue.
    // The anchors and the escaped dot keep the policy off names such as "talvik.uplink2".
    cJSON_AddStringToObject(policy, "pattern", "^talvik\\.uplink$");
    cJSON_AddStringToObject(policy, "apply-to", "queues");
    // RabbitMQ applies one ordinary policy to a queue, the matching one of highest priority. A
    // broader policy on this virtual host with a priority above 10 would therefore displace the
    // backlog bound.
    cJSON_AddNumberToObject(policy, "priority", 10);
    cJSON *definition = cJSON_AddObjectToObject(policy, "definition");
    cJSON_AddStringToObject(definition, "queue-mode", "lazy");  // the backlog lives on disk
    // With 0 both keys are left out and the queue may grow without a bound. Otherwise a full queue
    // drops its oldest copies and keeps the newest. The product is formed as a double, which holds
    // even the largest permitted value exactly: 1048576 MiB is 2^40 bytes, too much for a 32-bit
    // long.
    if (plan.backlog_mb > 0) {
        cJSON_AddNumberToObject(definition, "max-length-bytes", static_cast<double>(plan.backlog_mb) * 1024 * 1024);
        cJSON_AddStringToObject(definition, "overflow", "drop-head");
    }
    cJSON_AddItemToArray(policies, policy);

    cJSON *parameters = cJSON_AddArrayToObject(root.get(), "parameters");
    // The uplink reads from the local queue and publishes to the central exchange. No
    // dest-exchange-key is set, so a copy keeps the routing key it was published with.
    cJSON *uplink = cJSON_CreateObject();
    cJSON_AddStringToObject(uplink, "src-uri", local_uri(plan.vhost).c_str());
    cJSON_AddStringToObject(uplink, "src-queue", kFleetUplinkQueue);
    add_central_uri(uplink, "dest-uri", plan.central_uris);
    cJSON_AddStringToObject(uplink, "dest-exchange", plan.exchange.c_str());
    add_common(uplink, kUplinkPrefetch);
    cJSON_AddItemToArray(parameters, shovel_parameter(plan.vhost, kFleetUplinkShovel, uplink));
    // One shovel for each command queue, in the opposite direction: the source is this board's own
    // queue at the centre, and the destination is the local broker. Commands for other boards wait
    // in other queues and do not pass through here.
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
    // Printing returns null when memory runs out, and the definitions are then empty. The printed
    // text carries the passwords, so it is overwritten before its memory is given back;
    // explicit_bzero is used because an ordinary memset just before a free may be optimised away.
    std::string definitions = text ? text.get() : "";
    if (text) explicit_bzero(text.get(), strlen(text.get()));
    return definitions;
}

// --- The agent's setting ----------------------------------------------------------------

std::string env_file_text(const std::string &board) {
    // fleet_link compares the whole file with this text, so changing even the wording of the
    // comment lines makes the next link rewrite the file and ask for a restart. The identity needs
    // no quoting, as only letters, digits, - and _ are admitted.
    return "# The fleet uplink (talvikctl fleet link): the agent copies every message it publishes\n"
           "# to this exchange of the local broker, marked with this board's identity.\n" +
           std::string(kUplinkExchangeEnv) + "=" + kFleetUplinkExchange + "\n" + kBoardIdEnv + "=" + board + "\n";
}

// --- link -----------------------------------------------------------------------------

int fleet_link(const CtlGlobal &global, int argc, char **argv) {
    // Works in three stages, each begun only when the one before succeeded: check all arguments,
    // declare the central side, then define the link here and write the agent's setting. A failure
    // before the import leaves the board unchanged, though an exchange or queues already declared
    // at the centre remain there.
    std::vector<std::string> urls;
    std::string board, password_file, env_file = kFleetEnvFile, exchange = kFleetExchange, queue_type = "classic";
    long backlog_mb = kDefaultBacklogMb;
    // argv[0] is "fleet" and argv[1] the verb, so options start at 2. An option given last without
    // its value matches none of the named branches and ends in the "--" one, which is why that
    // message speaks of a missing value too. Whatever does not begin with "--" is taken as a URL,
    // and several may be given for the nodes of a cluster.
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
    // Passwords written in the URLs, to be blotted out of whatever rabbitmqctl says.
    std::vector<std::string> url_passwords;
    // All URLs are checked before anything is contacted. The early returns in this loop first wipe
    // the passwords gathered from the URLs before the failing one.
    for (const std::string &url : urls) {
        CtlUrl parsed;
        std::string problem;
        if (!ctl_url_parse(url, &parsed, &problem)) {
            ctl_forget(url_passwords);
            return ctl_usage_error("fleet", problem);
        }
        if (parsed.has_password && !password_file.empty()) {
            ctl_forget(url_passwords);
            return ctl_usage_error("fleet", "give the password in the URL or in --password-file, not in both");
        }
        // The copy kept in url_passwords lasts until rabbitmqctl has run, since its messages may
        // quote a URL.
        if (parsed.has_password) url_passwords.push_back(parsed.password);
        explicit_bzero(parsed.password.data(), parsed.password.size());
    }
    // A loop of its own, so warnings appear only after all the URLs have been accepted.
    for (const std::string &url : urls) {
        std::string warning = ctl_url_unchecked_warning(url);
        if (!warning.empty()) fprintf(stderr, "talvikctl fleet: warning: %s\n", warning.c_str());
    }

    std::string password;
    // This return has no url_passwords to wipe: with a password file given, the loop above has
    // already refused any URL that carries a password.
    if (!password_file.empty() && !ctl_read_password_file(password_file, &password)) {
        fprintf(stderr, "talvikctl fleet: cannot read a password from %s\n", password_file.c_str());
        return kCtlExitFailed;
    }
    std::string shown;
    for (const std::string &url : urls) shown += (shown.empty() ? "" : ", ") + ctl_url_masked(url);
    LinkPlan plan;
    plan.vhost = global.vhost;
    plan.board = board;
    // A shovel reads no password file, so a password from one is put into each URL here. From now
    // on central_uris holds secrets and has to be wiped on every way out.
    for (const std::string &url : urls)
        plan.central_uris.push_back(ctl_url_for_shovel(password_file.empty() ? url : ctl_url_with_password(url, password)));
    plan.exchange = exchange;
    plan.backlog_mb = backlog_mb;

    // The central side first, through the first node that answers: it proves the URL and
    // the credentials, and the exchange and queues the shovels use exist before they start.
    CtlBroker central;
    bool ok = false;
    std::string failures;
    // Nodes are tried in the order given and the first to accept ends the search. Messages of the
    // nodes that failed are collected, one to a line, for the case that none answers.
    for (const std::string &url : urls) {
        central = CtlBroker{};
        ok = ctl_broker_connect_url(&central, url, password_file.empty() ? nullptr : &password);
        if (ok) break;
        failures += "\n  " + central.error;
    }
    // Each step runs only while `ok` holds, so after a failure the rest is skipped and
    // central.error still describes the step that failed.
    if (ok) ok = ctl_broker_ensure_topic(&central, exchange);
    for (const char *queue : kFleetCommandQueues) {
        if (ok) ok = ctl_broker_ensure_queue(&central, ctl_fleet_command_queue(board, queue), queue_type);
    }
    if (!ok) {
        // Separates two failures. If the first node connected, or a connection is held now, a
        // declaration went wrong and its one error is shown. Otherwise no node could be reached,
        // and the reason for each is listed.
        if (failures.empty() || central.conn)
            fprintf(stderr, "talvikctl fleet: central broker %s: %s\n", shown.c_str(), central.error.c_str());
        else
            fprintf(stderr, "talvikctl fleet: no central broker answered:%s\n", failures.c_str());
        ctl_broker_close(&central);
        explicit_bzero(password.data(), password.size());
        ctl_forget(plan.central_uris);
        ctl_forget(url_passwords);
        return kCtlExitFailed;
    }
    ctl_broker_close(&central);

    std::string definitions = link_definitions(plan);
    std::string output;
    int status = ctl_rabbitmqctl_run({"-q", "import_definitions"}, definitions, &output);
    // Wiped before the status is looked at, so success and failure are both covered.
    explicit_bzero(definitions.data(), definitions.size());
    ctl_forget(plan.central_uris);
    // A password from the file joins those from the URLs, so that ctl_rabbitmqctl_report can blot
    // it out as well. It must be copied before the next line overwrites it, and both branches
    // below then wipe the list.
    if (!password.empty()) url_passwords.push_back(password);
    explicit_bzero(password.data(), password.size());
    if (status != 0) {
        ctl_rabbitmqctl_report("defining the link on this board's broker", status, output, url_passwords);
        ctl_forget(url_passwords);
        return kCtlExitFailed;
    }
    ctl_forget(url_passwords);

    printf("Linked virtual host \"%s\" of this board's broker as board \"%s\" to %s (exchange \"%s\").\n",
           global.vhost.c_str(), board.c_str(), shown.c_str(), exchange.c_str());
    std::string setting = env_file_text(board);
    // An unreadable or missing file reads as "", which never equals the setting, so it is written
    // below. When the text is already the same, linking again neither touches the file nor asks
    // for a restart.
    if (ctl_read_text(env_file) == setting) {
        printf("The agent's setting in %s is already in place.\n", env_file.c_str());
        return kCtlExitOk;
    }
    // Mode 0644 is enough because the file holds only the exchange's name and the board's
    // identity. If writing fails, the shovels are already defined and stay; the message gives both
    // values to be set by hand, and running link again tries the file once more.
    if (!ctl_write_whole_file(env_file, setting, 0644)) {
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
    // The key by which fleet_status finds the state that belongs to a defined shovel.
    std::string name;
    std::string state;   // running, starting, terminated; "" when the node has none
    std::string reason;  // why it terminated
};

// Joins three answers of rabbitmqctl: the defined parameters say which shovels should exist,
// shovel_status says how they fare, and list_queues gives the backlog. Only a failure of the first
// ends the command; without the others it prints "not started" or "unknown". The exit status is 0
// only when every shovel found is running.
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
    int status = ctl_rabbitmqctl_run({"-q", "list_parameters", "-p", global.vhost, "--formatter", "json"}, "", &output);
    if (status != 0) {
        ctl_rabbitmqctl_report("reading the shovels of this board's broker", status, output);
        return kCtlExitFailed;
    }
    CjsonPtr parameters = ctl_rabbitmqctl_json(output);
    // The listing contains the shovels' URLs, which can include passwords, so the raw text is
    // wiped once it has been parsed.
    explicit_bzero(output.data(), output.size());
    std::string board, central_uri, exchange;
    std::vector<ShovelState> shovels;
    const cJSON *parameter = nullptr;
    cJSON_ArrayForEach(parameter, parameters.get()) {
        std::string name = ctl_json_string(parameter, "name");
        // Skips parameters of other components and shovels that are not part of a link, which are
        // recognised by lacking the "talvik-" prefix.
        if (ctl_json_string(parameter, "component") != "shovel" || name.rfind("talvik-", 0) != 0) continue;
        // The value arrives as JSON text inside a JSON string, hence the second parse. If it does
        // not parse, the pointer is null, the cJSON look-ups find nothing, and the shovel is still
        // listed.
        CjsonPtr value(cJSON_Parse(ctl_json_string(parameter, "value").c_str()));
        if (name == kFleetUplinkShovel) {
            const cJSON *uris = cJSON_GetObjectItemCaseSensitive(value.get(), "dest-uri");
            // The counterpart of add_central_uri: a single text is taken directly and a list is
            // walked. `list` is null for a single text, and cJSON_ArrayForEach runs no round over
            // null.
            const cJSON *list = cJSON_IsArray(uris) ? uris : nullptr;
            const cJSON *uri = nullptr;
            if (cJSON_IsString(uris)) central_uri = ctl_url_masked(uris->valuestring);
            cJSON_ArrayForEach(uri, list) {
                if (cJSON_IsString(uri)) central_uri += (central_uri.empty() ? "" : ", ") + ctl_url_masked(uri->valuestring);
            }
            exchange = ctl_json_string(value.get(), "dest-exchange");
        } else {
            // "talvik.cmd.<board>.<queue>"
            std::string source = ctl_json_string(value.get(), "src-queue");
            // The search starts behind the 11 characters of "talvik.cmd.", and an identity has no
            // dot, so the first one found ends it. In "talvik.cmd.kiln-3.q" that is position 17,
            // and the 6 characters from 11 give "kiln-3".
            size_t first = source.find('.', strlen("talvik.cmd."));
            if (source.rfind("talvik.cmd.", 0) == 0 && first != std::string::npos)
                board = source.substr(strlen("talvik.cmd."), first - strlen("talvik.cmd."));
        }
        shovels.push_back({name, "", ""});
    }
    // A missing link also counts as failure, so a script that tests the exit status sees 0 only
    // for a link that exists and runs.
    if (shovels.empty()) {
        printf("No fleet link on virtual host \"%s\" of this board's broker.\n", global.vhost.c_str());
        return kCtlExitFailed;
    }

    status = ctl_rabbitmqctl_run({"-q", "shovel_status", "--formatter", "json"}, "", &output);
    // When the command failed, `states` is null and the loop below does nothing, which leaves each
    // shovel with an empty state.
    CjsonPtr states = status == 0 ? ctl_rabbitmqctl_json(output) : nullptr;
    if (status != 0) ctl_rabbitmqctl_report("reading the shovels' states", status, output);
    const cJSON *state = nullptr;
    cJSON_ArrayForEach(state, states.get()) {
        // shovel_status is asked for the whole node, without a virtual host, so a link of the same
        // names on another one must be filtered out here.
        if (ctl_json_string(state, "vhost") != global.vhost) continue;
        for (ShovelState &shovel : shovels) {
            if (shovel.name != ctl_json_string(state, "name")) continue;
            shovel.state = ctl_json_string(state, "state");
            shovel.reason = ctl_json_string(state, "termination_reason");
        }
    }
    status = ctl_rabbitmqctl_run({"-q", "list_queues", "-p", global.vhost, "name", "messages", "--formatter", "json"}, "",
                             &output);
    CjsonPtr queues = status == 0 ? ctl_rabbitmqctl_json(output) : nullptr;
    // -1 means unknown, and stays when the listing failed or holds no such queue; 0 is a real
    // answer, an empty queue.
    long long backlog = -1;
    const cJSON *queue = nullptr;
    cJSON_ArrayForEach(queue, queues.get()) {
        const cJSON *messages = cJSON_GetObjectItemCaseSensitive(queue, "messages");
        if (ctl_json_string(queue, "name") == kFleetUplinkQueue && cJSON_IsNumber(messages))
            backlog = static_cast<long long>(messages->valuedouble);
    }

    printf("Fleet link of virtual host \"%s\": board \"%s\"\n", global.vhost.c_str(), board.c_str());
    printf("central broker: %s, exchange \"%s\"\n", central_uri.empty() ? "(no uplink)" : central_uri.c_str(),
           exchange.c_str());
    int not_running = 0;
    for (const ShovelState &shovel : shovels) {
        std::string shown = shovel.state.empty() ? "not started" : shovel.state;
        // An empty state counts as not running too, so a shovel that is defined but unknown to the
        // node makes the command fail.
        if (shovel.state != "running") not_running++;
        printf("  %-28s %-12s%s%s\n", shovel.name.c_str(), shown.c_str(), shovel.reason.empty() ? "" : " ",
               shovel.reason.c_str());
    }
    if (backlog >= 0)
        printf("copies waiting for the uplink: %lld\n", backlog);
    else
        printf("copies waiting for the uplink: unknown (no queue %s)\n", kFleetUplinkQueue);
    std::string setting = ctl_read_text(env_file);
    // A missing, an unreadable and an empty file all read as "" and are reported alike.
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
    // Carries on past failures and counts them, so one shovel that cannot be removed does not keep
    // the rest in place. The exchange and command queues on this broker, and everything at the
    // centre, are left as they are.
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
    // The names come from the same constants and function that link_definitions uses, so a queue
    // added to kFleetCommandQueues is covered in both places.
    std::vector<std::string> shovels = {kFleetUplinkShovel};
    for (const char *queue : kFleetCommandQueues) shovels.push_back(ctl_fleet_down_shovel(queue));
    int failures = 0;
    int removed = 0;
    std::string output;
    for (const std::string &shovel : shovels) {
        // Three outcomes: removed, already absent, or failed. Absence is recognised by the words
        // "does not exist" in rabbitmqctl's message and is no failure, so unlink can be repeated
        // or used on a half-made link.
        int status = ctl_rabbitmqctl_run({"-q", "clear_parameter", "-p", global.vhost, "shovel", shovel}, "", &output);
        if (status == 0) {
            removed++;
        } else if (output.find("does not exist") == std::string::npos) {  // not linked (or not whole)
            ctl_rabbitmqctl_report(("removing shovel " + shovel).c_str(), status, output);
            failures++;
        }
    }
    // Its result is not examined, nor is that of deleting the queue, so neither affects the exit
    // status. The policy goes even with --keep-backlog, and the queue that is kept then no longer
    // has the length bound that came from it.
    ctl_rabbitmqctl_run({"-q", "clear_policy", "-p", global.vhost, kFleetPolicy}, "", &output);
    // Comes after the shovels are cleared, so the uplink is not left reading from a deleted queue.
    // Deleting discards the copies still waiting, for good.
    if (!keep_backlog) {
        // The copies nobody will carry any more.
        ctl_rabbitmqctl_run({"-q", "delete_queue", "-p", global.vhost, kFleetUplinkQueue}, "", &output);
    }
    printf("Removed %d shovels of the fleet link from virtual host \"%s\"%s.\n", removed, global.vhost.c_str(),
           keep_backlog ? " (the copies not yet carried are kept)" : "");
    // A file that is not there is no failure, so a second unlink can still succeed.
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

// A std::string may contain a zero byte, but the check behind c_str() sees only the part before
// it: "kiln", a zero byte and anything more would pass as "kiln". Such a string is refused first.
bool ctl_fleet_board_ok(const std::string &board) {
    return board.find('\0') == std::string::npos && uplink_board_id_ok(board.c_str());
}

bool ctl_fleet_exchange_ok(const std::string &exchange) {
    return exchange.find('\0') == std::string::npos && uplink_exchange_ok(exchange.c_str());
}

// Each sub-command receives argc and argv unchanged, with the verb still at index 1; those in this
// file therefore begin reading their options at index 2. A new verb has to be added to both usage
// messages as well.
int ctl_fleet_run(const CtlGlobal &global, int argc, char **argv) {
    if (argc < 2) return ctl_usage_error("fleet", "needs link, status, unlink, admit, admit-operator, revoke or boards");
    std::string verb = argv[1];
    if (verb == "link") return fleet_link(global, argc, argv);
    if (verb == "status") return fleet_status(global, argc, argv);
    if (verb == "unlink") return fleet_unlink(global, argc, argv);
    if (verb == "admit" || verb == "admit-operator" || verb == "revoke") return ctl_fleet_admin_run(global, argc, argv);
    if (verb == "boards") return ctl_fleet_boards_run(global, argc, argv);
    return ctl_usage_error("fleet", "unknown sub-command " + verb +
                                        " (link, status, unlink, admit, admit-operator, revoke or boards)");
}
