// Capturing in-process: the capture thread with publishers that record (or refuse), the
// board store's configuration, and sweeps that the test writes through the cycle's sweep
// hook as the acquisition thread would. Requests are answered and captured, an input
// change is caught at its sweep, a capture the broker client refuses is said to be
// dropped, stopping publishes the capture under way, and triggers beyond the waiting
// notes are counted and reported.
#include "capture/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_format.h"
#include "support/capture.h"
#include "support/recording_publisher.h"
#include "support/store_reset.h"
#include "support/wait.h"
#include "system/generic_board.h"
#include "util/clock.h"

namespace {

using namespace std::chrono_literals;

// How long a capture's thread may take to do what a case waits for.
constexpr std::chrono::milliseconds kWait = 5s;

class CaptureTest : public testing::Test {
  protected:
    void SetUp() override {
        OutputCapture quiet;
        test_store_reset();
        generic_board_init(nullptr);
        AdcChannel channel{};
        board_get_adc_channel(3, &channel);
        channel.enabled = 1;
        snprintf(channel.name, sizeof channel.name, "Probe");
        board_set_adc_channel(3, &channel);
        DigitalInput input{};
        input.enabled = 1;
        snprintf(input.name, sizeof input.name, "Door");
        board_set_digital_input(1, &input);
    }

    void TearDown() override {
        // The feeder first: the ring must not be written once it is freed.
        stop_feeding();
        capture_stop();
        OutputCapture quiet;
        generic_board_cleanup();
        test_store_reset();
    }

    // Starts capturing with windows of pre_ms and post_ms and input 1 watched.
    void start(uint32_t pre_ms, uint32_t post_ms) {
        const CaptureSettings settings{true, pre_ms, post_ms, 0x02};
        messages_pub_ = messages_.publisher();
        captures_pub_ = captures_.publisher();
        ASSERT_EQ(capture_start(settings, "unit-board", &messages_pub_, &captures_pub_), 0);
        ASSERT_TRUE(capture_running());
    }

    // Writes a sweep about every 250 us, as the acquisition cycle does: channel 3 reads
    // `reading`, input 1 is read as `door`.
    void feed() {
        feeding_.store(true);
        feeder_ = std::thread([this] {
            while (feeding_.load()) {
                BoardSweep sweep{};
                sweep.time = clock_monotonic_now();
                for (int16_t &raw : sweep.raw) raw = -1;
                sweep.raw[3] = static_cast<int16_t>(reading_.load());
                sweep.inputs_read = 0x02;
                sweep.input_state[1] = static_cast<uint8_t>(door_.load());
                capture_record_sweep(sweep, nullptr);
                std::this_thread::sleep_for(250us);
            }
        });
    }
    void stop_feeding() {
        feeding_.store(false);
        if (feeder_.joinable()) feeder_.join();
    }

    // The n-th capture published, decoded into *out.
    ::testing::AssertionResult capture_at(size_t n, Capture *out) {
        if (!wait_until([&] { return captures_.size() > n; }, kWait))
            return ::testing::AssertionFailure() << "no capture " << n;
        const auto [queue, body] = captures_.at(n);
        if (queue != "agent_capture") return ::testing::AssertionFailure() << "published to " << queue;
        char error[160];
        if (capture_decode(body.data(), body.size(), out, error, sizeof error) != 0)
            return ::testing::AssertionFailure() << error;
        return ::testing::AssertionSuccess();
    }

    RecordingPublisher messages_, captures_;
    Publisher messages_pub_{}, captures_pub_{};
    std::thread feeder_;
    std::atomic<bool> feeding_{false};
    std::atomic<int> reading_{600};
    std::atomic<int> door_{0};
};

TEST_F(CaptureTest, RequestIsAnsweredAndCaptured) {
    start(50, 30);
    feed();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(capture_request("r-1"), CaptureRequestResult::queued);
    ASSERT_TRUE(wait_until([&] { return messages_.size() == 1; }, kWait));
    const auto [queue, answer] = messages_.at(0);
    EXPECT_EQ(queue, "capture_response");
    EXPECT_NE(answer.find(R"({"message_type":"capture_response","system_type":"generic_board","request_id":"r-1",)"
                          R"("status":"accepted","capture_id":")"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find(R"(","message":"Capture started","timestamp":)"), std::string::npos) << answer;

    Capture c{};
    ASSERT_TRUE(capture_at(0, &c));
    EXPECT_NE(answer.find(std::string(R"("capture_id":")") + c.id + "\""), std::string::npos) << answer;
    EXPECT_STREQ(c.board, "unit-board");
    EXPECT_TRUE(c.complete);
    ASSERT_EQ(c.trigger_count, 1u);
    EXPECT_EQ(c.triggers[0].kind, CaptureTriggerKind::request);
    EXPECT_STREQ(c.triggers[0].request.id, "r-1");
    ASSERT_EQ(c.channel_count, 1u);
    EXPECT_EQ(c.channels[0].id, 3);
    EXPECT_STREQ(c.channels[0].name, "Probe");
    EXPECT_EQ(c.channels[0].avg_samples, 2000);
    EXPECT_EQ(c.channels[0].raw[0], 600);
    ASSERT_EQ(c.input_count, 1u);
    EXPECT_STREQ(c.inputs[0].name, "Door");
    // 50 ms before the trigger, 30 ms after (within the test feeder's pace, which a busy
    // machine may stall for a while: the sweeps nearest the windows' ends may be missing).
    const uint32_t t = c.triggers[0].sweep;
    EXPECT_LE(c.sweep_time_us[t], 50000u);
    EXPECT_GE(c.sweep_time_us[t], 30000u);
    EXPECT_LE(c.sweep_time_us[c.sweep_count - 1] - c.sweep_time_us[t], 30000u);
    EXPECT_GT(c.sweep_count - 1, t);
    capture_release(&c);

    CaptureStats stats;
    capture_stats(&stats);
    EXPECT_EQ(stats.opened, 1u);
    EXPECT_EQ(stats.published, 1u);
    EXPECT_EQ(stats.triggers, 1u);
    EXPECT_GT(stats.sweeps, 100u);
}

TEST_F(CaptureTest, InputChangeIsCaughtAtItsSweep) {
    // A window before long enough that the feeder, however stalled, wrote a sweep in it.
    start(300, 20);
    feed();
    std::this_thread::sleep_for(400ms);
    door_.store(1);
    Capture c{};
    ASSERT_TRUE(capture_at(0, &c));
    ASSERT_EQ(c.trigger_count, 1u);
    const CaptureTrigger &trigger = c.triggers[0];
    ASSERT_EQ(trigger.kind, CaptureTriggerKind::input);
    EXPECT_EQ(trigger.input.id, 1);
    EXPECT_STREQ(trigger.input.name, "Door");
    EXPECT_EQ(trigger.input.state, 1);
    ASSERT_GT(trigger.sweep, 0u);
    EXPECT_EQ(c.inputs[0].state[trigger.sweep - 1], 0);
    EXPECT_EQ(c.inputs[0].state[trigger.sweep], 1);
    capture_release(&c);
    EXPECT_EQ(messages_.size(), 0u);  // only requests are answered
}

TEST_F(CaptureTest, ACaptureTheBrokerClientRefusesIsSaidToBeDropped) {
    captures_.refuse(true);
    OutputCapture out;
    start(20, 10);
    feed();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(capture_request("r-2"), CaptureRequestResult::queued);
    ASSERT_TRUE(wait_until(
        [] {
            CaptureStats stats;
            capture_stats(&stats);
            return stats.dropped == 1;
        },
        kWait));
    stop_feeding();
    capture_stop();
    ASSERT_EQ(messages_.size(), 1u);
    const std::string answer = messages_.at(0).body;
    const size_t at = answer.find(R"("capture_id":")");
    ASSERT_NE(at, std::string::npos);
    const std::string id = answer.substr(at + 14, answer.find('"', at + 14) - at - 14);
    EXPECT_EQ(out.take_lines(),
              std::vector<std::string>{"Warning: capture " + id + " dropped: too many captures waiting to be sent"});
    CaptureStats stats;
    capture_stats(&stats);
    EXPECT_EQ(stats.published, 0u);
}

TEST_F(CaptureTest, StoppingPublishesTheCaptureUnderWayAsIncomplete) {
    OutputCapture out;
    start(20, 5000);
    feed();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(capture_request("r-3"), CaptureRequestResult::queued);
    ASSERT_TRUE(wait_until([&] { return messages_.size() == 1; }, kWait));
    std::this_thread::sleep_for(50ms);
    stop_feeding();
    capture_stop();
    EXPECT_FALSE(capture_running());
    Capture c{};
    ASSERT_TRUE(capture_at(0, &c));
    EXPECT_FALSE(c.complete);
    EXPECT_STREQ(c.triggers[0].request.id, "r-3");
    EXPECT_GE(c.sweep_time_us[c.sweep_count - 1] - c.sweep_time_us[c.triggers[0].sweep], 40000u);
    capture_release(&c);
    EXPECT_EQ(out.take_lines(), std::vector<std::string>{});  // closing early at a stop needs no line
    CaptureStats stats;
    capture_stats(&stats);
    EXPECT_EQ(stats.cut_short, 1u);
    EXPECT_EQ(capture_request("late"), CaptureRequestResult::off);
}

TEST_F(CaptureTest, TriggersBeyondTheWaitingNotesAreCounted) {
    OutputCapture out;
    start(20, 20);
    feed();
    std::this_thread::sleep_for(30ms);
    int too_many = 0;
    for (int i = 0; i < 3 * kCapturePendingTriggers; i++)
        too_many += capture_request("burst") == CaptureRequestResult::too_many ? 1 : 0;
    EXPECT_GT(too_many, 0);
    ASSERT_TRUE(wait_until([&] { return captures_.size() >= 1; }, kWait));
    stop_feeding();
    capture_stop();
    CaptureStats stats;
    capture_stats(&stats);
    EXPECT_EQ(stats.triggers_lost, static_cast<uint64_t>(too_many));
    EXPECT_EQ(stats.triggers + stats.triggers_lost, 3u * kCapturePendingTriggers);
    // Reported as they are noticed: one line, or a few if the burst met a look halfway.
    long reported = 0;
    for (const std::string &line : out.take_lines()) {
        long n = 0;
        ASSERT_EQ(sscanf(line.c_str(), "Warning: %ld capture triggers lost: too many waiting", &n), 1) << line;
        reported += n;
    }
    EXPECT_EQ(reported, too_many);
}

TEST(Capture, OffStartsNothing) {
    const CaptureSettings off{false, 2000, 1000, 0};
    EXPECT_EQ(capture_start(off, "b", nullptr, nullptr), 0);
    EXPECT_FALSE(capture_running());
    EXPECT_EQ(capture_request("x"), CaptureRequestResult::off);
    capture_stop();  // nothing to stop
    // The ring's size for the default window: 3 s at 4000 sweeps a second, 48 bytes each.
    EXPECT_EQ(capture_ring_slots(2000), 12016u);
}

}  // namespace
