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
//   footprint      nothing enabled; resident memory (VmRSS, sampled every 250 ms) and
//                  CPU time (utime + stime of all threads) from /proc over 30 s
//                  (before: slack and wait, which change how often the cycle wakes and
//                  what a cycle costs).
//
// Trials are spaced by random pauses (5-105 ms for the fault, whose notification rides on
// the 10 ms detection pass and, before, on the broker thread's 100 ms wait; 5-25 ms for
// GPIO commands, which the broker thread reads as they arrive), so that they fall at
// every phase of those periods rather than at one.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <dirent.h>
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

#include "support/agent_launcher.h"
#include "support/broker_client.h"
#include "support/broker_vhost.h"
#include "support/db_fixture.h"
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

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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
    std::string text = read_text("/proc/" + std::to_string(pid) + "/timerslack_ns");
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

    bool start(const std::string &revert) {
        AgentOptions options;
        options.vhost = vhost.name();
        if (!revert.empty()) {
            options.env.push_back({"LD_PRELOAD", getenv("TALVIK_BENCH_REVERT_LIB")});
            options.env.push_back({"TALVIK_BENCH_REVERT", revert});
            if (has_word(revert, "wait")) options.env.push_back({"TALVIK_CYCLE_WAIT_MAX_US", "0"});
        }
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
    std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status"));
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
void pacing(benchmark::State &state, const char *revert, bool fifo) {
    run_once(state, [&]() -> double {
        AgentRun run;
        if (!run.ready()) return failed(state, run.error);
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

void fault_latency(benchmark::State &state, const char *revert) {
    run_once(state, [&]() -> double {
        AgentRun run;
        if (!run.ready()) return failed(state, run.error);
        run.write_latency_database();
        BrokerClient client(run.vhost.name());
        if (!client.declare_queue("agent_fault")) return failed(state, "agent_fault: " + client.error());
        std::atomic<uint32_t> &reading = run.sandbox.board()->readings[0];
        reading.store(0);
        if (!run.start(revert)) return failed(state, run.error);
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

void gpio_response(benchmark::State &state, const char *revert) {
    run_once(state, [&]() -> double {
        AgentRun run;
        if (!run.ready()) return failed(state, run.error);
        run.write_latency_database();
        BrokerClient client(run.vhost.name());
        if (!client.declare_queue("gpio_command") || !client.declare_queue("gpio_response"))
            return failed(state, "gpio queues: " + client.error());
        if (!run.start(revert)) return failed(state, run.error);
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

// --- footprint ---------------------------------------------------------------------------

// utime + stime of process `pid` (all its threads) in seconds; negative when unreadable.
double cpu_seconds(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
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
    std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) / 1024.0;
    }
    return -1;
}

void footprint(benchmark::State &state, const char *revert) {
    run_once(state, [&]() -> double {
        AgentRun run;
        if (!run.ready()) return failed(state, run.error);
        BrokerClient client(run.vhost.name());
        std::string reports = client.bind_private_queue("agent_data");
        if (reports.empty()) return failed(state, "agent_data: " + client.error());
        if (!run.start(revert)) return failed(state, run.error);
        if (!client.receive(reports, 10000)) return failed(state, "no status report");
        std::this_thread::sleep_for(2s);  // past start-up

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
    benchmark::RegisterBenchmark("pacing/slack_only", pacing, "wait", false)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("pacing/after_fifo", pacing, "", true)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    register_pair("fault_latency", fault_latency, "wake");
    register_pair("gpio_response", gpio_response, "wake");
    benchmark::RegisterBenchmark("broker_hop/alone", broker_hop)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    register_pair("footprint", footprint, "slack,wait");

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
