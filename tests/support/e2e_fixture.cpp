// The common frame of end-to-end tests. Test main thread only.
#include "support/e2e_fixture.h"

#include <cmath>

using namespace std::chrono_literals;

// Gives each test a leased virtual host, a sandbox and a connected client, then runs the agent in
// them and reads its status reports. SetUp stops at the first ASSERT that fails, so a test body
// runs only with a bound report queue. start_agent passes the host's name to the agent, and
// next_report and wait_report both take from that one queue, so a report read by one is gone for
// the other. The JSON helpers take reports apart and answer a missing item with nullptr or NaN.
void AgentE2eTest::SetUp() {
    ASSERT_TRUE(vhost_.ok()) << vhost_.error();
    ASSERT_NE(sandbox_.board(), nullptr) << "cannot create the simulator state in " << sandbox_.path();
    client_ = new_client();
    ASSERT_TRUE(client_->ok()) << client_->error();
    reports_queue_ = client_->bind_private_queue("agent_data");
    ASSERT_FALSE(reports_queue_.empty()) << client_->error();
}

::testing::AssertionResult start_until_ready(AgentProcess &agent, std::chrono::milliseconds timeout) {
    if (!agent.start(timeout)) return ::testing::AssertionFailure() << "the agent did not start: " << agent.error();
    if (!agent.wait_for_line(kAgentReadyLine, timeout))
        return ::testing::AssertionFailure() << "the agent did not reach its main loop\n" << agent.dump();
    return ::testing::AssertionSuccess();
}

int run_talvikctl(const std::string &vhost, std::vector<std::string> args, std::string *output,
                  std::chrono::milliseconds timeout) {
    // The program path and the virtual host option go in front of the caller's arguments, since
    // run_program takes the program as the first element.
    args.insert(args.begin(), {harness_paths().talvikctl, "--vhost", vhost});
    return run_program(args, output, timeout);
}

AgentProcess *AgentE2eTest::start_agent(AgentOptions options, std::chrono::milliseconds timeout) {
    options.vhost = vhost_.name();
    // On a second call the new process object is built before the assignment destroys the old one;
    // a pointer returned earlier is then invalid.
    agent_ = std::make_unique<AgentProcess>(sandbox_, options);
    if (::testing::AssertionResult ready = start_until_ready(*agent_, timeout); !ready) {
        ADD_FAILURE() << ready.message();
        return nullptr;
    }
    if (options.bus_time) {
        // A wrong bus time marks the test failed, but the agent is still returned.
        EXPECT_TRUE(board_runs_at(sandbox_, *options.bus_time));
    }
    return agent_.get();
}

std::optional<BrokerMessage> AgentE2eTest::next_report(std::chrono::milliseconds timeout) {
    return client_->receive(reports_queue_, static_cast<int>(timeout.count()));
}

std::optional<std::string> AgentE2eTest::wait_report(const std::function<bool(const cJSON *)> &accept,
                                                     std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so rejected reports do not extend the wait: with 15 s, a report
    // rejected after 4 s leaves 11 s.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        std::optional<BrokerMessage> report = next_report(left);
        if (!report) return std::nullopt;
        // A body that is not JSON is skipped like a rejected report. The tree is freed after each
        // round, so accept must not keep pointers into it.
        CjsonPtr parsed = parse_json(report->body);
        if (parsed && accept(parsed.get())) return report->body;
    }
}

std::unique_ptr<BrokerClient> AgentE2eTest::new_client() const {
    return std::make_unique<BrokerClient>(vhost_.name());
}

std::string bus_time_name(const ::testing::TestParamInfo<BusTime> &info) { return info.param.name; }

void PrintTo(const BusTime &bus_time, std::ostream *out) {
    *out << bus_time.name << " (SPI transfer " << bus_time.spi_transfer_ns << " ns, GPIO ioctl "
         << bus_time.gpio_ioctl_ns << " ns)";
}

::testing::AssertionResult board_runs_at(const AgentSandbox &sandbox, const BusTime &bus_time) {
    const BoardSimState *board = sandbox.board();
    uint32_t spi = board->spi_transfer_ns.load();
    uint32_t gpio = board->gpio_ioctl_ns.load();
    if (spi == bus_time.spi_transfer_ns && gpio == bus_time.gpio_ioctl_ns) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the simulator in the sandbox runs at SPI " << spi << " ns, GPIO " << gpio
                                         << " ns instead of " << ::testing::PrintToString(bus_time);
}

CjsonPtr parse_json(const std::string &text) { return CjsonPtr(cJSON_ParseWithLength(text.data(), text.size())); }

const cJSON *report_item(const cJSON *report, const char *array, int id) {
    const cJSON *item;
    // The macro runs no round for a null array, so a report without that array ends in nullptr.
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(report, array)) {
        const cJSON *item_id = cJSON_GetObjectItemCaseSensitive(item, "id");
        if (cJSON_IsNumber(item_id) && item_id->valuedouble == id) return item;
    }
    return nullptr;
}

double json_number(const cJSON *object, const char *key) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsNumber(item) ? item->valuedouble : std::nan("");
}

std::string gpio_pulse_command(int output, int milliseconds) {
    // For output 3 and 200 ms the data object holds "output_id":3 and "pulse_duration_ms":200; the
    // last two braces close data and the message.
    return R"({"message_type":"gpio_command","system_type":"generic_board","data":{"output_id":)" +
           std::to_string(output) + R"(,"state":true,"action_type":"pulse","pulse_duration_ms":)" +
           std::to_string(milliseconds) + "}}";
}
