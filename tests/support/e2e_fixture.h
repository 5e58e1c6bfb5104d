// The common frame of an end-to-end test: a leased virtual host, a sandbox folder, a
// broker client in that virtual host that already listens on "agent_data" before the
// agent starts (so no report is missed), and helpers to start the agent and pick reports.
//
// Test main thread only.
#pragma once
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/agent_launcher.h"
#include "support/broker_client.h"
#include "support/broker_vhost.h"
#include "util/raii.h"

// The line the agent prints when its start-up is complete and its main loop begins.
inline constexpr const char *kAgentReadyLine = "System initialized. Starting main loop...";

// Starts `agent` and waits until it has printed kAgentReadyLine, each within `timeout`.
// A failure says why: the launcher's error, or the agent's output so far.
::testing::AssertionResult start_until_ready(AgentProcess &agent,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// talvikctl with `args` in virtual host `vhost`: its exit status, its output in *output.
int run_talvikctl(const std::string &vhost, std::vector<std::string> args, std::string *output,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

class AgentE2eTest : public ::testing::Test {
  protected:
    void SetUp() override;

    // Starts the agent in sandbox_ with the leased virtual host (options.vhost is filled
    // in) and waits until it has printed "System initialized. Starting main loop...".
    // nullptr, with a test failure, when it does not. With options.bus_time, also checks
    // that the simulator runs at that bus time (a test failure when not).
    AgentProcess *start_agent(AgentOptions options = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The next status report on agent_data (received by the listener of SetUp), or
    // std::nullopt on time-out.
    std::optional<BrokerMessage> next_report(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The first report from now on for which `accept` holds on the parsed report;
    // std::nullopt on time-out. Reports that do not satisfy it are dropped.
    std::optional<std::string> wait_report(const std::function<bool(const cJSON *)> &accept,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(15));

    // A second client in the test's virtual host (for commands, queue checks...).
    std::unique_ptr<BrokerClient> new_client() const;

    BrokerVhost vhost_;
    AgentSandbox sandbox_;
    std::unique_ptr<BrokerClient> client_;
    std::string reports_queue_;
    std::unique_ptr<AgentProcess> agent_;
};

// An end-to-end test of timing-related behaviour, run once per bus time of the simulated
// board: instantiate it with
//   INSTANTIATE_TEST_SUITE_P(BusTime, Suite, ::testing::ValuesIn(kBusTimes), bus_time_name);
// for the instances Suite.Test/NoBusTime and Suite.Test/BoardBusTime. bus_time_options()
// starts the agent at the instance's bus time.
class AgentBusTimeE2eTest : public AgentE2eTest, public ::testing::WithParamInterface<BusTime> {
  protected:
    AgentOptions bus_time_options() const {
        AgentOptions options;
        options.bus_time = GetParam();
        return options;
    }
};

// The name of a bus-time instance: the bus time's name.
std::string bus_time_name(const ::testing::TestParamInfo<BusTime> &info);
// How a bus time shows in test output.
void PrintTo(const BusTime &bus_time, std::ostream *out);

// Success when the simulator of `sandbox` runs at `bus_time` (checked once the agent has
// opened its devices, at which the simulator takes it over from the environment).
::testing::AssertionResult board_runs_at(const AgentSandbox &sandbox, const BusTime &bus_time);

// A "gpio_command" that pulses `output` HIGH for `milliseconds`.
std::string gpio_pulse_command(int output, int milliseconds);

// Parsed JSON (nullptr when the text is not JSON).
CjsonPtr parse_json(const std::string &text);
// Element `id` of report array `array` ("adc_channels", "gpio_inputs", ...), or nullptr.
const cJSON *report_item(const cJSON *report, const char *array, int id);
// A number member, NaN when it is missing or not a number.
double json_number(const cJSON *object, const char *key);
