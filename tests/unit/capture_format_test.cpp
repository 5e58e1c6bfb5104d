// The capture message: the exact text of a small capture, a round trip of every member,
// the bodies the decoder refuses and the records the encoder refuses, and the moving
// average and calibration a consumer computes against the agent's own.
#include "capture/capture_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "signal/sample_ring.h"

namespace {

// A capture of 5 sweeps: channels 2 and 7, input 1, one trigger of each kind.
struct SmallCapture {
    // Starts zeroed, so members the constructor does not set have a known value in the exact text
    // comparison.
    Capture c{};
    // Fills the record in a fixed order: the counts first, then capture_allocate, and only after
    // that the sweep, raw and state arrays, which have no memory before. The values are chosen to
    // be valid at the edges, since other tests spoil one of them at a time.
    SmallCapture() {
        strcpy(c.id, "20261215T210132.123Z-3");
        strcpy(c.board, "pump-house");
        c.timestamp = 1797312226;
        c.trigger_time_us = 1797312225123456;
        c.pre_ms = 2000;
        c.post_ms = 1000;
        c.complete = true;
        c.channel_count = 2;
        c.input_count = 1;
        EXPECT_TRUE(capture_allocate(&c, 5));
        // Offsets from the first sweep: they begin at 0 and must not go back, but need not be
        // evenly spaced, as 751 shows. In the message they are 4-byte little-endian numbers in
        // base64, so 250 becomes FA 00 00 00.
        const uint32_t times[5] = {0, 250, 500, 751, 1000};
        memcpy(c.sweep_time_us, times, sizeof times);

        CaptureChannel &t = c.channels[0];
        t.id = 2;
        strcpy(t.name, "Temperature");
        strcpy(t.units, "C");
        t.avg_samples = 4;
        t.calibration = Calibration{CURVE_LINEAR, 0.1f, -20.0f, 0.0f, 0.0f, {{0, 0}, {1023, 1023}}};
        // Holds both ends of the range: 1023 is the largest reading and -1 marks a sweep at which
        // the channel was not read. Each item takes two bytes, low byte first, so 990 is DE 03 and
        // the base64 text begins with 3gP.
        const int16_t temperature[5] = {990, 1000, 1010, 1023, -1};
        memcpy(t.raw, temperature, sizeof temperature);

        // Channels stand in ascending order of id, 2 before 7. Both the encoder and the decoder
        // refuse a record that breaks this.
        CaptureChannel &p = c.channels[1];
        p.id = 7;
        // The quotes in the name make the encoder escape them and the decoder take the escapes out
        // again.
        strcpy(p.name, "Pressure \"main\"");
        strcpy(p.units, "bar");
        // Far more than the five sweeps of the capture: the averaging window need not fit inside
        // it.
        p.avg_samples = 400;
        p.calibration = Calibration{CURVE_FSCALE, 1.0f, 0.0f, 0.0f, 5.0f, {{100, 0}, {900, 10}}};
        const int16_t pressure[5] = {0, 1, 512, 1022, 300};
        memcpy(p.raw, pressure, sizeof pressure);

        CaptureInput &door = c.inputs[0];
        door.id = 1;
        strcpy(door.name, "Door");
        door.invert_logic = 1;
        // One signed byte for each sweep: 0, 1, or -1 where the input was not read, which becomes
        // FF in the message.
        const int8_t states[5] = {0, 0, 1, 1, -1};
        memcpy(door.state, states, sizeof states);

        c.trigger_count = 3;
        CaptureTrigger &fault = c.triggers[0];
        fault.kind = CaptureTriggerKind::fault;
        // Two triggers share sweep 2, which is allowed. The request trigger uses sweep 4, the last
        // valid index for five sweeps, so the cases that set 5 are off by exactly one.
        fault.sweep = 2;
        // The source is split here into a flag and a number, which the message joins as "adc-2".
        // The operator, 2 here, is written as "greater_than".
        fault.fault = CaptureFaultTrigger{1, "Over temperature", true, true, 2, 2, 0.0f, 80.0f, 2.0f, 1000};
        CaptureTrigger &input = c.triggers[1];
        input.kind = CaptureTriggerKind::input;
        input.sweep = 2;
        input.input = CaptureInputTrigger{1, "Door", 1};
        CaptureTrigger &request = c.triggers[2];
        request.kind = CaptureTriggerKind::request;
        request.sweep = 4;
        strcpy(request.request.id, "shift-7");
        c.triggers_dropped = 5;
    }
    // The record owns its arrays, so each SmallCapture frees them when it goes out of scope, also
    // when an ASSERT ends the test early.
    ~SmallCapture() { capture_release(&c); }
};

// The encoder returns allocated text that its caller must free; this copies it into a string
// first. A refused record comes back as an empty string, which no valid capture produces.
std::string encode(const Capture &c) {
    size_t length = 0;
    char *text = capture_encode(&c, &length);
    if (!text) return "";
    std::string out(text, length);
    free(text);
    return out;
}

// The documented text, byte for byte (docs/protocol.md shows the same capture).
constexpr const char *kSmallText =
    R"({"message_type":"capture","system_type":"generic_board","format":1,"capture_id":"20261215T210132.123Z-3",)"
    R"("board":"pump-house","timestamp":1797312226,"trigger_time_us":1797312225123456,"pre_ms":2000,"post_ms":1000,)"
    R"("complete":true,"sweep_count":5,"sweep_times_us":"AAAAAPoAAAD0AQAA7wIAAOgDAAA=",)"
    R"("triggers":[{"kind":"fault","sweep":2,"fault_id":1,"fault_name":"Over temperature","fault_active":true,)"
    R"("input_source":"adc-2","condition_operator":"greater_than","threshold_type":2,"threshold_min":0,)"
    R"("threshold_max":80,"hysteresis":2,"delay_ms":1000},)"
    R"({"kind":"input","sweep":2,"input_id":1,"input_name":"Door","state":true,"edge":"rising"},)"
    R"({"kind":"request","sweep":4,"request_id":"shift-7"}],"triggers_dropped":5,)"
    R"("channels":[{"id":2,"name":"Temperature","units":"C","avg_samples":4,"calibration":{"curve_type":"linear",)"
    R"("curve_code":0,"coefficients":{"a":0.10000000149011612,"b":-20,"c":0},"zero_clamp_threshold":0,)"
    R"("points":[{"rawValue":0,"measuredValue":0},{"rawValue":1023,"measuredValue":1023}]},"raw":"3gPoA/ID/wP//w=="},)"
    R"({"id":7,"name":"Pressure \"main\"","units":"bar","avg_samples":400,"calibration":{"curve_type":"fscale",)"
    R"("curve_code":4,"coefficients":{"a":1,"b":0,"c":0},"zero_clamp_threshold":5,)"
    R"("points":[{"rawValue":100,"measuredValue":0},{"rawValue":900,"measuredValue":10}]},"raw":"AAABAAAC/gMsAQ=="}],)"
    R"("inputs":[{"id":1,"name":"Door","invert_logic":true,"states":"AAABAf8="}]})";

// Fixes key order, number format and escaping, so any change to the message fails here. The
// coefficient 0.1f appears as 0.10000000149011612, the float's value written as a double, so that
// a reader gets the same float back. The "edge" of an input trigger is derived from its state: 1
// becomes "rising".
TEST(CaptureFormat, EncodesTheDocumentedText) {
    SmallCapture small;
    EXPECT_EQ(encode(small.c), kSmallText);
}

// Compares the members one by one, so that a failure names the one that was lost. The second
// encoding at the end covers members that have no check of their own, such as the input trigger's
// edge text.
TEST(CaptureFormat, DecodesEveryMemberBack) {
    SmallCapture small;
    const std::string text = encode(small.c);
    Capture back{};
    char error[128];
    ASSERT_EQ(capture_decode(text.data(), text.size(), &back, error, sizeof error), 0) << error;
    const Capture &a = small.c;
    EXPECT_STREQ(back.id, a.id);
    EXPECT_STREQ(back.board, a.board);
    EXPECT_EQ(back.timestamp, a.timestamp);
    EXPECT_EQ(back.trigger_time_us, a.trigger_time_us);
    EXPECT_EQ(back.pre_ms, a.pre_ms);
    EXPECT_EQ(back.post_ms, a.post_ms);
    EXPECT_EQ(back.complete, a.complete);
    // Has to stop the test on a difference, because the comparisons below read this many items
    // from both records. The same goes for the trigger, channel and input counts.
    ASSERT_EQ(back.sweep_count, a.sweep_count);
    EXPECT_EQ(memcmp(back.sweep_time_us, a.sweep_time_us, a.sweep_count * sizeof(uint32_t)), 0);
    ASSERT_EQ(back.trigger_count, a.trigger_count);
    EXPECT_EQ(back.triggers_dropped, a.triggers_dropped);
    for (uint32_t i = 0; i < a.trigger_count; i++) {
        SCOPED_TRACE(i);
        const CaptureTrigger &x = a.triggers[i], &y = back.triggers[i];
        EXPECT_EQ(y.kind, x.kind);
        EXPECT_EQ(y.sweep, x.sweep);
    }
    const CaptureFaultTrigger &f = back.triggers[0].fault;
    EXPECT_EQ(f.id, 1);
    EXPECT_STREQ(f.name, "Over temperature");
    EXPECT_TRUE(f.active);
    EXPECT_TRUE(f.is_adc_source);
    EXPECT_EQ(f.channel_or_pin, 2);
    EXPECT_EQ(f.condition_operator, 2u);
    EXPECT_EQ(f.threshold_max, 80.0f);
    EXPECT_EQ(f.hysteresis, 2.0f);
    EXPECT_EQ(f.delay_ms, 1000u);
    EXPECT_EQ(back.triggers[1].input.id, 1);
    EXPECT_STREQ(back.triggers[1].input.name, "Door");
    EXPECT_EQ(back.triggers[1].input.state, 1);
    EXPECT_STREQ(back.triggers[2].request.id, "shift-7");

    ASSERT_EQ(back.channel_count, 2u);
    for (uint32_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const CaptureChannel &x = a.channels[i], &y = back.channels[i];
        EXPECT_EQ(y.id, x.id);
        EXPECT_STREQ(y.name, x.name);
        EXPECT_STREQ(y.units, x.units);
        EXPECT_EQ(y.avg_samples, x.avg_samples);
        EXPECT_EQ(memcmp(&y.calibration, &x.calibration, sizeof x.calibration), 0);  // floats bit for bit
        EXPECT_EQ(memcmp(y.raw, x.raw, a.sweep_count * sizeof(int16_t)), 0);
    }
    ASSERT_EQ(back.input_count, 1u);
    EXPECT_EQ(back.inputs[0].id, 1);
    EXPECT_STREQ(back.inputs[0].name, "Door");
    EXPECT_EQ(back.inputs[0].invert_logic, 1);
    EXPECT_EQ(memcmp(back.inputs[0].state, a.inputs[0].state, a.sweep_count), 0);
    // Encoding the decoded record gives the same text again.
    EXPECT_EQ(encode(back), text);
    // After a successful decode the arrays belong to the caller. A refused record, by contrast,
    // needs no release.
    capture_release(&back);
}

// JSON has no NaN, so an unset threshold travels as null and must come back as NaN, not as 0,
// which would be a real limit. Keys match in any letter case; values do not, as the refusal of
// "Capture" in the next test shows.
TEST(CaptureFormat, KeysInAnyLetterCaseAndNaNThresholds) {
    SmallCapture small;
    small.c.triggers[0].fault.threshold_min = NAN;
    std::string text = encode(small.c);
    ASSERT_NE(text.find("\"threshold_min\":null"), std::string::npos);
    // The 13 characters replaced are the key with its two quotes. The value after it stays as it
    // was.
    text.replace(text.find("\"sweep_count\""), 13, "\"Sweep_Count\"");
    Capture back{};
    char error[128];
    ASSERT_EQ(capture_decode(text.data(), text.size(), &back, error, sizeof error), 0) << error;
    // Needs isnan, because a NaN never compares equal, not even to itself.
    EXPECT_TRUE(std::isnan(back.triggers[0].fault.threshold_min));
    capture_release(&back);
}

// Each case makes one change to a text known to decode, so that change alone must cause the
// refusal. The reason checked is only a part of the error text and leaves the rest of the wording
// free.
TEST(CaptureFormat, RefusesMalformedBodies) {
    struct RefusalCase {
        const char *what;
        const char *find;     // replaced in the small capture's text...
        const char *replace;  // ...by this (find nullptr: the whole body is `replace`)
        const char *reason;   // a part of the error text
    };
    // The base64 cases alter only a few bytes. In the first range case the last reading becomes 00
    // 04, which is 1024; in the second it becomes FE FF, which is -2. The fourth time becomes F3
    // 01, or 499, below the 500 before it. Where a list has to vanish, its key is renamed or an
    // empty list is put in front, so that the body is still valid JSON and reaches the check in
    // question.
    const RefusalCase cases[] = {
        {"not JSON", nullptr, "{\"message_type\":\"capture\",", "not a JSON object"},
        {"a JSON array", nullptr, "[1,2]", "not a JSON object"},
        {"another message", "\"message_type\":\"capture\"", "\"message_type\":\"fault_notification\"", "not a capture"},
        {"message type in another case", "\"message_type\":\"capture\"", "\"message_type\":\"Capture\"", "not a capture"},
        {"a later format", "\"format\":1", "\"format\":2", "unsupported format 2"},
        {"no capture id", "\"capture_id\":\"20261215T210132.123Z-3\"", "\"capture_id\":\"\"", "capture_id"},
        {"no sweeps", "\"sweep_count\":5", "\"sweep_count\":0", "sweep_count"},
        {"too many sweeps", "\"sweep_count\":5", "\"sweep_count\":100001", "sweep_count"},
        {"fractional count", "\"sweep_count\":5", "\"sweep_count\":5.5", "sweep_count"},
        {"count beyond the arrays", "\"sweep_count\":5", "\"sweep_count\":6", "does not hold 6 items"},
        {"an array short of the count", "\"raw\":\"3gPoA/ID/wP//w==\"", "\"raw\":\"3gPoA/ID/wM=\"", "does not hold 5 items"},
        {"not base64", "\"raw\":\"3gPoA/ID/wP//w==\"", "\"raw\":\"3gPoA/ID/wP//w=!\"", "\"raw\" is not base64"},
        {"raw not a text", "\"raw\":\"3gPoA/ID/wP//w==\"", "\"raw\":[990,1000]", "\"raw\" missing"},
        {"reading above 1023", "\"raw\":\"3gPoA/ID/wP//w==\"", "\"raw\":\"3gPoA/ID/wMABA==\"", "item 4 out of range: 1024"},
        {"reading below -1", "\"raw\":\"3gPoA/ID/wP//w==\"", "\"raw\":\"3gPoA/ID/wP+/w==\"", "item 4 out of range: -2"},
        {"state 2", "\"states\":\"AAABAf8=\"", "\"states\":\"AAABAQI=\"", "item 4 out of range: 2"},
        {"times going back", "\"sweep_times_us\":\"AAAAAPoAAAD0AQAA7wIAAOgDAAA=\"",
         "\"sweep_times_us\":\"AAAAAPoAAAD0AQAA8wEAAOgDAAA=\"", "goes back at sweep 3"},
        {"times not from 0", "\"sweep_times_us\":\"AAAAAPoAAAD0AQAA7wIAAOgDAAA=\"",
         "\"sweep_times_us\":\"AQAAAPoAAAD0AQAA7wIAAOgDAAA=\"", "does not begin at 0"},
        {"trigger beyond the sweeps", "\"kind\":\"request\",\"sweep\":4", "\"kind\":\"request\",\"sweep\":5", "not one of the sweeps"},
        {"no trigger", "\"triggers\":[", "\"triggers\":[],\"x\":[", "1-32 triggers"},
        {"unknown trigger", "\"kind\":\"request\"", "\"kind\":\"timer\"", "unknown trigger kind \"timer\""},
        {"fault without thresholds", "\"threshold_max\":80,", "", "thresholds"},
        {"bad fault source", "\"input_source\":\"adc-2\"", "\"input_source\":\"spi-2\"", "input_source"},
        {"input id 4", "\"input_id\":1", "\"input_id\":4", "input_id"},
        {"channel 16", "\"id\":7,", "\"id\":16,", "valid \"id\""},
        {"channel twice", "\"id\":7,", "\"id\":2,", "channel 2 out of order or given twice"},
        {"calibration missing", "\"avg_samples\":4,\"calibration\":", "\"avg_samples\":4,\"calibrations\":", "without \"calibration\""},
        {"one calibration point", "{\"rawValue\":100,\"measuredValue\":0},", "", "two \"points\""},
        {"window too large", "\"avg_samples\":400", "\"avg_samples\":65536", "avg_samples"},
        {"no inputs", ",\"inputs\":[", ",\"outputs\":[", "\"inputs\" missing"},
        {"complete not boolean", "\"complete\":true", "\"complete\":1", "complete"},
    };
    SmallCapture small;
    const std::string text = encode(small.c);
    ASSERT_FALSE(text.empty());
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string body = c.replace;
        if (c.find) {
            body = text;
            size_t at = body.find(c.find);
            // If the encoder's text changes, a case may no longer find its part. Without this stop
            // the body would stay valid and the failure would point at the decoder.
            ASSERT_NE(at, std::string::npos) << c.find;
            body.replace(at, strlen(c.find), c.replace);
        }
        Capture out{};
        // Filled beforehand, so a refusal that wrote no error text would show up as "unchanged" in
        // the failure message.
        char error[128] = "unchanged";
        EXPECT_EQ(capture_decode(body.data(), body.size(), &out, error, sizeof error), -1);
        EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << error;
        // Nothing is left allocated in a refused record.
        EXPECT_EQ(out.sweep_time_us, nullptr);
        // Many cases spoil one member and leave the arrays in the body sound, so the decoder may
        // have allocated some before it refuses. It must free them and clear the pointers, because
        // this test does not release the record.
        EXPECT_EQ(out.channels[0].raw, nullptr);
        EXPECT_EQ(out.inputs[0].state, nullptr);
    }
}

// The encoder checks the record itself and returns null, so an invalid capture never becomes a
// message that the decoder would refuse. The limits are the decoder's: sweep 5 of five, a repeated
// channel id, input id 4.
TEST(CaptureFormat, RefusesToEncodeInvalidRecords) {
    struct EncodeCase {
        const char *what;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*spoil)(Capture &);
    };
    const EncodeCase cases[] = {
        {"trigger beyond the sweeps", [](Capture &c) { c.triggers[2].sweep = 5; }},
        {"no trigger", [](Capture &c) { c.trigger_count = 0; }},
        {"channels out of order", [](Capture &c) { c.channels[1].id = 2; }},
        {"input beyond the board", [](Capture &c) { c.inputs[0].id = 4; }},
        {"no sweep times", [](Capture &c) { c.sweep_count = 0; }},
    };
    for (const EncodeCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that one spoiled member cannot hide the effect of the next.
        SmallCapture small;
        c.spoil(small.c);
        size_t length = 0;
        EXPECT_EQ(capture_encode(&small.c, &length), nullptr);
        // One case sets this to 0. It is put back to the allocated size before the destructor
        // hands the record to capture_release.
        small.c.sweep_count = 5;
    }
}

// The values a consumer computes from the capture equal the agent's: the store's sample
// ring and calib_apply over the same readings, sweep by sweep.
TEST(CaptureFormat, ChannelValuesFollowTheAgentsAverageAndCurve) {
    struct ValueCase {
        const char *what;
        uint16_t window;
        Calibration calibration;
    };
    // The windows cover the edges: 1 makes the mean equal to the latest reading, 7 does not divide
    // the sweeps evenly, and 0 gives a ring that keeps nothing. With the clamp at 300, averages
    // below it must give 0 instead of an fscale value.
    const ValueCase cases[] = {
        {"linear, window 4", 4, Calibration{CURVE_LINEAR, 0.1f, -20.0f, 0.0f, 0.0f, {{0, 0}, {1023, 1023}}}},
        {"fscale with a clamp, window 7", 7, Calibration{CURVE_FSCALE, 2.0f, 0.0f, 0.0f, 300.0f, {{100, 0}, {900, 10}}}},
        {"logarithmic, window 1", 1, Calibration{CURVE_LOGARITHMIC, 1.5f, 0.25f, 3.0f, 0.0f, {{0, 0}, {0, 0}}}},
        {"window 0 keeps nothing", 0, Calibration{CURVE_LINEAR, 2.0f, 1.0f, 0.0f, 0.0f, {{0, 0}, {0, 0}}}},
    };
    constexpr uint32_t kSweeps = 200;
    int16_t raw[kSweeps];
    // Spreads the readings over the whole range without random numbers: 0, 379, 758, then 1137 -
    // 1024 = 113. Sweeps 5, 18, 31 and so on are marked as not read, so gaps fall at changing
    // places in the window.
    for (uint32_t i = 0; i < kSweeps; i++) raw[i] = (i % 13 == 5) ? -1 : static_cast<int16_t>((i * 379) % 1024);
    // The formula would give a valid 0 here. With -1 the capture starts before the first reading.
    raw[0] = -1;  // not read at the first sweep: no value yet
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.what);
        CaptureChannel channel{};
        channel.avg_samples = c.window;
        channel.calibration = c.calibration;
        // Points at the array on the stack, which the channel only borrows, so it is not released.
        channel.raw = raw;
        float raw_value[kSweeps], value[kSweeps];
        capture_channel_values(channel, kSweeps, raw_value, value);
        // With no reading so far there is nothing to average, and the result must be NaN, not 0,
        // which could be taken for a measurement.
        EXPECT_TRUE(std::isnan(raw_value[0]));
        EXPECT_TRUE(std::isnan(value[0]));

        // From here the expected values are built the way the agent does it, one reading at a
        // time, to compare with the arrays that capture_channel_values filled in one call.
        SampleRing *ring = sample_ring_new(c.window);
        // Both live outside the loop, so a sweep that was not read keeps the values of the sweep
        // before. At sweep 5 the expected values are still those of sweep 4.
        float agent_raw = NAN, agent_value = NAN;
        for (uint32_t i = 1; i < kSweeps; i++) {
            if (raw[i] >= 0) {
                sample_ring_push(ring, raw[i]);
                // The mean is narrowed to float before the calibration is applied. Calibrating the
                // wider mean could change the last bits and break the exact comparison below.
                agent_raw = static_cast<float>(sample_ring_mean(ring));
                agent_value = calib_apply(c.calibration, agent_raw);
            }
            // Compares bits, not values, so even a difference in rounding fails. The sweep number
            // in the message shows where the two calculations first part.
            ASSERT_EQ(memcmp(&raw_value[i], &agent_raw, sizeof(float)), 0) << "sweep " << i;
            ASSERT_EQ(memcmp(&value[i], &agent_value, sizeof(float)), 0) << "sweep " << i;
        }
        sample_ring_free(ring);
    }
}

}  // namespace
