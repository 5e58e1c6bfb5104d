// The list row and the summary of a capture (see ctl_capture_summary.h). The channels'
// values are the agent's own (capture_channel_values: the moving average of the capture's
// readings through the calibration in force). Single-threaded.
#include "ctl_capture_summary.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Sizes use decimal units, rounded to the nearest: the added half unit turns the truncating
// integer division into rounding. 9999 stays "9999 B", 12499 gives "12 kB" and 12500 gives "13
// kB". A unit changes only at 10000 of the smaller one, so a larger size keeps at least two
// digits.
std::string size_text(size_t bytes) {
    if (bytes < 10000) return std::to_string(bytes) + " B";
    if (bytes < 10000000) return std::to_string((bytes + 500) / 1000) + " kB";
    return std::to_string((bytes + 500000) / 1000000) + " MB";
}

// Seconds from the first sweep to the last.
double length_s(const Capture &capture) {
    // The last sweep is at sweep_count - 1, so the capture must hold at least one sweep; a single
    // sweep gives 0. Dividing by 1e6 as a double keeps the fraction: times 1000000 and 3500000
    // give 2.5.
    return (capture.sweep_time_us[capture.sweep_count - 1] - capture.sweep_time_us[0]) / 1e6;
}

// Testing `lo` alone is enough, because channel_line sets both bounds at the first value that is a
// number: they are either both NaN or both numbers.
std::string range_text(float lo, float hi) {
    if (std::isnan(lo)) return "-";
    return ctl_format_float(lo) + ".." + ctl_format_float(hi);
}

// One channel's line: readings and values over the capture, the value at the trigger.
std::string channel_line(const Capture &capture, const CaptureChannel &channel) {
    // One pass over the sweeps gathers two separate ranges, the raw readings and the calibrated
    // values, since a sweep can lack one without the other being asked. Readings -1, 512, 498, 530
    // give one unread sweep and "498..530".
    std::vector<float> values(capture.sweep_count);
    capture_channel_values(channel, capture.sweep_count, nullptr, values.data());
    // A negative reading means the channel was not read at that sweep, so -1 can stand for "none
    // yet". It also lies below every real reading, which is why `highest` needs no extra test for
    // the first one while `lowest` does.
    int lowest = -1, highest = -1;
    uint32_t unread = 0;
    float low = NAN, high = NAN;
    for (uint32_t i = 0; i < capture.sweep_count; i++) {
        const int reading = channel.raw[i];
        if (reading < 0) {
            unread++;
        } else {
            if (lowest < 0 || reading < lowest) lowest = reading;
            if (reading > highest) highest = reading;
        }
        const float v = values[i];
        // A sweep whose value is NaN takes no part in the range. If no sweep has a value, both
        // bounds stay NaN and range_text prints "-".
        if (std::isnan(v)) continue;
        if (std::isnan(low) || v < low) low = v;
        if (std::isnan(high) || v > high) high = v;
    }
    const std::string readings = lowest < 0 ? "-" : std::to_string(lowest) + ".." + std::to_string(highest);
    // The first trigger is the reference for the whole summary. There must be one, and its sweep
    // must lie within the capture, as it indexes `values` directly.
    const float at_trigger = values[capture.triggers[0].sweep];
    // The widths repeat those of the channel heading in ctl_capture_summary and must change
    // together with them. The strings behind the c_str() calls are temporaries that live until the
    // end of this statement, long enough for the formatting.
    std::string line = ctl_format("  %2u  %-20s %-8s %6u  %-9s  %-12s %-21s  %s\n", channel.id, channel.name,
                              channel.units, channel.avg_samples, readings.c_str(),
                              ctl_format_float(at_trigger).c_str(), range_text(low, high).c_str(),
                              ctl_calibration_text(channel.calibration).c_str());
    if (unread) line += ctl_format("      (not read at %u sweeps)\n", unread);
    return line;
}

// Counts changes between states that were read. An unread sweep leaves `last` as it was, so 0, -1,
// 1 is one change and 0, -1, 0 is none; the first state read is never a change.
std::string input_line(const Capture &capture, const CaptureInput &input) {
    uint32_t changes = 0, unread = 0;
    int last = -1;
    for (uint32_t i = 0; i < capture.sweep_count; i++) {
        const int state = input.state[i];
        if (state < 0) {
            unread++;
            continue;
        }
        if (last >= 0 && state != last) changes++;
        last = state;
    }
    const int at_trigger = input.state[capture.triggers[0].sweep];
    // The widths follow the input heading in ctl_capture_summary. An input not read at the
    // trigger's sweep shows "-" there, even if it was read at other sweeps.
    std::string line = ctl_format("  %2u  %-20s %-6s  %-16s %u\n", input.id, input.name, input.invert_logic ? "yes" : "no",
                              at_trigger < 0 ? "-" : std::to_string(at_trigger).c_str(), changes);
    if (unread) line += ctl_format("      (not read at %u sweeps)\n", unread);
    return line;
}

}  // namespace

std::string ctl_calibration_text(const Calibration &calibration) {
    const char *curve = calib_curve_name(calibration.curve_type);
    std::string text;
    const std::string a = ctl_format_float(calibration.a), b = ctl_format_float(calibration.b),
                      c = ctl_format_float(calibration.c);
    // Each curve shows just the parameters listed for it here: two for linear, three for the next
    // group, and for fscale its two points with `a` as the curve. A new curve type without a case
    // of its own falls to the default and is shown by its number.
    switch (calibration.curve_type) {
    case CURVE_LINEAR: text = std::string(curve) + " a=" + a + " b=" + b; break;
    case CURVE_LOGARITHMIC:
    case CURVE_EXPONENTIAL:
    case CURVE_POWER: text = std::string(curve) + " a=" + a + " b=" + b + " c=" + c; break;
    case CURVE_FSCALE:
        text = std::string(curve) + " (" + ctl_format_float(calibration.points[0].raw) + ", " +
               ctl_format_float(calibration.points[0].measured) + ") to (" +
               ctl_format_float(calibration.points[1].raw) + ", " + ctl_format_float(calibration.points[1].measured) +
               ") curve " + a;
        break;
    default: text = "code " + std::to_string(calibration.curve_type) + " (the average as it is)"; break;
    }
    // Added after the switch, so it follows the text of every curve type, the default included. A
    // threshold of zero or less adds nothing.
    if (calibration.zero_clamp_threshold > 0.0f)
        text += ", zero below " + ctl_format_float(calibration.zero_clamp_threshold);
    return text;
}

// The widths must agree with ctl_capture_list_row: the length column is 9 wide here because a row
// prints 7 characters of number and then " s".
std::string ctl_capture_list_heading() {
    return ctl_format("%-30s %-44s %-26s %9s %7s %7s\n", "capture", "trigger", "time (UTC)", "length", "sweeps", "size");
}

std::string ctl_capture_list_row(const CtlCapture &capture) {
    const Capture &c = capture.record;
    std::string trigger = ctl_capture_trigger_text(c.triggers[0]);
    // Counts the triggers beyond the one shown, recorded or not: 3 recorded and 2 dropped give 2 +
    // 2, shown as " +4". This relies on at least one recorded trigger, since the arithmetic is
    // unsigned.
    const uint32_t more = c.trigger_count - 1 + c.triggers_dropped;
    if (more) trigger += ctl_format(" +%u", more);
    std::string row = ctl_format("%-30s %-44s %-26s %7.3f s %7u %7s", c.id, trigger.c_str(),
                             ctl_format_wall_us(c.trigger_time_us).c_str(), length_s(c), c.sweep_count,
                             size_text(capture.body_size).c_str());
    if (!c.complete) row += "  cut short";
    return row + "\n";
}

std::string ctl_capture_summary(const CtlCapture &capture) {
    const Capture &c = capture.record;
    const CaptureTrigger &first = c.triggers[0];
    std::string text = ctl_format("capture %s of board \"%s\"\n", c.id, c.board);
    text += ctl_format("trigger    %s, at sweep %u\n", ctl_capture_trigger_text(first).c_str(), first.sweep);
    text += ctl_format("           %s UTC\n", ctl_format_wall_us(c.trigger_time_us).c_str());
    // `fault` is read only when the first trigger is of that kind; for others the line is left
    // out.
    if (first.kind == CaptureTriggerKind::fault)
        text += ctl_format("condition  %s\n", ctl_capture_condition_text(first.fault).c_str());
    // The first pair is what the capture really holds, from its first sweep to its last; the pair
    // in brackets is what was asked for. They can differ, for instance when a capture was cut
    // short.
    text += ctl_format("window     %s s to %s s (asked: %u ms before, %u ms after)%s\n",
                   ctl_format_offset_us(ctl_capture_offset_us(c, 0)).c_str(),
                   ctl_format_offset_us(ctl_capture_offset_us(c, c.sweep_count - 1)).c_str(), c.pre_ms, c.post_ms,
                   c.complete ? "; complete" : "; cut short");
    const CtlSweepPace pace = ctl_capture_pace(c);
    text += ctl_format("sweeps     %u, %.1f a second; from one to the next %u us (median), %u to %u us; ", c.sweep_count,
                   pace.per_second, pace.median_us, pace.shortest_us, pace.longest_us);
    // Ends the line that the previous statement left open after "; ", so one of the two branches
    // must always supply the line break.
    text += pace.pauses ? ctl_format("%u pause%s longer than twice the median\n", pace.pauses, pace.pauses == 1 ? "" : "s")
                        : "no pauses\n";

    text += ctl_format("triggers   %u recorded", c.trigger_count);
    text += c.triggers_dropped ? ctl_format(", %u more not recorded\n", c.triggers_dropped) : "\n";
    text += "    sweep       time  trigger\n";
    for (uint32_t i = 0; i < c.trigger_count; i++) {
        const CaptureTrigger &trigger = c.triggers[i];
        text += ctl_format("  %7u %10s  %s\n", trigger.sweep,
                       ctl_format_offset_us(ctl_capture_offset_us(c, trigger.sweep)).c_str(),
                       ctl_capture_trigger_text(trigger).c_str());
    }

    text += ctl_format("channels   %u (value: the agent's, the mean of the last `window` readings through the curve)\n",
                   c.channel_count);
    // The column headings appear only with rows under them; a capture without channels keeps just
    // the count line.
    if (c.channel_count) {
        text += ctl_format("  %2s  %-20s %-8s %6s  %-9s  %-12s %-21s  %s\n", "id", "name", "units", "window", "readings",
                       "at trigger", "value min..max", "calibration");
        for (uint32_t i = 0; i < c.channel_count; i++) text += channel_line(c, c.channels[i]);
    }
    text += ctl_format("inputs     %u (logical states, after inversion)\n", c.input_count);
    if (c.input_count) {
        text += ctl_format("  %2s  %-20s %-6s  %-16s %s\n", "id", "name", "invert", "at trigger", "changes");
        for (uint32_t i = 0; i < c.input_count; i++) text += input_line(c, c.inputs[i]);
    }
    return text;
}
