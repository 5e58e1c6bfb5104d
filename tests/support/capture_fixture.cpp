// Captures made by tests (see capture_fixture.h).
#include "support/capture_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "util/text.h"

// The channel comes back with an empty `raw`; the test must add one reading per sweep before
// encoding it.
TestCaptureChannel test_linear_channel(uint8_t id, const char *name, const char *units, uint16_t avg_samples,
                                       float a, float b) {
    TestCaptureChannel channel;
    channel.id = id;
    channel.name = name;
    channel.units = units;
    channel.avg_samples = avg_samples;
    // a and b are the only coefficients set; the other two stay 0, and the points are the same
    // pair as in the struct's default calibration.
    channel.calibration = Calibration{CURVE_LINEAR, a, b, 0.0f, 0.0f, {{0, 0}, {1023, 1023}}};
    return channel;
}

// Four sweeps at 250 us give 0, 250, 500 and 750. A count of 0 gives an empty vector.
std::vector<uint32_t> test_sweep_times(uint32_t count, uint32_t period_us) {
    std::vector<uint32_t> times(count);
    for (uint32_t i = 0; i < count; i++) times[i] = i * period_us;
    return times;
}

// The condition is copied as given, without checking the thresholds against each other or the
// operator. `channel` goes into one field for both source kinds, and `adc` tells which kind it is.
CaptureTrigger test_fault_trigger(uint32_t sweep, uint16_t id, const char *name, bool active, bool adc,
                                  uint8_t channel, uint32_t condition_operator, float threshold_min,
                                  float threshold_max, float hysteresis, uint32_t delay_ms) {
    // Value-initialised first, so whatever the fault branch leaves unset is zero.
    CaptureTrigger trigger{};
    trigger.kind = CaptureTriggerKind::fault;
    trigger.sweep = sweep;
    trigger.fault.id = id;
    text_copy(trigger.fault.name, name);
    trigger.fault.active = active;
    trigger.fault.is_adc_source = adc;
    trigger.fault.channel_or_pin = channel;
    trigger.fault.condition_operator = condition_operator;
    trigger.fault.threshold_min = threshold_min;
    trigger.fault.threshold_max = threshold_max;
    trigger.fault.hysteresis = hysteresis;
    trigger.fault.delay_ms = delay_ms;
    return trigger;
}

// Fills only the input part of the trigger; `kind` tells readers which part holds the data.
CaptureTrigger test_input_trigger(uint32_t sweep, uint8_t id, const char *name, bool state) {
    CaptureTrigger trigger{};
    trigger.kind = CaptureTriggerKind::input;
    trigger.sweep = sweep;
    trigger.input.id = id;
    text_copy(trigger.input.name, name);
    trigger.input.state = state ? 1 : 0;
    return trigger;
}

// A request trigger carries just the sweep and the request's id.
CaptureTrigger test_request_trigger(uint32_t sweep, const char *request_id) {
    CaptureTrigger trigger{};
    trigger.kind = CaptureTriggerKind::request;
    trigger.sweep = sweep;
    text_copy(trigger.request.id, request_id);
    return trigger;
}

// Checks the sizes, copies the header, allocates for the number of sweep times, then fills in the
// sweeps, channels, inputs and triggers. On success the caller owns the allocation.
bool test_capture_record(const TestCapture &d, Capture *out) {
    *out = Capture{};
    // Must come before any copying: the loops below index the record's arrays by these sizes
    // without further checks.
    if (d.channels.size() > 16 || d.inputs.size() > 4 || d.triggers.size() > kCaptureMaxTriggers) {
        ADD_FAILURE() << "the capture has too many channels, inputs or triggers";
        return false;
    }
    text_copy(out->id, d.id.c_str());
    text_copy(out->board, d.board.c_str());
    out->timestamp = d.timestamp;
    out->trigger_time_us = d.trigger_time_us;
    out->pre_ms = d.pre_ms;
    out->post_ms = d.post_ms;
    out->complete = d.complete;
    out->channel_count = static_cast<uint32_t>(d.channels.size());
    out->input_count = static_cast<uint32_t>(d.inputs.size());
    // The sweep times alone set the number of sweeps; every channel and input is fitted to it.
    const uint32_t n = static_cast<uint32_t>(d.sweep_time_us.size());
    // Provides the per-sweep arrays that the copies below write to, so it has to precede them.
    if (!capture_allocate(out, n)) {
        ADD_FAILURE() << "cannot allocate a capture of " << n << " sweeps";
        return false;
    }
    memcpy(out->sweep_time_us, d.sweep_time_us.data(), n * sizeof(uint32_t));
    for (size_t c = 0; c < d.channels.size(); c++) {
        const TestCaptureChannel &from = d.channels[c];
        CaptureChannel &to = out->channels[c];
        to.id = from.id;
        text_copy(to.name, from.name.c_str());
        text_copy(to.units, from.units.c_str());
        to.avg_samples = from.avg_samples;
        to.calibration = from.calibration;
        // EXPECT_EQ does not stop the function. With 5 sweeps and 3 readings the test is marked
        // failed, the last two become -1 and the record is still filled; readings beyond n are
        // ignored.
        EXPECT_EQ(from.raw.size(), n) << "channel " << int(from.id);
        for (uint32_t i = 0; i < n; i++) to.raw[i] = i < from.raw.size() ? from.raw[i] : -1;
    }
    for (size_t k = 0; k < d.inputs.size(); k++) {
        const TestCaptureInput &from = d.inputs[k];
        CaptureInput &to = out->inputs[k];
        to.id = from.id;
        text_copy(to.name, from.name.c_str());
        to.invert_logic = from.invert_logic ? 1 : 0;
        EXPECT_EQ(from.state.size(), n) << "input " << int(from.id);
        // Fitted in the same way as the readings: a missing state becomes -1, not read.
        for (uint32_t i = 0; i < n; i++) to.state[i] = i < from.state.size() ? from.state[i] : -1;
    }
    out->trigger_count = static_cast<uint32_t>(d.triggers.size());
    // Triggers are copied unchanged, so a sweep index beyond the capture reaches the encoder as it
    // is.
    for (size_t t = 0; t < d.triggers.size(); t++) out->triggers[t] = d.triggers[t];
    out->triggers_dropped = d.triggers_dropped;
    return true;
}

// Builds a temporary record, encodes it and copies the text into a string. A size mismatch in a
// channel or input still yields a body, although the test has failed.
std::string test_capture_body(const TestCapture &description) {
    Capture record{};
    if (!test_capture_record(description, &record)) return "";
    size_t length = 0;
    char *text = capture_encode(&record, &length);
    // Released before the result is tested, so a refusal by the encoder frees the record too.
    capture_release(&record);
    if (!text) {
        ADD_FAILURE() << "the encoder refused the capture";
        return "";
    }
    // Built from the length the encoder reports. The encoder's buffer is the caller's to free,
    // which happens once the copy is made.
    std::string body(text, length);
    free(text);
    return body;
}
