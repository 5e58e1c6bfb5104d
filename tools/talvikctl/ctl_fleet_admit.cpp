// `talvikctl fleet admit|admit-operator|revoke`: the central broker's side of a fleet, for
// its administrator. Each board gets a user of its own that can do what its link needs and
// nothing else: write on the central exchange only with routing keys of its own identity
// (topic permissions), read on its own command queues, configure nothing. An operator, who
// sends commands and reads copies with `talvikctl --url`, gets exactly what those commands
// need. Passwords are generated here, written to a file of mode 0600, handed to rabbitmqctl
// on its standard input and never printed.
//
// Users and permissions go through rabbitmqctl on a node of the central broker (the
// virtual host is the URL's); the exchange and the board's command queues are declared
// through the URL with the administrator's credentials.
//
// Single-threaded.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ctl_broker.h"
#include "ctl_command.h"
#include "ctl_files.h"
#include "ctl_fleet.h"
#include "ctl_rabbitmqctl.h"
#include "ctl_url.h"

namespace {

constexpr size_t kPasswordLength = 32;  // letters and digits: about 190 bits

// What admit, admit-operator and revoke are told.
struct AdminOptions {
    std::string name;            // the board's identity, or the operator's user name
    std::string url;             // of the central broker, with the fleet's virtual host
    std::string password_file;   // the administrator's password for the URL
    std::string password_out;    // where a new user's password goes
    std::string exchange = kFleetExchange;
    std::string queue_type = "classic";
    std::string node;            // rabbitmqctl's -n
    bool new_password = false;   // give an existing user a new password
    bool keep_queues = false;    // revoke: keep the board's command queues
};

int parse_options(const CtlGlobal &global, const char *verb, int argc, char **argv, AdminOptions *options) {
    options->url = global.url;
    options->password_file = global.password_file;
    if (!global.exchange.empty()) options->exchange = global.exchange;
    const bool revoke = strcmp(verb, "revoke") == 0;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--url" && has_value) {
            options->url = argv[++i];
        } else if (arg == "--password-file" && has_value) {
            options->password_file = argv[++i];
        } else if (arg == "--exchange" && has_value) {
            options->exchange = argv[++i];
        } else if (arg == "--node" && has_value) {
            options->node = argv[++i];
        } else if (arg == "--password-out" && has_value && !revoke) {
            options->password_out = argv[++i];
        } else if (arg == "--new-password" && !revoke) {
            options->new_password = true;
        } else if (arg == "--queue-type" && has_value && strcmp(verb, "admit") == 0) {
            options->queue_type = argv[++i];
            if (options->queue_type != "classic" && options->queue_type != "quorum")
                return ctl_usage_error("fleet", "--queue-type is classic or quorum");
        } else if (arg == "--keep-queues" && revoke) {
            options->keep_queues = true;
        } else if (arg.rfind("--", 0) == 0) {
            return ctl_usage_error("fleet", "unknown option or missing value: " + arg);
        } else if (options->name.empty()) {
            options->name = arg;
        } else {
            return ctl_usage_error("fleet", "unexpected argument " + arg);
        }
    }
    if (options->name.empty()) return ctl_usage_error("fleet", std::string(verb) + " needs a name");
    // The name stands in the permissions' regular expressions and in routing keys.
    if (!ctl_fleet_board_ok(options->name))
        return ctl_usage_error("fleet", "the name must be 1-64 letters, digits, - and _");
    if (options->url.empty()) return ctl_usage_error("fleet", std::string(verb) + " needs --url of the central broker");
    CtlUrl url;
    std::string problem;
    if (!ctl_url_parse(options->url, &url, &problem)) return ctl_usage_error("fleet", problem);
    if (url.has_password && !options->password_file.empty())
        return ctl_usage_error("fleet", "give the password in the URL or in --password-file, not in both");
    if (!ctl_fleet_exchange_ok(options->exchange))
        return ctl_usage_error("fleet", "--exchange must be 1-255 letters, digits and -_.: not beginning with amq.");
    if (options->password_out.empty()) options->password_out = options->name + ".password";
    return kCtlExitOk;
}

// The URL's virtual host.
std::string vhost_of(const std::string &url_text) {
    CtlUrl url;
    std::string problem;
    ctl_url_parse(url_text, &url, &problem);
    explicit_bzero(url.password.data(), url.password.size());
    return url.vhost;
}

// `text` as a regular expression that matches it literally.
std::string regex_quote(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c)) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// rabbitmqctl on the central node: quiet, and on --node when given.
int central_rabbitmqctl(const AdminOptions &options, std::vector<std::string> args, const std::string &input,
                        std::string *output) {
    std::vector<std::string> full = {"-q"};
    if (!options.node.empty()) full.insert(full.end(), {"-n", options.node});
    full.insert(full.end(), args.begin(), args.end());
    return ctl_rabbitmqctl_run(full, input, output);
}

// Runs one rabbitmqctl step; false, with its words on stderr, when it fails.
bool step(const AdminOptions &options, const char *what, std::vector<std::string> args,
          const std::string &input = "", const std::vector<std::string> &secrets = {}) {
    std::string output;
    int status = central_rabbitmqctl(options, std::move(args), input, &output);
    if (status == 0) return true;
    ctl_rabbitmqctl_report(what, status, output, secrets);
    return false;
}

// 1 when the central broker has user `name`, 0 when not, -1 when rabbitmqctl failed.
int user_exists(const AdminOptions &options, const std::string &name) {
    std::string output;
    int status = central_rabbitmqctl(options, {"list_users", "--formatter", "json"}, "", &output);
    CjsonPtr users = status == 0 ? ctl_rabbitmqctl_json(output) : nullptr;
    if (!users) {
        ctl_rabbitmqctl_report("listing the central broker's users", status, output);
        return -1;
    }
    const cJSON *user = nullptr;
    cJSON_ArrayForEach(user, users.get()) {
        if (ctl_json_string(user, "user") == name) return 1;
    }
    return 0;
}

// A password of kPasswordLength letters and digits from the kernel's random source.
bool generate_password(std::string *out) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kLetters = sizeof kAlphabet - 1;  // 62
    out->clear();
    while (out->size() < kPasswordLength) {
        unsigned char bytes[64];
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
        for (unsigned char byte : bytes) {
            // 248 = 4 x 62: the bytes above are dropped, so that every letter is as likely.
            if (byte < 4 * kLetters && out->size() < kPasswordLength) out->push_back(kAlphabet[byte % kLetters]);
        }
        explicit_bzero(bytes, sizeof bytes);
    }
    return true;
}

// Connects to the central broker with the administrator's credentials. false with the
// reason on stderr.
bool connect_central(const AdminOptions &options, CtlBroker *central) {
    std::string password;
    if (!options.password_file.empty() && !ctl_read_password_file(options.password_file, &password)) {
        fprintf(stderr, "talvikctl fleet: cannot read a password from %s\n", options.password_file.c_str());
        return false;
    }
    bool ok = ctl_broker_connect_url(central, options.url, options.password_file.empty() ? nullptr : &password);
    explicit_bzero(password.data(), password.size());
    if (!ok) fprintf(stderr, "talvikctl fleet: central broker: %s\n", central->error.c_str());
    return ok;
}

// Makes sure the central broker has the exchange of the copies and, for a board, the
// board's command queues (of options.queue_type when they are new). false with the reason
// on stderr.
bool declare_central(const AdminOptions &options, bool board_queues) {
    CtlBroker central;
    bool ok = connect_central(options, &central);
    if (!ok) return false;
    ok = ctl_broker_ensure_topic(&central, options.exchange);
    for (const char *queue : kFleetCommandQueues) {
        if (ok && board_queues)
            ok = ctl_broker_ensure_queue(&central, ctl_fleet_command_queue(options.name, queue), options.queue_type);
    }
    if (!ok) fprintf(stderr, "talvikctl fleet: central broker: %s\n", central.error.c_str());
    ctl_broker_close(&central);
    return ok;
}

// Makes the user `options.name` with a new password written to options.password_out, or
// gives an existing user a new one when asked; an existing user otherwise keeps its
// password. *made says whether a password file was written.
bool make_user(const AdminOptions &options, bool *made) {
    *made = false;
    int exists = user_exists(options, options.name);
    if (exists < 0) return false;
    if (exists == 1 && !options.new_password) return true;
    std::string password;
    if (!generate_password(&password)) {
        fprintf(stderr, "talvikctl fleet: cannot make a password: %s\n", strerror(errno));
        return false;
    }
    // The file first: a user whose password nobody has is of no use.
    if (!ctl_write_whole_file(options.password_out, password + "\n", 0600)) {
        fprintf(stderr, "talvikctl fleet: cannot write %s: %s\n", options.password_out.c_str(), strerror(errno));
        explicit_bzero(password.data(), password.size());
        return false;
    }
    std::vector<std::string> secrets = {password};
    bool ok = exists == 1 ? step(options, "changing the user's password", {"change_password", options.name},
                                 password + "\n", secrets)
                          : step(options, "adding the user", {"add_user", options.name}, password + "\n", secrets);
    ctl_forget(secrets);
    explicit_bzero(password.data(), password.size());
    if (!ok) unlink(options.password_out.c_str());
    *made = ok;
    return ok;
}

void say_password(const AdminOptions &options, bool made) {
    if (made)
        printf("Its password is in %s (mode 0600); give it to its holder, and nobody else.\n",
               options.password_out.c_str());
    else
        printf("The user existed and keeps its password (--new-password gives it a new one).\n");
}

int fleet_admit(const CtlGlobal &global, int argc, char **argv) {
    AdminOptions options;
    int usage = parse_options(global, "admit", argc, argv, &options);
    if (usage != kCtlExitOk) return usage;
    const std::string &board = options.name;
    const std::string vhost = vhost_of(options.url);

    bool made = false;
    if (!declare_central(options, true) || !make_user(options, &made)) return kCtlExitFailed;
    // Configure nothing; write the exchange of the copies (with keys "<board>." only, below);
    // read its own command queues.
    const std::string queues = "^" + regex_quote(ctl_fleet_command_queue(board, "")) +
                               "(gpio_command|agent_update|fw_update_cmd|reboot)$";
    bool ok = step(options, "setting the user's permissions",
              {"set_permissions", "-p", vhost, board, "^$", "^" + regex_quote(options.exchange) + "$", queues}) &&
         step(options, "setting the user's topic permissions",
              {"set_topic_permissions", "-p", vhost, board, options.exchange, "^" + regex_quote(board) + "\\.", "^$"});
    if (!ok) return kCtlExitFailed;
    printf("Admitted board \"%s\" to virtual host \"%s\": user \"%s\" may publish to exchange \"%s\" with routing "
           "keys %s.* only, read its command queues %s* and configure nothing.\n",
           board.c_str(), vhost.c_str(), board.c_str(), options.exchange.c_str(), board.c_str(),
           ctl_fleet_command_queue(board, "").c_str());
    say_password(options, made);
    return kCtlExitOk;
}

int fleet_admit_operator(const CtlGlobal &global, int argc, char **argv) {
    AdminOptions options;
    int usage = parse_options(global, "admit-operator", argc, argv, &options);
    if (usage != kCtlExitOk) return usage;
    const std::string vhost = vhost_of(options.url);

    bool made = false;
    if (!declare_central(options, false) || !make_user(options, &made)) return kCtlExitFailed;
    // talvikctl --url makes a private queue of its own (a name "amq.gen-..." the broker
    // picks) and binds it to the exchange of the copies (configure and write on the queue,
    // read on the exchange), reads it, and publishes commands through the default
    // exchange (write on "amq.default").
    const std::string exchange = regex_quote(options.exchange);
    bool ok = step(options, "setting the user's permissions",
              {"set_permissions", "-p", vhost, options.name, "^amq\\.gen-.*$", "^(amq\\.default|amq\\.gen-.*)$",
               "^(" + exchange + "|amq\\.gen-.*)$"});
    if (!ok) return kCtlExitFailed;
    printf("Admitted operator \"%s\" to virtual host \"%s\": user \"%s\" may read the copies on exchange \"%s\" "
           "through private queues of its own and send commands to every board.\n",
           options.name.c_str(), vhost.c_str(), options.name.c_str(), options.exchange.c_str());
    say_password(options, made);
    return kCtlExitOk;
}

int fleet_revoke(const CtlGlobal &global, int argc, char **argv) {
    AdminOptions options;
    int usage = parse_options(global, "revoke", argc, argv, &options);
    if (usage != kCtlExitOk) return usage;
    const std::string vhost = vhost_of(options.url);
    int exists = user_exists(options, options.name);
    if (exists < 0) return kCtlExitFailed;
    // The broker closes the connections of a user it deletes: the board's shovels stop.
    if (exists == 1 && !step(options, "deleting the user", {"delete_user", options.name})) return kCtlExitFailed;
    printf(exists == 1 ? "Deleted user \"%s\" (its connections are closed).\n" : "No user \"%s\".\n",
           options.name.c_str());
    if (options.keep_queues) return kCtlExitOk;

    CtlBroker central;
    if (!connect_central(options, &central)) return kCtlExitFailed;
    int deleted = 0;
    long long dropped = 0;
    bool ok = true;
    for (const char *queue : kFleetCommandQueues) {
        std::string name = ctl_fleet_command_queue(options.name, queue);
        long long messages = ctl_broker_delete_queue(&central, name);
        if (messages == -2) {
            fprintf(stderr, "talvikctl fleet: central broker: %s\n", central.error.c_str());
            ok = false;
            break;
        }
        if (messages >= 0) {
            deleted++;
            dropped += messages;
        }
    }
    ctl_broker_close(&central);
    if (deleted > 0)
        printf("Deleted the %d command queues of \"%s\" in virtual host \"%s\" (%lld command(s) not carried out).\n",
               deleted, options.name.c_str(), vhost.c_str(), dropped);
    return ok ? kCtlExitOk : kCtlExitFailed;
}

}  // namespace

int ctl_fleet_admin_run(const CtlGlobal &global, int argc, char **argv) {
    std::string verb = argv[1];
    if (verb == "admit") return fleet_admit(global, argc, argv);
    if (verb == "admit-operator") return fleet_admit_operator(global, argc, argv);
    return fleet_revoke(global, argc, argv);
}
