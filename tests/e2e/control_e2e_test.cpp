// Run-time control of the real agent: GPIO commands through "gpio_command" and
// `talvikctl gpio` driving the simulated outputs (pulse lengths measured from the
// simulator's output-change time stamps), configuration updates sent with talvikctl and
// seen in the status report, a reload from a changed database after which the reloaded
// fault notifies on "agent_fault", and how long such changes take beside a cycle that
// never pauses. The cases beside the running cycle run on the simulator's instant bus and
// on the board's (BusTime/.../NoBusTime and .../BoardBusTime).
#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/db_fixture.h"
#include "support/e2e_fixture.h"
#include "support/reload_scenario.h"
#include "support/update_envelope.h"
#include "support/wait.h"
#include "util/settings.h"

using namespace std::chrono_literals;

namespace {

// Splices data in unchanged, so it must already be a complete JSON object. The agent logs the text
// it received, and the first test searches for that line with this same string, so spacing and key
// order matter as well as content.
std::string gpio_command(const std::string &data) {
    return R"({"message_type":"gpio_command","system_type":"generic_board","data":)" + data + "}";
}

// The fields of an expected answer that a test can know beforehand. A command whose parameters are
// refused is answered with output_id -1 and action "unknown", since neither is taken from the
// command then.
struct Response {
    const char *status;
    const char *message;
    int output_id;
    const char *action;
};

// The indented response the agent sends for r, with the time stamp it carries.
std::string response_text(const Response &r, const std::string &received) {
    // The time stamp can't be predicted, so it is copied from the received text into the expected
    // one. Everything else, down to tabs and field order, is still compared exactly. A fractional
    // time stamp would fail too, because only its whole part is printed here.
    CjsonPtr parsed = parse_json(received);
    long long timestamp =
        static_cast<long long>(json_number(cJSON_GetObjectItemCaseSensitive(parsed.get(), "data"), "timestamp"));
    return std::string("{\n\t\"message_type\":\t\"gpio_command_response\",\n\t\"system_type\":\t\"generic_board\",\n") +
           "\t\"data\":\t{\n\t\t\"status\":\t\"" + r.status + "\",\n\t\t\"message\":\t\"" + r.message +
           "\",\n\t\t\"output_id\":\t" + std::to_string(r.output_id) + ",\n\t\t\"action\":\t\"" + r.action +
           "\",\n\t\t\"timestamp\":\t" + std::to_string(timestamp) + "\n\t}\n}";
}

// Milliseconds between the two latest level changes of `output`; -1 when there are not two.
double last_pulse_ms(const BoardSimState *board, uint32_t output, uint32_t *first_level) {
    // Index 0 is the latest change and index 1 the one before it, so a pulse begins at index 1 and
    // ends at index 0. When either is absent, *first_level is left as the caller set it.
    BoardSimChange start{}, end{};
    if (!boardsim_output_change(board, output, 1, &start) || !boardsim_output_change(board, output, 0, &end)) return -1;
    *first_level = start.level;
    // Nanoseconds to milliseconds: changes 300,000,000 ns apart give 300.0.
    return static_cast<double>(end.time_ns - start.time_ns) / 1e6;
}

}  // namespace

using ControlE2e = AgentE2eTest;
// The cases beside the running cycle: once per bus time of the simulated board.
using ControlTimingE2e = AgentBusTimeE2eTest;
INSTANTIATE_TEST_SUITE_P(BusTime, ControlTimingE2e, ::testing::ValuesIn(kBusTimes), bus_time_name);

// Sends each command over the broker and checks its effect in three places: the response, the
// agent's printed lines and the simulated output levels. It then repeats a pulse and a refused
// command through talvikctl against the same running agent, so the output levels carry over into
// that part.
TEST_P(ControlTimingE2e, GpioCommandsDriveTheSimulatedOutputs) {
    {
        // The inner block ends the database object's life before the agent starts. Outputs 2 and 3
        // are the special ones: 2 is disabled, and 3 is inverted, so a LOW command is expected to
        // leave it at level 1.
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        db.add_output(0, 1, "Pump", 0);
        db.add_output(1, 1, "Valve", 0);
        db.add_output(2, 0, "Spare", 0);
        db.add_output(3, 1, "Alarm", 1);
    }
    ASSERT_NE(start_agent(bus_time_options()), nullptr);
    std::unique_ptr<BrokerClient> commands = new_client();
    // Both queues are declared before the first command is published, so the test does not depend
    // on the agent having created them by then.
    ASSERT_TRUE(commands->declare_queue(kQueueGpioCommand));
    ASSERT_TRUE(commands->declare_queue(kQueueGpioResponse));
    BoardSimState *board = sandbox_.board();

    struct Case {
        const char *name;
        std::string data;
        Response response;
        std::vector<std::string> lines;  // agent lines after "Received GPIO command: ..."
        // The levels of all four outputs after the case, not just of the one addressed. Outputs
        // keep their level from case to case, so the rows build on each other: the first case sets
        // output 0 to 1 and every later row still expects it. Reordering or inserting cases means
        // reworking these rows.
        uint32_t levels[4];
        int pulse_ms;  // > 0: the last two changes of pulse_output are a pulse this long
        // Read only when pulse_ms is above 0; the other rows fill it with 0.
        uint32_t pulse_output;
    };
    // Edge cases to note: a toggle drives the level named in the command, so LOW on inverted
    // output 3 gives 1. A duration of -7 falls back to 100 ms, and that pulse goes 1, 0, 1 because
    // output 0 was left on. Disabled output 2 answers with success but its level stays 0. An ID of
    // 4.5 is cut to 4, which is out of range. Action names are case-sensitive, so "Pulse" is
    // unknown.
    const Case cases[] = {
        {"steady", R"({"output_id":0,"state":true,"action_type":"steady"})", {"success", "Steady state set", 0, "steady"},
         {"Executing GPIO command: output=0, state=HIGH, action=steady, invert=NO", "GPIO output 0 set to steady HIGH"},
         {1, 0, 0, 0}, 0, 0},
        {"inverted output", R"({"output_id":3,"state":false,"action_type":"toggle"})", {"success", "State toggled", 3, "toggle"},
         {"Executing GPIO command: output=3, state=LOW, action=toggle, invert=NO", "GPIO output 3 toggled to LOW"},
         {1, 0, 0, 1}, 0, 0},
        {"pulse", R"({"output_id":1,"state":true,"action_type":"pulse","pulse_duration_ms":300})",
         {"success", "Pulse completed", 1, "pulse"},
         {"Executing GPIO command: output=1, state=HIGH, action=pulse, invert=NO",
          "Starting pulse on GPIO output 1: HIGH for 300ms", "Pulse completed on GPIO output 1"},
         {1, 0, 0, 1}, 300, 1},
        {"default pulse", R"({"output_id":0,"state":false,"action_type":"pulse","pulse_duration_ms":-7})",
         {"success", "Pulse completed", 0, "pulse"},
         {"Executing GPIO command: output=0, state=LOW, action=pulse, invert=NO",
          "Starting pulse on GPIO output 0: LOW for 100ms", "Pulse completed on GPIO output 0"},
         {1, 0, 0, 1}, 100, 0},
        {"disabled output", R"({"output_id":2,"state":true,"action_type":"steady"})",
         {"success", "Steady state set", 2, "steady"},
         {"Executing GPIO command: output=2, state=HIGH, action=steady, invert=NO", "GPIO output 2 set to steady HIGH"},
         {1, 0, 0, 1}, 0, 0},
        {"output 4", R"({"output_id":4.5,"state":true,"action_type":"steady"})",
         {"error", "Invalid GPIO output ID", 4, "steady"}, {"Invalid GPIO output ID: 4"}, {1, 0, 0, 1}, 0, 0},
        {"unknown action", R"({"output_id":1,"state":true,"action_type":"Pulse"})",
         {"error", "Unknown action type", 1, "Pulse"},
         {"Executing GPIO command: output=1, state=HIGH, action=Pulse, invert=NO", "Unknown GPIO action type: Pulse"},
         {1, 0, 0, 1}, 0, 0},
        {"state as text", R"({"output_id":1,"state":"on","action_type":"steady"})",
         {"error", "Invalid command parameters", -1, "unknown"}, {"Invalid GPIO command parameters"}, {1, 0, 0, 1}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before publishing, so the search below starts at lines printed after this point
        // and can't match those of an earlier case.
        size_t from = agent_->lines().size();
        std::string json = gpio_command(c.data);
        ASSERT_TRUE(commands->publish(kQueueGpioCommand, json));
        // The answer to a pulse says that it is completed, so once it is here the levels and
        // change times below describe a finished pulse.
        std::optional<BrokerMessage> answer = commands->receive(kQueueGpioResponse, 15000);
        ASSERT_TRUE(answer) << agent_->dump();
        EXPECT_EQ(answer->body, response_text(c.response, answer->body));

        // The response comes through the broker and the lines through the agent's output, so the
        // line may show up after the response; hence a wait instead of a single look.
        std::optional<size_t> received = agent_->wait_for_line("Received GPIO command: " + json, 5s, Stream::out, from);
        ASSERT_TRUE(received) << agent_->dump();
        // Only the outermost brace of the indented response stands alone without a tab. Once it
        // has appeared, the lines between the command and the response are in the snapshot taken
        // next.
        ASSERT_TRUE(agent_->wait_for_line("}", 5s, Stream::out, *received));  // the printed response ends
        std::vector<std::string> lines = agent_->lines();
        // Takes as many lines as the case expects, starting right after the "Received" line: with
        // that at index 40 and three expected lines, indexes 41 to 43. The min keeps the range
        // inside the vector, so missing lines show as a failed comparison.
        std::vector<std::string> got(lines.begin() + static_cast<long>(*received) + 1,
                                     lines.begin() + static_cast<long>(std::min(lines.size(), *received + 1 + c.lines.size())));
        EXPECT_EQ(got, c.lines);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(board->outputs[i].load(), c.levels[i]) << "output " << i;
        if (c.pulse_ms > 0) {
            // 2 is neither level, so it would show that no pulse was found.
            uint32_t first_level = 2;
            double measured = last_pulse_ms(board, c.pulse_output, &first_level);
            printf("agent pulse %s: requested %d ms, measured %.3f ms\n", c.name, c.pulse_ms, measured);
            // A pulse may not be shorter than requested, but may run up to 60 ms over for
            // scheduling delays: a 300 ms request must measure from 300 to just under 360. A
            // result of -1, for fewer than two changes, fails here as well.
            EXPECT_GE(measured, c.pulse_ms);
            EXPECT_LT(measured, c.pulse_ms + 60.0);
        }
    }

    // The same through talvikctl, which waits for and prints the answer (alone on the
    // response queue: a second consumer would share its messages).
    commands.reset();
    std::string output;
    ASSERT_EQ(run_talvikctl(vhost_.name(), {"gpio", "1", "pulse", "on", "--ms", "250"}, &output), 0) << output;
    // talvikctl prints the response as it is and adds one newline, which has to be part of the
    // expected text.
    EXPECT_EQ(output, response_text({"success", "Pulse completed", 1, "pulse"}, output) + "\n");
    uint32_t first_level = 2;
    double measured = last_pulse_ms(board, 1, &first_level);
    printf("talvikctl pulse: requested 250 ms, measured %.3f ms\n", measured);
    // Output 1 was left at 0 by the cases above, so the pulse has to rise first.
    EXPECT_EQ(first_level, 1u);
    EXPECT_GE(measured, 250.0);
    EXPECT_LT(measured, 310.0);
    EXPECT_TRUE(agent_->wait_for_line("Starting pulse on GPIO output 1: HIGH for 250ms", 5s));
    // An error answer from the agent still gets printed, but gives exit status 1. Usage errors,
    // found before anything is sent, give 2.
    EXPECT_EQ(run_talvikctl(vhost_.name(), {"gpio", "9", "steady", "off"}, &output), 1) << output;
    EXPECT_EQ(output, response_text({"error", "Invalid GPIO output ID", 9, "steady"}, output) + "\n");
    EXPECT_EQ(board->violations.load(), 0u);
}

// Configures a channel, an input, an output and a fault through talvikctl while the agent runs,
// then waits for one status report that shows all of them. Clearing the calibration afterwards
// makes the same raw reading fall below the fault's limit, so one fixed reading exercises both the
// raised and the cleared notification.
TEST_P(ControlTimingE2e, ConfigurationUpdatesShowInTheStatusReport) {
    BoardSimState *board = sandbox_.board();
    // The numbers fit together: raw 100 through the linear curve is 2 * 100 + 1 = 201, above the
    // fault's limit of 150, while the uncalibrated 100 is below it. Input 2 is held at 0 so that
    // its inversion shows as true.
    board->readings[5].store(100);
    board->inputs[2].store(0);
    ASSERT_NE(start_agent(bus_time_options()), nullptr);
    std::unique_ptr<BrokerClient> faults = new_client();
    // Declared before the fault exists, so that its first notification has a queue to wait in.
    ASSERT_TRUE(faults->declare_queue(kQueueAgentFault));

    // Output 1 takes two commands because talvikctl refuses --state together with --enable.
    const std::vector<std::vector<std::string>> commands = {
        {"channel", "5", "--enable", "--name", "Flow", "--units", "l/min", "--avg-count", "2", "--curve", "linear", "--a",
         "2", "--b", "1"},
        {"input", "2", "--enable", "--name", "Door", "--invert"},
        {"output", "1", "--enable", "--name", "Lamp"},
        {"output", "1", "--state", "on"},
        {"fault", "create", "12", "--source", "adc-5", "--op", "greater_than", "--max", "150", "--name", "Hot"},
    };
    for (const std::vector<std::string> &command : commands) {
        std::string output;
        EXPECT_EQ(run_talvikctl(vhost_.name(), command, &output), 0) << output;
        // rfind with position 0 tests for a prefix. Exit status 0 here means only that the update
        // was sent, which is why the agent's own lines are awaited next.
        EXPECT_EQ(output.rfind("sent to agent_update: {\"message_type\":\"config_update\"", 0), 0u) << output;
    }
    EXPECT_TRUE(agent_->wait_for_line("ADC channel 5 updated: Flow (l/min) - ENABLED", 10s)) << agent_->dump();
    EXPECT_TRUE(agent_->wait_for_line("GPIO input 2 updated: Door - ENABLED (INVERTED)", 10s));
    EXPECT_TRUE(agent_->wait_for_line("GPIO output 1 state set to: HIGH", 10s));
    EXPECT_TRUE(agent_->wait_for_line("Created notification fault ID 12 (requested ID 12)", 10s)) << agent_->dump();
    EXPECT_EQ(board->outputs[1].load(), 1u);

    // Accepts a report only when every change is in it. Reports produced while the updates are
    // still being applied may show some of them, and wait_report passes over those. The null
    // checks come first because a report may lack an item altogether.
    auto configured = [](const cJSON *report) {
        const cJSON *channel = report_item(report, "adc_channels", 5);
        const cJSON *input = report_item(report, "gpio_inputs", 2);
        const cJSON *output = report_item(report, "gpio_outputs", 1);
        const cJSON *fault = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(report, "faults"), 0);
        return channel && input && output && fault && json_number(channel, "value") == 201.0 &&
               json_number(channel, "avgCount") == 2 &&
               cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(input, "state")) &&
               cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(output, "state")) && json_number(fault, "id") == 12 &&
               cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(fault, "active"));
    };
    std::optional<std::string> report = wait_report(configured, 15s);
    ASSERT_TRUE(report) << agent_->dump();
    EXPECT_NE(report->find(R"({"id":5,"name":"Flow","value":201,"raw_value":100,"units":"l/min","enabled":true,)"
                           R"("avgCount":2,"calibration":{"curveType":"linear","coefficients":{"a":2,"b":1,"c":0}}})"),
              std::string::npos)
        << *report;
    EXPECT_NE(report->find(R"({"id":2,"name":"Door","state":true,"value":1,"enabled":true,"invert_logic":true})"),
              std::string::npos)
        << *report;
    // Fault 12 alone is active, and 4096 is 1 << 12: the bit position is the fault's ID.
    EXPECT_NE(report->find(R"("fault_status_bits":4096,"total_faults":1)"), std::string::npos) << *report;
    std::optional<BrokerMessage> notification = faults->receive(kQueueAgentFault, 10000);
    ASSERT_TRUE(notification);
    EXPECT_NE(notification->body.find(R"("fault_id":12,"fault_name":"Hot","fault_active":true)"), std::string::npos)
        << notification->body;

    // Clearing the calibration passes the average through.
    std::string output;
    ASSERT_EQ(run_talvikctl(vhost_.name(), {"calibration", "5", "--clear"}, &output), 0) << output;
    EXPECT_TRUE(wait_report([](const cJSON *r) {
        const cJSON *channel = report_item(r, "adc_channels", 5);
        return channel && json_number(channel, "value") == 100.0;
    }));
    // And the fault clears (100 < 150): a second notification.
    notification = faults->receive(kQueueAgentFault, 10000);
    ASSERT_TRUE(notification);
    EXPECT_NE(notification->body.find(R"("fault_id":12,"fault_name":"Hot","fault_active":false)"), std::string::npos)
        << notification->body;
}

// Replaces the database under a running agent and asks for a reload. The printed lines show that
// the new content was read; raising and lowering the reading then shows that the new fault is
// really being evaluated.
TEST_P(ControlTimingE2e, ReloadFromAChangedDatabaseAndTheReloadedFaultNotifies) {
    const std::string path = sandbox_.db_dir() + "/talvik.db";
    {
        TestDatabase db(path);
        db.add_channel(3, 1, "Temp", "C", 1);
    }
    BoardSimState *board = sandbox_.board();
    // Below the reloaded fault's threshold, so the fault starts out clear and the first
    // notification can only come from the later step to 800.
    board->readings[3].store(100);
    ASSERT_NE(start_agent(bus_time_options()), nullptr);
    std::unique_ptr<BrokerClient> faults = new_client();
    ASSERT_TRUE(faults->declare_queue(kQueueAgentFault));

    // Another component rewrites the database: a renamed channel and a fault on it.
    ASSERT_EQ(remove(path.c_str()), 0);
    write_reload_database(path);
    std::string output;
    ASSERT_EQ(run_talvikctl(vhost_.name(), {"reload"}, &output), 0) << output;
    ASSERT_TRUE(agent_->wait_for_line("Configuration reloaded from database", 15s)) << agent_->dump();
    const std::vector<std::string> &expected = reload_lines();
    std::vector<std::string> lines = agent_->lines();
    // Searches from the agent's very first line, so it relies on the first expected line not being
    // printed during the normal start.
    auto start = std::find(lines.begin(), lines.end(), expected.front());
    ASSERT_NE(start, lines.end());
    std::vector<std::string> got(start, std::min(lines.end(), start + static_cast<long>(expected.size())));
    EXPECT_EQ(got, expected) << agent_->dump();
    // Once for the start and once for the reload.
    EXPECT_EQ(agent_->count("Fault detection starting"), 2u);

    // The reloaded fault is evaluated: crossing its threshold notifies, and so does clearing.
    ASSERT_TRUE(wait_report([](const cJSON *r) {
        const cJSON *channel = report_item(r, "adc_channels", 3);
        return channel && cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(channel, "name")) == std::string("Boiler");
    }));
    // Raised only after a report has shown the new channel name, so the crossing happens under the
    // reloaded configuration.
    board->readings[3].store(800);
    std::optional<BrokerMessage> notification = faults->receive(kQueueAgentFault, 10000);
    ASSERT_TRUE(notification) << agent_->dump();
    EXPECT_NE(notification->body.find(R"("fault_id":21,"fault_name":"Overheat","fault_active":true,)"
                                      R"("message_type":"fault_notification","system_type":"generic_board",)"
                                      R"("source_channel_or_pin":3,"source_type":"adc","source_name":"Boiler")"),
              std::string::npos)
        << notification->body;
    EXPECT_TRUE(agent_->wait_for_line("Fault ID 21 triggered immediately", 5s));
    board->readings[3].store(100);
    notification = faults->receive(kQueueAgentFault, 10000);
    ASSERT_TRUE(notification) << agent_->dump();
    EXPECT_NE(notification->body.find(R"("fault_id":21,"fault_name":"Overheat","fault_active":false,)"),
              std::string::npos)
        << notification->body;
}

// A channel update, a reload and a GPIO command beside a cycle that sweeps all 16
// channels: on the board's bus the sweep (384 us) outlasts the 250 us cycle, which then
// never pauses, and each change must still find its turn at the locks the cycle takes
// (a channel update waits at most one sweep). Measured from the publication to the
// agent's line that the change is done (or to the GPIO response); the bound catches a
// change that is stuck behind the cycle and holds on a busy machine under the sanitizers.
// The figures are printed.
TEST_P(ControlTimingE2e, ChangesBesideACycleThatNeverPauses) {
    const std::string path = sandbox_.db_dir() + "/talvik.db";
    {
        TestDatabase db(path);
        // All 16 channels are enabled because the sweep's length is the point: 384 us over 16
        // channels is 24 us each, so 10 channels (240 us) would fit into the 250 us cycle and
        // leave it a pause.
        for (int i = 0; i < 16; ++i) db.add_channel(i, 1, ("Sensor " + std::to_string(i)).c_str(), "bar", 1);
        db.add_output(0, 1, "Pump", 0);
    }
    ASSERT_NE(start_agent(bus_time_options()), nullptr);
    ASSERT_TRUE(next_report(10s)) << agent_->dump();  // the cycle runs
    std::unique_ptr<BrokerClient> commands = new_client();
    ASSERT_TRUE(commands->declare_queue(kQueueAgentUpdate));
    ASSERT_TRUE(commands->declare_queue(kQueueGpioCommand));
    ASSERT_TRUE(commands->declare_queue(kQueueGpioResponse));
    BoardSimState *board = sandbox_.board();
    // Much shorter than the 30 s waits below on purpose: a change that is merely slow still
    // completes, and its latency is recorded and reported, while one that never completes ends the
    // test.
    constexpr auto kBound = 1s;
    constexpr int kRounds = 3;

    struct Case {
        const char *name;
        const char *queue;
        // A plain function pointer, so the lambdas in the table can't capture anything; whatever
        // varies between rounds has to come from the round number.
        std::string (*message)(int round);
        const char *done_line;  // the agent's line once the change is made; nullptr: the GPIO
                                // response on "gpio_response" tells it
    };
    const Case cases[] = {
        {"channel update", kQueueAgentUpdate,
         [](int) -> std::string {
             return update_envelope(
                 "adc_channel_update",
                 R"({"channel_id":5,"config":{"enabled":true,"name":"Flow","units":"l/min","avg_count":1}})");
         },
         "ADC channel 5 updated: Flow (l/min) - ENABLED"},
        {"reload", kQueueAgentUpdate,
         [](int) -> std::string { return update_envelope("reload_config", R"({"reload_all":true})"); },
         "Configuration reloaded from database"},
        // Output 0 on in even rounds, off in odd ones.
        {"GPIO command", kQueueGpioCommand,
         [](int round) {
             return gpio_command(std::string(R"({"output_id":0,"state":)") + (round % 2 == 0 ? "true" : "false") +
                                 R"(,"action_type":"steady"})");
         },
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> latencies_ms;
        for (int round = 0; round < kRounds; ++round) {
            // Every round of a case waits for the same text, so without this starting point round
            // 1 would match the line of round 0 at once and measure almost nothing.
            size_t from = agent_->lines().size();
            // Started before publishing, so the latency includes the way through the broker.
            auto published = std::chrono::steady_clock::now();
            ASSERT_TRUE(commands->publish(c.queue, c.message(round))) << commands->error();
            if (c.done_line) {
                ASSERT_TRUE(agent_->wait_for_line(c.done_line, 30s, Stream::out, from)) << agent_->dump();
            } else {
                std::optional<BrokerMessage> answer = commands->receive(kQueueGpioResponse, 30000);
                ASSERT_TRUE(answer) << agent_->dump();
                EXPECT_EQ(answer->body, response_text({"success", "Steady state set", 0, "steady"}, answer->body));
                // Rounds 0, 1 and 2 expect on, off, on. Alternating makes each later round a real
                // change of level, which a command that did nothing would not pass.
                EXPECT_EQ(board->outputs[0].load(), round % 2 == 0 ? 1u : 0u);
            }
            auto latency = std::chrono::steady_clock::now() - published;
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(latency).count());
            EXPECT_LE(latency, kBound) << "round " << round << ": " << latencies_ms.back() << " ms";
        }
        // Sorted only after the loop, because the message in the loop uses back() as the current
        // round's value. With three rounds the median is index 1 and the maximum is the last
        // element.
        std::sort(latencies_ms.begin(), latencies_ms.end());
        printf("%s beside the full sweep, %s: median %.1f ms, max %.1f ms over %d rounds\n", c.name,
               GetParam().name, latencies_ms[latencies_ms.size() / 2], latencies_ms.back(), kRounds);
    }
    // The cycle still samples every channel after the reloads.
    uint64_t reads = board->channel_reads[15].load();
    // The result of the wait is ignored: the comparison below decides, and fails if the counter
    // has not moved within 5 s.
    wait_until([&] { return board->channel_reads[15].load() != reads; }, 5s, 1ms);
    EXPECT_GT(board->channel_reads[15].load(), reads);
    EXPECT_EQ(board->violations.load(), 0u);
}

// The new talvikctl commands: help, and usage errors before anything is sent.
TEST_F(ControlE2e, TalvikctlControlCommandUsage) {
    // Without a path to talvikctl every case would fail for the same unhelpful reason, so the test
    // stops here.
    ASSERT_FALSE(harness_paths().talvikctl.empty()) << "run through ctest";
    // The statuses are 0 for help, 2 for arguments refused before sending and 1 for a command that
    // was sent but failed. The last row belongs to the third kind: this test starts no agent, so
    // nothing answers the command and talvikctl gives up after its 1 s timeout.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *output;  // part of what is printed
    } cases[] = {
        {{"gpio", "--help"}, 0, "Usage: talvikctl gpio OUTPUT steady|pulse|toggle on|off"},
        {{"channel", "--help"}, 0, "Usage: talvikctl channel CHANNEL"},
        {{"calibration", "--help"}, 0, "Usage: talvikctl calibration CHANNEL"},
        {{"input", "--help"}, 0, "Usage: talvikctl input INPUT"},
        {{"output", "--help"}, 0, "Usage: talvikctl output OUTPUT"},
        {{"fault", "--help"}, 0, "Usage: talvikctl fault create ID"},
        {{"reload", "--help"}, 0, "Usage: talvikctl reload"},
        {{"gpio", "1", "blink", "on"}, 2, "the action is steady, pulse or toggle"},
        {{"gpio", "1", "steady", "high"}, 2, "the state is on or off"},
        {{"gpio", "1", "steady", "on", "--ms", "5"}, 2, "--ms belongs to a pulse"},
        {{"channel", "x"}, 2, "needs CHANNEL as a number"},
        {{"channel", "1", "--curve", "Linear"},
         2,
         "unknown curve Linear (linear, logarithmic, exponential, power, fscale)"},
        {{"calibration", "1"}, 2, "nothing to change"},
        {{"calibration", "1", "--clear", "--a", "2"}, 2, "--clear takes no other calibration option"},
        {{"calibration", "1", "--points", "1:2"}, 2, "bad --points value"},
        {{"output", "1", "--state", "on", "--enable"}, 2, "--state drives the output"},
        {{"fault", "create", "3", "--op", "greater_than"}, 2, "needs --source and --op"},
        {{"fault", "create", "3", "--source", "adc-1", "--op", "above"},
         2,
         "unknown operator above (boolean_true, boolean_false, greater_than, less_than, in_range, out_of_range)"},
        {{"fault", "create", "3", "--source", "dac-1", "--op", "in_range"}, 2, "bad --source dac-1 (adc-N or gpio-N)"},
        {{"fault", "create", "3", "--source", "gpio-x", "--op", "in_range"},
         2,
         "bad --source gpio-x (adc-N or gpio-N)"},
        {{"fault", "enable", "3"}, 2, "fault enable takes an ID and on or off"},
        {{"fault", "remove", "3"}, 2, "unknown fault command remove"},
        {{"reload", "now"}, 2, "unexpected argument now"},
        {{"gpio", "1", "steady", "on", "--timeout", "1"}, 1, "no response on gpio_response within 1 s"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &arg : c.args) shown += arg + " ";
        SCOPED_TRACE(shown);
        std::string output;
        EXPECT_EQ(run_talvikctl(vhost_.name(), c.args, &output), c.status) << output;
        // Only a part is compared, since help texts and usage errors may print more around it.
        EXPECT_NE(output.find(c.output), std::string::npos) << output;
    }
}
