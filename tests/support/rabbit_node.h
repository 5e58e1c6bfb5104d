// A private RabbitMQ node for tests that need a broker of their own: a second node beside
// a board's, plugins, policies, users, runtime parameters or a broker that is stopped and
// started again. It never touches the shared test broker on 127.0.0.1:5672.
//
// The node is Debian's rabbitmq-server run as this user with everything of its own in a
// temporary folder: node name "talvik-<what>-<pid>-<n>@localhost", an Erlang cookie in its
// own HOME, AMQP and distribution ports picked free on 127.0.0.1 (listening there only),
// its configuration, enabled-plugins file, database (RABBITMQ_MNESIA_BASE) and logs
// (RABBITMQ_LOG_BASE). It registers its name with the machine's port mapper (epmd, which
// the shared broker runs), as any second node would.
//
// The node's own process is the Erlang VM (the start script exec's it), in a process group
// of its own and with a parent-death signal, so it never outlives the test; stop() ends it
// by its pid (SIGTERM, the node's orderly stop) and then its group. start() after stop()
// brings the same node back with its data (durable queues, persistent messages, runtime
// parameters).
//
// Used from one thread.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"

class RabbitNode {
  public:
    // `what` names the node ("board", "central"; letters and digits); `plugins` are enabled
    // on it ("rabbitmq_shovel"). Nothing runs until start().
    RabbitNode(const std::string &what, std::vector<std::string> plugins);
    ~RabbitNode();  // stop()
    RabbitNode(const RabbitNode &) = delete;
    RabbitNode &operator=(const RabbitNode &) = delete;

    // Makes the node also take AMQP over TLS on 127.0.0.1:tls_port() with the server
    // certificate `cert_file` and key `key_file`, issued by `ca_file` (client certificates
    // are not asked for). Called before the first launch().
    void enable_tls(const std::string &ca_file, const std::string &cert_file, const std::string &key_file);
    int tls_port() const { return tls_port_; }

    // Lean settings for a node that shares a small machine with others (several nodes of a
    // cluster, beside the test's own work): one scheduler that sleeps instead of spinning
    // when it has nothing to do, and statistics collected rarely. Called before the first
    // launch().
    void make_lean();

    // The node's Erlang cookie; nodes of one cluster share theirs. set_cookie() is called
    // before the first launch().
    const std::string &cookie() const { return cookie_; }
    void set_cookie(const std::string &cookie) { cookie_ = cookie; }

    // Makes this running node a member of the cluster of the running node `seed` (which
    // has the same cookie): stops its application, joins, starts it again and waits until
    // it takes log-ins. False, with error(), when a step fails.
    bool join(const RabbitNode &seed);

    // Adds lines to the node's rabbitmq.conf ("heartbeat = 3"). Called before the first
    // launch().
    void add_config(const std::string &lines) { extra_config_ += lines + "\n"; }

    // Starts the node (again, on its data) without waiting. False, with error(), when it
    // cannot be started at all.
    bool launch();
    // Waits until the node takes AMQP log-ins (its plugins have started by then). False,
    // with error() and the end of the node's log, when it does not within `timeout` or
    // ends meanwhile.
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(120));
    // launch() and wait_ready().
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(120));
    // Stops the node in order (SIGTERM to its pid), within `timeout`, then kills what is
    // left of its process group. A node that is not running is left alone.
    void stop(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Kills the node at once (SIGKILL to its process group): a machine that is lost, not
    // stopped. start() brings it back on its data.
    void crash();
    bool running();

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &node_name() const { return node_name_; }
    const std::string &dir() const { return dir_.path(); }
    const std::string &error() const { return error_; }
    // The node's log so far (its main log file).
    std::string log() const;

    // The rabbitmqctl program the node is managed with.
    static std::string rabbitmqctl();
    // What rabbitmqctl needs in its environment to manage this node (the node name and the
    // HOME that holds the node's Erlang cookie), for programs that call it themselves.
    std::vector<std::pair<std::string, std::string>> ctl_env() const;
    // Runs rabbitmqctl with `args` against this node, with `input` on its standard input.
    // Its exit status (-1: could not run or killed, -2: time-out), standard output and
    // error together in *output when given.
    int ctl(const std::vector<std::string> &args, std::string *output = nullptr, const std::string &input = "",
            std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  private:
    std::vector<std::pair<std::string, std::string>> server_env() const;
    bool write_files();

    TempDir dir_;
    std::vector<std::string> plugins_;
    std::string node_name_;
    int port_ = 0;
    int dist_port_ = 0;
    int tls_port_ = 0;
    std::string tls_config_;
    std::string cookie_;
    bool lean_ = false;
    std::string extra_config_;
    pid_t pid_ = -1;
    std::string error_;
};

