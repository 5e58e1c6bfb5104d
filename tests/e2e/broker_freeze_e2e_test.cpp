// The agent and a broker that freezes: the agent runs in a network namespace of its own
// and reaches the real broker through a relay (BrokerLink) that the test stops with
// SIGSTOP for 30 s, so the broker neither answers nor reads while the agent's connection
// stays open. The agent must notice within two heartbeat intervals, keep sampling, come
// back once the relay thaws, answer a GPIO command, and deliver every status report it
// made, the frozen half minute's included.
//
// The broker thread's longest stall is measured from outside (ThreadStallProbe on the
// thread named "talvik-broker"); the reports are counted against the cycles the
// simulator saw (one report every 2000 cycles, each cycle reading channel 4 once).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "support/broker_scenario.h"
#include "support/db_fixture.h"
#include "support/e2e_fixture.h"
#include "support/thread_probe.h"
#include "util/settings.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *kConnected = "Connected to RabbitMQ server";
constexpr const char *kFailed = "Failed to connect to RabbitMQ server";
constexpr const char *kConnectionLost = "Warning: RabbitMQ connection lost: ";
constexpr int kFreezeSeconds = 30;
constexpr int kHeartbeatSeconds = kDefaultHeartbeatSeconds;

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

using BrokerFreezeE2e = AgentE2eTest;

TEST_F(BrokerFreezeE2e, FrozenBrokerIsNoticedSamplingGoesOnNothingIsLost) {
    {
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        db.add_channel(4, 1, "Ramp", "Raw", 1);
        db.add_output(0, 1, "Pump", 0);
    }
    BoardSimState *board = sandbox_.board();
    board->readings[4].store(1);
    // The reading rises every 100 ms, so each report (every 0.5 s or more) is unique.
    std::atomic<bool> ramping{true};
    std::thread ramp([&] {
        while (ramping.load()) {
            uint32_t next = board->readings[4].load() % 1023 + 1;
            board->readings[4].store(next);
            std::this_thread::sleep_for(100ms);
        }
    });
    struct StopRamp {
        std::atomic<bool> &flag;
        std::thread &thread;
        ~StopRamp() {
            flag.store(false);
            if (thread.joinable()) thread.join();
        }
    } stop_ramp{ramping, ramp};

    BrokerLink link(sandbox_.broker_socket());
    ASSERT_TRUE(link.start()) << link.error();
    AgentOptions options;
    options.own_network = true;
    ASSERT_NE(start_agent(options), nullptr);
    ThreadStallProbe probe(agent_->pid(), "talvik-broker");
    ASSERT_TRUE(agent_->wait_for_line(kConnected, 15s)) << agent_->dump();
    std::unique_ptr<BrokerClient> commands = new_client();
    ASSERT_TRUE(commands->declare_queue(kQueueGpioCommand)) << commands->error();
    ASSERT_TRUE(commands->declare_queue(kQueueGpioResponse)) << commands->error();

    // Every report received, in order (duplicates too): waits up to `wait` for the first,
    // then takes the rest until none comes for half a second.
    std::vector<std::string> bodies;
    auto take_reports = [&](std::chrono::milliseconds wait) {
        while (std::optional<BrokerMessage> report = next_report(wait)) {
            bodies.push_back(report->body);
            wait = 500ms;
        }
    };
    take_reports(3s);
    ASSERT_FALSE(bodies.empty()) << agent_->dump();

    link.freeze();
    auto frozen_at = std::chrono::steady_clock::now();
    uint64_t reads_at_freeze = board->channel_reads[4].load();
    // Given up when a reply is overdue (10 s) or, at the latest, when two heartbeat
    // intervals passed without a word from the broker.
    bool lost_line = agent_->wait_for(
        [](const std::vector<std::string> &lines) {
            return std::any_of(lines.begin(), lines.end(),
                               [](const std::string &line) { return line.rfind(kConnectionLost, 0) == 0; });
        },
        std::chrono::seconds(kFreezeSeconds));
    double noticed_after = seconds_between(frozen_at, std::chrono::steady_clock::now());
    std::this_thread::sleep_until(frozen_at + std::chrono::seconds(kFreezeSeconds));
    uint64_t reads_during_freeze = board->channel_reads[4].load() - reads_at_freeze;
    link.thaw();
    auto thawed_at = std::chrono::steady_clock::now();
    bool reconnected = agent_->wait_for(
        [](const std::vector<std::string> &lines) { return std::count(lines.begin(), lines.end(), kConnected) == 2; },
        20s);
    double back_after = seconds_between(thawed_at, std::chrono::steady_clock::now());
    ASSERT_TRUE(reconnected) << agent_->dump();

    // A command sent after the thaw is carried out and answered.
    ASSERT_TRUE(commands->publish(kQueueGpioCommand,
                                  R"({"message_type":"gpio_command","system_type":"generic_board","data":)"
                                  R"({"output_id":0,"state":true,"action_type":"steady"}})"));
    std::optional<BrokerMessage> answer = commands->receive(kQueueGpioResponse, 15000);
    ASSERT_TRUE(answer) << agent_->dump();
    EXPECT_NE(answer->body.find("\"Steady state set\""), std::string::npos) << answer->body;
    EXPECT_EQ(board->outputs[0].load(), 1u);

    // An orderly stop sends what is still held; then every report made must be here.
    ASSERT_TRUE(agent_->send_signal(SIGINT));
    std::optional<int> status = agent_->wait_exit(30s);
    ASSERT_TRUE(status) << agent_->dump();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << AgentProcess::describe_status(*status);
    probe.stop();
    take_reports(3s);
    uint64_t made = board->channel_reads[4].load() / kStatusPeriodCycles;
    std::set<std::string> distinct(bodies.begin(), bodies.end());
    ScenarioFigures figures;
    figures.name = "agent, broker frozen 30 s";
    figures.accepted = made;
    figures.delivered = std::min<uint64_t>(distinct.size(), made);
    figures.lost = made - figures.delivered;
    figures.duplicated = bodies.size() - distinct.size();
    figures.refused = 0;  // no line says otherwise (checked below)
    figures.longest_stall_ms = probe.longest_stall_ms();
    print_figures(figures);
    fprintf(stderr,
            "figures: agent, broker frozen 30 s: noticed after %.1f s, connected again %.1f s after the thaw, "
            "%llu cycles sampled while frozen\n",
            noticed_after, back_after, static_cast<unsigned long long>(reads_during_freeze));

    EXPECT_TRUE(lost_line) << agent_->dump();
    EXPECT_LE(noticed_after, 2.0 * kHeartbeatSeconds + 1.0);
    // Sampling went on at its pace (a cycle takes at least 250 us; a busy machine slows it).
    EXPECT_GT(reads_during_freeze, 20000u);
    EXPECT_LT(back_after, 16.0);
    EXPECT_TRUE(probe.found());
    // A connect attempt through the frozen relay waits out the 10 s handshake time-out;
    // nothing else holds the thread that long.
    EXPECT_LT(figures.longest_stall_ms, (kHeartbeatSeconds + 2) * 1000);
    EXPECT_EQ(figures.lost, 0u) << "made " << made << ", received " << distinct.size();
    EXPECT_EQ(distinct.size(), made);
    EXPECT_EQ(agent_->count("Warning: RabbitMQ outbound queue full; refusing messages"), 0u);
}
