// handle_gpio_command called directly with message bodies, driving the simulated board's
// outputs and answering through a recording publisher: no broker is needed. Checked: the
// exact printed lines, the exact indented response on "gpio_response", the output levels,
// and pulse lengths measured from the simulator's output-change time stamps. The last test
// runs pulses through a real broker client.
#include "control/gpio_command.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/db.h"
#include "boardsim/boardsim_client.h"
#include "broker/rabbitmq_handler.h"
#include "hw/hardware.h"
#include "support/broker_client.h"
#include "support/broker_vhost.h"
#include "support/capture.h"
#include "support/recording_publisher.h"
#include "support/sim_board.h"
#include "support/store_reset.h"
#include "system/generic_board.h"
#include "util/clock.h"
#include "util/raii.h"
#include "util/settings.h"

namespace {

// The expected values of one answer. The time stamp is left out because it is known only at run
// time; response_text() takes it separately. An output_id of -1 with the action "unknown" is the
// answer to a command whose parameters were refused before use.
struct Response {
    const char *status;
    const char *message;
    int output_id;
    const char *action;
};

// The indented response text for r at `timestamp`, as cJSON_Print lays it out.
std::string response_text(const Response &r, long long timestamp) {
    // Written out by hand rather than through cJSON, so that key order, tabs and spacing are
    // checked too. The strings go in unescaped, so status, message and action must not contain
    // quotes or backslashes.
    return std::string("{\n\t\"message_type\":\t\"gpio_command_response\",\n\t\"system_type\":\t\"generic_board\",\n") +
           "\t\"data\":\t{\n\t\t\"status\":\t\"" + r.status + "\",\n\t\t\"message\":\t\"" + r.message +
           "\",\n\t\t\"output_id\":\t" + std::to_string(r.output_id) + ",\n\t\t\"action\":\t\"" + r.action +
           "\",\n\t\t\"timestamp\":\t" + std::to_string(timestamp) + "\n\t}\n}";
}

// data is pasted in as raw JSON, so a case can pass an array or a number such as 1e999.
std::string command(const std::string &data) {
    return R"({"message_type":"gpio_command","system_type":"generic_board","data":)" + data + "}";
}

// Fixture with four outputs on the simulated board. A test calls deliver(), which runs the handler
// on the calling thread, and then expect_response(), which takes the recorded answer; TearDown
// fails a test that leaves an answer untaken.
class GpioCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(board_.ok()) << "the board simulator must be preloaded";
        // Set only once the board is known to be there. A failed assertion above returns early
        // with sim_ still null, and TearDown then skips the cleanup of things that were not
        // started.
        sim_ = &board_.state();
        OutputCapture quiet;
        // The store is reset before generic_board_init() runs, so settings from an earlier test do
        // not carry over, and the outputs are configured last, on top of that state.
        hardware_init();
        test_store_reset();
        generic_board_init(nullptr);
        // Outputs 0, 1 and 3 enabled, 3 with inverted logic; output 2 disabled.
        for (unsigned i = 0; i < 4; i++) {
            DigitalOutput out{};
            out.enabled = i != 2;
            out.invert_logic = i == 3;
            snprintf(out.name, sizeof out.name, "OUT%u", i);
            board_set_digital_output(i, &out);
        }
    }
    void TearDown() override {
        if (sim_) {
            // Undoes SetUp in reverse order. The capture ends with this block, so a failure
            // reported below it still reaches the test output.
            OutputCapture quiet;
            generic_board_cleanup();
            test_store_reset();
            hardware_cleanup();
        }
        // Nothing may be left unchecked.
        EXPECT_EQ(published_.size(), 0u);
    }

    // Delivers json as the broker thread would (its bytes, no NUL) with the given context
    // (by default this test's: answers recorded, real pulses) and returns what was printed.
    std::string deliver(const std::string &json) { return deliver(json, &context_); }
    static std::string deliver(const std::string &json, const ControlContext *context) {
        // An exact-size copy without a terminator, so a handler that relied on a NUL would read
        // outside the vector's storage, where a memory checker can see it.
        std::vector<char> bytes(json.begin(), json.end());
        MessageBody body{bytes.size(), bytes.data()};
        OutputCapture out;
        handle_gpio_command(&body, const_cast<ControlContext *>(context));
        return out.take();
    }

    // The next response, its text checked against r and its time stamp within [from, to].
    std::string expect_response(const Response &r, long long from, long long to) {
        std::optional<RecordingPublisher::Message> message = published_.take();
        if (!message) {
            ADD_FAILURE() << "no response on gpio_response";
            return {};
        }
        EXPECT_EQ(message->queue, kQueueGpioResponse);
        cJSON *root = cJSON_Parse(message->body.c_str());
        cJSON *stamp = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "data"), "timestamp");
        // A body that does not parse gives a null root, which the cJSON getters accept, so the
        // stamp becomes -1 and the range check fails instead of the test crashing.
        long long timestamp = cJSON_IsNumber(stamp) ? static_cast<long long>(cJSON_GetNumberValue(stamp)) : -1;
        cJSON_Delete(root);
        EXPECT_GE(timestamp, from);
        EXPECT_LE(timestamp, to);
        // The stamp just read is put into the expected text, so after the range check the rest of
        // the body is compared byte for byte.
        EXPECT_EQ(message->body, response_text(r, timestamp));
        return message->body;
    }

    static std::string join(const std::vector<std::string> &lines) {
        std::string text;
        for (const std::string &line : lines) text += line + "\n";
        return text;
    }

    SimBoard board_;
    BoardSimState *sim_ = nullptr;
    RecordingPublisher published_;
    // Declared after published_, whose publisher it uses, since members are built in this order.
    // No sleep function is given, so a pulse takes its real time.
    ControlContext context_{published_.publisher(), nullptr, nullptr};
};

// The cases run in order on one board, and each starts from the levels the one before left.
// Refused commands therefore repeat the previous levels, which shows that nothing was driven.
TEST_F(GpioCommandTest, CommandsDriveOutputsAndAnswer) {
    struct Case {
        const char *name;
        std::string json;
        std::vector<std::string> before;  // lines before the response
        std::optional<Response> response;
        uint32_t levels[4];                 // simulator output levels afterwards
    };
    // Toggle writes the state given in the command and does not flip the output: LOW on a LOW
    // output stays 0. Output 3 ends at level 1 after LOW because its own inversion applies; if the
    // command's invert_logic applied as well, the level would be 0.
    const Case cases[] = {
        {"steady HIGH", command(R"({"output_id":0,"state":true,"action_type":"steady"})"),
         {"Executing GPIO command: output=0, state=HIGH, action=steady, invert=NO", "GPIO output 0 set to steady HIGH"},
         Response{"success", "Steady state set", 0, "steady"}, {1, 0, 0, 0}},
        {"toggle to LOW", command(R"({"output_id":0,"state":false,"action_type":"toggle"})"),
         {"Executing GPIO command: output=0, state=LOW, action=toggle, invert=NO", "GPIO output 0 toggled to LOW"},
         Response{"success", "State toggled", 0, "toggle"}, {0, 0, 0, 0}},
        {"toggle LOW on a LOW output", command(R"({"output_id":0,"state":false,"action_type":"toggle"})"),
         {"Executing GPIO command: output=0, state=LOW, action=toggle, invert=NO", "GPIO output 0 toggled to LOW"},
         Response{"success", "State toggled", 0, "toggle"}, {0, 0, 0, 0}},
        {"3.9 is output 3; the command's invert_logic only shows in the log",
         command(R"({"output_id":3.9,"state":false,"action_type":"steady","invert_logic":true})"),
         {"Executing GPIO command: output=3, state=LOW, action=steady, invert=YES", "GPIO output 3 set to steady LOW"},
         Response{"success", "Steady state set", 3, "steady"}, {0, 0, 0, 1}},
        {"-0.5 is output 0", command(R"({"output_id":-0.5,"state":true,"action_type":"steady"})"),
         {"Executing GPIO command: output=0, state=HIGH, action=steady, invert=NO", "GPIO output 0 set to steady HIGH"},
         Response{"success", "Steady state set", 0, "steady"}, {1, 0, 0, 1}},
        {"output 4", command(R"({"output_id":4,"state":true,"action_type":"steady","timestamp":1})"),
         {"Invalid GPIO output ID: 4"}, Response{"error", "Invalid GPIO output ID", 4, "steady"}, {1, 0, 0, 1}},
        {"output -1", command(R"({"output_id":-1,"state":true,"action_type":"pulse"})"),
         {"Invalid GPIO output ID: -1"}, Response{"error", "Invalid GPIO output ID", -1, "pulse"}, {1, 0, 0, 1}},
        // cJSON reads 1e999 as an infinity: no output's number, so the invalid output -1.
        {"output +infinity", command(R"({"output_id":1e999,"state":false,"action_type":"steady"})"),
         {"Invalid GPIO output ID: -1"}, Response{"error", "Invalid GPIO output ID", -1, "steady"}, {1, 0, 0, 1}},
        {"output -infinity", command(R"({"output_id":-1e999,"state":false,"action_type":"toggle"})"),
         {"Invalid GPIO output ID: -1"}, Response{"error", "Invalid GPIO output ID", -1, "toggle"}, {1, 0, 0, 1}},
        {"state 1", command(R"({"output_id":1,"state":1,"action_type":"steady"})"),
         {"Invalid GPIO command parameters"}, Response{"error", "Invalid command parameters", -1, "unknown"}, {1, 0, 0, 1}},
        {"state HIGH", command(R"({"output_id":1,"state":"HIGH","action_type":"steady"})"),
         {"Invalid GPIO command parameters"}, Response{"error", "Invalid command parameters", -1, "unknown"}, {1, 0, 0, 1}},
        {"missing action", command(R"({"output_id":1,"state":true})"),
         {"Invalid GPIO command parameters"}, Response{"error", "Invalid command parameters", -1, "unknown"}, {1, 0, 0, 1}},
        {"keys in any letter case",
         R"({"Message_Type":"gpio_command","SYSTEM_TYPE":"generic_board","Data":{"Output_Id":1,"STATE":true,"Action_Type":"steady"}})",
         {"Executing GPIO command: output=1, state=HIGH, action=steady, invert=NO", "GPIO output 1 set to steady HIGH"},
         Response{"success", "Steady state set", 1, "steady"}, {1, 1, 0, 1}},
        {"action in another letter case", command(R"({"output_id":1,"state":false,"action_type":"Steady"})"),
         {"Executing GPIO command: output=1, state=LOW, action=Steady, invert=NO", "Unknown GPIO action type: Steady"},
         Response{"error", "Unknown action type", 1, "Steady"}, {1, 1, 0, 1}},
        {"unknown action", command(R"({"output_id":1,"state":false,"action_type":"blink"})"),
         {"Executing GPIO command: output=1, state=LOW, action=blink, invert=NO", "Unknown GPIO action type: blink"},
         Response{"error", "Unknown action type", 1, "blink"}, {1, 1, 0, 1}},
        {"disabled output answers success, drives nothing",
         command(R"({"output_id":2,"state":true,"action_type":"steady"})"),
         {"Executing GPIO command: output=2, state=HIGH, action=steady, invert=NO", "GPIO output 2 set to steady HIGH"},
         Response{"success", "Steady state set", 2, "steady"}, {1, 1, 0, 1}},
        // No response for the following; the next command's response shows none was sent.
        {"wrong system type",
         R"({"message_type":"gpio_command","system_type":"other","data":{"output_id":1,"state":false,"action_type":"steady"}})",
         {"GPIO command not for generic_board system"}, std::nullopt, {1, 1, 0, 1}},
        {"message type in another letter case",
         R"({"message_type":"GPIO_command","system_type":"generic_board","data":{"output_id":1,"state":false,"action_type":"steady"}})",
         {"Invalid GPIO command message type"}, std::nullopt, {1, 1, 0, 1}},
        {"data not an object", command(R"([{"output_id":1,"state":false,"action_type":"steady"}])"),
         {"Invalid GPIO command data"}, std::nullopt, {1, 1, 0, 1}},
        {"not JSON", "{\"message_type\":", {"Failed to parse GPIO command JSON"}, std::nullopt, {1, 1, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Read on both sides of the call, since the answer's stamp is in whole seconds and the
        // second may change while the command runs.
        long long from = clock_wall_seconds();
        std::string out = deliver(c.json);
        long long to = clock_wall_seconds();
        std::string expected = "Received GPIO command: " + c.json + "\n" + join(c.before);
        // The unanswered cases come last in the table, so a stray answer from one of them is left
        // for the count in TearDown.
        if (c.response) {
            std::string body = expect_response(*c.response, from, to);
            expected += "GPIO command response: " + body + "\n";
        }
        EXPECT_EQ(out, expected);
        for (int i = 0; i < 4; i++) EXPECT_EQ(sim_->outputs[i].load(), c.levels[i]) << "output " << i;
    }
}

// The context is checked before the body: with both missing, only the context line is printed.
// Without a context there is no publisher to answer with.
TEST_F(GpioCommandTest, MissingContextOrBodyIsRefusedWithoutAnswer) {
    std::string json = command(R"({"output_id":1,"state":true,"action_type":"steady"})");
    EXPECT_EQ(deliver(json, nullptr), "User data is NULL in handle_gpio_command\n");
    OutputCapture out;
    handle_gpio_command(nullptr, &context_);
    // A length of 4 with no bytes: the pointer has to be tested, not only the length.
    MessageBody no_bytes{4, nullptr};
    handle_gpio_command(&no_bytes, &context_);
    handle_gpio_command(nullptr, nullptr);
    EXPECT_EQ(out.take(), "Invalid GPIO command message\nInvalid GPIO command message\n"
                          "User data is NULL in handle_gpio_command\n");
    EXPECT_EQ(sim_->outputs[1].load(), 0u);
}

// The delay is the wall second at execution minus the command's timestamp, printed as the last
// line, after the response. A stamp 2.25 s in the past gives 2.250, one 100.5 s ahead gives
// -100.500.
TEST_F(GpioCommandTest, DelayLineWhenTheCommandCarriesANumericTimestamp) {
    struct Case {
        const char *timestamp;  // JSON value; nullptr: the wall time at sending + offset
        double offset;          // seconds
        bool present;           // the command carries "timestamp"
        bool line;              // a delay line is expected
        const char *exact;      // the delay line, when it does not depend on the time
    };
    // An infinite stamp makes the result independent of the clock, so its line can be given in
    // full: a finite time minus +infinity is -inf. The string "soon" is a timestamp that is no
    // number and gives no line.
    const Case cases[] = {{nullptr, 0, false, false, nullptr},
                          {"\"soon\"", 0, true, false, nullptr},
                          {nullptr, -2.25, true, true, nullptr},
                          {nullptr, 100.5, true, true, nullptr},
                          // Infinite stamps (cJSON reads 1e999 as one) are numbers too.
                          {"1e999", 0, true, true, "GPIO command execution delay: -inf seconds"},
                          {"-1e999", 0, true, true, "GPIO command execution delay: inf seconds"}};
    for (const Case &c : cases) {
        long long now = clock_wall_seconds();
        double stamp = static_cast<double>(now) + c.offset;
        // std::to_string writes six decimals, and the offsets are multiples of a quarter second,
        // so the value the handler parses equals stamp and the expected lines round the same way.
        std::string value = c.timestamp ? c.timestamp : std::to_string(stamp);
        SCOPED_TRACE(value);
        std::string data = R"({"output_id":0,"state":true,"action_type":"steady")";
        if (c.present) data += R"(,"timestamp":)" + value;
        std::string out = deliver(command(data + "}"));
        long long after = clock_wall_seconds();
        expect_response({"success", "Steady state set", 0, "steady"}, now, after);
        std::vector<std::string> lines = split_lines(out);
        ASSERT_FALSE(lines.empty());
        if (!c.line) {
            // rfind with start 0 matches at the beginning of the line only, so it gives npos
            // unless the last line is a delay line.
            EXPECT_EQ(lines.back().rfind("GPIO command execution delay:", 0), std::string::npos) << lines.back();
            continue;
        }
        if (c.exact) {
            EXPECT_EQ(lines.back(), c.exact);
            continue;
        }
        // The delay is measured against the whole second at execution: now or a second later.
        char early[80], late[80];
        // early and late are the same text unless the second changed during the call, when late is
        // one second larger.
        snprintf(early, sizeof early, "GPIO command execution delay: %.3f seconds", static_cast<double>(now) - stamp);
        snprintf(late, sizeof late, "GPIO command execution delay: %.3f seconds", static_cast<double>(after) - stamp);
        EXPECT_TRUE(lines.back() == early || lines.back() == late) << lines.back();
    }
}

// Each pulse runs in real time, and its length is the difference of the simulator's stamps for the
// two output changes. The durations add up to 20.8 s: two at the 10 s limit, four at the default
// of 100 ms, one of 250 ms and one of 150 ms.
TEST_F(GpioCommandTest, PulseLengthsAndLimits) {
    struct Case {
        const char *name;
        int output;
        bool state;
        const char *duration;  // JSON value, or nullptr for none
        int expected_ms;
        bool limited;
    };
    const Case cases[] = {
        {"no duration", 1, true, nullptr, 100, false},
        {"zero", 1, true, "0", 100, false},
        {"negative", 0, true, "-40", 100, false},
        {"fraction truncated", 1, true, "250.9", 250, false},
        {"LOW pulse on an inverted output", 3, false, "150", 150, false},
        {"over the limit", 1, true, "10001", 10000, true},
        // cJSON reads 1e999 as an infinity: cut to the limit, or the default below zero.
        {"+infinity", 1, true, "1e999", 10000, true},
        {"-infinity", 0, true, "-1e999", 100, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Start from the opposite level, so both edges of the pulse are changes.
        board_set_output_state(static_cast<unsigned>(c.output), c.state ? 0 : 1);
        // Counted after the output was set to its starting level, so only the two edges of the
        // pulse are added.
        uint64_t changes_before = sim_->output_changes[c.output].load();

        std::string data = "{\"output_id\":" + std::to_string(c.output) + ",\"state\":" + (c.state ? "true" : "false") +
                           ",\"action_type\":\"pulse\"";
        if (c.duration) data += std::string(",\"pulse_duration_ms\":") + c.duration;
        std::string json = command(data + "}");
        long long from = clock_wall_seconds();
        std::string out = deliver(json);
        long long to = clock_wall_seconds();

        const char *level = c.state ? "HIGH" : "LOW";
        std::string expected = "Received GPIO command: " + json + "\n" + "Executing GPIO command: output=" +
                               std::to_string(c.output) + ", state=" + level + ", action=pulse, invert=NO\n";
        if (c.limited) expected += "Pulse duration limited to 10 seconds\n";
        expected += "Starting pulse on GPIO output " + std::to_string(c.output) + ": " + level + " for " +
                    std::to_string(c.expected_ms) + "ms\n" + "Pulse completed on GPIO output " +
                    std::to_string(c.output) + "\n";
        std::string body = expect_response({"success", "Pulse completed", c.output, "pulse"}, from, to);
        expected += "GPIO command response: " + body + "\n";
        EXPECT_EQ(out, expected);

        // Exactly two changes must have been added before the last two are read; otherwise start
        // could be an edge from before the pulse.
        ASSERT_EQ(sim_->output_changes[c.output].load(), changes_before + 2);
        BoardSimChange start{}, end{};
        // The third argument counts back from the newest change: 1 is the start of the pulse, 0
        // its end.
        ASSERT_TRUE(boardsim_output_change(sim_, static_cast<uint32_t>(c.output), 1, &start));
        ASSERT_TRUE(boardsim_output_change(sim_, static_cast<uint32_t>(c.output), 0, &end));
        // The line level: the logical state XOR the output's own inversion (output 3).
        uint32_t active_level = (c.state ? 1u : 0u) ^ (c.output == 3 ? 1u : 0u);
        EXPECT_EQ(start.level, active_level);
        EXPECT_EQ(end.level, active_level ^ 1u);
        double measured_ms = static_cast<double>(end.time_ns - start.time_ns) / 1e6;
        RecordProperty(std::string("pulse_ms_") + std::to_string(c.expected_ms), std::to_string(measured_ms));
        printf("pulse %s: requested %d ms, measured %.3f ms\n", c.name, c.expected_ms, measured_ms);
        // A pulse may not be shorter than requested, while up to 60 ms more are allowed for a late
        // wake-up.
        EXPECT_GE(measured_ms, c.expected_ms);
        EXPECT_LT(measured_ms, c.expected_ms + 60.0);
    }
}


// The pulse waits with the context's sleep, and a response the publisher refuses leaves
// the command done: the output is driven and the response line printed all the same.
TEST_F(GpioCommandTest, PulsesWaitThroughTheContextAndARefusedAnswerLeavesTheCommandDone) {
    // Static, so the lambda below can use it without a capture, and cleared because it keeps its
    // contents if the test is run again in the same process.
    static std::vector<int32_t> waits;
    waits.clear();
    // A copy with the same publisher, so answers still land in published_ while only the waiting
    // is replaced.
    ControlContext recorded = context_;
    recorded.sleep_ms = [](int32_t ms) { waits.push_back(ms); };
    const std::string pulse = command(R"({"output_id":1,"state":true,"action_type":"pulse","pulse_duration_ms":1e999})");
    const long long from = clock_wall_seconds();
    const std::string out = deliver(pulse, &recorded);
    // One wait, with 1e999 already cut to 10000. The lambda only records it, so the test does not
    // take ten seconds.
    EXPECT_EQ(waits, std::vector<int32_t>{10000});
    EXPECT_NE(out.find("Starting pulse on GPIO output 1: HIGH for 10000ms\n"), std::string::npos) << out;
    expect_response({"success", "Pulse completed", 1, "pulse"}, from, clock_wall_seconds());
    EXPECT_EQ(sim_->outputs[1].load(), 0u);  // back to LOW after the pulse

    published_.refuse(true);
    const std::string steady = deliver(command(R"({"output_id":1,"state":true,"action_type":"steady"})"));
    published_.refuse(false);
    EXPECT_EQ(published_.size(), 0u);
    EXPECT_EQ(sim_->outputs[1].load(), 1u);
    EXPECT_NE(steady.find("GPIO command response: {"), std::string::npos) << steady;
}

// Pulses that hold the broker thread longer than one heartbeat interval (and longer than
// the time a reply may take) keep the connection: the agent's client, here with a 2 s
// heartbeat, gets three 3 s pulses that were waiting in "gpio_command" when it started,
// while reports flow through it the whole time, so its declares are still unanswered when
// a pulse begins. Nothing is declared lost, nothing is sent twice, every pulse is answered.
TEST(GpioCommandLongPulse, PulsesLongerThanAHeartbeatKeepTheConnection) {
    // Does not use the fixture, because the handler works through a real broker connection here.
    // Locals are destroyed in reverse order, so the client goes before the virtual host it is
    // connected to.
    BrokerVhost vhost;
    ASSERT_TRUE(vhost.ok()) << vhost.error();
    SimBoard board;
    ASSERT_TRUE(board.ok()) << "the board simulator must be preloaded";
    auto out = std::make_unique<OutputCapture>();
    hardware_init();
    test_store_reset();
    generic_board_init(nullptr);
    DigitalOutput output{};
    output.enabled = 1;
    board_set_digital_output(2, &output);

    BrokerClient client(vhost.name());
    ASSERT_TRUE(client.ok()) << client.error();
    // The queues must exist before the commands are published, as the broker drops a message that
    // no queue takes.
    ASSERT_TRUE(client.declare_queue(kQueueGpioCommand));
    ASSERT_TRUE(client.declare_queue(kQueueGpioResponse));
    const std::string exchange = unique_name("reports");
    // Bound before the first report is published, since a fanout exchange keeps nothing for queues
    // bound later.
    const std::string reports = client.bind_private_queue(exchange);
    ASSERT_FALSE(reports.empty()) << client.error();
    constexpr int kPulses = 3;
    // All three commands wait in the queue before the handler starts, which makes 9 s of pulses in
    // a row.
    for (int i = 0; i < kPulses; i++)
        ASSERT_TRUE(client.publish(kQueueGpioCommand,
                                   command(R"({"output_id":2,"state":true,"action_type":"pulse","pulse_duration_ms":3000})")));

    RabbitmqHandler *handler = rabbitmq_handler_create(kBrokerHost, kBrokerPort, kBrokerUser, kBrokerDefaultPassword);
    ASSERT_NE(handler, nullptr);
    // The virtual host and the heartbeat are set between create and start, so the first connection
    // already uses them. A heartbeat of 2 s is shorter than each 3 s pulse.
    rabbitmq_handler_set_vhost(handler, vhost.name().c_str());
    rabbitmq_handler_set_heartbeat(handler, 2);
    ASSERT_EQ(rabbitmq_handler_start(handler), 0);
    // The handler is given the address of context, which therefore has to outlive it.
    ControlContext context{rabbitmq_handler_publisher(handler), nullptr, nullptr};
    ASSERT_EQ(rabbitmq_handler_subscribe(handler, kQueueGpioCommand, handle_gpio_command, &context), 0);

    std::atomic<bool> stop{false};
    // Counts accepted reports and is also the number in the next body. A refused publish leaves it
    // unchanged and the number is used again, so the accepted reports run 0, 1, 2 and on without a
    // gap.
    std::atomic<int> published{0};
    std::thread reporter([&] {
        while (!stop.load()) {
            std::string body = "{\"report\":" + std::to_string(published.load()) + "}";
            if (rabbitmq_handler_publish_fanout(handler, exchange.c_str(), body.data(), body.size()) == 0) published++;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    int answered = 0;
    // Each answer may take up to 15 s. A missing one lowers the count instead of ending the test
    // while the reporter thread is still running.
    for (int i = 0; i < kPulses; i++) answered += client.receive(kQueueGpioResponse, 15000).has_value() ? 1 : 0;
    // The reporter is joined before the handler is destroyed, as it publishes through it, and
    // published has its final value from here on.
    stop.store(true);
    reporter.join();
    // Gives the queued reports up to 200 x 25 ms = 5 s to leave before the handler is destroyed.
    for (int i = 0; i < 200 && rabbitmq_handler_queued(handler) > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    RabbitmqHandlerStats stats{};
    rabbitmq_handler_stats(handler, &stats);
    rabbitmq_handler_destroy(handler);
    // Taken after the destroy, so the search for "connection lost" below covers the shutdown as
    // well.
    const std::string text = out->take();
    out.reset();  // gtest prints its failures to stdout

    EXPECT_EQ(answered, kPulses);
    EXPECT_EQ(stats.connections, 1u);
    EXPECT_EQ(stats.lost, 0u);
    EXPECT_EQ(stats.resent, 0u);
    // Every report exactly once, in order.
    std::vector<int> received;
    while (std::optional<BrokerMessage> message = client.receive(reports, 500)) {
        CjsonPtr root(cJSON_Parse(message->body.c_str()));
        received.push_back(static_cast<int>(cJSON_GetNumberValue(cJSON_GetObjectItem(root.get(), "report"))));
    }
    // The sizes must agree before the loop uses published as the index limit for received.
    ASSERT_EQ(static_cast<int>(received.size()), published.load());
    for (int i = 0; i < published.load(); i++) ASSERT_EQ(received[static_cast<size_t>(i)], i);
    // At one report every 20 ms, two pulses of 3 s leave room for about 300, so a larger count
    // shows that reports were accepted during the third as well.
    EXPECT_GT(published.load(), 3 * 100);  // reports flowed through all three pulses
    EXPECT_EQ(text.find("connection lost"), std::string::npos) << text;
    // Two changes for each pulse, 6 in all; a command executed twice would add two more.
    EXPECT_EQ(board->output_changes[2].load(), 2u * kPulses);

    OutputCapture quiet;
    generic_board_cleanup();
    test_store_reset();
    hardware_cleanup();
}

}  // namespace
