// The end-to-end harness: sandbox folders, the agent process and the broker relay.
//
// Processes are started with fork + exec and a parent-death signal, so that none of them
// survives the test process even when it dies; they are ended by their own pid (or the
// process group the harness made for them) and always reaped. Output goes to files, never
// pipes, so a chatty agent cannot block on a test that does not read.
//
// Used from the test's main thread only.
#include "support/agent_launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/capture.h"
#include "support/tempdir.h"
#include "util/raii.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// An unset variable becomes an empty text, because building a std::string from a null pointer is
// undefined. Callers therefore cannot tell unset from empty and test with empty().
std::string env_or_empty(const char *name) {
    const char *value = getenv(name);
    return value ? value : "";
}

bool write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

// In the child after fork: die with the parent, and restore what exec should not inherit.
void child_common() {
    // The parent-death signal survives an ordinary exec but is not passed on by fork, so each
    // forked child has to request it for itself.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A blocked signal mask and ignored signals both survive exec. Without this reset, a program
    // started while the test ignores SIGINT, say, would ignore it too.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
}

// argv for execv from a vector of texts (valid while `args` lives).
std::vector<char *> make_argv(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    // The pointers refer to the texts inside `args`, so changing or destroying that vector before
    // exec leaves them dangling. The cast is there because exec takes non-const char pointers.
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
// "/opt/x" gives "x", and "x" stays "x".
std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// True when process `pid` runs `command` (its arguments as given, the program by name):
// the sandbox's own stages have other command lines.
bool process_runs(pid_t pid, const std::vector<std::string> &command) {
    // The kernel gives the arguments separated by NUL bytes. A process that has ended but is not
    // reaped has an empty command line, so it never matches here and start() has to notice it
    // through reap().
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    size_t start = 0;
    while (start < cmdline.size()) {
        size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        args.push_back(cmdline.substr(start, end - start));
        // Stepping past the NUL keeps empty arguments: "a", NUL, NUL gives {"a", ""}. The NUL that
        // closes the last argument adds no extra entry, because `start` then equals the size.
        start = end + 1;
    }
    if (args.size() != command.size() || args.empty()) return false;
    if (base_name(args[0]) != base_name(command[0])) return false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] != command[i]) return false;
    }
    return true;
}

}  // namespace

const HarnessPaths &harness_paths() {
    // Filled on the first call, so later changes to the environment are not seen. The initialisers
    // are positional and must stay in the order of the struct's fields.
    static const HarnessPaths paths = {
        env_or_empty("TALVIK_AGENT"),       env_or_empty("TALVIK_BOARDSIM_LIB"),
        env_or_empty("TALVIK_BOARDSIM_CLI"), env_or_empty("TALVIK_SCRIPTS_DIR"),
        env_or_empty("TALVIKCTL"),
    };
    return paths;
}

// --- AgentSandbox ------------------------------------------------------------------------

AgentSandbox::AgentSandbox() {
    for (const char *sub : {"db", "backend", "fwup", "tmp-fwup", "fake", "metrics"}) {
        mkdir(file(sub).c_str(), 0755);
    }
    board_ = boardsim_state_create(state_file().c_str());
}

// The destructor body runs before the members are destroyed, so the state is detached while dir_
// and the state file in it still exist.
AgentSandbox::~AgentSandbox() { boardsim_state_detach(board_); }

// An empty text and std::nullopt differ: the first leaves an empty file, the second no file.
void AgentSandbox::set_blkid_label(const std::optional<std::string> &text) {
    std::string path = fake_dir() + "/blkid.label";
    if (text) {
        write_file(path, *text);
    } else {
        unlink(path.c_str());
    }
}

void AgentSandbox::set_fwup_output(const std::string &bytes) { write_file(fake_dir() + "/fwup.output", bytes); }

void AgentSandbox::set_fake_status(const std::string &name, int status) {
    write_file(fake_dir() + "/" + name + ".status", std::to_string(status) + "\n");
}

// The hold is the presence of the file, whose content is empty. Releasing it means removing the
// file.
void AgentSandbox::hold_fwup(bool hold) {
    std::string path = fake_dir() + "/fwup.hold";
    if (hold) {
        write_file(path, "");
    } else {
        unlink(path.c_str());
    }
}

// Each line is one call, with tab-separated fields: the time, then the arguments. "12.5", tab,
// "-o", tab, "x" gives time 12.5 and args {"-o", "x"}.
std::vector<FakeCall> AgentSandbox::fake_calls(const std::string &name) const {
    std::vector<FakeCall> calls;
    for (const std::string &line : split_lines(read_file(fake_dir() + "/" + name + ".calls"))) {
        FakeCall call;
        size_t start = 0;
        bool first = true;
        // `<=` rather than `<`, so that a line ending in a tab still yields its last, empty
        // argument. In that case `start` equals the line's size and substr returns an empty text.
        while (start <= line.size()) {
            size_t tab = line.find('\t', start);
            std::string field = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
            if (first) {
                call.time = strtod(field.c_str(), nullptr);
                first = false;
            } else {
                call.args.push_back(field);
            }
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        calls.push_back(call);
    }
    return calls;
}

// --- AgentProcess ------------------------------------------------------------------------

AgentProcess::AgentProcess(AgentSandbox &sandbox, AgentOptions options)
    : sandbox_(sandbox), options_(std::move(options)) {}

// Once status_ is set the child has been reaped and its pid may belong to another process, so it
// must not be signalled. Otherwise the blocking reap ends soon, as SIGKILL cannot be caught or
// ignored.
AgentProcess::~AgentProcess() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        reap(true);
    }
}

bool AgentProcess::start(std::chrono::milliseconds timeout) {
    const HarnessPaths &paths = harness_paths();
    if (paths.scripts_dir.empty()) {
        error_ = "TALVIK_SCRIPTS_DIR is not set (run the test through ctest)";
        return false;
    }
    // Kept apart from the sandbox's arguments, because process_runs() later compares the process's
    // command line with exactly this vector.
    std::vector<std::string> command = options_.command;
    if (command.empty()) {
        if (paths.agent.empty()) {
            error_ = "TALVIK_AGENT is not set (run the test through ctest)";
            return false;
        }
        command.push_back(paths.agent);
    }
    std::vector<std::string> args = {paths.scripts_dir + "/sandbox"};
    if (options_.own_network) args.push_back("--net");
    if (!options_.metrics_dir) args.push_back("--no-metrics-dir");
    if (options_.boardsim) {
        if (paths.boardsim_lib.empty()) {
            error_ = "TALVIK_BOARDSIM_LIB is not set (run the test through ctest)";
            return false;
        }
        args.push_back("--boardsim");
        args.push_back(paths.boardsim_lib);
    } else {
        args.push_back("--no-boardsim");
    }
    // The folder follows the sandbox's own options, and "--" separates them from the command,
    // whose arguments may begin with dashes too. By default the result is: sandbox --boardsim LIB
    // FOLDER -- AGENT.
    args.push_back(sandbox_.path());
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());

    // Everything the child needs is prepared before fork.
    std::vector<char *> argv = make_argv(args);
    std::string out_path = sandbox_.file("agent.stdout");
    std::string err_path = sandbox_.file("agent.stderr");
    std::string spi_ns, gpio_ns;
    if (options_.bus_time) {
        spi_ns = std::to_string(options_.bus_time->spi_transfer_ns);
        gpio_ns = std::to_string(options_.bus_time->gpio_ioctl_ns);
    }

    // The sandbox writes "exec" to this pipe just before it runs the command, so that a
    // command that ends at once is not mistaken for a sandbox that failed.
    int ready[2];
    // Both ends close on exec, so only the copy at descriptor 3 reaches the sandbox. dup2 clears
    // the flag on a new copy but does nothing when source and target are the same number, which is
    // why a write end that already is 3 goes through fcntl instead.
    if (pipe2(ready, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        return false;
    }
    pid_ = fork();
    if (pid_ < 0) {
        error_ = std::string("fork: ") + strerror(errno);
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    if (pid_ == 0) {
        child_common();
        // fd 3 without close-on-exec: it must survive the exec of the sandbox.
        if (ready[1] == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(ready[1], 3) < 0) _exit(125);
        setenv("TALVIK_SANDBOX_READY_FD", "3", 1);
        // Truncating means that a second run in the same sandbox does not show the lines of the
        // first. Both files are created even when stdout_fd takes the output.
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Status 125 marks a failed setup in the child and 127 a failed exec. Both happen before
        // the command is announced, so start() reports them as a sandbox that ended early.
        if (out < 0 || err < 0 || in < 0) _exit(125);
        // The copies at 0, 1 and 2 stay open across exec, while the descriptors opened above close
        // by themselves.
        dup2(in, 0);
        dup2(options_.stdout_fd >= 0 ? options_.stdout_fd : out, 1);
        dup2(err, 2);
        // Variables that are not wanted are removed explicitly, since the child would otherwise
        // inherit whatever the test process has set.
        if (options_.vhost.empty()) {
            unsetenv("TALVIK_BROKER_VHOST");
        } else {
            setenv("TALVIK_BROKER_VHOST", options_.vhost.c_str(), 1);
        }
        if (options_.password) {
            setenv("TALVIK_BROKER_PASSWORD", options_.password->c_str(), 1);
        } else {
            unsetenv("TALVIK_BROKER_PASSWORD");
        }
        unsetenv("TALVIK_BOARDSIM_STATE");  // the sandbox's own state file
        if (options_.bus_time) {
            setenv(kBoardSimSpiTransferNsEnv, spi_ns.c_str(), 1);
            setenv(kBoardSimGpioIoctlNsEnv, gpio_ns.c_str(), 1);
        } else {
            unsetenv(kBoardSimSpiTransferNsEnv);
            unsetenv(kBoardSimGpioIoctlNsEnv);
        }
        // Applied after the settings above, so an entry here overrides them, even one that was
        // just unset. Only WATCHDOG_PID is set later and wins over an entry of that name.
        for (const auto &[name, value] : options_.env) setenv(name.c_str(), value.c_str(), 1);
        if (options_.watchdog_pid) {
            // The sandbox execs the command in this very process.
            char pid[16];
            // exec keeps the pid, so the value is still right for the command. A 32-bit int needs
            // at most 11 characters and the closing NUL, which fits in 16.
            snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
            setenv("WATCHDOG_PID", pid, 1);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }

    close(ready[1]);
    // Owns the read end, so that every return below closes it.
    UniqueFd ready_read(ready[0]);
    // Non-blocking, because the loop must go on checking for the child's end and the deadline
    // while the pipe is empty. Only a result of 1 counts as the announcement; an empty or closed
    // pipe gives -1 or 0.
    fcntl(ready_read.get(), F_SETFL, O_NONBLOCK);
    bool exec_announced = false;

    // The sandbox replaces itself by the command: wait until the process is the command,
    // so that signals sent from now on reach it and not a setup stage.
    auto deadline = Clock::now() + timeout;
    while (true) {
        if (process_runs(pid_, command)) return true;
        char byte;
        if (!exec_announced && read(ready_read.get(), &byte, 1) == 1) exec_announced = true;
        if (reap(false)) {
            // The command may have been announced and ended between the read above and reap(). Now
            // that the process is gone, a byte it wrote is already in the pipe, so this second
            // read settles the question.
            if (!exec_announced && read(ready_read.get(), &byte, 1) == 1) exec_announced = true;
            if (exec_announced) return true;  // the command ran and has ended already
            error_ = "the sandbox ended before the command ran (" + describe_status(*status_) +
                     "): " + text(Stream::err);
            return false;
        }
        // On time-out the process is left running and pid_ stays set; the destructor ends it.
        if (Clock::now() >= deadline) {
            error_ = "the command did not start within the time-out: " + text(Stream::err);
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
}

std::string AgentProcess::text(Stream stream) const {
    return read_file(sandbox_.file(stream == Stream::out ? "agent.stdout" : "agent.stderr"));
}

std::vector<std::string> AgentProcess::lines(Stream stream) const {
    std::string all = text(stream);
    // Cutting after the last line break hides a line that is still being written. With
    // "ready\nsta" in the file only "ready" is returned, so a waiting test never compares half a
    // line.
    size_t end = all.rfind('\n');
    if (end == std::string::npos) return {};
    all.resize(end + 1);
    return split_lines(all);
}

size_t AgentProcess::count(const std::string &line, Stream stream) const {
    size_t n = 0;
    for (const std::string &each : lines(stream)) n += each == line;
    return n;
}

std::optional<size_t> AgentProcess::wait_for_line(const std::string &line, std::chrono::milliseconds timeout,
                                                  Stream stream, size_t from) {
    std::optional<size_t> found;
    // Each poll rescans from `from`, and the index counts from the start of the output. To wait
    // for a further occurrence, pass the previous result plus 1.
    wait_for(
        [&](const std::vector<std::string> &all) {
            for (size_t i = from; i < all.size(); ++i) {
                if (all[i] == line) {
                    found = i;
                    return true;
                }
            }
            return false;
        },
        timeout, stream);
    return found;
}

bool AgentProcess::wait_for(const std::function<bool(const std::vector<std::string> &)> &done,
                            std::chrono::milliseconds timeout, Stream stream) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        // Checked once more after the process has ended, for its last lines.
        bool ended = !running();
        // `ended` is taken before the output is read. If it is true, the process can write nothing
        // more and this read sees its last lines; the other order could miss lines written between
        // the read and the check. A time-out of zero still gets one check.
        if (done(lines(stream))) return true;
        if (ended || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

bool AgentProcess::send_signal(int signal_number) {
    // running() reaps a child that has ended. If it returns true the child is not yet reaped, so
    // its pid cannot have been reused and kill() cannot hit a stranger.
    if (pid_ <= 0 || !running()) return false;
    return kill(pid_, signal_number) == 0;
}

bool AgentProcess::reap(bool block) {
    // A child can be waited for only once, so the stored status answers all later calls. This is
    // what lets running(), wait_exit() and the destructor be called in any order.
    if (status_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t got;
    do {
        // With WNOHANG a child that still runs gives 0, which ends the retry loop and falls
        // through to false. Only an interrupted call is repeated.
        got = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
        status_ = status;
        return true;
    }
    return false;
}

bool AgentProcess::running() { return pid_ > 0 && !reap(false); }

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // The status is tried before the deadline, so a zero time-out still collects a process that
    // has already ended. A process that was never started returns at once instead of using up the
    // time-out.
    while (!reap(false)) {
        if (pid_ <= 0 || Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

std::string AgentProcess::describe_status(int status) {
    // `status` is the raw value from waitpid, not an exit code: on Linux 256 reads as "exit status
    // 1" and 9 as "killed by signal 9".
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    }
    return "wait status " + std::to_string(status);
}

std::string AgentProcess::dump() const {
    return "--- stdout ---\n" + text(Stream::out) + "--- stderr ---\n" + text(Stream::err) + "---";
}

// --- BrokerLink --------------------------------------------------------------------------

BrokerLink::BrokerLink(std::string socket_path, int port) : socket_path_(std::move(socket_path)), port_(port) {}

BrokerLink::~BrokerLink() { stop(); }

bool BrokerLink::start() {
    if (pid_ > 0) return true;
    const HarnessPaths &paths = harness_paths();
    if (paths.scripts_dir.empty()) {
        error_ = "TALVIK_SCRIPTS_DIR is not set (run the test through ctest)";
        return false;
    }
    std::vector<std::string> args = {paths.scripts_dir + "/broker-link", socket_path_, std::to_string(port_)};
    std::vector<char *> argv = make_argv(args);
    // A socket file left from an earlier relay would satisfy the readiness check below before the
    // new relay listens, and would also keep it from binding to the path.
    unlink(socket_path_.c_str());
    pid_ = fork();
    if (pid_ < 0) {
        error_ = std::string("fork: ") + strerror(errno);
        pid_ = -1;
        return false;
    }
    if (pid_ == 0) {
        child_common();
        setpgid(0, 0);  // its own group: the relay and the connections it forks
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        // Standard error is not redirected, so the relay's messages appear among the test's own.
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    setpgid(pid_, pid_);  // also from here, so that it holds before kill(-pid) below

    // Ready when a connection to the socket succeeds (socat then relays one connection to
    // the broker, which the broker sees as a client that left at once).
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            error_ = "broker-link ended: " + AgentProcess::describe_status(status);
            // The relay has just been reaped, so its pid is forgotten; otherwise stop() would
            // signal a process group that may no longer be ours.
            pid_ = -1;
            return false;
        }
        struct stat info {};
        if (stat(socket_path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
        std::this_thread::sleep_for(5ms);
    }
    error_ = "broker-link did not create " + socket_path_;
    stop();
    return false;
}

void BrokerLink::stop() {
    if (pid_ <= 0) return;
    // The negative pid addresses the whole group, which takes in the per-connection processes.
    // They are not children of this process, so only the relay itself is waited for below.
    kill(-pid_, SIGKILL);
    kill(-pid_, SIGCONT);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Marks the link as down: further calls of stop(), freeze(), thaw() and drop_connections() do
    // nothing, and start() may launch a new relay.
    pid_ = -1;
    // A socket's file stays behind when its process dies, so it is removed here.
    unlink(socket_path_.c_str());
}

void BrokerLink::drop_connections() {
    if (pid_ <= 0) return;
    // The relay forks one process per connection; end those (members of its group other
    // than the relay itself). The relay reaps them.
    DIR *proc = opendir("/proc");
    if (!proc) return;
    while (dirent *entry = readdir(proc)) {
        // atoi gives 0 for entries that are not processes, such as "self" or "meminfo", and these
        // are skipped.
        pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0 || pid == pid_) continue;
        // A process that vanished since readdir makes getpgid return -1, which cannot equal the
        // positive pid_.
        if (getpgid(pid) == pid_) kill(pid, SIGKILL);
    }
    closedir(proc);
}

void BrokerLink::freeze() {
    // The check matters beyond saving a call: with pid_ at -1 the negation would address process
    // 1. Stopped processes keep their sockets open, so the peers meet silence rather than a closed
    // connection.
    if (pid_ > 0) kill(-pid_, SIGSTOP);
}

void BrokerLink::thaw() {
    if (pid_ > 0) kill(-pid_, SIGCONT);
}

// --- run_program -------------------------------------------------------------------------

int run_program(const std::vector<std::string> &args, std::string *output, std::chrono::milliseconds timeout) {
    // Empty input makes the program read from /dev/null.
    return run_with_env(args, {}, output, "", timeout);
}

int run_with_env(const std::vector<std::string> &args, const std::vector<std::pair<std::string, std::string>> &env,
                 std::string *output, const std::string &input, std::chrono::milliseconds timeout) {
    if (args.empty()) return -1;
    char path[] = "/tmp/talvik-run-XXXXXX";
    int out = mkstemp(path);
    if (out < 0) return -1;
    // The file has no name from here on and lives only as long as its descriptors, so nothing is
    // left in /tmp however the run ends.
    unlink(path);
    int in_pipe[2] = {-1, -1};
    if (!input.empty() && pipe2(in_pipe, O_CLOEXEC) != 0) {
        close(out);
        return -1;
    }
    std::vector<char *> argv = make_argv(args);
    pid_t pid = fork();
    if (pid < 0) {
        close(out);
        if (in_pipe[0] >= 0) close(in_pipe[0]);
        if (in_pipe[1] >= 0) close(in_pipe[1]);
        return -1;
    }
    if (pid == 0) {
        child_common();
        int in = in_pipe[0] >= 0 ? in_pipe[0] : open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        // Both streams share one open file and thus one offset, so they append in the order
        // written instead of overwriting each other.
        dup2(out, 1);
        dup2(out, 2);
        for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        // Searches PATH as it is after the variables above were set. A failed exec is seen by the
        // caller as exit status 127.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (in_pipe[0] >= 0) {
        // While this process held a read end itself, a write to a program that had gone would not
        // fail with EPIPE and could block on a full pipe.
        close(in_pipe[0]);
        // Small inputs (a few kB) fit the pipe. A program that ends without reading them
        // makes the write fail with EPIPE, not end this process.
        struct sigaction ignore {}, previous {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous);
        size_t written = 0;
        while (written < input.size()) {
            ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
            // An error ends the writing and drops the rest of the input; the program's exit status
            // is still collected.
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        // This gives the program its end of input. It has to come before the wait, or a program
        // that reads to the end would run into the time-out.
        close(in_pipe[1]);
        sigaction(SIGPIPE, &previous, nullptr);
    }
    return wait_program(pid, out, output, timeout);
}

int wait_program(pid_t pid, int out, std::string *output, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    int status = 0;
    // Stays -2 unless the child is collected within the time-out.
    int result = -2;
    while (true) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped, so it does not remain as a zombie. Its
            // status is not used.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    if (output) {
        output->clear();
        char buffer[4096];
        ssize_t n;
        // The child wrote through the same open file, which left the shared offset at the end of
        // the output; without the rewind nothing would be read.
        lseek(out, 0, SEEK_SET);
        while ((n = read(out, buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(n));
    }
    close(out);
    return result;
}
