// The capture message: a window of the full-rate raw signal around a trigger (a fault
// activating or clearing, a digital input changing, a request), as the agent publishes it
// on "agent_capture" and as the tools read it. docs/protocol.md describes the text; this
// module is its one encoder and decoder, linked by the agent and by the tools.
//
// The body is one compact JSON object. The per-sweep arrays (each sweep's time, each
// channel's raw readings, each input's states) are packed as base64 (RFC 4648, with
// padding) of little-endian integers, so a 3 s capture of 16 channels at 4000 sweeps a
// second (192,000 readings) takes about 660 kB instead of about 1 MB of JSON numbers.
//
// Pure functions over the caller's records: no state, no lock, any thread. The per-sweep
// arrays of a Capture are malloc'd and released with capture_release.
#pragma once
#include <cstddef>
#include <cstdint>

#include "signal/calib.h"

// The "format" of the body this module writes and reads; a body of another format is
// refused by capture_decode.
inline constexpr int kCaptureFormat = 1;
// "message_type" of the body.
inline constexpr const char *kCaptureMessageType = "capture";
// Triggers a capture records (the first opened it); later ones are only counted.
inline constexpr uint32_t kCaptureMaxTriggers = 32;
// Most sweeps a capture holds (25 s at 4000 sweeps a second); a body with more is refused.
inline constexpr uint32_t kCaptureMaxSweeps = 100000;
// Longest capture id and request id.
inline constexpr size_t kCaptureIdMaxLength = 47;
inline constexpr size_t kCaptureRequestIdMaxLength = 63;
// Longest board identity (as the fleet uplink's, util/uplink_names.h).
inline constexpr size_t kCaptureBoardMaxLength = 64;

enum class CaptureTriggerKind : uint8_t {
    fault = 0,    // a fault activated or cleared ("fault")
    input = 1,    // a digital input's logical state changed ("input")
    request = 2,  // a "capture_request" command ("request")
};

// The fault that activated or cleared, as it was configured at that moment.
struct CaptureFaultTrigger {
    uint16_t id;
    char name[64];
    bool active;                  // true: activated, false: cleared
    bool is_adc_source;           // watches ADC channel channel_or_pin, else input channel_or_pin
    uint8_t channel_or_pin;
    uint32_t condition_operator;  // stored ConditionOperator code (fault/fault_condition.h)
    float threshold_min;
    float threshold_max;
    float hysteresis;
    uint32_t delay_ms;
};

// The input whose logical state changed, and the state it changed to (1: rising edge).
struct CaptureInputTrigger {
    uint8_t id;
    char name[32];
    uint8_t state;
};

struct CaptureRequestTrigger {
    char id[kCaptureRequestIdMaxLength + 1];  // the request's "request_id" (may be empty)
};

struct CaptureTrigger {
    CaptureTriggerKind kind;
    uint32_t sweep;  // index of the sweep at which it happened, 0..sweep_count-1
    CaptureFaultTrigger fault;      // kind fault
    CaptureInputTrigger input;      // kind input
    CaptureRequestTrigger request;  // kind request
};

// One analogue channel: its configuration when the capture was opened and its raw
// converter reading at every sweep.
struct CaptureChannel {
    uint8_t id;               // 0-15
    char name[32];
    char units[16];
    uint16_t avg_samples;     // moving-average window in readings (4 x avgCount)
    Calibration calibration;  // the curve in force
    int16_t *raw;             // sweep_count readings 0-1023; -1: not read at that sweep
};

// One digital input: its configuration and its logical state at every sweep.
struct CaptureInput {
    uint8_t id;  // 0-3
    char name[32];
    uint8_t invert_logic;
    int8_t *state;  // sweep_count states 0 or 1; -1: not read at that sweep
};

struct Capture {
    char id[kCaptureIdMaxLength + 1];        // "capture_id": unique on its board
    char board[kCaptureBoardMaxLength + 1];  // "board": the board's identity
    int64_t timestamp;                       // wall-clock seconds when the message was built
    int64_t trigger_time_us;                 // wall-clock microseconds of the first trigger's sweep
    uint32_t pre_ms;                         // the window asked for before a trigger
    uint32_t post_ms;                        // and after it
    bool complete;                           // false: cut short (shutdown, memory, a gap)
    uint32_t sweep_count;                    // 1..kCaptureMaxSweeps
    uint32_t *sweep_time_us;                 // each sweep's start, microseconds after sweep 0's
    uint32_t trigger_count;                  // 1..kCaptureMaxTriggers; triggers[0] opened it
    CaptureTrigger triggers[kCaptureMaxTriggers];
    uint32_t triggers_dropped;               // triggers during the capture beyond the recorded ones
    uint32_t channel_count;                  // 0..16, in ascending id order
    CaptureChannel channels[16];
    uint32_t input_count;                    // 0..4, in ascending id order
    CaptureInput inputs[4];
};

// Allocates the per-sweep arrays for sweep_count sweeps (1..kCaptureMaxSweeps): the sweep
// times and the readings of the first channel_count channels and input_count inputs, all
// zero, and sets capture->sweep_count. false (nothing allocated) when an allocation fails
// or a count is out of range.
[[nodiscard]] bool capture_allocate(Capture *capture, uint32_t sweep_count);

// Frees the per-sweep arrays and sets their references to nullptr; the rest of the record
// stays. nullptr is ignored.
void capture_release(Capture *capture);

// The body of *capture: a malloc'd, NUL-terminated compact JSON text (free it with free)
// and its length in *length. nullptr when the record is not a valid capture (the counts,
// ids and sweep indexes as documented above) or an allocation fails.
[[nodiscard]] char *capture_encode(const Capture *capture, size_t *length);

// Reads a body of `length` bytes (no NUL needed) into *out, allocating its per-sweep
// arrays. Keys are matched without regard to letter case, as in every message the agent
// reads; texts longer than their field are cut. 0 when read; -1 when the body is refused
// (not JSON, not a capture, another format, a member missing or of the wrong type, a
// packed array that is not strict base64 or not of sweep_count items, a reading outside
// -1..1023, a state outside -1..1, sweep times that go back, a trigger outside the
// sweeps, an id given twice or outside the board), with the reason in error (at most
// error_size - 1 characters) and nothing allocated in *out.
[[nodiscard]] int capture_decode(const char *body, size_t length, Capture *out, char *error, size_t error_size);

// The channel's moving average and calibrated value after each sweep, as the agent's
// acquisition cycle computes them: each reading read (not -1) enters a window of
// avg_samples readings; the mean of the window, narrowed to single precision, is the raw
// value, and the calibration applied to it (calib_apply) the value. A sweep at which the
// channel was not read keeps the values before it; before the first reading both are NaN.
// Exact from the sweep at which the window holds avg_samples readings of the capture; until
// then the agent's window also held readings from before the capture, which the capture
// does not carry. raw_value and value hold sweep_count floats each; either may be nullptr.
void capture_channel_values(const CaptureChannel &channel, uint32_t sweep_count, float *raw_value, float *value);
