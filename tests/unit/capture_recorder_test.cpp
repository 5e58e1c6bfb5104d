// The capture under way, on a ring that the test fills with sweeps of known times: the
// windows before and after a trigger by time, extensions and their bounds (32 triggers,
// the longest length), a trigger after the end, a sweep lost before it was copied, a
// trigger older than the ring, closing early, and the channels and inputs of the record.
#include "capture/capture_recorder.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int64_t kCycleNs = 250000;  // a sweep every 250 us, unless a test says otherwise

// A ring with sweeps written by the test: sweep n has channel c's reading (n + c) % 1000
// (channel 9 is never read: -1), input 0 the state n % 2 and input 3 not read.
class RecorderTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(capture_ring_init(&ring_, 4096)); }
    void TearDown() override {
        capture_recorder_discard(&recorder_);
        capture_ring_destroy(&ring_);
    }

    // Writes sweeps until `count` have been written, each `step_ns` after the one before.
    void write_until(uint64_t count, int64_t step_ns = kCycleNs) {
        while (capture_ring_written(&ring_) < count) {
            const uint64_t n = capture_ring_written(&ring_);
            time_ns_ += n == 0 ? 0 : step_ns;
            BoardSweep sweep{};
            sweep.time = timespec{static_cast<time_t>(time_ns_ / 1000000000), static_cast<long>(time_ns_ % 1000000000)};
            for (int c = 0; c < 16; c++) sweep.raw[c] = c == 9 ? -1 : static_cast<int16_t>((n + c) % 1000);
            sweep.input_state[0] = static_cast<uint8_t>(n % 2);
            sweep.inputs_read = 0x07;  // inputs 0-2 read, 3 not
            capture_ring_write(&ring_, sweep);
        }
    }

    static CaptureNote request(uint64_t sweep, const char *id = "r") {
        CaptureNote note{};
        note.sweep = sweep;
        note.trigger.kind = CaptureTriggerKind::request;
        snprintf(note.trigger.request.id, sizeof note.trigger.request.id, "%s", id);
        return note;
    }

    // Channels 0 and 9 and inputs 0 and 3.
    static CaptureLayout layout() {
        CaptureLayout l{};
        l.channels = (1u << 0) | (1u << 9);
        l.channel[0].id = 0;
        snprintf(l.channel[0].name, sizeof l.channel[0].name, "Zero");
        l.channel[0].avg_samples = 8;
        l.channel[9].id = 9;
        l.inputs = (1u << 0) | (1u << 3);
        l.input[0].id = 0;
        l.input[3].id = 3;
        snprintf(l.input[3].name, sizeof l.input[3].name, "Unread");
        return l;
    }

    // Opens with pre 10 ms (40 sweeps) and post 5 ms (20 sweeps), no settling.
    void open_at(uint64_t sweep, uint64_t written) {
        capture_recorder_init(&recorder_, &ring_, 10, 5);
        recorder_.settle_ns = 0;
        ASSERT_TRUE(capture_recorder_open(&recorder_, request(sweep), layout(), written));
    }

    // Closes into capture_ (released at the end of the test).
    void close() {
        capture_release(&capture_);
        ASSERT_TRUE(capture_recorder_close(&recorder_, &capture_));
    }

    CaptureRing ring_;
    CaptureRecorder recorder_;
    Capture capture_{};
    int64_t time_ns_ = 5000000000;

    ~RecorderTest() override { capture_release(&capture_); }
};

TEST_F(RecorderTest, HoldsTheWindowsBeforeAndAfterTheTriggerByTime) {
    write_until(130);
    open_at(100, 115);
    // 10 ms before sweep 100 is sweep 60 itself: it is included, sweep 59 is not.
    EXPECT_EQ(recorder_.first, 60u);
    EXPECT_EQ(recorder_.count, 55u);
    EXPECT_FALSE(recorder_.finished);
    capture_recorder_advance(&recorder_, 130);
    // Sweep 120 starts 5 ms after the trigger, at the end: the capture ends with it, and
    // sweep 121 beyond it finished it.
    EXPECT_TRUE(recorder_.finished);
    close();
    EXPECT_EQ(capture_.sweep_count, 61u);
    EXPECT_TRUE(capture_.complete);
    EXPECT_EQ(capture_.pre_ms, 10u);
    EXPECT_EQ(capture_.post_ms, 5u);
    ASSERT_EQ(capture_.trigger_count, 1u);
    EXPECT_EQ(capture_.triggers[0].sweep, 40u);
    EXPECT_STREQ(capture_.triggers[0].request.id, "r");
    EXPECT_EQ(capture_.sweep_time_us[0], 0u);
    EXPECT_EQ(capture_.sweep_time_us[60], 15000u);
    EXPECT_EQ(recorder_.open, false);
}

TEST_F(RecorderTest, RecordsTheChannelsAndInputsOfItsLayout) {
    write_until(200);
    open_at(100, 200);
    capture_recorder_advance(&recorder_, 200);
    close();
    ASSERT_EQ(capture_.channel_count, 2u);
    EXPECT_EQ(capture_.channels[0].id, 0);
    EXPECT_STREQ(capture_.channels[0].name, "Zero");
    EXPECT_EQ(capture_.channels[0].avg_samples, 8);
    EXPECT_EQ(capture_.channels[1].id, 9);
    ASSERT_EQ(capture_.input_count, 2u);
    EXPECT_STREQ(capture_.inputs[1].name, "Unread");
    for (uint32_t i = 0; i < capture_.sweep_count; i++) {
        const uint64_t n = 60 + i;
        ASSERT_EQ(capture_.channels[0].raw[i], static_cast<int16_t>(n % 1000)) << i;
        ASSERT_EQ(capture_.channels[1].raw[i], -1) << i;
        ASSERT_EQ(capture_.inputs[0].state[i], static_cast<int8_t>(n % 2)) << i;
        ASSERT_EQ(capture_.inputs[1].state[i], -1) << i;
        ASSERT_EQ(capture_.sweep_time_us[i], i * 250u) << i;
    }
}

TEST_F(RecorderTest, TriggersExtendItWithinTheirBounds) {
    struct ExtendCase {
        const char *what;
        std::vector<uint64_t> triggers;  // after the first at sweep 100
        int64_t max_ms;                  // the longest length (the test's)
        uint32_t sweeps;                 // in the closed capture
        uint32_t recorded;
        uint32_t dropped;
        bool last_joined;                // the last trigger joined the capture
    };
    std::vector<uint64_t> many;
    for (uint64_t s = 101; s <= 140; s++) many.push_back(s);
    const ExtendCase cases[] = {
        {"one more, 10 sweeps on", {110}, 24000, 71, 2, 0, true},
        {"at the end itself", {120}, 24000, 81, 2, 0, true},
        {"just after the end", {121}, 24000, 61, 1, 0, false},
        {"40 triggers: 32 kept", many, 24000, 101, 32, 9, true},
        {"the longest length", {110, 119, 128}, 20, 81, 4, 0, true},
    };
    for (const ExtendCase &c : cases) {
        SCOPED_TRACE(c.what);
        capture_recorder_discard(&recorder_);
        write_until(1000);
        open_at(100, 110);  // sweeps up to 109 are copied at the start
        recorder_.max_ns = c.max_ms * 1000000;
        bool joined = true;
        for (uint64_t s : c.triggers) joined = capture_recorder_add(&recorder_, request(s));
        EXPECT_EQ(joined, c.last_joined);
        capture_recorder_advance(&recorder_, 1000);
        EXPECT_TRUE(recorder_.finished);
        close();
        EXPECT_EQ(capture_.sweep_count, c.sweeps);
        EXPECT_EQ(capture_.trigger_count, c.recorded);
        EXPECT_EQ(capture_.triggers_dropped, c.dropped);
        EXPECT_TRUE(capture_.complete);
        capture_ring_destroy(&ring_);
        ASSERT_TRUE(capture_ring_init(&ring_, 4096));
        time_ns_ = 5000000000;
    }
}

// Only a sweep settle_ns past the end finishes a capture, so that a trigger noticed late
// (the detection thread's note of a sweep within the window) still joins it.
TEST_F(RecorderTest, ALateTriggerWithinTheSettlingTimeStillJoins) {
    write_until(400);
    capture_recorder_init(&recorder_, &ring_, 10, 5);
    recorder_.settle_ns = 50 * 1000000;  // 200 sweeps
    ASSERT_TRUE(capture_recorder_open(&recorder_, request(100), layout(), 300));
    EXPECT_FALSE(recorder_.finished);  // sweep 299 is 44.75 ms past the end
    EXPECT_TRUE(capture_recorder_add(&recorder_, request(115)));
    capture_recorder_advance(&recorder_, 330);
    EXPECT_FALSE(recorder_.finished);  // the end moved to 135, 48.5 ms before sweep 329
    capture_recorder_advance(&recorder_, 400);
    EXPECT_TRUE(recorder_.finished);
    close();
    EXPECT_EQ(capture_.sweep_count, 76u);  // 60..135
    EXPECT_EQ(capture_.trigger_count, 2u);
    EXPECT_EQ(capture_.triggers[1].sweep, 55u);
}

TEST_F(RecorderTest, TimeDecidesTheWindowsWhenSweepsComeIrregularly) {
    write_until(100);
    write_until(101, 8 * 1000000);  // the cycle stalled 8 ms before sweep 100
    write_until(200, 1000000);      // then 1 ms apart
    open_at(100, 200);
    // 10 ms before sweep 100: sweep 91 is 8 ms + 8 x 0.25 ms = 10 ms before it.
    EXPECT_EQ(recorder_.first, 91u);
    capture_recorder_advance(&recorder_, 200);
    close();
    EXPECT_EQ(capture_.triggers[0].sweep, 9u);
    EXPECT_EQ(capture_.sweep_count, 15u);  // sweeps 91..105: 105 starts 5 ms after 100
}

// A capture whose next sweeps were overwritten before they were copied ends before them
// and says it is not complete; one whose trigger is older than the ring starts at the
// oldest sweep the ring still holds.
TEST_F(RecorderTest, LostSweepsCutItShortAndOldTriggersStartAtTheRing) {
    capture_ring_destroy(&ring_);
    ASSERT_TRUE(capture_ring_init(&ring_, 64));
    write_until(100);
    open_at(95, 100);
    EXPECT_EQ(recorder_.first, 55u);
    write_until(300);  // 200 more: the ring no longer holds 100..235
    capture_recorder_advance(&recorder_, 300);
    EXPECT_TRUE(recorder_.finished);
    close();
    EXPECT_FALSE(capture_.complete);
    EXPECT_EQ(capture_.sweep_count, 45u);  // 55..99, what was copied

    open_at(10, 300);  // sweep 10 is long gone: the oldest sound sweep is 237
    EXPECT_EQ(recorder_.first, 237u);
    close();
    EXPECT_EQ(capture_.triggers[0].sweep, 0u);
    EXPECT_EQ(capture_.sweep_count, 21u);  // its window after is whole...
    EXPECT_FALSE(capture_.complete);       // ...the window before is lost

    // Closed before its end (at shutdown): not complete either.
    write_until(310);
    open_at(305, 310);
    close();
    EXPECT_EQ(capture_.sweep_count, 45u);  // 265..309
    EXPECT_FALSE(capture_.complete);
}

TEST_F(RecorderTest, NothingToCaptureBeforeTheFirstSweep) {
    capture_recorder_init(&recorder_, &ring_, 10, 5);
    EXPECT_FALSE(capture_recorder_open(&recorder_, request(0), layout(), 0));
    EXPECT_FALSE(recorder_.open);
    EXPECT_FALSE(capture_recorder_add(&recorder_, request(0)));
    Capture none{};
    EXPECT_FALSE(capture_recorder_close(&recorder_, &none));
}

}  // namespace
