// Captures made by tests (capture/capture_format.h): a description with plain vectors,
// encoded by the agent's own encoder, so that the tools under test read exactly the text
// the agent publishes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture_format.h"

struct TestCaptureChannel {
    uint8_t id = 0;
    std::string name, units;
    uint16_t avg_samples = 4;
    Calibration calibration{CURVE_LINEAR, 1.0f, 0.0f, 0.0f, 0.0f, {{0, 0}, {1023, 1023}}};
    std::vector<int16_t> raw;  // one reading per sweep, -1: not read
};

struct TestCaptureInput {
    uint8_t id = 0;
    std::string name;
    bool invert_logic = false;
    std::vector<int8_t> state;  // one logical state per sweep, -1: not read
};

struct TestCapture {
    std::string id = "20261215T210132.123Z-1";
    std::string board = "test-board";
    int64_t timestamp = 1797312226;
    int64_t trigger_time_us = 1797312225123456;
    uint32_t pre_ms = 2000, post_ms = 1000;
    bool complete = true;
    std::vector<uint32_t> sweep_time_us;  // microseconds after the first sweep
    std::vector<TestCaptureChannel> channels;
    std::vector<TestCaptureInput> inputs;
    std::vector<CaptureTrigger> triggers;
    uint32_t triggers_dropped = 0;
};

// A channel with a linear calibration value = a x average + b and no readings yet.
TestCaptureChannel test_linear_channel(uint8_t id, const char *name, const char *units, uint16_t avg_samples,
                                       float a = 1.0f, float b = 0.0f);

// `count` sweep times `period_us` apart, from 0.
std::vector<uint32_t> test_sweep_times(uint32_t count, uint32_t period_us = 250);

// A fault trigger at `sweep` for fault `id` on ADC channel `channel` (or digital input
// `channel` when !adc).
CaptureTrigger test_fault_trigger(uint32_t sweep, uint16_t id, const char *name, bool active, bool adc,
                                  uint8_t channel, uint32_t condition_operator, float threshold_min,
                                  float threshold_max, float hysteresis, uint32_t delay_ms);
CaptureTrigger test_input_trigger(uint32_t sweep, uint8_t id, const char *name, bool state);
CaptureTrigger test_request_trigger(uint32_t sweep, const char *request_id);

// The capture's record, allocated (release with capture_release); false (and a test
// failure) when the description does not fit the record.
bool test_capture_record(const TestCapture &description, Capture *out);

// The capture's message body as the agent's encoder writes it; "" and a test failure when
// the encoder refuses it.
std::string test_capture_body(const TestCapture &description);
