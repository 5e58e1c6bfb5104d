// talvikctl's table of a status report, for reports whose numbers are infinities (cJSON
// reads 1e999 as one; the agent itself writes them as null): ids and counts show as
// missing ones do, values in exponent form, and nothing is undefined.
#include "talvikctl/ctl_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.h"

namespace {

TEST(CtlReport, InfiniteNumbersShowAsMissingOnes) {
    const std::string report =
        R"({"timestamp":1e999,"fault_status_bits":-1e999,"total_faults":1e999,)"
        R"("adc_channels":[{"id":1e999,"name":"Flow","value":-1e999,"raw_value":1e999,"units":"l","enabled":true}],)"
        R"("gpio_inputs":[{"id":-1e999,"name":"Door","state":true,"value":1,"enabled":true,"invert_logic":false}],)"
        R"("gpio_outputs":[],)"
        R"("faults":[{"id":-1e999,"name":"Leak","active":true,"current_value":1e999,"threshold_min":-1e999,)"
        R"("threshold_max":2,"input_source":"adc-1","condition_operator":"greater_than"}],)"
        R"("system_type":"generic_board","message_type":"system_status"})";
    std::vector<std::string> lines = split_lines(ctl_report_render(report, 0.5, 1700000000, "/"));
    const std::vector<std::string> expected = {
        R"(talvik-agent status, vhost "/": report received 0.5 s ago)",
        "faults: 1 active of -1, status bits 0x00000000",
        "",
        " id  channel            en         raw        value  units",
        " -1  Flow               yes         inf         -inf  l",
        "",
        " id  input              en  state value     | id  output             en  state value",
        " -1  Door               yes on     1.00     |",
        "",
        " id  fault              state   condition     source     current      min      max",
        " -1  Leak               ACTIVE  greater_than  adc-1          inf     -inf     2.00",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
