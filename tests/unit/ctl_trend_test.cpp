// talvikctl watch's trends: the last minute of each enabled channel's values drawn as a
// sparkline (block characters on a terminal, digits elsewhere) beside the channel.
#include "talvikctl/ctl_trend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.h"
#include "talvikctl/ctl_report.h"

namespace {

// A status report with channel 0 enabled at `value` (null: "null") and channel 1 disabled.
std::string report(const std::string &value) {
    return R"({"timestamp":1700000000,"fault_status_bits":0,"total_faults":0,"adc_channels":[)"
           R"({"id":0,"name":"Level","value":)" +
           value +
           R"(,"raw_value":1,"units":"mm","enabled":true},)"
           R"({"id":1,"name":"Spare","value":5,"raw_value":5,"units":"V","enabled":false}],)"
           R"("gpio_inputs":[],"gpio_outputs":[],"faults":[],"system_type":"generic_board","message_type":"system_status"})";
}

TEST(CtlTrend, Sparklines) {
    struct Sample {
        double at;
        std::string value;
    };
    const struct {
        const char *what;
        std::vector<Sample> samples;
        double now;
        bool unicode;
        std::string expected;
    } cases[] = {
        {"a rise over the minute, as digits",
         {{0.5, "0"}, {8, "10"}, {15.5, "20"}, {23, "30"}, {30.5, "40"}, {38, "50"}, {45.5, "60"}, {53, "70"}},
         60, false, "0 1 2 3 4 5 6 7 "},
        {"the same with block characters",
         {{0.5, "0"}, {8, "10"}, {15.5, "20"}, {23, "30"}, {30.5, "40"}, {38, "50"}, {45.5, "60"}, {53, "70"}},
         60, true, "\u2581 \u2582 \u2583 \u2584 \u2585 \u2586 \u2587 \u2588 "},
        {"a flat minute sits in the middle", {{10, "3.5"}, {20, "3.5"}, {59, "3.5"}}, 60, false, "  3  3         3"},
        {"values older than a minute are forgotten", {{0, "100"}, {30, "1"}, {59.9, "2"}}, 70, false,
         "     0       7  "},
        {"a span shows the mean of its values", {{1, "0"}, {2, "10"}, {58, "10"}}, 60, false, "4              7"},
        {"null values are left out", {{1, "null"}, {2, "null"}}, 60, false, ""},
        {"nothing yet", {}, 60, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CtlTrends trends;
        for (const Sample &sample : c.samples) ctl_trends_add(&trends, report(sample.value), sample.at);
        ctl_trends_add(&trends, "{\"message_type\":\"something else\"}", c.now);
        EXPECT_EQ(ctl_trend_sparkline(trends, 0, c.now, c.unicode), c.expected);
        EXPECT_EQ(ctl_trend_sparkline(trends, 1, c.now, c.unicode), "") << "a disabled channel has no trend";
    }
}

// In the table the trend stands between the value and the units, 16 columns wide, blank
// for a channel without one; without trends the table is as it always was.
TEST(CtlTrend, InTheReportTable) {
    CtlTrends trends;
    ctl_trends_add(&trends, report("1"), 10);
    ctl_trends_add(&trends, report("2"), 50);
    CtlTrendView view{&trends, 60, false};
    std::vector<std::string> with = split_lines(ctl_report_render(report("2"), 0, 1700000000, "/", &view));
    std::vector<std::string> without = split_lines(ctl_report_render(report("2"), 0, 1700000000, "/"));
    ASSERT_GE(with.size(), 6u);
    ASSERT_GE(without.size(), 6u);
    EXPECT_EQ(with[3], " id  channel            en         raw        value  trend (last min)  units");
    EXPECT_EQ(with[4], "  0  Level              yes        1.00         2.00    0          7    mm");
    EXPECT_EQ(with[5], "  1  Spare              no         5.00         5.00                    V");
    EXPECT_EQ(without[3], " id  channel            en         raw        value  units");
    EXPECT_EQ(without[4], "  0  Level              yes        1.00         2.00  mm");
}

}  // namespace
