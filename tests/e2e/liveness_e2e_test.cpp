// The agent's liveness under the broker settings an installation may choose: a RabbitMQ
// node of the test's own (never the shared broker) whose `heartbeat` setting the cases
// change, and the real agent in its sandbox with a network of its own whose broker is
// that node, under a stand-in for systemd with WatchdogSec=2s.
//
//   - With the broker asking for a heartbeat of 1 s, of 3 s, or none (the agent's 10 s
//     then), a run of 10 s pulses loses no connection, each command is carried out once,
//     and the keep-alives to systemd never pause for a second.
//   - Three 10 s pulses wait when the broker freezes during the first: the agent notices
//     within the rest of that pulse and two heartbeat intervals, not after all three; once
//     the broker is back every pulse has run exactly once (the first, whose acknowledgement
//     was lost with the frozen connection, is not run again when it comes back).
//
// Each case prints its figures. The node takes seconds to start, so the program starts it
// once for all its cases and runs as one CTest test; the agent's queues are emptied before
// each case. The heartbeat a new connection is offered is changed on the running node.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/rabbitmq_handler.h"
#include "support/agent_launcher.h"
#include "support/broker_client.h"
#include "support/db_fixture.h"
#include "support/e2e_fixture.h"
#include "support/notify_socket.h"
#include "support/rabbit_node.h"
#include "util/settings.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPulseMs = 10000;
const std::string kLost = "Warning: RabbitMQ connection lost: ";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

RabbitNode *node = nullptr;
std::string node_error;

class NodeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        Clock::time_point start = Clock::now();
        node = new RabbitNode("liveness", {});
        node->make_lean();
        node->add_config("heartbeat = 3");
        if (!node->start()) node_error = node->error();
        fprintf(stderr, "liveness: node started in %.1f s\n", seconds(Clock::now() - start));
    }
    void TearDown() override {
        delete node;
        node = nullptr;
    }
};

const ::testing::Environment *const kNodeEnvironment = ::testing::AddGlobalTestEnvironment(new NodeEnvironment);

// Lines of the agent that start with `prefix`.
size_t count_prefix(const AgentProcess &agent, const std::string &prefix) {
    size_t n = 0;
    for (const std::string &line : agent.lines()) n += line.rfind(prefix, 0) == 0;
    return n;
}

class LivenessE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node_error, "");
        ASSERT_TRUE(node->running());
        client_ = std::make_unique<BrokerClient>("/", "127.0.0.1", node->port());
        ASSERT_TRUE(client_->ok()) << client_->error();
        for (const char *queue : {kQueueGpioCommand, kQueueGpioResponse, kQueueAgentFault})
            ASSERT_TRUE(client_->delete_queue(queue)) << client_->error();
        ASSERT_TRUE(client_->declare_queue(kQueueGpioCommand)) << client_->error();
        ASSERT_TRUE(client_->declare_queue(kQueueGpioResponse)) << client_->error();
        {
            TestDatabase db(sandbox_.db_dir() + "/talvik.db");
            db.add_output(0, 1, "Pump", 0);
        }
    }

    void TearDown() override {
        if (agent_ && agent_->running()) {
            agent_->send_signal(SIGINT);
            agent_->wait_exit(20s);
        }
    }

    // The heartbeat the node offers new connections, in seconds (0: none).
    void offer_heartbeat(int heartbeat_s) {
        std::string output;
        ASSERT_EQ(node->ctl({"eval", "application:set_env(rabbit, heartbeat, " + std::to_string(heartbeat_s) + ")."},
                            &output),
                  0)
            << output;
    }

    // Starts the agent against the node under a watchdog of 2 s and waits until it has
    // reported the heartbeat it agreed on.
    void start_agent(int expected_heartbeat_s) {
        link_ = std::make_unique<BrokerLink>(sandbox_.broker_socket(), node->port());
        ASSERT_TRUE(link_->start()) << link_->error();
        socket_ = std::make_unique<NotifySocket>(sandbox_.file("notify.sock"));
        ASSERT_TRUE(socket_->ok());
        AgentOptions options;
        options.own_network = true;
        options.env = {{"NOTIFY_SOCKET", socket_->path()}, {"WATCHDOG_USEC", "2000000"}};
        options.watchdog_pid = true;
        agent_ = std::make_unique<AgentProcess>(sandbox_, options);
        ASSERT_TRUE(agent_->start()) << agent_->error();
        ASSERT_TRUE(agent_->wait_for_line(
            "RabbitMQ heartbeat negotiated: " + std::to_string(expected_heartbeat_s) + " s", 30s))
            << agent_->dump();
    }

    // Waits for `count` answers on gpio_response; false when one does not come in time.
    bool wait_answers(int count, std::chrono::milliseconds each) {
        for (int i = 0; i < count; i++) {
            std::optional<BrokerMessage> answer = client_->receive(kQueueGpioResponse, static_cast<int>(each.count()));
            if (!answer) return false;
            if (answer->body.find("\"Pulse completed\"") == std::string::npos) return false;
        }
        return true;
    }

    // Pulses the simulated board saw on output 0: its rising edges.
    uint64_t pulses_seen() const { return (sandbox_.board()->output_changes[0].load() + 1) / 2; }

    // The run of pulses at one heartbeat setting: none lost, one pulse per command, and
    // the keep-alives kept coming, each figure printed.
    void run_pulses(const char *what, int offered_s, int expected_s, int pulses) {
        offer_heartbeat(offered_s);
        start_agent(expected_s);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(socket_->wait_for_assignment("WATCHDOG=1", 10s)) << agent_->dump();
        for (int i = 0; i < pulses; i++) ASSERT_TRUE(client_->publish(kQueueGpioCommand, gpio_pulse_command(0, kPulseMs)));
        ASSERT_TRUE(agent_->wait_for_line("Starting pulse on GPIO output 0: HIGH for 10000ms", 10s)) << agent_->dump();
        Clock::time_point began = Clock::now();
        bool answered = wait_answers(pulses, std::chrono::milliseconds(kPulseMs + 15000));
        Clock::time_point ended = Clock::now();
        std::this_thread::sleep_for(1s);  // a command run twice would have started by now

        const size_t lost = count_prefix(*agent_, kLost);
        const size_t completed = agent_->count("Pulse completed on GPIO output 0");
        const std::chrono::milliseconds gap = longest_gap(socket_->messages(), "WATCHDOG=1", began, ended);
        fprintf(stderr,
                "figures: %s: %d pulses of 10 s: %zu connections lost, %zu pulses carried out (board: %llu), "
                "longest gap between WATCHDOG=1 %lld ms (WatchdogSec=2s)\n",
                what, pulses, lost, completed, static_cast<unsigned long long>(pulses_seen()),
                static_cast<long long>(gap.count()));
        EXPECT_TRUE(answered) << agent_->dump();
        EXPECT_EQ(lost, 0u) << agent_->dump();
        EXPECT_EQ(agent_->count("Connected to RabbitMQ server"), 1u) << agent_->dump();
        EXPECT_EQ(completed, static_cast<size_t>(pulses)) << agent_->dump();
        EXPECT_EQ(pulses_seen(), static_cast<uint64_t>(pulses));
        EXPECT_LT(gap, 1000ms);
        EXPECT_EQ(agent_->text().find("Warning: health: "), std::string::npos) << agent_->dump();
    }

    AgentSandbox sandbox_;
    std::unique_ptr<BrokerClient> client_;
    std::unique_ptr<BrokerLink> link_;
    std::unique_ptr<NotifySocket> socket_;
    std::unique_ptr<AgentProcess> agent_;
};

TEST_F(LivenessE2e, PulsesUnderAOneSecondHeartbeat) { run_pulses("heartbeat 1 s", 1, 1, 2); }

TEST_F(LivenessE2e, PulsesUnderAThreeSecondHeartbeat) { run_pulses("heartbeat 3 s", 3, 3, 2); }

// A broker that asks for no heartbeat gets the agent's own 10 s.
TEST_F(LivenessE2e, PulsesUnderTheAgentsHeartbeatWhenTheBrokerAsksNone) {
    run_pulses("broker heartbeat 0 (agent's 10 s)", 0, kDefaultHeartbeatSeconds, 1);
}

// Three pulses wait; the broker freezes while the first runs. One delivery at a time is in
// the agent's hands, so it notices once that pulse is over and two heartbeat intervals
// (3 s each) have passed without a word from the broker, not after all three pulses.
TEST_F(LivenessE2e, AFrozenBrokerIsNoticedAfterTheRunningPulse) {
    constexpr int kPulses = 3;
    constexpr double kHeartbeatS = 3;
    offer_heartbeat(3);
    if (HasFatalFailure()) return;
    for (int i = 0; i < kPulses; i++) ASSERT_TRUE(client_->publish(kQueueGpioCommand, gpio_pulse_command(0, kPulseMs)));
    start_agent(3);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(agent_->wait_for_line("Starting pulse on GPIO output 0: HIGH for 10000ms", 10s)) << agent_->dump();
    Clock::time_point pulse_began = Clock::now();
    std::this_thread::sleep_for(500ms);
    link_->freeze();
    Clock::time_point frozen = Clock::now();
    bool noticed = agent_->wait_for([](const std::vector<std::string> &lines) {
        for (const std::string &line : lines)
            if (line.rfind(kLost, 0) == 0) return true;
        return false;
    }, 40s);
    const double noticed_s = seconds(Clock::now() - frozen);
    const double pulse_left_s = kPulseMs / 1000.0 - seconds(frozen - pulse_began);
    const size_t started_meanwhile = agent_->count("Starting pulse on GPIO output 0: HIGH for 10000ms");
    link_->thaw();
    ASSERT_TRUE(noticed) << agent_->dump();

    // Every pulse is answered: the first one's answer, held unconfirmed, goes out again.
    bool answered = wait_answers(kPulses, std::chrono::milliseconds(kPulseMs + 30000));
    std::this_thread::sleep_for(1s);
    fprintf(stderr,
            "figures: broker frozen during the first of 3 queued 10 s pulses (heartbeat 3 s): noticed after %.1f s "
            "(%.1f s of the pulse left), %zu pulses begun by then; %zu pulses carried out in all (board: %llu), %zu "
            "redelivered and not run again\n",
            noticed_s, pulse_left_s, started_meanwhile, agent_->count("Pulse completed on GPIO output 0"),
            static_cast<unsigned long long>(pulses_seen()),
            count_prefix(*agent_, "Warning: RabbitMQ command on gpio_command delivered again"));
    EXPECT_EQ(started_meanwhile, 1u) << agent_->dump();
    EXPECT_LT(noticed_s, pulse_left_s + 2 * kHeartbeatS + 2) << agent_->dump();
    EXPECT_TRUE(answered) << agent_->dump();
    EXPECT_EQ(agent_->count("Pulse completed on GPIO output 0"), static_cast<size_t>(kPulses)) << agent_->dump();
    EXPECT_EQ(pulses_seen(), static_cast<uint64_t>(kPulses));
}

}  // namespace
