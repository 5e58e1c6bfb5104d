// Pulses of the longest length (10 s) hold the agent's broker thread, which reads nothing
// meanwhile. Two of them wait in "gpio_command" when the agent starts, while status
// reports flow from a cycle that never pauses (16 channels), so the declares of the
// reports are still unanswered when a pulse begins. The connection must survive: no
// "connection lost" line, one connection for the whole run, both pulses answered and
// carried out at their full length, and the reports go on once each pulse has ended.
// Run on both bus times of the simulated board.
#include <string>
#include <vector>

#include "support/db_fixture.h"
#include "support/e2e_fixture.h"
#include "util/settings.h"

using namespace std::chrono_literals;

namespace {

constexpr int kPulseMs = 10000;
constexpr int kPulses = 2;

}  // namespace

using LongPulseE2e = AgentBusTimeE2eTest;
INSTANTIATE_TEST_SUITE_P(BusTime, LongPulseE2e, ::testing::ValuesIn(kBusTimes), bus_time_name);

TEST_P(LongPulseE2e, PulsesWaitingAtStartKeepTheConnection) {
    {
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        for (int channel = 0; channel < 16; channel++)
            db.add_channel(channel, 1, ("ch" + std::to_string(channel)).c_str(), "Raw", 1);
        db.add_output(0, 1, "Pump", 0);
    }
    std::unique_ptr<BrokerClient> commands = new_client();
    ASSERT_TRUE(commands->declare_queue(kQueueGpioCommand));
    ASSERT_TRUE(commands->declare_queue(kQueueGpioResponse));
    for (int i = 0; i < kPulses; i++) ASSERT_TRUE(commands->publish(kQueueGpioCommand, gpio_pulse_command(0, kPulseMs)));

    AgentProcess *agent = start_agent(bus_time_options());
    ASSERT_NE(agent, nullptr);
    std::vector<std::string> answers;
    for (int i = 0; i < kPulses; i++) {
        std::optional<BrokerMessage> answer = commands->receive(kQueueGpioResponse, kPulseMs + 20000);
        ASSERT_TRUE(answer) << "pulse " << i << " was not answered\n" << agent->dump();
        answers.push_back(answer->body);
    }
    // Reports keep coming after the pulses.
    ASSERT_TRUE(next_report(5s)) << agent->dump();
    ASSERT_TRUE(agent->send_signal(SIGINT));
    std::optional<int> status = agent->wait_exit(30s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent->dump();

    for (const std::string &answer : answers) {
        CjsonPtr parsed = parse_json(answer);
        const cJSON *data = cJSON_GetObjectItemCaseSensitive(parsed.get(), "data");
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(data, "message")), "Pulse completed");
    }
    EXPECT_EQ(agent->count("Connected to RabbitMQ server"), 1u) << agent->dump();
    EXPECT_EQ(agent->text().find("connection lost"), std::string::npos) << agent->dump();
    EXPECT_EQ(agent->count("Pulse completed on GPIO output 0"), static_cast<size_t>(kPulses));
    // Each pulse held the output high for its full length.
    BoardSimState *board = sandbox_.board();
    for (uint32_t back = 0; back < 2 * kPulses; back += 2) {
        BoardSimChange rise{}, fall{};
        ASSERT_TRUE(boardsim_output_change(board, 0, back + 1, &rise));
        ASSERT_TRUE(boardsim_output_change(board, 0, back, &fall));
        EXPECT_EQ(rise.level, 1u);
        EXPECT_EQ(fall.level, 0u);
        EXPECT_GE(static_cast<double>(fall.time_ns - rise.time_ns) / 1e6, kPulseMs);
    }
}
