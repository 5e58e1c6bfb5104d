// talvikctl's reading of a capture: the summary `capture show` prints, the row of
// `capture list`, the CSV export read back cell by cell against the agent's own values,
// and the refusal of what is not a capture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ctl_capture_csv.h"
#include "ctl_capture_file.h"
#include "ctl_capture_summary.h"
#include "fault/fault_condition.h"
#include "support/capture_fixture.h"
#include "support/capture_parse.h"

namespace {

// 3 s of sweeps every 250 us: the temperature (channel 2, 0.1 C a step, -20 C at 0) rises
// from 78 C over 80 C to 82 C and falls back to 76 C; channel 5 reads nothing for its
// first 10 sweeps; the door (input 1, inverted) opens once. The fault's activation, seen
// by the detection pass at sweep 8010, opened it.
TestCapture rising_temperature() {
    TestCapture c;
    c.sweep_time_us = test_sweep_times(12000);
    // One late sweep: the cycle was held up once.
    for (uint32_t i = 5000; i < 12000; i++) c.sweep_time_us[i] += 900;
    TestCaptureChannel t = test_linear_channel(2, "Temperature", "C", 4, 0.1f, -20.0f);
    for (uint32_t i = 0; i < 12000; i++) {
        int reading = 980;
        if (i >= 7900 && i < 8100) reading = 980 + static_cast<int>((i - 7900) / 5);
        if (i >= 8100 && i < 10000) reading = 1020;
        if (i >= 10000 && i < 10200) reading = 1020 - static_cast<int>((i - 10000) * 60 / 200);
        if (i >= 10200) reading = 960;
        t.raw.push_back(static_cast<int16_t>(reading));
    }
    TestCaptureChannel p;
    p.id = 5;
    p.name = "Pressure";
    p.units = "bar";
    p.avg_samples = 8;
    p.calibration = Calibration{CURVE_FSCALE, 1.0f, 0.0f, 0.0f, 5.0f, {{100, 0}, {900, 10}}};
    for (uint32_t i = 0; i < 12000; i++) p.raw.push_back(i < 10 ? -1 : static_cast<int16_t>(300 + i % 7));
    c.channels = {t, p};
    TestCaptureInput door;
    door.id = 1;
    door.name = "Door";
    door.invert_logic = true;
    for (uint32_t i = 0; i < 12000; i++) door.state.push_back(i >= 9000 ? 1 : 0);
    c.inputs = {door};
    c.triggers = {test_fault_trigger(8010, 1, "Over temperature", true, true, 2, OP_GREATER_THAN, 0, 80, 2, 0),
                  test_input_trigger(9000, 1, "Door", true), test_request_trigger(11010, "shift-7")};
    c.triggers_dropped = 2;
    return c;
}

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.push_back("");
    return parts;
}

}  // namespace

TEST(CtlCapture, SummaryShowsTriggerWindowPaceChannelsAndInputs) {
    CtlCapturePtr capture = test_capture_parse(rising_temperature());
    ASSERT_TRUE(capture);
    const std::string summary = ctl_capture_summary(*capture);
    const char *expected[] = {
        "capture 20261215T210132.123Z-1 of board \"test-board\"\n",
        "trigger    fault 1 \"Over temperature\" activated, at sweep 8010\n",
        "           2026-12-15 05:23:45.123456 UTC\n",
        "condition  greater_than on adc-2: above 80, hysteresis 2, delay 0 ms\n",
        // 8010 sweeps and the late one before the trigger, 3989 after it.
        "window     -2.003400 s to +0.997250 s (asked: 2000 ms before, 1000 ms after); complete\n",
        "sweeps     12000, 3998.8 a second; from one to the next 250 us (median), 250 to 1150 us; "
        "1 pause longer than twice the median\n",
        "triggers   3 recorded, 2 more not recorded\n",
        "     8010  +0.000000  fault 1 \"Over temperature\" activated\n",
        "     9000  +0.247500  input 1 \"Door\" rising\n",
        "    11010  +0.750000  request \"shift-7\"\n",
        // At the trigger the window holds 1001, 1001, 1001, 1002: 0.1 x 1001.25 - 20.
        "   2  Temperature          C             4  960..1020  80.125       76..82                 "
        "linear a=0.1 b=-20\n",
        "   5  Pressure             bar           8  300..306   3.3627179    3.3594258..3.3840954   "
        "fscale (100, 0) to (900, 10) curve 1, zero below 5\n",
        "      (not read at 10 sweeps)\n",
        "   1  Door                 yes     0                1\n",
    };
    for (const char *line : expected) EXPECT_NE(summary.find(line), std::string::npos) << line << "\nin\n" << summary;
}

TEST(CtlCapture, ListRowNamesTheFirstTriggerAndCountsTheOthers) {
    CtlCapturePtr capture = test_capture_parse(rising_temperature());
    ASSERT_TRUE(capture);
    const std::string row = ctl_capture_list_row(*capture);
    EXPECT_EQ(row.rfind("20261215T210132.123Z-1         fault 1 \"Over temperature\" activated +4", 0), 0u) << row;
    EXPECT_NE(row.find("2026-12-15 05:23:45.123456   3.001 s   12000  145 kB\n"), std::string::npos) << row;
    EXPECT_EQ(row.find("cut short"), std::string::npos) << row;
    TestCapture cut = rising_temperature();
    cut.complete = false;
    EXPECT_NE(ctl_capture_list_row(*test_capture_parse(cut)).find("  cut short\n"), std::string::npos);
}

// Every cell of the CSV read back: the readings as recorded (empty where not read), the
// average and value as the agent's own capture_channel_values computes them, the time
// against the trigger and on the wall clock, the input's state.
TEST(CtlCapture, CsvHoldsEverySweepWithTheAgentsValues) {
    CtlCapturePtr capture = test_capture_parse(rising_temperature());
    ASSERT_TRUE(capture);
    const Capture &c = capture->record;
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    ASSERT_TRUE(ctl_capture_write_csv(c, out));
    fclose(out);
    const std::vector<std::string> lines = split(std::string(text, size), '\n');
    free(text);
    ASSERT_EQ(lines.size(), 12000u + 2);  // heading, rows, the empty text after the last break
    EXPECT_EQ(lines[0], "sweep,t_s,time_utc,ch2_reading,ch2_avg,ch2_value,ch5_reading,ch5_avg,ch5_value,in1_state");
    EXPECT_EQ(lines[1], "0,-2.003400,2026-12-15T05:23:43.120056Z,980,980,78,,,,0");
    EXPECT_EQ(lines[8011], "8010,+0.000000,2026-12-15T05:23:45.123456Z,1002,1001.25,80.125,302,302.875,3.36271787,0");

    std::vector<float> average[2], value[2];
    for (int k = 0; k < 2; k++) {
        average[k].resize(c.sweep_count);
        value[k].resize(c.sweep_count);
        capture_channel_values(c.channels[k], c.sweep_count, average[k].data(), value[k].data());
    }
    auto same = [](const std::string &cell, float expected) {
        return std::isnan(expected) ? cell.empty() : strtof(cell.c_str(), nullptr) == expected;
    };
    for (uint32_t s = 0; s < c.sweep_count; s++) {
        const std::vector<std::string> cells = split(lines[s + 1], ',');
        ASSERT_EQ(cells.size(), 10u) << lines[s + 1];
        ASSERT_EQ(cells[0], std::to_string(s));
        ASSERT_EQ(llround(strtod(cells[1].c_str(), nullptr) * 1e6),
                  static_cast<int64_t>(c.sweep_time_us[s]) - c.sweep_time_us[8010])
            << lines[s + 1];
        for (int k = 0; k < 2; k++) {
            const int reading = c.channels[k].raw[s];
            ASSERT_EQ(cells[3 + 3 * k], reading < 0 ? "" : std::to_string(reading)) << lines[s + 1];
            ASSERT_TRUE(same(cells[4 + 3 * k], average[k][s])) << lines[s + 1];
            ASSERT_TRUE(same(cells[5 + 3 * k], value[k][s])) << lines[s + 1];
        }
        ASSERT_EQ(cells[9], std::to_string(c.inputs[0].state[s])) << lines[s + 1];
    }
}

TEST(CtlCapture, WhatIsNotACaptureIsRefusedWithTheReason) {
    struct Case {
        const char *body;
        const char *reason;
    } cases[] = {
        {"", "not a capture: "},
        {"{\"message_type\":\"system_status\"}", "not a capture: "},
        {"[1,2,3]", "not a capture: "},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(ctl_capture_parse(c.body, &error)) << c.body;
        EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
        EXPECT_GT(error.size(), strlen(c.reason)) << "the decoder's reason is missing for " << c.body;
    }
}

TEST(CtlCapture, TimesAreFormattedToTheMicrosecond) {
    EXPECT_EQ(ctl_format_offset_us(0), "+0.000000");
    EXPECT_EQ(ctl_format_offset_us(-250), "-0.000250");
    EXPECT_EQ(ctl_format_offset_us(1234567), "+1.234567");
    EXPECT_EQ(ctl_format_wall_us(1797312225123456), "2026-12-15 05:23:45.123456");
    EXPECT_EQ(ctl_format_wall_us(1797312225000001, true), "2026-12-15T05:23:45.000001Z");
    EXPECT_EQ(ctl_format_float(80.0f), "80");
    EXPECT_EQ(ctl_format_float(0.1f), "0.1");
    EXPECT_EQ(ctl_format_float(80.125f), "80.125");
    EXPECT_EQ(ctl_format_float(81.0000076f), "81.00001");  // the shortest text of that float
}
