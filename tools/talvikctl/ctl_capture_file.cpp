// A capture read by talvikctl (see ctl_capture_file.h): decoding through the agent's own
// codec, whole-file reading and writing, and the times, texts and pace every capture
// command shows. Single-threaded.
#include "ctl_capture_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "fault/fault_condition.h"

// Turns the bytes of a capture into a CtlCapture and derives from it the times, texts and figures
// that are shown to the user. A body comes from ctl_capture_read_body, is decoded here, and the
// later helpers only read the resulting record. Times build on each other: the offset from the
// first trigger's sweep comes first, the wall clock adds it to the trigger's time, and the
// formatters turn either into text. Functions that can fail say so in their return value and put
// the reason in *error.
CtlCapturePtr ctl_capture_parse(const std::string &body, std::string *error) {
    auto capture = std::make_unique<CtlCapture>();
    char reason[256] = "";
    // On a refusal the unique_ptr still destroys the CtlCapture, so the record goes through
    // capture_release on this path too.
    if (capture_decode(body.data(), body.size(), &capture->record, reason, sizeof reason) != 0) {
        *error = std::string("not a capture: ") + reason;
        return nullptr;
    }
    capture->body_size = body.size();
    return capture;
}

bool ctl_capture_read_body(const std::string &path, std::string *body, std::string *error) {
    FILE *file = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    body->clear();
    char buffer[65536];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) body->append(buffer, got);
    // The error flag has to be read before fclose, after which the stream no longer exists.
    // Standard input is left open because it was not opened here.
    bool failed = ferror(file) != 0;
    if (file != stdin) fclose(file);
    if (failed) {
        *error = "cannot read " + path;
        return false;
    }
    return true;
}

bool ctl_capture_write_body(const std::string &path, const std::string &body, std::string *error) {
    FILE *file = path == "-" ? stdout : fopen(path.c_str(), "wb");
    if (!file) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    bool ok = fwrite(body.data(), 1, body.size(), file) == body.size();
    // Buffered bytes may reach the disk only now, so a full disk can show up first in this call.
    // It stands left of && so that the file is closed even after a short write.
    ok = (file == stdout ? fflush(file) : fclose(file)) == 0 && ok;
    if (!ok) *error = "cannot write " + path;
    return ok;
}

int64_t ctl_capture_offset_us(const Capture &capture, uint32_t sweep) {
    // Without a trigger, offsets count from sweep 0.
    const uint32_t trigger = capture.trigger_count ? capture.triggers[0].sweep : 0;
    // Both times are widened to signed before subtracting: with the trigger at 5000 us, a sweep at
    // 3000 us gives -2000 and not a huge unsigned number.
    return static_cast<int64_t>(capture.sweep_time_us[sweep]) - static_cast<int64_t>(capture.sweep_time_us[trigger]);
}

int64_t ctl_capture_wall_us(const Capture &capture, uint32_t sweep) {
    return capture.trigger_time_us + ctl_capture_offset_us(capture, sweep);
}

std::string ctl_format_wall_us(int64_t wall_us, bool iso) {
    // Floor division, so a time before the epoch still has its microseconds 0-999999.
    int64_t seconds = wall_us / 1000000;
    int64_t micros = wall_us % 1000000;
    // For -1 us the division gives 0 seconds and -1 micros; this turns them into -1 second and
    // 999999, shown as 1969-12-31 23:59:59.999999.
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    time_t t = static_cast<time_t>(seconds);
    tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    snprintf(text, sizeof text, iso ? "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ" : "%04d-%02d-%02d %02d:%02d:%02d.%06lld",
             utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
             static_cast<long long>(micros));
    return text;
}

std::string ctl_format_offset_us(int64_t offset_us) {
    // The sign is kept apart because the whole seconds of -250 us are 0 and would lose it.
    const char sign = offset_us < 0 ? '-' : '+';
    // Negating as unsigned also holds for the lowest int64_t, whose positive value does not fit
    // the signed type.
    const unsigned long long magnitude =
        offset_us < 0 ? 0ull - static_cast<unsigned long long>(offset_us) : static_cast<unsigned long long>(offset_us);
    char text[40];
    snprintf(text, sizeof text, "%c%llu.%06llu", sign, magnitude / 1000000, magnitude % 1000000);
    return text;
}

std::string ctl_format(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string ctl_format_float(float value) {
    if (std::isnan(value)) return "nan";
    char text[32];
    // Tries 6 digits first and stops at the first text that reads back equal: 0.1 passes at once,
    // while a third needs 8 digits, "0.33333334".
    for (int digits = 6; digits <= kCtlFloatDigits; ++digits) {
        snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (strtof(text, nullptr) == value) break;
    }
    return text;
}

std::string ctl_capture_condition_text(const CaptureFaultTrigger &fault) {
    char source[16];
    condition_source_format(source, sizeof source, fault.is_adc_source, fault.channel_or_pin);
    std::string text = std::string(condition_operator_name(fault.condition_operator)) + " on " + source;
    const std::string lo = ctl_format_float(fault.threshold_min), hi = ctl_format_float(fault.threshold_max);
    switch (fault.condition_operator) {
    case OP_GREATER_THAN: text += ": above " + hi; break;
    case OP_LESS_THAN: text += ": below " + lo; break;
    case OP_IN_RANGE: text += ": within " + lo + " to " + hi; break;
    case OP_OUT_OF_RANGE: text += ": outside " + lo + " to " + hi; break;
    default: break;
    }
    // This test relies on the order of the enum: the four operators handled above must lie between
    // these two, or their hysteresis is left out of the text.
    if (fault.condition_operator >= OP_GREATER_THAN && fault.condition_operator <= OP_OUT_OF_RANGE)
        text += ", hysteresis " + ctl_format_float(fault.hysteresis);
    text += ", delay " + std::to_string(fault.delay_ms) + " ms";
    return text;
}

std::string ctl_capture_trigger_text(const CaptureTrigger &trigger) {
    switch (trigger.kind) {
    case CaptureTriggerKind::fault:
        return "fault " + std::to_string(trigger.fault.id) + " \"" + trigger.fault.name + "\" " +
               (trigger.fault.active ? "activated" : "cleared");
    case CaptureTriggerKind::input:
        return "input " + std::to_string(trigger.input.id) + " \"" + trigger.input.name + "\" " +
               (trigger.input.state ? "rising" : "falling");
    case CaptureTriggerKind::request:
        return std::string("request \"") + trigger.request.id + "\"";
    }
    return "unknown trigger";
}

CtlSweepPace ctl_capture_pace(const Capture &capture) {
    CtlSweepPace pace;
    // One sweep has no step to measure, so all figures stay 0.
    if (capture.sweep_count < 2) return pace;
    std::vector<uint32_t> steps(capture.sweep_count - 1);
    for (uint32_t i = 1; i < capture.sweep_count; i++) steps[i - 1] = capture.sweep_time_us[i] - capture.sweep_time_us[i - 1];
    pace.shortest_us = *std::min_element(steps.begin(), steps.end());
    pace.longest_us = *std::max_element(steps.begin(), steps.end());
    std::vector<uint32_t> sorted = steps;
    // Puts only the middle element in its sorted place, which is enough for a median. With an even
    // number of steps it is the upper of the two middle ones.
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    pace.median_us = sorted[sorted.size() / 2];
    // Sweeps at 0, 1000, 2000 and 5000 us have steps of 1000, 1000 and 3000: the median is 1000,
    // the last step counts as one pause, and the rate is 3 steps in 5000 us, or 600 a second.
    // Doubling in 64 bits keeps a large median from wrapping.
    for (uint32_t step : steps)
        if (step > 2 * static_cast<uint64_t>(pace.median_us)) pace.pauses++;
    const uint32_t span = capture.sweep_time_us[capture.sweep_count - 1] - capture.sweep_time_us[0];
    if (span > 0) pace.per_second = (capture.sweep_count - 1) * 1e6 / span;
    return pace;
}

const CaptureChannel *ctl_capture_channel(const Capture &capture, unsigned id) {
    for (uint32_t i = 0; i < capture.channel_count; i++)
        if (capture.channels[i].id == id) return &capture.channels[i];
    return nullptr;
}

const CaptureInput *ctl_capture_input(const Capture &capture, unsigned id) {
    for (uint32_t i = 0; i < capture.input_count; i++)
        if (capture.inputs[i].id == id) return &capture.inputs[i];
    return nullptr;
}
