// The agent and a broker that goes away: the agent runs in a network namespace of its own
// and reaches the real broker only through a relay (BrokerLink) that the test stops and
// starts, so the shared broker is never disturbed. While the broker is away the agent
// keeps sampling and retries about every 5 s; once it is back the agent consumes its
// queues again and the reports it queued meanwhile arrive in order.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <thread>

#include "support/db_fixture.h"
#include "support/e2e_fixture.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *kFailed = "Failed to connect to RabbitMQ server";
constexpr const char *kConnected = "Connected to RabbitMQ server";

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

class BrokerFaultE2e : public AgentE2eTest {
  protected:
    // A database with channel 4 enabled over a window of 4 samples, so a report shows
    // the reading of its own moment.
    void make_database() {
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        db.add_channel(4, 1, "Ramp", "Raw", 1);
    }

    // Sends a message on "reboot" and checks that the agent consumed it: it announces the
    // reboot, shuts down in order (exit status 0) and has run the (fake) reboot once.
    void expect_reboot_consumed() {
        ASSERT_TRUE(client_->publish("reboot", "")) << client_->error();
        ASSERT_TRUE(agent_->wait_for_line("Rebooting system...", 15s)) << agent_->dump();
        std::optional<int> status = agent_->wait_exit(20s);
        ASSERT_TRUE(status) << agent_->dump();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << AgentProcess::describe_status(*status);
        EXPECT_TRUE(agent_->wait_for_line("Shutdown complete.", 0s)) << agent_->dump();
        EXPECT_EQ(sandbox_.fake_calls("reboot").size(), 1u);
    }
};

// Broker down at start-up: "Failed to connect to RabbitMQ server" about every 5 s while
// the acquisition goes on; when the broker comes, the agent connects, the reports queued
// meanwhile arrive in the order they were made, and the subscriptions are consumed.
TEST_F(BrokerFaultE2e, BrokerDownAtStartup) {
    make_database();
    BoardSimState *board = sandbox_.board();
    board->readings[4].store(100);
    AgentOptions options;
    options.own_network = true;
    ASSERT_NE(start_agent(options), nullptr);

    // Ramp the reading while the broker is away, and note when each failure is printed.
    std::vector<double> failures;
    uint32_t reading = 100;
    uint64_t reads_before = board->channel_reads[4].load();
    double deadline = seconds_now() + 30;
    while (failures.size() < 3 && seconds_now() < deadline) {
        size_t seen = agent_->count(kFailed);
        while (failures.size() < seen) failures.push_back(seconds_now());
        board->readings[4].store(++reading);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(failures.size(), 3u) << agent_->dump();
    for (size_t i = 1; i < failures.size(); ++i) {
        double gap = failures[i] - failures[i - 1];
        EXPECT_GE(gap, 4.0) << "attempt " << i;
        EXPECT_LE(gap, 8.0) << "attempt " << i;
    }
    EXPECT_EQ(agent_->count(kConnected), 0u);
    EXPECT_GT(board->channel_reads[4].load(), reads_before + 1000) << "the agent stopped sampling";
    uint32_t last_outage_reading = reading;

    BrokerLink link(sandbox_.broker_socket());
    ASSERT_TRUE(link.start()) << link.error();
    ASSERT_TRUE(agent_->wait_for_line(kConnected, 15s)) << agent_->dump();

    // The reports held during the outage come first, oldest first: their readings rise.
    std::vector<double> raws;
    while (raws.empty() || raws.back() < last_outage_reading) {
        std::optional<BrokerMessage> report = next_report(10s);
        ASSERT_TRUE(report) << "after " << raws.size() << " reports\n" << agent_->dump();
        CjsonPtr parsed = parse_json(report->body);
        raws.push_back(json_number(report_item(parsed.get(), "adc_channels", 4), "raw_value"));
    }
    printf("reports held during a %.1f s outage and delivered after it: %zu\n", failures.back() - failures.front(),
           raws.size());
    EXPECT_GE(raws.size(), 8u);  // about 10 s of reports at most every 0.5 s
    EXPECT_LT(raws.front(), 100 + 40);
    for (size_t i = 1; i < raws.size(); ++i) EXPECT_LE(raws[i - 1], raws[i]) << "report " << i << " out of order";

    expect_reboot_consumed();
}

// Link dropped while running: the next consume fails, the agent reconnects at once and
// consumes its queues again. Broker gone while running: retries every 5 s until it is
// back, then the same.
TEST_F(BrokerFaultE2e, ReconnectsAfterDroppedLinkAndOutage) {
    BrokerLink link(sandbox_.broker_socket());
    ASSERT_TRUE(link.start()) << link.error();
    AgentOptions options;
    options.own_network = true;
    ASSERT_NE(start_agent(options), nullptr);
    ASSERT_TRUE(agent_->wait_for_line(kConnected, 15s)) << agent_->dump();
    ASSERT_TRUE(next_report(10s)) << agent_->dump();

    link.drop_connections();
    ASSERT_TRUE(agent_->wait_for([](const std::vector<std::string> &lines) {
        return std::count(lines.begin(), lines.end(), kConnected) == 2;
    }, 15s)) << agent_->dump();
    EXPECT_EQ(agent_->count(kFailed), 0u);

    link.stop();
    ASSERT_TRUE(agent_->wait_for_line(kFailed, 15s)) << agent_->dump();
    ASSERT_TRUE(link.start()) << link.error();
    ASSERT_TRUE(agent_->wait_for([](const std::vector<std::string> &lines) {
        return std::count(lines.begin(), lines.end(), kConnected) == 3;
    }, 15s)) << agent_->dump();
    // Reports flow again (some may have been lost with the dropped connections).
    auto now = static_cast<double>(time(nullptr));
    EXPECT_TRUE(wait_report([&](const cJSON *report) { return json_number(report, "timestamp") >= now; }, 10s))
        << agent_->dump();

    expect_reboot_consumed();
}
