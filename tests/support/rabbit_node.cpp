// Private RabbitMQ nodes for tests (see rabbit_node.h): their files, start, readiness,
// orderly stop, and rabbitmqctl against them.
//
// Used from the test's main thread only.
#include "support/rabbit_node.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/agent_launcher.h"
#include "support/broker_client.h"
#include "support/tcp_forwarder.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
constexpr const char *kCtl = "/usr/lib/rabbitmq/bin/rabbitmqctl";

// The chmod() makes the mode exact: the umask can cut the one given to open(), and a file that
// already exists keeps its old one. A short write counts as a failure.
bool write_file(const std::string &path, const std::string &text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok && chmod(path.c_str(), mode) == 0;
}

// A cookie of 32 random letters: only this test's tools can talk to its node.
std::string random_cookie() {
    std::random_device device;
    std::string cookie;
    for (int i = 0; i < 32; i++) cookie.push_back(static_cast<char>('A' + device() % 26));
    return cookie;
}

}  // namespace

// Name and ports are chosen once, here, so a launch() after stop() or crash() brings back the same
// node on the same ports.
RabbitNode::RabbitNode(const std::string &what, std::vector<std::string> plugins)
    : plugins_(std::move(plugins)), port_(free_loopback_port()), dist_port_(free_loopback_port()),
      cookie_(random_cookie()) {
    // The counter is shared by all nodes of the process and the pid separates test programs that
    // run side by side: the first node made with "board" in process 4711 is
    // talvik-board-4711-0@localhost.
    static std::atomic<int> counter{0};
    node_name_ = "talvik-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "@localhost";
}

RabbitNode::~RabbitNode() { stop(); }

// Only prepares text; write_files() puts it into rabbitmq.conf at the next launch().
void RabbitNode::enable_tls(const std::string &ca_file, const std::string &cert_file, const std::string &key_file) {
    tls_port_ = free_loopback_port();
    tls_config_ = "listeners.ssl.default = 127.0.0.1:" + std::to_string(tls_port_) +
                  "\n"
                  "ssl_options.cacertfile = " +
                  ca_file + "\nssl_options.certfile = " + cert_file + "\nssl_options.keyfile = " + key_file +
                  "\n"
                  "ssl_options.verify = verify_none\n"
                  "ssl_options.fail_if_no_peer_cert = false\n";
}

std::string RabbitNode::rabbitmqctl() { return kCtl; }

// Used by the server and the tools alike, so both agree on the node name and find the same cookie
// file through HOME.
std::vector<std::pair<std::string, std::string>> RabbitNode::ctl_env() const {
    return {
        {"RABBITMQ_NODENAME", node_name_},
        {"HOME", dir()},  // .erlang.cookie
        {"RABBITMQ_CONF_ENV_FILE", dir_.file("rabbitmq-env.conf")},
        // The tools find the commands of the node's plugins (shovel_status) through it.
        {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_.file("enabled_plugins")},
    };
}

std::vector<std::pair<std::string, std::string>> RabbitNode::server_env() const {
    std::vector<std::pair<std::string, std::string>> env = ctl_env();
    env.insert(env.end(), {
        {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
        {"RABBITMQ_NODE_PORT", std::to_string(port_)},
        {"RABBITMQ_DIST_PORT", std::to_string(dist_port_)},
        {"RABBITMQ_MNESIA_BASE", dir_.file("mnesia")},
        {"RABBITMQ_LOG_BASE", dir_.file("log")},
        {"RABBITMQ_CONFIG_FILE", dir_.file("rabbitmq.conf")},
        {"RABBITMQ_ADVANCED_CONFIG_FILE", dir_.file("advanced.config")},
        {"RABBITMQ_PID_FILE", dir_.file("node.pid")},
        // Erlang distribution on loopback only; a port mapper it would have to start
        // itself (none running) listens there only as well.
        {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS",
         std::string("-kernel inet_dist_use_interface {127,0,0,1}") +
             (lean_ ? " +S 1:1 +sbwt none +sbwtdcpu none +sbwtdio none" : "")},
        {"ERL_EPMD_ADDRESS", "127.0.0.1"},
        // The start script then exec's the VM, so the pid we hold is the node's own.
        {"RUNNING_UNDER_SYSTEMD", "true"},
    });
    return env;
}

// Runs at every launch(), so the configuration is written anew each time while the database and
// logs in the folder stay.
bool RabbitNode::write_files() {
    std::string cookie_path = dir_.file(".erlang.cookie");
    struct stat info {};
    // The cookie is written only when absent: with mode 0400 an ordinary user could not open it
    // for writing at a second launch. A cookie set after the first launch therefore has no effect.
    if (stat(cookie_path.c_str(), &info) != 0 && !write_file(cookie_path, cookie_, 0400)) {
        error_ = "cannot write the Erlang cookie";
        return false;
    }
    std::string plugins = "[";
    // Builds an Erlang list ended by a full stop: plugins a and b give "[a,b].", none gives "[].".
    for (size_t i = 0; i < plugins_.size(); i++) plugins += (i ? "," : "") + plugins_[i];
    plugins += "].\n";
    // Each optional piece is empty or ends with a newline, so they can be joined without running
    // two settings into one line.
    std::string config = "listeners.tcp.default = 127.0.0.1:" + std::to_string(port_) +
                         "\n"
                         "log.console = false\n"
                         "log.file.level = info\n" +
                         std::string(lean_ ? "collect_statistics_interval = 60000\n" : "") + tls_config_ +
                         extra_config_;
    bool ok = write_file(dir_.file("enabled_plugins"), plugins, 0644) &&
              write_file(dir_.file("rabbitmq.conf"), config, 0644) &&
              write_file(dir_.file("rabbitmq-env.conf"), "", 0644) &&
              write_file(dir_.file("advanced.config"), "[].\n", 0644);
    if (!ok) error_ = "cannot write the node's files in " + dir();
    return ok;
}

bool RabbitNode::launch() {
    // pid_ is positive from the fork until running(), stop() or crash() has reaped the child;
    // until then a second launch() starts nothing.
    if (pid_ > 0) return true;
    if (access(kServer, X_OK) != 0) {
        error_ = std::string(kServer) + " is missing (scripts/install-deps)";
        return false;
    }
    if (port_ <= 0 || dist_port_ <= 0 || !write_files()) {
        if (error_.empty()) error_ = "no free port";
        return false;
    }
    std::vector<std::pair<std::string, std::string>> env = server_env();
    char *argv[] = {const_cast<char *>(kServer), nullptr};
    std::string console = dir_.file("console.log");
    pid_t pid = fork();
    if (pid < 0) {
        error_ = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        // Parent and child both call setpgid(), so the group exists whichever runs first; the
        // later kill(-pid_) calls depend on it.
        setpgid(0, 0);
        // Linux sends this signal when the thread that forked ends, not only the whole process, so
        // launch() belongs on a thread that outlives the node.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The signal mask survives execv(). Signals blocked in the test would stay blocked in the
        // node, and the SIGTERM of stop() might not get through.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int null = open("/dev/null", O_RDONLY);
        int log = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // _exit() skips the exit handlers and stdio buffers copied from the test, which would
        // otherwise run or be flushed twice.
        if (null < 0 || log < 0) _exit(125);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        if (chdir(dir().c_str()) != 0) _exit(125);
        // Keeps the node, which is told that it runs under systemd, from sending its state to a
        // service manager the test itself may run under.
        unsetenv("NOTIFY_SOCKET");
        for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        execv(argv[0], argv);
        _exit(127);
    }
    setpgid(pid, pid);
    pid_ = pid;
    return true;
}

bool RabbitNode::wait_ready(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // Checked before each probe, so a node that dies early fails at once with its console
        // output instead of using up the time-out.
        if (!running()) {
            error_ = "node " + node_name_ + " ended while starting; console:\n" + read_file(dir_.file("console.log")) +
                     "\nlog:\n" + log();
            return false;
        }
        {
            // A successful log-in is the sign of readiness. The inner block ends the probe before
            // the sleep, so each round tries with a new one.
            BrokerClient probe("/", "127.0.0.1", port_);
            if (probe.ok()) return true;
        }
        std::this_thread::sleep_for(250ms);
    }
    std::string text = log();
    // Keeps the last 4000 bytes: a log of 10000 is cut from offset 6000, a shorter one is given
    // whole.
    error_ = "node " + node_name_ + " did not take log-ins within the time-out; log ends:\n" +
             text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    return false;
}

bool RabbitNode::start(std::chrono::milliseconds timeout) { return launch() && wait_ready(timeout); }

// Also reaps: waitpid() gives 0 while the child lives and its pid once it has ended. pid_ is then
// cleared, as the system may give that number to another process.
bool RabbitNode::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        kill(-pid_, SIGKILL);  // whatever the node left in its group
        pid_ = -1;
        return false;
    }
    return true;
}

void RabbitNode::stop(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return;
    // A node paused with SIGSTOP would leave the SIGTERM pending, so it is woken first.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (Clock::now() >= deadline) {
            kill(-pid_, SIGKILL);
            // This wait may block, since SIGKILL cannot be caught or ignored; it leaves no zombie
            // behind.
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    kill(-pid_, SIGKILL);  // helpers of the VM that are still about
    pid_ = -1;
}

void RabbitNode::make_lean() { lean_ = true; }

// The order matters: join_cluster needs the application stopped while the Erlang VM keeps running.
// The first step that fails ends the join, and the steps before it are not undone.
bool RabbitNode::join(const RabbitNode &seed) {
    std::string output;
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-q", "stop_app"},
                                                 std::vector<std::string>{"-q", "join_cluster", seed.node_name()},
                                                 std::vector<std::string>{"-q", "start_app"}}) {
        if (ctl(args, &output) != 0) {
            // args[0] is "-q", so args[1] names the command that failed.
            error_ = "node " + node_name_ + ": rabbitmqctl " + args[1] + ": " + output;
            return false;
        }
    }
    return wait_ready();
}

// Gives the node no chance to close its files. The wait reaps it and clears pid_, without which
// launch() would take it for running.
void RabbitNode::crash() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string RabbitNode::log() const {
    std::string name = node_name_;
    // RabbitMQ names its main log after the node, in the folder server_env() gives as
    // RABBITMQ_LOG_BASE.
    return read_file(dir_.file("log/" + name + ".log"));
}

int RabbitNode::ctl(const std::vector<std::string> &args, std::string *output, const std::string &input,
                    std::chrono::milliseconds timeout) const {
    std::vector<std::string> command = {kCtl};
    command.insert(command.end(), args.begin(), args.end());
    return run_with_env(command, ctl_env(), output, input, timeout);
}
