// `talvikctl capture show --png`: gnuplot draws a valid PNG picture of the size the layout
// asks for (one panel per channel and input), the script marks the triggers and the
// fault's thresholds, thinning keeps a one-sweep spike, and a missing or failing gnuplot
// is reported in its own words.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ctl_capture_file.h"
#include "ctl_capture_plot.h"
#include "fault/fault_condition.h"
#include "support/capture_fixture.h"
#include "support/capture_parse.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

// Two channels and an input over 1 s; the fault on channel 2 above 80, clearing below 78.
TestCapture two_channels() {
    TestCapture c;
    c.sweep_time_us = test_sweep_times(4000);
    TestCaptureChannel t = test_linear_channel(2, "Temperature", "C", 4, 0.1f, -20.0f);
    TestCaptureChannel p = test_linear_channel(7, "Pressure", "bar", 4);
    for (uint32_t i = 0; i < 4000; i++) {
        t.raw.push_back(static_cast<int16_t>(i < 2000 ? 980 : 1010));
        p.raw.push_back(static_cast<int16_t>(400 + i % 50));
    }
    c.channels = {t, p};
    TestCaptureInput door;
    door.id = 1;
    door.name = "Door";
    for (uint32_t i = 0; i < 4000; i++) door.state.push_back(i >= 3000 ? 1 : 0);
    c.inputs = {door};
    c.triggers = {test_fault_trigger(2010, 1, "Over temperature", true, true, 2, OP_GREATER_THAN, 0, 80, 2, 0),
                  test_input_trigger(3000, 1, "Door", true)};
    return c;
}

// The width and height in a PNG file's header; false when the file is no PNG.
bool png_size(const std::string &path, uint32_t *width, uint32_t *height) {
    const std::string bytes = read_file(path);
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    if (bytes.size() < 33 || bytes.compare(0, 8, kSignature, 8) != 0 || bytes.compare(12, 4, "IHDR") != 0) return false;
    auto big_endian = [&](size_t at) {
        return (uint32_t{static_cast<uint8_t>(bytes[at])} << 24) | (uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 16) |
               (uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(bytes[at + 3])};
    };
    *width = big_endian(16);
    *height = big_endian(20);
    return bytes.size() > 1000;  // more than a header: something was drawn
}

}  // namespace

TEST(CtlCapturePlot, GnuplotDrawsAPictureOfTheLayoutsSize) {
    CtlCapturePtr capture = test_capture_parse(two_channels());
    ASSERT_TRUE(capture);
    TempDir dir;
    struct Case {
        CtlPlotOptions options;
    } cases[] = {{{1200, 150}}, {{640, 80}}};
    for (const Case &c : cases) {
        const std::string png = dir.file("capture-" + std::to_string(c.options.width) + ".png");
        std::string error;
        ASSERT_TRUE(ctl_capture_plot(capture->record, c.options, png, &error)) << error;
        uint32_t width = 0, height = 0;
        ASSERT_TRUE(png_size(png, &width, &height)) << png;
        EXPECT_EQ(width, static_cast<uint32_t>(c.options.width));
        EXPECT_EQ(height, static_cast<uint32_t>(ctl_plot_height(c.options, 3)));  // two channels, one input
    }
}

TEST(CtlCapturePlot, TheScriptMarksTheTriggersAndTheFaultsThresholds) {
    CtlCapturePtr capture = test_capture_parse(two_channels());
    ASSERT_TRUE(capture);
    const std::string script = ctl_plot_script(capture->record, CtlPlotOptions{}, "/d", "/p.png");
    const char *expected[] = {
        "set terminal pngcairo size 1200,560 ",
        "set output \"/p.png\"\n",
        "set multiplot layout 3,1 title \"capture 20261215T210132.123Z-1 of board test-board: fault 1 "
        "\\\"Over temperature\\\" activated at 2026-12-15 05:23:45.123456 UTC\"",
        // The first trigger at 0 s, the input's 247.5 ms later.
        "set arrow from first 0.000000, graph 0 to first 0.000000, graph 1 nohead lc rgb \"#e41a1c\"",
        "set arrow from first 0.247500, graph 0 to first 0.247500, graph 1 nohead lc rgb \"#777777\"",
        "set ylabel \"ch 2 Temperature\\n(C)\"\n",
        "plot \"/d\" index 0 using 1:2 with lines lc rgb \"#1f78b4\" lw 1 title \"value\", 80 with lines lc rgb "
        "\"#d95f02\" dt 2 lw 1.2 title \"fault 1 above 80\", 78 with lines lc rgb \"#d95f02\" dt 3 lw 1.2 title "
        "\"fault 1 clears below 78\"\n",
        // No threshold on the other channel.
        "plot \"/d\" index 1 using 1:2 with lines lc rgb \"#1f78b4\" lw 1 title \"value\"\n",
        "plot \"/d\" index 2 using 1:2 with steps ",
        "set xlabel \"seconds from the trigger\"\n",
    };
    for (const char *text : expected) EXPECT_NE(script.find(text), std::string::npos) << text << "\nin\n" << script;
}

// 100000 sweeps on a picture 1000 pixels wide: each column of 100 sweeps becomes its
// lowest and highest value (one row when they are the same sweep), so a spike of one
// sweep stays.
TEST(CtlCapturePlot, ThinningKeepsASpikeOfOneSweep) {
    TestCapture c;
    c.sweep_time_us = test_sweep_times(100000);
    TestCaptureChannel ch;
    ch.id = 0;
    ch.avg_samples = 1;
    for (uint32_t i = 0; i < 100000; i++) ch.raw.push_back(static_cast<int16_t>(i == 54321 ? 1000 : 100));
    c.channels = {ch};
    c.triggers = {test_request_trigger(0, "")};
    CtlCapturePtr capture = test_capture_parse(c);
    ASSERT_TRUE(capture);
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    ASSERT_TRUE(ctl_plot_write_data(capture->record, CtlPlotOptions{1000, 100}, out));
    fclose(out);
    const std::string data(text, size);
    free(text);
    size_t rows = 0;
    for (char ch2 : data) rows += ch2 == '\n';
    // One row a flat column, two for the spike's (its lowest and its highest), then the
    // block's two blank lines.
    EXPECT_EQ(rows, 1000u + 1 + 2);
    EXPECT_NE(data.find("\n13.580250 1000\n"), std::string::npos);  // sweep 54321 at 250 us a sweep
}

TEST(CtlCapturePlot, AMissingOrFailingGnuplotIsReported) {
    CtlCapturePtr capture = test_capture_parse(two_channels());
    ASSERT_TRUE(capture);
    TempDir dir;
    std::string error;
    {
        ScopedEnv gnuplot("TALVIK_GNUPLOT", dir.file("no-such-gnuplot"));
        EXPECT_FALSE(ctl_capture_plot(capture->record, CtlPlotOptions{}, dir.file("a.png"), &error));
        EXPECT_NE(error.find("cannot run gnuplot"), std::string::npos) << error;
        EXPECT_NE(error.find("apt-get install gnuplot-nox"), std::string::npos) << error;
    }
    {
        // gnuplot refuses a picture it cannot write.
        EXPECT_FALSE(ctl_capture_plot(capture->record, CtlPlotOptions{}, dir.file("no/such/folder/a.png"), &error));
        EXPECT_NE(error.find("gnuplot failed (exit status "), std::string::npos) << error;
        EXPECT_NE(error.find("no/such/folder/a.png"), std::string::npos) << "gnuplot's own words: " << error;
    }
}
