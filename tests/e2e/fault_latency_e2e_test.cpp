// Fault latency of the real agent: from the moment a simulated reading crosses a fault's
// threshold to the arrival of the "agent_fault" notification at a consumer in the test's
// virtual host, for activations and clearings, on the simulator's instant bus and on the
// board's. With one channel enabled the cycle pauses most of the time; with all 16 the
// board's sweep (384 us) outlasts the 250 us cycle, which then never pauses, while the
// detection thread and the broker thread must still get their turn.
//
// The agent aims at 15 ms at the 99th percentile; that figure is measured by the
// benchmarks (bench/). The bound here catches a lost or stuck notification and holds on a
// busy machine under the sanitizers; the measured latencies are printed.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/db_fixture.h"
#include "support/e2e_fixture.h"
#include "util/settings.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWatchedChannel = 2;
constexpr int kFaultId = 7;
constexpr uint32_t kLow = 100;   // below the threshold and the hysteresis band
constexpr uint32_t kHigh = 800;  // above the threshold
constexpr int kRounds = 5;       // activations, each followed by a clearing

// Longest time from the change of the reading to the notification's arrival.
constexpr auto kLatencyBound = 1s;

}  // namespace

class FaultLatencyE2e : public AgentBusTimeE2eTest {
  protected:
    // Starts the agent with `channels` enabled (avg_count 1: a window of 4 samples, so the
    // value crosses the threshold at the third sweep after the reading does) and a fault
    // with no delay on channel kWatchedChannel above 500 (clearing below 490), then moves
    // the reading across the threshold kRounds times each way and checks every
    // notification and its latency.
    void measure_latency(const std::vector<int> &channels);
};

void FaultLatencyE2e::measure_latency(const std::vector<int> &channels) {
    {
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        for (int i : channels) db.add_channel(i, 1, ("Sensor " + std::to_string(i)).c_str(), "bar", 1);
        db.add_fault(kFaultId, "Overpressure", 0, 1);
        db.add_condition(kFaultId, ("adc-" + std::to_string(kWatchedChannel)).c_str(), "greater_than", 0, 500, 10);
    }
    BoardSimState *board = sandbox_.board();
    for (auto &reading : board->readings) reading.store(kLow);
    std::unique_ptr<BrokerClient> faults = new_client();
    ASSERT_TRUE(faults->declare_queue(kQueueAgentFault)) << faults->error();
    ASSERT_NE(start_agent(bus_time_options()), nullptr);
    // The cycle runs with every channel enabled and the watched value below the threshold.
    ASSERT_TRUE(wait_report([&](const cJSON *report) {
        for (int i : channels) {
            const cJSON *channel = report_item(report, "adc_channels", i);
            if (!channel || json_number(channel, "value") != kLow) return false;
        }
        return true;
    })) << agent_->dump();

    std::vector<double> latencies_ms;
    for (int round = 0; round < kRounds; ++round) {
        for (bool active : {true, false}) {
            SCOPED_TRACE("round " + std::to_string(round) + (active ? ", activation" : ", clearing"));
            Clock::time_point changed = Clock::now();
            board->readings[kWatchedChannel].store(active ? kHigh : kLow);
            std::optional<BrokerMessage> notification = faults->receive(kQueueAgentFault, 10000);
            auto latency = Clock::now() - changed;
            ASSERT_TRUE(notification) << "no notification within 10 s\n" << agent_->dump();
            const std::string expected = R"("fault_id":)" + std::to_string(kFaultId) +
                                         R"(,"fault_name":"Overpressure","fault_active":)" + (active ? "true" : "false") +
                                         R"(,"message_type":"fault_notification")";
            EXPECT_NE(notification->body.find(expected), std::string::npos) << notification->body;
            // The average on its way from one reading to the other, past the threshold.
            double current = json_number(parse_json(notification->body).get(), "current_value");
            if (active) {
                EXPECT_TRUE(current > 500 && current <= kHigh) << notification->body;
            } else {
                EXPECT_TRUE(current >= kLow && current < 490) << notification->body;
            }
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(latency).count());
            EXPECT_LE(latency, kLatencyBound) << "latency " << latencies_ms.back() << " ms";
        }
    }
    EXPECT_EQ(agent_->count("Fault ID " + std::to_string(kFaultId) + " triggered immediately"),
              static_cast<size_t>(kRounds))
        << agent_->dump();
    std::optional<BrokerMessage> extra = faults->receive(kQueueAgentFault, 300);
    EXPECT_FALSE(extra) << "a notification beyond one per change: " << extra->body;
    EXPECT_EQ(board->violations.load(), 0u);

    std::vector<double> sorted = latencies_ms;
    std::sort(sorted.begin(), sorted.end());
    printf("fault latency, %s, %zu channel(s), %zu notifications: median %.1f ms, max %.1f ms\n", GetParam().name,
           channels.size(), sorted.size(), sorted[sorted.size() / 2], sorted.back());
    RecordProperty("max_latency_ms", static_cast<int>(sorted.back()));
}

INSTANTIATE_TEST_SUITE_P(BusTime, FaultLatencyE2e, ::testing::ValuesIn(kBusTimes), bus_time_name);

// One channel: the cycle is short of 250 us and pauses.
TEST_P(FaultLatencyE2e, NotificationFollowsTheReadingWithOneChannel) { measure_latency({kWatchedChannel}); }

// All 16 channels: on the board's bus the cycle never pauses.
TEST_P(FaultLatencyE2e, NotificationFollowsTheReadingWithSixteenChannels) {
    measure_latency({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
}
