// The end-to-end harness: runs the real talvik-agent (or any command) inside the
// sandbox of scripts/sandbox, with the board simulator's state, the fake reboot/blkid/fwup
// and the agent's folders in a temporary folder of the test, captures its output, waits
// for lines, signals it and collects its exit status. Nothing it starts outlives it.
//
// Where the pieces are comes from the environment that tests/e2e/CMakeLists.txt gives
// every end-to-end test (see harness_paths()).
//
// All of it is used from the test's main thread.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boardsim/boardsim_client.h"
#include "support/tempdir.h"

// Paths of the harness's programs, read once from the environment:
//   TALVIK_AGENT         the talvik-agent executable
//   TALVIK_BOARDSIM_LIB  the simulator library (libtalvik-boardsim.so)
//   TALVIK_BOARDSIM_CLI  the talvik-boardsim program
//   TALVIK_SCRIPTS_DIR   the scripts/ folder (sandbox, broker-link, fakes)
//   TALVIKCTL            the talvikctl program
// A missing variable gives an empty text.
struct HarnessPaths {
    std::string agent;
    std::string boardsim_lib;
    std::string boardsim_cli;
    std::string scripts_dir;
    std::string talvikctl;
};
const HarnessPaths &harness_paths();

// One recorded call of a fake program: wall-clock time and arguments.
struct FakeCall {
    double time = 0;  // seconds since the epoch
    std::vector<std::string> args;
};

// The temporary folder a sandbox runs in, laid out as scripts/sandbox expects:
//   db/ (= /mnt/app/db), backend/ (= /home/talvik/backend), fwup/ (= /mnt/app/fwup),
//   tmp-fwup/ (= /tmp/fwup), fake/ (the fakes' records and scripted answers),
//   metrics/ (= /var/lib/prometheus/node-exporter, where the agent writes its metrics),
//   boardsim.state (the simulator's state, created with the defaults and kept mapped),
//   broker.sock (the relay socket of a sandbox with its own network).
// Removed with everything in it when the object goes.
class AgentSandbox {
  public:
    AgentSandbox();
    ~AgentSandbox();
    AgentSandbox(const AgentSandbox &) = delete;
    AgentSandbox &operator=(const AgentSandbox &) = delete;

    const std::string &path() const { return dir_.path(); }
    std::string file(const std::string &name) const { return dir_.file(name); }
    std::string db_dir() const { return file("db"); }
    std::string backend_dir() const { return file("backend"); }
    std::string fwup_dir() const { return file("fwup"); }
    std::string tmp_fwup_dir() const { return file("tmp-fwup"); }
    std::string fake_dir() const { return file("fake"); }
    std::string metrics_dir() const { return file("metrics"); }
    std::string state_file() const { return file("boardsim.state"); }
    std::string broker_socket() const { return file("broker.sock"); }

    // The simulated board the agent inside will use (shared with it).
    BoardSimState *board() const { return board_; }

    // What the fake blkid prints (bytes as given; std::nullopt: nothing at all).
    void set_blkid_label(const std::optional<std::string> &text);
    // The bytes the fake fwup writes to its standard output.
    void set_fwup_output(const std::string &bytes);
    // The exit status of the fake `name` ("reboot", "blkid", "fwup").
    void set_fake_status(const std::string &name, int status);
    // While held, the fake fwup waits (at most 60 s) before it answers.
    void hold_fwup(bool hold);
    // The recorded calls of the fake `name`, oldest first.
    std::vector<FakeCall> fake_calls(const std::string &name) const;

  private:
    TempDir dir_;
    BoardSimState *board_ = nullptr;
};

// The bus time of the simulated board (see boardsim/boardsim_client.h): how long one SPI
// transfer and one GPIO line-value ioctl hold the agent's calling thread. The tests of
// timing-related behaviour run once with each of kBusTimes.
struct BusTime {
    const char *name;          // letters only: the suffix of a parameterised test's name
    uint32_t spi_transfer_ns;  // per SPI_IOC_MESSAGE
    uint32_t gpio_ioctl_ns;    // per GPIOHANDLE_{GET,SET}_LINE_VALUES_IOCTL
};
// The simulator's own speed: nothing takes time.
inline constexpr BusTime kNoBusTime = {"NoBusTime", 0, 0};
// The board's speed: a 3-byte transfer at 1 MHz holds the caller 24 us, so a sweep of 16
// enabled channels takes 384 us and the 250 us cycle never pauses; a line-value ioctl
// costs a system call of a couple of microseconds.
inline constexpr BusTime kBoardBusTime = {"BoardBusTime", kBoardSimRealSpiTransferNs, 2000};
inline constexpr BusTime kBusTimes[] = {kNoBusTime, kBoardBusTime};

// How to start the agent.
struct AgentOptions {
    std::string vhost;                // TALVIK_BROKER_VHOST; empty: not set (agent uses "/")
    std::optional<std::string> password = std::string("guest");  // TALVIK_BROKER_PASSWORD
    std::vector<std::pair<std::string, std::string>> env;  // further variables
    bool own_network = false;         // sandbox --net: reach the broker only through a
                                      // BrokerLink on the sandbox's broker_socket()
    bool boardsim = true;             // preload the simulator
    std::optional<BusTime> bus_time;  // the simulator's bus time from the agent's first
                                      // device open on: passed into the sandbox as
                                      // TALVIK_BOARDSIM_SPI_TRANSFER_NS and
                                      // TALVIK_BOARDSIM_GPIO_IOCTL_NS, which the simulator
                                      // stores into the state at each device open;
                                      // std::nullopt: neither is set, the state file's
                                      // fields stay as the test left them (0 by default)
    std::vector<std::string> command; // empty: the agent; otherwise this command instead
    bool watchdog_pid = false;        // WATCHDOG_PID set to the process's own id, as systemd
                                      // sets it beside WATCHDOG_USEC (pass that in `env`)
    bool metrics_dir = true;          // false: the sandbox has no
                                      // /var/lib/prometheus/node-exporter (a board without a
                                      // node exporter)
    int stdout_fd = -1;               // >= 0: the command's standard output goes there (a
                                      // pipe the test reads, or lets fill up) instead of to
                                      // agent.stdout, which then stays empty
};

// Which stream of the process.
enum class Stream { out, err };

// One run of the agent (or another command) in a sandbox. stdout and stderr go to the
// files agent.stdout / agent.stderr in the sandbox folder.
class AgentProcess {
  public:
    AgentProcess(AgentSandbox &sandbox, AgentOptions options);
    // Kills the process (SIGKILL, by its pid) if it still runs, and reaps it.
    ~AgentProcess();
    AgentProcess(const AgentProcess &) = delete;
    AgentProcess &operator=(const AgentProcess &) = delete;

    // Starts the sandbox and returns once the command itself runs in it (the sandbox
    // exec's it in the same process, so from then on pid() is the command's). False,
    // with the reason in error(), when that does not happen within `timeout`.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    const std::string &error() const { return error_; }
    pid_t pid() const { return pid_; }

    // Everything written so far, and the same split into lines (without line breaks; an
    // unfinished last line is left out).
    std::string text(Stream stream = Stream::out) const;
    std::vector<std::string> lines(Stream stream = Stream::out) const;
    // Number of lines exactly equal to `line`.
    size_t count(const std::string &line, Stream stream = Stream::out) const;

    // Waits until `stream` has a line exactly equal to `line` (at or after line index
    // `from`). The index of that line, or std::nullopt on time-out or when the process
    // ended without it.
    std::optional<size_t> wait_for_line(const std::string &line, std::chrono::milliseconds timeout,
                                        Stream stream = Stream::out, size_t from = 0);
    // Waits until `done` holds for the lines of `stream`. False on time-out or when the
    // process ended without it.
    bool wait_for(const std::function<bool(const std::vector<std::string> &)> &done,
                  std::chrono::milliseconds timeout, Stream stream = Stream::out);

    // Sends `signal_number` to the process itself. False when it has ended. (The agent
    // installs its handlers before it prints its first line: wait for that line before a
    // SIGINT that should be handled.)
    bool send_signal(int signal_number);

    // Waits for the process to end; its wait status (as from waitpid), or std::nullopt
    // on time-out. Once collected, the status is kept and returned again.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();

    // "exit status N", "killed by signal N" - for messages.
    static std::string describe_status(int status);
    // stdout and stderr so far, for failure messages.
    std::string dump() const;

  private:
    bool reap(bool block);

    AgentSandbox &sandbox_;
    AgentOptions options_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string error_;
};

// The outer end of a --net sandbox's broker relay: relays connections on the sandbox's
// Unix socket to the real broker on 127.0.0.1:5672, or to a test's private node on
// 127.0.0.1:`port` (scripts/broker-link). Running means "broker up" for the agent inside;
// stop() means "broker down" (and drops the relayed connections); freeze() stops the
// relay processes in their tracks.
class BrokerLink {
  public:
    explicit BrokerLink(std::string socket_path, int port = 5672);
    ~BrokerLink();  // stop()
    BrokerLink(const BrokerLink &) = delete;
    BrokerLink &operator=(const BrokerLink &) = delete;

    // Starts the relay and waits until its socket accepts connections. False (with the
    // reason in error()) when it does not within 10 s.
    bool start();
    // Ends the relay and every connection it relays (its whole process group).
    void stop();
    // Ends only the relayed connections; the relay keeps accepting new ones.
    void drop_connections();
    // SIGSTOP / SIGCONT to the relay and its connections.
    void freeze();
    void thaw();
    bool running() const { return pid_ > 0; }
    const std::string &error() const { return error_; }

  private:
    std::string socket_path_;
    int port_;
    pid_t pid_ = -1;
    std::string error_;
};

// Runs a program (no shell) with `args`, waits at most `timeout`, and returns its exit
// status (-1 when it could not run or was killed, -2 on time-out) with stdout and stderr
// together in *output when given.
int run_program(const std::vector<std::string> &args, std::string *output = nullptr,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// run_program with `env` added to this process's environment and `input` on the
// program's standard input (a program that does not read it is not waited for).
int run_with_env(const std::vector<std::string> &args, const std::vector<std::pair<std::string, std::string>> &env,
                 std::string *output = nullptr, const std::string &input = "",
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Waits at most `timeout` for the child `pid` (killing it with SIGKILL then), reads the
// file `out` it wrote its output to into *output when given, and closes `out`. Its exit
// status, -1 when it was killed, -2 on time-out. For variants of run_program.
int wait_program(pid_t pid, int out, std::string *output, std::chrono::milliseconds timeout);
