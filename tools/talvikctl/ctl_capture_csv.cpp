// A capture as CSV (see ctl_capture_csv.h). Single-threaded.
#include "ctl_capture_csv.h"

#include <cmath>
#include <string>
#include <vector>

#include "ctl_capture_file.h"

namespace {

// ",1.23456789" or "," for NaN.
void put_float(FILE *out, float value) {
    // A NaN would otherwise print as the text "nan". The comma leads the cell, so an empty cell
    // still keeps its column.
    if (std::isnan(value))
        fputc(',', out);
    else
        fprintf(out, ",%.9g", static_cast<double>(value));
}

// ",512" or "," for a reading or state that was not read (-1).
void put_reading(FILE *out, int value) {
    if (value < 0)
        fputc(',', out);
    else
        fprintf(out, ",%d", value);
}

}  // namespace

// Computes all channels first and then prints row by row, since capture_channel_values fills a
// whole channel at a time while the CSV needs one sweep across all channels.
bool ctl_capture_write_csv(const Capture &capture, FILE *out) {
    const uint32_t n = capture.sweep_count;
    // The agent's moving average and value of every channel after every sweep.
    std::vector<std::vector<float>> averages(capture.channel_count, std::vector<float>(n));
    std::vector<std::vector<float>> values(capture.channel_count, std::vector<float>(n));
    for (uint32_t c = 0; c < capture.channel_count; c++)
        capture_channel_values(capture.channels[c], n, averages[c].data(), values[c].data());

    // The heading and the rows below must keep the same column order: three cells per channel,
    // then one per input.
    fputs("sweep,t_s,time_utc", out);
    for (uint32_t c = 0; c < capture.channel_count; c++) {
        const unsigned id = capture.channels[c].id;
        fprintf(out, ",ch%u_reading,ch%u_avg,ch%u_value", id, id, id);
    }
    for (uint32_t i = 0; i < capture.input_count; i++) fprintf(out, ",in%u_state", capture.inputs[i].id);
    fputc('\n', out);

    for (uint32_t s = 0; s < n; s++) {
        fprintf(out, "%u,%s,%s", s, ctl_format_offset_us(ctl_capture_offset_us(capture, s)).c_str(),
                ctl_format_wall_us(ctl_capture_wall_us(capture, s), true).c_str());
        // For two channels and one input this adds seven cells after the three for the sweep and
        // its times.
        for (uint32_t c = 0; c < capture.channel_count; c++) {
            put_reading(out, capture.channels[c].raw[s]);
            put_float(out, averages[c][s]);
            put_float(out, values[c][s]);
        }
        for (uint32_t i = 0; i < capture.input_count; i++) put_reading(out, capture.inputs[i].state[s]);
        fputc('\n', out);
    }
    // stdio buffers and its error flag stays set, so this one check also catches a write that
    // failed in an earlier row. `out` stays open for the caller.
    return fflush(out) == 0 && !ferror(out);
}
