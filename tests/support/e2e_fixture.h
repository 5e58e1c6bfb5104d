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
#include <string>

#include "support/agent_launcher.h"
#include "support/broker_client.h"
#include "support/broker_vhost.h"
#include "util/raii.h"

class AgentE2eTest : public ::testing::Test {
  protected:
    void SetUp() override;

    // Starts the agent in sandbox_ with the leased virtual host (options.vhost is filled
    // in) and waits until it has printed "System initialized. Starting main loop...".
    // nullptr, with a test failure, when it does not.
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

// Parsed JSON (nullptr when the text is not JSON).
CjsonPtr parse_json(const std::string &text);
// Element `id` of report array `array` ("adc_channels", "gpio_inputs", ...), or nullptr.
const cJSON *report_item(const cJSON *report, const char *array, int id);
// A number member, NaN when it is missing or not a number.
double json_number(const cJSON *object, const char *key);
