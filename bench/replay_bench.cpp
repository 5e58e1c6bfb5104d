// How faithfully `talvik-boardsim replay` replays a capture: fault times against the
// original run. Each round is an original run and its replay, as the end-to-end test
// ACaptureReplayedRaisesTheSameFaults runs them (tests/support/replay_scenario.h): the real
// agent in its sandbox on the simulator, against the local broker in a leased virtual
// host, reads a signal played into the board (2 s, 3 faults, 11 events), and the simulator
// records what it read, sweep by sweep (the capture of that run); a fresh agent with the
// same configuration then reads that capture played back. For every event of every round:
//
//   place     where in the signal it happened, as the agent's own rules (talvikctl capture
//             check) find it in what each agent read: replay minus original, in sweeps of
//             the original (its median step). The goal is within 2 sweeps.
//   unpaused  the same, less the time either agent lost to pauses of its own (steps longer
//             than its median) among the readings that decided the event: what the replay
//             itself adds, apart from the machine holding an agent up.
//   noticed   when each agent's notification line came, replay minus original, in ms: the
//             detection pass runs every 10 ms on its own clock, so the same place in the
//             signal is noticed up to a pass apart (two with a delay).
//
// Counters (per bus time; each benchmark runs once): rounds, same_faults (rounds whose
// four event sequences agree: both agents', and the check's of both records), events,
// place_p50_sweeps, place_max_sweeps, place_within_2 (the share of events within 2
// sweeps), unpaused_max_sweeps, noticed_p50_ms, noticed_max_ms, sweep_us.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/agent_launcher.h"
#include "support/broker_vhost.h"
#include "support/e2e_fixture.h"
#include "support/replay_scenario.h"

namespace {

constexpr int kRounds = 5;

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * (values.size() - 1) + 0.5)];
}

// Starts the agent on `sandbox` in `vhost` at the bus time and plays `capture` into it;
// the agent is stopped afterwards. ok false (error set) when any of it fails.
ReplayRun one_run(AgentSandbox &sandbox, const BrokerVhost &vhost, const BusTime &bus, const std::string &capture,
                  const std::string &record) {
    AgentOptions options;
    options.vhost = vhost.name();
    options.bus_time = bus;
    AgentProcess agent(sandbox, options);
    if (::testing::AssertionResult ready = start_until_ready(agent); !ready) {
        ReplayRun failed;
        failed.error = ready.message();
        return failed;
    }
    ReplayRun run = replay_into_agent(sandbox, agent, capture, record);
    agent.send_signal(SIGINT);
    agent.wait_exit(std::chrono::seconds(20));
    return run;
}

void replay(benchmark::State &state, BusTime bus) {
    BrokerVhost vhost;
    if (!vhost.ok()) {
        state.SkipWithError(vhost.error().c_str());
        return;
    }
    std::vector<double> place, unpaused, noticed;
    int same = 0, rounds = 0;
    double sweep_us = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        for (int round = 0; round < kRounds; round++) {
            AgentSandbox sandbox;
            const std::string db = sandbox.db_dir() + "/talvik.db", signal = sandbox.file("signal.json"),
                              original = sandbox.file("original.json"), replayed = sandbox.file("replayed.json");
            write_replay_test_database(db);
            std::ofstream(signal, std::ios::binary) << test_capture_body(replay_test_signal());
            const ReplayRun first = one_run(sandbox, vhost, bus, signal, original);
            const ReplayRun second = first.ok ? one_run(sandbox, vhost, bus, original, replayed) : ReplayRun{};
            if (!first.ok || !second.ok) {
                state.SkipWithError((first.ok ? second.error : first.error).c_str());
                return;
            }
            rounds++;
            const ReplayComparison c = compare_replay(first, second, original, replayed, db);
            if (c.events.empty()) continue;
            same++;
            sweep_us = c.sweep_us;
            for (const ReplayedEvent &e : c.events) {
                const double apart = std::fabs(static_cast<double>(e.made_second_us - e.made_first_us));
                place.push_back(apart / c.sweep_us);
                unpaused.push_back(std::max(0.0, apart - static_cast<double>(e.lost_us)) / c.sweep_us);
                noticed.push_back(std::fabs(static_cast<double>(e.noticed_second_us - e.noticed_first_us)) / 1000.0);
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
    const double within = place.empty() ? NAN
                                        : static_cast<double>(std::count_if(place.begin(), place.end(),
                                                                            [](double p) { return p <= 2.0; })) /
                                              place.size();
    state.counters["rounds"] = rounds;
    state.counters["same_faults"] = same;
    state.counters["events"] = static_cast<double>(place.size());
    state.counters["place_p50_sweeps"] = percentile(place, 0.5);
    state.counters["place_max_sweeps"] = percentile(place, 1.0);
    state.counters["place_within_2"] = within;
    state.counters["unpaused_max_sweeps"] = percentile(unpaused, 1.0);
    state.counters["noticed_p50_ms"] = percentile(noticed, 0.5);
    state.counters["noticed_max_ms"] = percentile(noticed, 1.0);
    state.counters["sweep_us"] = sweep_us;
}

}  // namespace

int main(int argc, char **argv) {
    // Where the harness's programs are: the build's own, unless the environment says.
    setenv("TALVIK_AGENT", TALVIK_BENCH_AGENT, 0);
    setenv("TALVIK_BOARDSIM_LIB", TALVIK_BENCH_BOARDSIM_LIB, 0);
    setenv("TALVIK_BOARDSIM_CLI", TALVIK_BENCH_BOARDSIM_CLI, 0);
    setenv("TALVIK_SCRIPTS_DIR", TALVIK_BENCH_SCRIPTS_DIR, 0);
    setenv("TALVIKCTL", TALVIK_BENCH_TALVIKCTL, 0);
    for (const BusTime &bus : kBusTimes) {
        benchmark::RegisterBenchmark((std::string("replay/") + bus.name).c_str(), replay, bus)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
