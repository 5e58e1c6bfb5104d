// End-to-end figures of the real talvik-agent: the agent runs in the sandbox of
// scripts/sandbox on the board simulator, against the local broker in a leased virtual
// host, exactly as the end-to-end tests run it. Each figure is measured twice in the
// same run, side by side:
//
//   <figure>/before  the agent with the straightforward form put back by the preloaded
//                    libtalvik-bench-revert.so (bench/revert_preload.cpp): "slack" keeps
//                    the default timer slack, "wake" takes away the broker wake-up; and
//                    "wait", the agent's own setting TALVIK_CYCLE_WAIT_MAX_US=0, gives
//                    the plain pacing sleep without the wait on the clock
//   <figure>/after   the agent as built
//
// Figures (each benchmark runs once; its counters are the results):
//   pacing         nothing enabled; cycles per second and status report period over at
//                  least 10 s, between the arrivals of two status reports at a consumer
//                  (before: slack and wait; slack_only: wait, the minimal timer slack
//                  with the plain sleep; after_fifo: the agent as built, its threads switched
//                  to SCHED_FIFO from outside, to show the machine's own wake-up delay
//                  apart from the wait for a core on a loaded machine). Cycles are
//                  counted without touching the agent and with nothing enabled, two ways:
//                    cycles_per_s          the voluntary context switches of the agent's
//                                          main thread (/proc/PID/task/PID/status): one
//                                          per cycle, its pacing sleep (an empty cycle's
//                                          pause is always longer than the wait on the
//                                          clock, so it always sleeps);
//                    cycles_per_s_reports  2000 x (reports - 1) / (last arrival - first
//                                          arrival), a report going out every 2000 cycles.
//                  The second also carries every delay on the road of the reports (broker
//                  thread, broker, consumer) and so is what peers see; the first is the
//                  cycle alone. (An enabled input would let the simulator count cycles,
//                  but that is no longer "nothing enabled".)
//   fault_latency  channel 0 with a window of 4 samples, a greater_than fault (limit 500,
//                  delay 0); 100 trials of: set the simulated reading to 1000, wait for
//                  the "agent_fault" message with "fault_active" true at a consumer; then
//                  back to 0 and wait for the clearing message (before: wake). Latency is
//                  from the simulator write to the consumer's receipt, one clock.
//   gpio_response  100 "steady" commands on "gpio_command", alternating HIGH and LOW;
//                  from the publish to the receipt of the "gpio_response" answer
//                  (before: wake).
//   broker_hop     no agent: 100 messages through a queue of the broker and back to the
//                  sender, the cost of one trip through the broker (a diagnostic).
//   board_*        the real board's bus: all 16 channels enabled (window 4) and every SPI
//                  transfer taking 24 us in the simulator, so a sweep takes at least 384 us
//                  and the cycle never pauses. "before" is the agent of the commit before
//                  the lock hand-off, which scripts/bench builds (TALVIK_BENCH_AGENT_BEFORE).
//                    board_cycles         cycles per second from the simulator's transfers
//                                         over 10 s, against the bus limit of 2604 a second
//                    board_update         100 adc_channel_update messages, publish to the
//                                         "ADC channel 15 updated: ..." line
//                    board_reload         30 reload_config messages, publish to
//                                         "Configuration reloaded from database"
//                    board_gpio_response  gpio_response on that board
//                    board_fault_latency  fault_latency on that board
//   footprint      nothing enabled; resident memory (VmRSS, sampled every 250 ms) and
//                  CPU time (utime + stime of all threads) from /proc over 30 s
//                  (before: slack and wait, which change how often the cycle wakes and
//                  what a cycle costs).
//   capture_*      the capture of the full-rate signal, side by side with capture off
//                  (TALVIK_CAPTURE=off) in the same run, the agent as built otherwise:
//                    capture_pacing/off|on     pacing, nothing enabled
//                    capture_board/off|on      board_cycles on the real board's bus
//                    capture_footprint/off|on  footprint, the ring filled (its window
//                                              of 2 s and its margin of 1 s have passed)
//                    capture_latency/request|fault  with P 2 s and Q 1 s and all 16
//                                              channels enabled (no bus time: 4000 sweeps
//                                              a second, a capture of about 600 kB): 20
//                                              trials of a "capture_request" published,
//                                              or channel 0's reading stepped across its
//                                              fault's limit (activations and clearings
//                                              in turn), to the capture's arrival on
//                                              "agent_capture" at a consumer, which the
//                                              broker delivers only once it holds it
//
// Trials are spaced by random pauses (5-105 ms for the fault, whose notification rides on
// the 10 ms detection pass and, before, on the broker thread's 100 ms wait; 5-25 ms for
// GPIO commands, which the broker thread reads as they arrive), so that they fall at
// every phase of those periods rather than at one.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boardsim/boardsim_client.h"
#include "support/agent_launcher.h"
#include "support/broker_client.h"
#include "support/broker_vhost.h"
#include "support/db_fixture.h"
#include "support/tempdir.h"
#include "support/update_envelope.h"
#include "util/raii.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTrials = 100;
constexpr double kPacingWindowS = 10.0;
constexpr double kFootprintWindowS = 30.0;
constexpr int kFaultId = 1;
constexpr uint32_t kHighReading = 1000;  // above the fault's limit of 500
constexpr int kReplyTimeoutMs = 2000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Nearest-rank percentile p (0-100) of `values` (sorted here).
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::max<size_t>(rank, 1) - 1];
}

// The timer slack of process `pid`'s main thread (the acquisition thread) in ns; -1 when
// unreadable. Shows whether the "slack" revert took effect.
double timer_slack_ns(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/timerslack_ns");
    return text.empty() ? -1 : std::stod(text);
}

// The number of eventfd descriptors process `pid` holds. Shows whether the "wake" revert
// took effect (the broker client's wake-up is the agent's only eventfd).
double eventfd_count(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(dir.c_str());
    if (!fds) return -1;
    int count = 0;
    while (dirent *entry = readdir(fds)) {
        char target[64];
        ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == "anon_inode:[eventfd]") count++;
    }
    closedir(fds);
    return count;
}

// Whether `word` is one of the comma-separated words of `list`.
bool has_word(const std::string &list, const std::string &word) {
    return ("," + list + ",").find("," + word + ",") != std::string::npos;
}

// One agent in a sandbox of its own, in a leased virtual host. With `revert` not empty
// the revert library is preloaded with TALVIK_BENCH_REVERT=revert; the word "wait" in it
// sets TALVIK_CYCLE_WAIT_MAX_US=0 (the plain pacing sleep).
struct AgentRun {
    BrokerVhost vhost;
    AgentSandbox sandbox;
    std::unique_ptr<AgentProcess> agent;
    std::string error;
    std::vector<std::pair<std::string, std::string>> env;  // further settings of the agent

    bool ready() {
        if (!vhost.ok()) error = "no virtual host: " + vhost.error();
        if (!sandbox.board()) error = "no simulator state in " + sandbox.path();
        return error.empty();
    }

    // The configuration of the latency figures: channel 0 sampled with a window of 4
    // (avg_count 1), output 0 enabled, and fault 1 "greater_than 500" on adc-0 without
    // delay or hysteresis. Nothing else is enabled.
    void write_latency_database() {
        TestDatabase db(sandbox.db_dir() + "/talvik.db");
        db.add_channel(0, 1, "bench_ch0", "Raw", 1);
        db.add_output(0, 1, "bench_out0", 0);
        db.add_fault(kFaultId, "bench_fault", 0, 1);
        db.add_condition(kFaultId, "adc-0", "greater_than", 0, 500, 0);
    }

    // The board of the real-board figures: all 16 channels sampled with a window of 4,
    // output 0 enabled, and the same fault on adc-0; every SPI transfer takes the bus
    // time of the board at 1 MHz (24 us), so a sweep takes at least 384 us.
    void write_board_database() {
        TestDatabase db(sandbox.db_dir() + "/talvik.db");
        for (int channel = 0; channel < 16; channel++)
            db.add_channel(channel, 1, ("bench_ch" + std::to_string(channel)).c_str(), "Raw", 1);
        db.add_output(0, 1, "bench_out0", 0);
        db.add_fault(kFaultId, "bench_fault", 0, 1);
        db.add_condition(kFaultId, "adc-0", "greater_than", 0, 500, 0);
        sandbox.board()->spi_transfer_ns.store(kBoardSimRealSpiTransferNs);
    }

    // Starts the agent: the one built, or with `before` the agent of the commit before the
    // lock hand-off, which scripts/bench builds (TALVIK_BENCH_AGENT_BEFORE).
    bool start(const std::string &revert, bool before = false) {
        AgentOptions options;
        options.vhost = vhost.name();
        if (before) {
            const char *path = getenv("TALVIK_BENCH_AGENT_BEFORE");
            if (!path || !*path) {
                error = "no agent of before the hand-off (TALVIK_BENCH_AGENT_BEFORE; scripts/bench builds it)";
                return false;
            }
            options.command = {path};
        }
        if (!revert.empty()) {
            options.env.push_back({"LD_PRELOAD", getenv("TALVIK_BENCH_REVERT_LIB")});
            options.env.push_back({"TALVIK_BENCH_REVERT", revert});
            if (has_word(revert, "wait")) options.env.push_back({"TALVIK_CYCLE_WAIT_MAX_US", "0"});
        }
        options.env.insert(options.env.end(), env.begin(), env.end());
        agent = std::make_unique<AgentProcess>(sandbox, options);
        if (!agent->start()) {
            error = "the agent did not start: " + agent->error();
            return false;
        }
        if (!agent->wait_for_line("System initialized. Starting main loop...", 30s) ||
            !agent->wait_for_line("Connected to RabbitMQ server", 30s)) {
            error = "the agent did not reach its main loop and the broker\n" + agent->dump();
            return false;
        }
        return true;
    }
};

// Runs `measure` once as the benchmark's only iteration; it returns the measured span in
// seconds, or a negative number after it has reported an error.
template <typename Measure> void run_once(benchmark::State &state, Measure measure) {
    for (auto _ : state) {
        double span = measure();
        if (span < 0) break;
        state.SetIterationTime(span);
    }
}

// Reports why a measurement failed; -1 for the measurement to return.
double failed(benchmark::State &state, const std::string &why) {
    fprintf(stderr, "agent_bench: %s\n", why.c_str());
    state.SkipWithError(why.c_str());
    return -1;
}

// --- pacing -----------------------------------------------------------------------------

// The voluntary context switches of thread `tid` of process `pid` so far; -1 when
// unreadable. The acquisition thread (the agent's main thread) makes exactly one per
// cycle when nothing is enabled: the pacing sleep. Its locks are not contended then, and
// a status report adds at most one more (a contended ring_lock) per 2000 cycles.
double voluntary_switches(pid_t pid, pid_t tid) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status"));
    std::string line;
    const std::string key = "voluntary_ctxt_switches:";
    while (std::getline(lines, line)) {
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
    }
    return -1;
}

// Puts every thread of process `pid` at real-time priority (SCHED_FIFO 10). False when
// that is refused.
bool make_fifo(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    if (!tasks) return false;
    bool ok = true;
    while (dirent *entry = readdir(tasks)) {
        pid_t tid = static_cast<pid_t>(atoi(entry->d_name));
        if (tid <= 0) continue;
        sched_param param{};
        param.sched_priority = 10;
        ok = sched_setscheduler(tid, SCHED_FIFO, &param) == 0 && ok;
    }
    closedir(tasks);
    return ok;
}

// `fifo`: the agent's threads run at real-time priority, so that they do not wait for a
// core that other processes hold (a diagnostic of the machine's own wake-up delay).
void pacing(benchmark::State &state, const char *revert, bool fifo, bool capture_off = false) {
    run_once(state, [&]() -> double {
        AgentRun run;
        if (!run.ready()) return failed(state, run.error);
        if (capture_off) run.env.push_back({"TALVIK_CAPTURE", "off"});
        BrokerClient client(run.vhost.name());
        std::string reports = client.bind_private_queue("agent_data");
        if (reports.empty()) return failed(state, "agent_data: " + client.error());
        if (!run.start(revert)) return failed(state, run.error);
        if (fifo && !make_fifo(run.agent->pid())) return failed(state, "cannot switch the agent to SCHED_FIFO");

        // The first report closes a period that began during start-up: the count starts
        // at the second.
        pid_t pid = run.agent->pid();
        if (!client.receive(reports, 10000)) return failed(state, "no first status report");
        std::vector<Clock::time_point> arrivals;
        double switches_start = 0;
        while (arrivals.empty() || seconds(arrivals.back() - arrivals.front()) < kPacingWindowS) {
            if (!client.receive(reports, 10000)) return failed(state, "status reports stopped");
            arrivals.push_back(Clock::now());
            if (arrivals.size() == 1) switches_start = voluntary_switches(pid, pid);
        }
        double switches_end = voluntary_switches(pid, pid);
        double span = seconds(arrivals.back() - arrivals.front());
        if (switches_start < 0 || switches_end < 0) return failed(state, "cannot read the agent's context switches");
        double periods = static_cast<double>(arrivals.size() - 1);
        double shortest = INFINITY, longest = 0;
        for (size_t i = 1; i < arrivals.size(); i++) {
            double period = seconds(arrivals[i] - arrivals[i - 1]);
            shortest = std::min(shortest, period);
            longest = std::max(longest, period);
        }
        // A period far beyond the nominal 0.5 s means the cycle or the road of the report
        // stalled: keep what the agent printed for a look.
        if (longest > 2.0) fprintf(stderr, "agent_bench: a report period of %.3f s\n%s\n", longest, run.agent->dump().c_str());
        state.counters["cycles_per_s"] = (switches_end - switches_start) / span;
        state.counters["cycles_per_s_reports"] = 2000.0 * periods / span;
        state.counters["report_period_s"] = span / periods;
        state.counters["period_min_s"] = shortest;
        state.counters["period_max_s"] = longest;
        state.counters["reports"] = static_cast<double>(arrivals.size());
        state.counters["timerslack_ns"] = timer_slack_ns(run.agent->pid());
        return span;
    });
}

// --- fault notification latency -----------------------------------------------------------

// Whether `body` is the agent_fault notification of the bench fault with "fault_active"
// equal to `active`.
bool is_notification(const std::string &body, bool active) {
    CjsonPtr json(cJSON_ParseWithLength(body.data(), body.size()));
    if (!json) return false;
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(json.get(), "fault_id");
    const cJSON *flag = cJSON_GetObjectItemCaseSensitive(json.get(), "fault_active");
    return cJSON_IsNumber(id) && id->valuedouble == kFaultId && cJSON_IsBool(flag) &&
           static_cast<bool>(cJSON_IsTrue(flag)) == active;
}

void fault_latency(benchmark::State &state, const char *revert, bool board, bool before) {
    run_once(state, [&]() -> double {
        AgentRun run;
        if (!run.ready()) return failed(state, run.error);
        if (board)
            run.write_board_database();
        else
            run.write_latency_database();
        BrokerClient client(run.vhost.name());
        if (!client.declare_queue("agent_fault")) return failed(state, "agent_fault: " + client.error());
        std::atomic<uint32_t> &reading = run.sandbox.board()->readings[0];
        reading.store(0);
        if (!run.start(revert, before)) return failed(state, run.error);
        if (!run.agent->wait_for_line("    Condition: greater_than on adc-0 (thresholds: 0.00-500.00, hysteresis: 0.00)",
                                      1s))
            return failed(state, "the bench fault was not loaded\n" + run.agent->dump());
        std::this_thread::sleep_for(1s);  // the window fills with zeros

        std::mt19937 random(4242);
        std::uniform_int_distribution<int> pause_ms(5, 105);
        std::vector<double> activation, clearing;
        Clock::time_point begin = Clock::now();
        for (int trial = 0; trial < kTrials; trial++) {
            for (bool active : {true, false}) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
                Clock::time_point t0 = Clock::now();
                reading.store(active ? kHighReading : 0);
                std::optional<BrokerMessage> message = client.receive("agent_fault", kReplyTimeoutMs);
                Clock::time_point t1 = Clock::now();
                if (!message) return failed(state, "no notification in trial " + std::to_string(trial));
                if (!is_notification(message->body, active))
                    return failed(state, "unexpected notification: " + message->body);
                (active ? activation : clearing).push_back(seconds(t1 - t0) * 1000.0);
            }
        }
        state.counters["p50_ms"] = percentile(activation, 50);
        state.counters["p99_ms"] = percentile(activation, 99);
        state.counters["max_ms"] = percentile(activation, 100);
        state.counters["clear_p99_ms"] = percentile(clearing, 99);
        state.counters["trials"] = static_cast<double>(activation.size());
        state.counters["eventfds"] = eventfd_count(run.agent->pid());
        return seconds(Clock::now() - begin);
    });
}

// --- GPIO command response time ----------------------------------------------------------

std::string gpio_command(bool high) {
    return std::string("{\"message_type\":\"gpio_command\",\"system_type\":\"generic_board\",\"data\":{"
                       "\"output_id\":0,\"state\":") +
           (high ? "true" : "false") + ",\"action_type\":\"steady\"}}";
}

bool is_success(const std::string &body) {
    CjsonPtr json(cJSON_ParseWithLength(body.data(), body.size()));
    const cJSON *data = json ? cJSON_GetObjectItemCaseSensitive(json.get(), "data") : nullptr;
    const cJSON *status = cJSON_GetObjectItemCaseSensitive(data, "status");
    return cJSON_IsString(status) && std::string(status->valuestring) == "success";
}

void gpio_response(benchmark::State &state, const char *revert, bool board, bool before) {
    run_once(state, [&]() -> double {
        AgentRun run;
        if (!run.ready()) return failed(state, run.error);
        if (board)
            run.write_board_database();
        else
            run.write_latency_database();
        BrokerClient client(run.vhost.name());
        if (!client.declare_queue("gpio_command") || !client.declare_queue("gpio_response"))
            return failed(state, "gpio queues: " + client.error());
        if (!run.start(revert, before)) return failed(state, run.error);
        // The first command waits for the agent's subscription to "gpio_command".
        if (!client.publish("gpio_command", gpio_command(false)) || !client.receive("gpio_response", 15000))
            return failed(state, "no answer to a first GPIO command\n" + run.agent->dump());

        std::mt19937 random(4343);
        std::uniform_int_distribution<int> pause_ms(5, 25);
        std::vector<double> latency;
        Clock::time_point begin = Clock::now();
        for (int trial = 0; trial < kTrials; trial++) {
            bool high = trial % 2 == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
            Clock::time_point t0 = Clock::now();
            if (!client.publish("gpio_command", gpio_command(high)))
                return failed(state, "publish: " + client.error());
            std::optional<BrokerMessage> response = client.receive("gpio_response", kReplyTimeoutMs);
            Clock::time_point t1 = Clock::now();
            if (!response) return failed(state, "no response in trial " + std::to_string(trial));
            if (!is_success(response->body)) return failed(state, "unexpected response: " + response->body);
            if (run.sandbox.board()->outputs[0].load() != (high ? 1u : 0u))
                return failed(state, "output 0 was not driven in trial " + std::to_string(trial));
            latency.push_back(seconds(t1 - t0) * 1000.0);
        }
        state.counters["p50_ms"] = percentile(latency, 50);
        state.counters["p99_ms"] = percentile(latency, 99);
        state.counters["max_ms"] = percentile(latency, 100);
        state.counters["trials"] = static_cast<double>(latency.size());
        state.counters["eventfds"] = eventfd_count(run.agent->pid());
        return seconds(Clock::now() - begin);
    });
}

// --- one broker hop without the agent -------------------------------------------------------

// 100 messages published to a queue of the leased virtual host and received by the same
// client: what one trip through the broker costs on this machine. A GPIO command and its
// response make two such trips, a fault notification one.
void broker_hop(benchmark::State &state) {
    run_once(state, [&]() -> double {
        BrokerVhost vhost;
        if (!vhost.ok()) return failed(state, "no virtual host: " + vhost.error());
        BrokerClient client(vhost.name());
        const std::string queue = "bench_hop";
        if (!client.declare_queue(queue)) return failed(state, "declare: " + client.error());
        std::mt19937 random(4444);
        std::uniform_int_distribution<int> pause_ms(5, 25);
        std::vector<double> latency;
        Clock::time_point begin = Clock::now();
        for (int trial = 0; trial < kTrials; trial++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
            Clock::time_point t0 = Clock::now();
            if (!client.publish(queue, "hop " + std::to_string(trial))) return failed(state, "publish: " + client.error());
            std::optional<BrokerMessage> message = client.receive(queue, kReplyTimeoutMs);
            Clock::time_point t1 = Clock::now();
            if (!message)
                return failed(state, "nothing received in trial " + std::to_string(trial) + ": " + client.error());
            if (message->body != "hop " + std::to_string(trial))
                return failed(state, "trial " + std::to_string(trial) + " received \"" + message->body + "\"");
            latency.push_back(seconds(t1 - t0) * 1000.0);
        }
        client.delete_queue(queue);
        state.counters["p50_ms"] = percentile(latency, 50);
        state.counters["p99_ms"] = percentile(latency, 99);
        state.counters["max_ms"] = percentile(latency, 100);
        return seconds(Clock::now() - begin);
    });
}

// --- the real board's bus time -------------------------------------------------------------

// Follows a file the agent writes its standard output to, from its end at construction,
// and tells when a given line appears. It polls every 50 us, so the moment a line was
// written is known to within that.
class LineTail {
  public:
    explicit LineTail(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ >= 0) lseek(fd_, 0, SEEK_END);
    }
    ~LineTail() {
        if (fd_ >= 0) close(fd_);
    }
    LineTail(const LineTail &) = delete;
    LineTail &operator=(const LineTail &) = delete;
    bool ok() const { return fd_ >= 0; }

    // Waits until a line equal to `line` has been written since the last call. False on
    // time-out.
    bool wait(const std::string &line, std::chrono::milliseconds timeout) {
        Clock::time_point deadline = Clock::now() + timeout;
        for (;;) {
            char chunk[4096];
            ssize_t n;
            while ((n = read(fd_, chunk, sizeof chunk)) > 0) pending_.append(chunk, static_cast<size_t>(n));
            size_t start = 0, end;
            while ((end = pending_.find('\n', start)) != std::string::npos) {
                bool found = pending_.compare(start, end - start, line) == 0;
                start = end + 1;
                if (found) {
                    pending_.erase(0, start);
                    return true;
                }
            }
            pending_.erase(0, start);
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(50us);
        }
    }

  private:
    int fd_;
    std::string pending_;
};

// One sweep of 16 channels at 24 us a transfer, and the most cycles a second the bus allows.
constexpr double kSweepBusUs = 16 * kBoardSimRealSpiTransferNs / 1000.0;
constexpr double kBusLimitCyclesPerS = 1e6 / kSweepBusUs;

// Time thread `tid` of process `pid` has run on a CPU and has waited for one, in ns
// (/proc/PID/task/TID/schedstat); false when unreadable.
bool thread_schedstat(pid_t pid, pid_t tid, double *run_ns, double *wait_ns) {
    std::istringstream fields(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat"));
    return static_cast<bool>(fields >> *run_ns >> *wait_ns);
}

// Cycles per second with 16 channels on the board's bus: the simulator's transfers over
// 10 s, 16 a cycle, against the bus limit of 1e9 / (16 x 24000 ns) = 2604 a second (also
// the best single second of the ten). The
// agent's own overhead per cycle is what the cycle takes beyond its 384 us of bus; the
// acquisition thread's scheduler statistics split the wall time of a cycle into its time
// on a CPU (bus and the agent's own work) and its wait for a CPU that other threads or
// processes held (the machine's share, not the agent's).
void board_cycles(benchmark::State &state, bool before, bool capture_off = false) {
    run_once(state, [&]() -> double {
        AgentRun run;
        if (!run.ready()) return failed(state, run.error);
        if (capture_off) run.env.push_back({"TALVIK_CAPTURE", "off"});
        run.write_board_database();
        BrokerClient client(run.vhost.name());
        std::string reports = client.bind_private_queue("agent_data");
        if (reports.empty()) return failed(state, "agent_data: " + client.error());
        if (!run.start("", before)) return failed(state, run.error);
        if (!client.receive(reports, 15000)) return failed(state, "no status report");
        BoardSimState *board = run.sandbox.board();
        auto transfers = [&] { return board->transfers[0].load() + board->transfers[1].load(); };
        pid_t pid = run.agent->pid();
        double run0 = 0, wait0 = 0, run1 = 0, wait1 = 0;
        Clock::time_point t0 = Clock::now();
        uint64_t start = transfers();
        bool stats = thread_schedstat(pid, pid, &run0, &wait0);
        // Ten windows of a second: the best of them is the rate least disturbed by
        // whatever else the machine ran meanwhile.
        double best_per_s = 0;
        uint64_t window_start = start;
        Clock::time_point window_t0 = t0;
        for (int window = 0; window < static_cast<int>(kPacingWindowS); window++) {
            std::this_thread::sleep_until(t0 + std::chrono::seconds(window + 1));
            uint64_t now_transfers = transfers();
            Clock::time_point now = Clock::now();
            best_per_s = std::max(best_per_s, static_cast<double>(now_transfers - window_start) / 16.0 /
                                                  seconds(now - window_t0));
            window_start = now_transfers;
            window_t0 = now;
        }
        uint64_t end = transfers();
        stats = thread_schedstat(pid, pid, &run1, &wait1) && stats;
        double span = seconds(Clock::now() - t0);
        double cycles = static_cast<double>(end - start) / 16.0;
        double cycles_per_s = cycles / span;
        state.counters["cycles_per_s"] = cycles_per_s;
        state.counters["bus_limit_per_s"] = kBusLimitCyclesPerS;
        state.counters["of_bus_limit"] = cycles_per_s / kBusLimitCyclesPerS;
        state.counters["overhead_us"] = 1e6 / cycles_per_s - kSweepBusUs;
        state.counters["best_s_cycles_per_s"] = best_per_s;
        state.counters["best_s_of_bus_limit"] = best_per_s / kBusLimitCyclesPerS;
        if (stats) {
            state.counters["on_cpu_us"] = (run1 - run0) / 1e3 / cycles;
            state.counters["own_us"] = (run1 - run0) / 1e3 / cycles - kSweepBusUs;
            state.counters["waited_for_cpu_us"] = (wait1 - wait0) / 1e3 / cycles;
        }
        return span;
    });
}

// Configuration updates beside back-to-back sweeps: from the publish of each message on
// "agent_update" to the line that says it is done. `reload`: 30 reload_config messages
// ("Configuration reloaded from database"); otherwise 100 adc_channel_update messages
// for channel 15 ("ADC channel 15 updated: ..."). The span includes one trip through the
// broker (broker_hop) and the operation's own work; what the lock hand-off changes is the
// wait for the lock the cycle holds, at most one sweep per lock taken.
void board_update(benchmark::State &state, bool reload, bool before) {
    run_once(state, [&]() -> double {
        AgentRun run;
        if (!run.ready()) return failed(state, run.error);
        run.write_board_database();
        BrokerClient client(run.vhost.name());
        if (!client.declare_queue("agent_update")) return failed(state, "agent_update: " + client.error());
        LineTail *tail = nullptr;
        if (!run.start("", before)) return failed(state, run.error);
        LineTail lines(run.sandbox.file("agent.stdout"));
        if (!lines.ok()) return failed(state, "cannot read the agent's output");
        tail = &lines;

        auto message = [&](int trial) {
            return reload ? update_envelope("reload_config", R"({"reload_all":true})")
                          : update_envelope("adc_channel_update",
                                            R"({"channel_id":15,"config":{"enabled":true,"name":"u)" +
                                                std::to_string(trial) + R"(","units":"Raw","avg_count":1}})");
        };
        auto done_line = [&](int trial) {
            return reload ? std::string("Configuration reloaded from database")
                          : "ADC channel 15 updated: u" + std::to_string(trial) + " (Raw) - ENABLED";
        };
        // The first waits for the agent's subscription to "agent_update".
        if (!client.publish("agent_update", message(-1)) || !tail->wait(done_line(-1), 15s))
            return failed(state, "the first update was not done\n" + run.agent->dump());

        const int trials = reload ? 30 : kTrials;
        std::mt19937 random(4646);
        std::uniform_int_distribution<int> pause_ms(5, 25);
        std::vector<double> latency;
        Clock::time_point begin = Clock::now();
        for (int trial = 0; trial < trials; trial++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
            Clock::time_point t0 = Clock::now();
            if (!client.publish("agent_update", message(trial))) return failed(state, "publish: " + client.error());
            if (!tail->wait(done_line(trial), std::chrono::milliseconds(10 * kReplyTimeoutMs)))
                return failed(state, "update " + std::to_string(trial) + " was not done\n" + run.agent->dump());
            latency.push_back(seconds(Clock::now() - t0) * 1000.0);
        }
        state.counters["p50_ms"] = percentile(latency, 50);
        state.counters["p99_ms"] = percentile(latency, 99);
        state.counters["max_ms"] = percentile(latency, 100);
        state.counters["sweep_ms"] = kSweepBusUs / 1000.0;
        state.counters["trials"] = static_cast<double>(latency.size());
        return seconds(Clock::now() - begin);
    });
}

// --- footprint ---------------------------------------------------------------------------

// utime + stime of process `pid` (all its threads) in seconds; negative when unreadable.
double cpu_seconds(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields from the third on: state is index 0, utime index 11, stime index 12.
    for (int i = 0; i <= 12 && fields >> field; i++) {
        if (i == 11) utime = std::stoull(field);
        if (i == 12) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Name:   N kB" line of /proc/PID/status in MiB; negative when absent.
double status_mib(pid_t pid, const std::string &name) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) / 1024.0;
    }
    return -1;
}

void footprint(benchmark::State &state, const char *revert, bool capture_off = false) {
    run_once(state, [&]() -> double {
        AgentRun run;
        if (!run.ready()) return failed(state, run.error);
        if (capture_off) run.env.push_back({"TALVIK_CAPTURE", "off"});
        BrokerClient client(run.vhost.name());
        std::string reports = client.bind_private_queue("agent_data");
        if (reports.empty()) return failed(state, "agent_data: " + client.error());
        if (!run.start(revert)) return failed(state, run.error);
        if (!client.receive(reports, 10000)) return failed(state, "no status report");
        std::this_thread::sleep_for(3s);  // past start-up, and the capture ring filled

        pid_t pid = run.agent->pid();
        double cpu_start = cpu_seconds(pid);
        Clock::time_point begin = Clock::now();
        double rss_max = 0, rss_sum = 0;
        int samples = 0;
        while (seconds(Clock::now() - begin) < kFootprintWindowS) {
            double rss = status_mib(pid, "VmRSS");
            if (rss < 0) return failed(state, "the agent ended\n" + run.agent->dump());
            rss_max = std::max(rss_max, rss);
            rss_sum += rss;
            samples++;
            std::this_thread::sleep_for(250ms);
        }
        double cpu_end = cpu_seconds(pid);
        double span = seconds(Clock::now() - begin);
        if (cpu_start < 0 || cpu_end < 0) return failed(state, "cannot read /proc/PID/stat");
        state.counters["rss_max_mib"] = rss_max;
        state.counters["rss_mean_mib"] = rss_sum / samples;
        state.counters["rss_peak_mib"] = status_mib(pid, "VmHWM");
        state.counters["cpu_pct"] = 100.0 * (cpu_end - cpu_start) / span;
        state.counters["timerslack_ns"] = timer_slack_ns(pid);
        return span;
    });
}

// --- capture ---------------------------------------------------------------------------------

constexpr int kCaptureTrials = 20;

// From a trigger (a "capture_request" published, or channel 0 stepped across its fault's
// limit) to the capture's arrival at a consumer of "agent_capture", with P 2 s and Q 1 s
// and all 16 channels enabled.
void capture_latency(benchmark::State &state, bool fault) {
    run_once(state, [&]() -> double {
        AgentRun run;
        if (!run.ready()) return failed(state, run.error);
        {
            TestDatabase db(run.sandbox.db_dir() + "/talvik.db");
            for (int channel = 0; channel < 16; channel++)
                db.add_channel(channel, 1, ("bench_ch" + std::to_string(channel)).c_str(), "Raw", 1);
            db.add_fault(kFaultId, "bench_fault", 0, 1);
            db.add_condition(kFaultId, "adc-0", "greater_than", 0, 500, 0);
        }
        run.env = {{"TALVIK_CAPTURE_PRE_MS", "2000"}, {"TALVIK_CAPTURE_POST_MS", "1000"}};
        BrokerClient client(run.vhost.name());
        if (!client.declare_limited_queue("agent_capture", 20, 32 * 1024 * 1024) ||
            !client.declare_queue("capture_request") || !client.declare_queue("capture_response"))
            return failed(state, "capture queues: " + client.error());
        std::atomic<uint32_t> &reading = run.sandbox.board()->readings[0];
        reading.store(0);
        if (!run.start("")) return failed(state, run.error);
        std::this_thread::sleep_for(3s);  // the ring holds the window before a trigger

        std::mt19937 random(4747);
        std::uniform_int_distribution<int> pause_ms(50, 250);
        std::vector<double> latency;
        double bytes = 0;
        Clock::time_point begin = Clock::now();
        for (int trial = 0; trial < kCaptureTrials; trial++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
            const std::string id = "bench-" + std::to_string(trial);
            Clock::time_point t0 = Clock::now();
            if (fault) {
                reading.store(trial % 2 == 0 ? kHighReading : 0);
            } else if (!client.publish("capture_request", R"({"message_type":"capture_request",)"
                                                          R"("system_type":"generic_board","data":{"request_id":")" +
                                                              id + R"("}})")) {
                return failed(state, "publish: " + client.error());
            }
            std::optional<BrokerMessage> capture = client.receive("agent_capture", 5000);
            Clock::time_point t1 = Clock::now();
            if (!capture) return failed(state, "no capture in trial " + std::to_string(trial) + "\n" + run.agent->dump());
            const std::string expected = fault ? (trial % 2 == 0 ? R"("fault_active":true)" : R"("fault_active":false)")
                                               : R"("request_id":")" + id + "\"";
            if (capture->body.find(expected) == std::string::npos)
                return failed(state, "trial " + std::to_string(trial) + ": not the capture expected");
            if (!fault && !client.receive("capture_response", kReplyTimeoutMs))
                return failed(state, "no answer in trial " + std::to_string(trial));
            latency.push_back(seconds(t1 - t0) * 1000.0);
            bytes = static_cast<double>(capture->body.size());
        }
        state.counters["p50_ms"] = percentile(latency, 50);
        state.counters["p99_ms"] = percentile(latency, 99);
        state.counters["max_ms"] = percentile(latency, 100);
        state.counters["bytes"] = bytes;
        state.counters["trials"] = static_cast<double>(latency.size());
        return seconds(Clock::now() - begin);
    });
}

void register_pair(const char *figure, void (*measure)(benchmark::State &, const char *), const char *revert) {
    for (bool after : {false, true}) {
        std::string name = std::string(figure) + (after ? "/after" : "/before");
        benchmark::RegisterBenchmark(name.c_str(), measure, after ? "" : revert)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Where the harness's programs are: the build's own, unless the environment says.
    setenv("TALVIK_AGENT", TALVIK_BENCH_AGENT, 0);
    setenv("TALVIK_BOARDSIM_LIB", TALVIK_BENCH_BOARDSIM_LIB, 0);
    setenv("TALVIK_BOARDSIM_CLI", TALVIK_BENCH_BOARDSIM_CLI, 0);
    setenv("TALVIK_SCRIPTS_DIR", TALVIK_BENCH_SCRIPTS_DIR, 0);
    setenv("TALVIK_BENCH_REVERT_LIB", TALVIK_BENCH_REVERT_LIB, 0);

    register_pair(
        "pacing", [](benchmark::State &state, const char *revert) { pacing(state, revert, false); }, "slack,wait");
    benchmark::RegisterBenchmark("pacing/slack_only",
                                 [](benchmark::State &state) { pacing(state, "wait", false); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("pacing/after_fifo",
                                 [](benchmark::State &state) { pacing(state, "", true); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    register_pair(
        "fault_latency", [](benchmark::State &state, const char *revert) { fault_latency(state, revert, false, false); },
        "wake");
    register_pair(
        "gpio_response", [](benchmark::State &state, const char *revert) { gpio_response(state, revert, false, false); },
        "wake");
    // The real board's bus time: "before" is the agent of the commit before the lock
    // hand-off (and the send before the pause after a delivery), built by scripts/bench.
    auto register_board = [](const char *figure, auto measure) {
        for (bool before : {true, false}) {
            std::string name = std::string(figure) + (before ? "/before" : "/after");
            benchmark::RegisterBenchmark(name.c_str(), [measure, before](benchmark::State &state) { measure(state, before); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    };
    register_board("board_cycles", [](benchmark::State &state, bool before) { board_cycles(state, before); });
    register_board("board_update", [](benchmark::State &state, bool before) { board_update(state, false, before); });
    register_board("board_reload", [](benchmark::State &state, bool before) { board_update(state, true, before); });
    register_board("board_gpio_response",
                   [](benchmark::State &state, bool before) { gpio_response(state, "", true, before); });
    register_board("board_fault_latency",
                   [](benchmark::State &state, bool before) { fault_latency(state, "", true, before); });
    benchmark::RegisterBenchmark("broker_hop/alone", broker_hop)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    register_pair(
        "footprint", [](benchmark::State &state, const char *revert) { footprint(state, revert); }, "slack,wait");
    // Capture off and on side by side, the agent as built otherwise.
    auto register_capture = [](const char *figure, auto measure) {
        for (bool on : {false, true}) {
            std::string name = std::string(figure) + (on ? "/on" : "/off");
            benchmark::RegisterBenchmark(name.c_str(), [measure, on](benchmark::State &state) { measure(state, !on); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    };
    register_capture("capture_pacing", [](benchmark::State &state, bool off) { pacing(state, "", false, off); });
    register_capture("capture_board", [](benchmark::State &state, bool off) { board_cycles(state, false, off); });
    register_capture("capture_footprint", [](benchmark::State &state, bool off) { footprint(state, "", off); });
    for (bool fault : {false, true})
        benchmark::RegisterBenchmark(fault ? "capture_latency/fault" : "capture_latency/request", capture_latency, fault)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
