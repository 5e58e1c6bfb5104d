// A capture as talvikctl holds it: the decoded record (capture/capture_format.h) with its
// per-sweep arrays, read from a saved file or from a message body, and the few readings
// of it that every capture command needs: a sweep's time against the trigger and on the
// wall clock, a trigger's description, the sweep rate and its pauses.
//
// Pure functions over the record; single-threaded like the rest of talvikctl.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/capture_format.h"

// A decoded capture that releases its arrays when it goes.
struct CtlCapture {
    Capture record{};
    size_t body_size = 0;  // bytes of the body it was read from
    CtlCapture() = default;
    CtlCapture(const CtlCapture &) = delete;
    CtlCapture &operator=(const CtlCapture &) = delete;
    ~CtlCapture() { capture_release(&record); }
};
using CtlCapturePtr = std::unique_ptr<CtlCapture>;

// Decodes a body. nullptr with the decoder's reason in *error when it is refused.
CtlCapturePtr ctl_capture_parse(const std::string &body, std::string *error);

// Reads the whole file at `path` ("-": standard input) into *body. false with the reason
// in *error.
bool ctl_capture_read_body(const std::string &path, std::string *body, std::string *error);

// Writes `body` to the file at `path` (created or replaced; "-": standard output). false
// with the reason in *error.
bool ctl_capture_write_body(const std::string &path, const std::string &body, std::string *error);

// Microseconds from the first trigger's sweep to sweep `sweep` (negative before it).
int64_t ctl_capture_offset_us(const Capture &capture, uint32_t sweep);

// Wall-clock microseconds since the epoch at which sweep `sweep` began.
int64_t ctl_capture_wall_us(const Capture &capture, uint32_t sweep);

// "2026-12-15 21:01:32.123456" (UTC) for wall-clock microseconds; with `iso`,
// "2026-12-15T21:01:32.123456Z".
std::string ctl_format_wall_us(int64_t wall_us, bool iso = false);

// "+1.234500" / "-0.000250": seconds from microseconds, with sign and six decimals.
std::string ctl_format_offset_us(int64_t offset_us);

// One line for a trigger: `fault 1 "Over temperature" activated`, `input 1 "Door" rising`,
// `request "shift-7"`.
std::string ctl_capture_trigger_text(const CaptureTrigger &trigger);

// A fault trigger's condition as configured: `greater_than on adc-2: above 80, hysteresis
// 2, delay 1000 ms`.
std::string ctl_capture_condition_text(const CaptureFaultTrigger &fault);

// The pace of the sweeps: the median, shortest and longest time from one sweep to the
// next, and the pauses (a sweep more than twice the median after the one before it).
struct CtlSweepPace {
    uint32_t median_us = 0;
    uint32_t shortest_us = 0;
    uint32_t longest_us = 0;
    uint32_t pauses = 0;
    double per_second = 0;  // sweeps a second over the whole capture (0 for one sweep)
};
CtlSweepPace ctl_capture_pace(const Capture &capture);

// The capture channel or input with that id, or nullptr.
const CaptureChannel *ctl_capture_channel(const Capture &capture, unsigned id);
const CaptureInput *ctl_capture_input(const Capture &capture, unsigned id);

// printf into a std::string (at most 1023 characters).
std::string ctl_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The number of digits a %g needs to print a float so that it reads back the same.
inline constexpr int kCtlFloatDigits = 9;
// A float as the shortest text that reads back as the same float ("80", "0.1", "nan").
std::string ctl_format_float(float value);
