// Captures of the full-rate signal, end to end: the real agent on the simulator and the
// broker, its captures received on "agent_capture" and read with the agent's own decoder.
//
// - A fault's capture holds the reading that crossed the threshold, the window before and
//   after the trigger, every sweep the cycle made (counted against the simulator's own
//   count of converter transfers), and the trigger at the sweep whose value crossed; on the
//   simulator's instant bus and on the board's.
// - An input change triggers a capture at the exact sweep that read it; an input not
//   watched does not.
// - Requests are answered; triggers during a capture join it, 32 are recorded and the rest
//   counted; malformed requests are refused; the uplink copy carries the capture too.
// - The capture queue is declared with its length limit; with capture off, the agent's
//   traffic and lines are those of an agent without it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "capture/capture_format.h"
#include "support/db_fixture.h"
#include "support/e2e_fixture.h"
#include "support/wait.h"
#include "util/clock.h"
#include "util/settings.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *kBoardId = "capture-e2e";

// A capture decoded with the agent's decoder; released with the object.
struct Decoded {
    Capture c{};
    std::string error;
    bool ok = false;
    explicit Decoded(const std::string &body) {
        char text[160] = "";
        ok = capture_decode(body.data(), body.size(), &c, text, sizeof text) == 0;
        error = text;
    }
    ~Decoded() { capture_release(&c); }
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;

    const CaptureChannel *channel(int id) const {
        for (uint32_t i = 0; i < c.channel_count; i++)
            if (c.channels[i].id == id) return &c.channels[i];
        return nullptr;
    }
    const CaptureInput *input(int id) const {
        for (uint32_t i = 0; i < c.input_count; i++)
            if (c.inputs[i].id == id) return &c.inputs[i];
        return nullptr;
    }
    // Microseconds from sweep a to sweep b.
    int64_t span_us(uint32_t a, uint32_t b) const {
        return static_cast<int64_t>(c.sweep_time_us[b]) - static_cast<int64_t>(c.sweep_time_us[a]);
    }
};

// The simulator's count of converter transfers of one channel, with the monotonic time
// at which it was read (the midpoint of two clock readings close together).
struct ReadCount {
    int64_t ns;
    uint64_t reads;
};

ReadCount count_reads(BoardSimState *board, int channel) {
    for (;;) {
        const int64_t before = clock_to_ns(clock_monotonic_now());
        const uint64_t reads = board->channel_reads[channel].load();
        const int64_t after = clock_to_ns(clock_monotonic_now());
        if (after - before < 20000) return {(before + after) / 2, reads};
    }
}

// Every sweep follows the one before by at least the cycle's 250 us (less the truncation
// of microseconds); returns the first that does not, or the sweep count.
uint32_t first_too_close(const Capture &c) {
    for (uint32_t i = 1; i < c.sweep_count; i++)
        if (c.sweep_time_us[i] < c.sweep_time_us[i - 1] + 249) return i;
    return c.sweep_count;
}

}  // namespace

class CaptureE2e : public AgentE2eTest {
  protected:
    // Options with the capture settings and the board's identity.
    AgentOptions capture_options(const std::string &pre_ms, const std::string &post_ms,
                                 std::vector<std::pair<std::string, std::string>> more = {}) const {
        AgentOptions options;
        options.env = {{kCapturePreMsEnv, pre_ms}, {kCapturePostMsEnv, post_ms}, {kBoardIdEnv, kBoardId}};
        options.env.insert(options.env.end(), more.begin(), more.end());
        return options;
    }

    // A client that consumes "agent_capture", declared as the agent declares it.
    std::unique_ptr<BrokerClient> capture_consumer() const {
        std::unique_ptr<BrokerClient> consumer = new_client();
        EXPECT_TRUE(consumer->declare_limited_queue(kQueueAgentCapture, static_cast<int>(kCaptureQueueMaxMessages),
                                                    static_cast<int>(kCaptureQueueMaxBytes)))
            << consumer->error();
        return consumer;
    }

    // Lines of the agent that speak of captures, beside those of the request handler.
    std::vector<std::string> capture_lines() const {
        std::vector<std::string> found;
        for (const std::string &line : agent_->lines())
            if (line.find("apture") != std::string::npos && line.rfind("Received capture request: ", 0) != 0)
                found.push_back(line);
        return found;
    }
};

class CaptureBusTimeE2e : public CaptureE2e, public ::testing::WithParamInterface<BusTime> {};

INSTANTIATE_TEST_SUITE_P(BusTime, CaptureBusTimeE2e, ::testing::ValuesIn(kBusTimes), bus_time_name);

// A fault on channel 0 above 500: the reading steps from 100 to 800. The capture holds 1 s
// before the trigger and 0.5 s after it, every sweep the cycle made in that time, the step,
// and the trigger at the sweep whose average crossed 500.
TEST_P(CaptureBusTimeE2e, FaultCaptureHoldsTheCrossingWithEverySweep) {
    constexpr int kWatched = 0, kOther = 5, kFault = 3;
    constexpr uint32_t kLow = 100, kHigh = 800, kOtherReading = 321;
    {
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        db.add_channel(kWatched, 1, "Pressure", "bar", 1);  // a window of 4 readings
        db.add_channel(kOther, 1, "Flow", "l/min", 25);
        db.add_fault(kFault, "Overpressure", 0, 1);
        db.add_condition(kFault, "adc-0", "greater_than", 0, 500, 10);
    }
    BoardSimState *board = sandbox_.board();
    board->readings[kWatched].store(kLow);
    board->readings[kOther].store(kOtherReading);
    std::unique_ptr<BrokerClient> captures = capture_consumer();
    std::unique_ptr<BrokerClient> faults = new_client();
    ASSERT_TRUE(faults->declare_queue(kQueueAgentFault)) << faults->error();
    AgentOptions options = capture_options("1000", "500");
    options.bus_time = GetParam();
    ASSERT_NE(start_agent(options), nullptr);
    ASSERT_TRUE(wait_report([&](const cJSON *report) {
        return json_number(report_item(report, "adc_channels", kWatched), "value") == kLow;
    })) << agent_->dump();
    // The ring holds more than the window before the trigger.
    std::this_thread::sleep_for(1200ms);

    const ReadCount before = count_reads(board, kWatched);
    std::this_thread::sleep_for(300ms);
    const int64_t stepped_ns = clock_to_ns(clock_monotonic_now());
    board->readings[kWatched].store(kHigh);
    std::this_thread::sleep_for(300ms);
    const ReadCount after = count_reads(board, kWatched);

    std::optional<BrokerMessage> notification = faults->receive(kQueueAgentFault, 10000);
    ASSERT_TRUE(notification) << agent_->dump();
    std::optional<BrokerMessage> message = captures->receive(kQueueAgentCapture, 10000);
    ASSERT_TRUE(message) << "no capture\n" << agent_->dump();
    Decoded d(message->body);
    ASSERT_TRUE(d.ok) << d.error;
    const Capture &c = d.c;

    // What triggered it, and what it is.
    EXPECT_EQ(std::string(c.board), kBoardId);
    EXPECT_TRUE(c.complete);
    EXPECT_EQ(c.pre_ms, 1000u);
    EXPECT_EQ(c.post_ms, 500u);
    ASSERT_EQ(c.trigger_count, 1u) << message->body.substr(0, 2000);
    const CaptureTrigger &trigger = c.triggers[0];
    ASSERT_EQ(trigger.kind, CaptureTriggerKind::fault);
    EXPECT_EQ(trigger.fault.id, kFault);
    EXPECT_STREQ(trigger.fault.name, "Overpressure");
    EXPECT_TRUE(trigger.fault.active);
    EXPECT_TRUE(trigger.fault.is_adc_source);
    EXPECT_EQ(trigger.fault.channel_or_pin, kWatched);
    EXPECT_EQ(trigger.fault.condition_operator, 2u);
    EXPECT_EQ(trigger.fault.threshold_max, 500.0f);
    EXPECT_EQ(trigger.fault.hysteresis, 10.0f);
    ASSERT_EQ(c.channel_count, 2u);
    const CaptureChannel *watched = d.channel(kWatched);
    const CaptureChannel *other = d.channel(kOther);
    ASSERT_TRUE(watched && other);
    EXPECT_STREQ(watched->name, "Pressure");
    EXPECT_STREQ(watched->units, "bar");
    EXPECT_EQ(watched->avg_samples, 4);
    EXPECT_EQ(other->avg_samples, 100);
    EXPECT_EQ(c.input_count, 0u);
    // The wall-clock time of the trigger and the identity that it names.
    const int64_t now_us = clock_wall_us();
    EXPECT_LT(now_us - c.trigger_time_us, 10000000);
    EXPECT_GT(now_us - c.trigger_time_us, 0);
    EXPECT_EQ(std::string(c.id).substr(0, 2), "20");
    EXPECT_NE(std::string(c.id).find("Z-1"), std::string::npos) << c.id;

    // At the sweep rate, and the window: 1 s before the trigger, 0.5 s after it.
    EXPECT_EQ(first_too_close(c), c.sweep_count);
    const uint32_t t = trigger.sweep;
    EXPECT_LE(d.span_us(0, t), 1000000);
    EXPECT_GE(d.span_us(0, t), 1000000 - 50000);
    EXPECT_LE(d.span_us(t, c.sweep_count - 1), 500000);
    EXPECT_GE(d.span_us(t, c.sweep_count - 1), 500000 - 50000);

    // The signal: low, then high from one sweep on, to the end; the other channel steady.
    uint32_t step = 0;
    while (step < c.sweep_count && watched->raw[step] == static_cast<int16_t>(kLow)) step++;
    ASSERT_GT(step, 0u);
    ASSERT_LT(step, c.sweep_count);
    for (uint32_t i = step; i < c.sweep_count; i++) ASSERT_EQ(watched->raw[i], static_cast<int16_t>(kHigh)) << i;
    for (uint32_t i = 0; i < c.sweep_count; i++) ASSERT_EQ(other->raw[i], static_cast<int16_t>(kOtherReading)) << i;

    // No gaps: between the two counts of the simulator's transfers of the watched channel
    // the capture holds one sweep per transfer. Its sweep times are placed on the test's
    // clock by the step (the first high sweep started at most one cycle after it).
    const int64_t step_ns = stepped_ns;  // the first high sweep's start, within a cycle
    uint64_t in_window = 0;
    for (uint32_t i = 0; i < c.sweep_count; i++) {
        const int64_t at = step_ns + d.span_us(step, i) * 1000;
        if (at > before.ns && at <= after.ns) in_window++;
    }
    const int64_t transfers = static_cast<int64_t>(after.reads - before.reads);
    EXPECT_GT(transfers, 300);
    EXPECT_LE(std::llabs(static_cast<long long>(in_window) - transfers), 3)
        << in_window << " sweeps in the capture for " << transfers << " transfers";

    // The trigger: at the sweep whose average crossed 500 (the third high reading in a
    // window of 4), or the one before it (the value read may come from the sweep under
    // way), within the detection pass's reach.
    std::vector<float> values(c.sweep_count);
    capture_channel_values(*watched, c.sweep_count, nullptr, values.data());
    uint32_t crossed = 0;
    while (crossed < c.sweep_count && !(values[crossed] > 500.0f)) crossed++;
    EXPECT_EQ(crossed, step + 2);
    EXPECT_GE(t + 1, crossed);
    EXPECT_LE(d.span_us(crossed, t), 200000) << "trigger " << t << ", crossing " << crossed;

    // The notification is the same as without capture; capture prints nothing.
    EXPECT_NE(notification->body.find(R"("fault_id":3,"fault_name":"Overpressure","fault_active":true)"),
              std::string::npos);
    EXPECT_EQ(capture_lines(), std::vector<std::string>{});
    EXPECT_EQ(board->violations.load(), 0u);
}

// Input 1 is watched, input 2 is enabled but not: its change triggers nothing; input 1's
// change triggers a capture at the very sweep that read it, holding both inputs.
TEST_F(CaptureE2e, InputChangeTriggersAtTheSweepThatReadIt) {
    {
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        db.add_channel(2, 1, "Level", "mm", 5);
        db.add_input(1, 1, "Door", 0);
        db.add_input(2, 1, "Float", 1);
    }
    BoardSimState *board = sandbox_.board();
    board->readings[2].store(512);
    std::unique_ptr<BrokerClient> captures = capture_consumer();
    ASSERT_NE(start_agent(capture_options("500", "300", {{kCaptureInputsEnv, "1"}})), nullptr);
    ASSERT_TRUE(wait_report([](const cJSON *) { return true; })) << agent_->dump();
    std::this_thread::sleep_for(700ms);

    board->inputs[2].store(1);
    EXPECT_FALSE(captures->receive(kQueueAgentCapture, 1500)) << "a capture for an input not watched";
    board->inputs[1].store(1);
    std::optional<BrokerMessage> message = captures->receive(kQueueAgentCapture, 10000);
    ASSERT_TRUE(message) << agent_->dump();
    Decoded d(message->body);
    ASSERT_TRUE(d.ok) << d.error;
    const Capture &c = d.c;
    ASSERT_EQ(c.trigger_count, 1u);
    const CaptureTrigger &trigger = c.triggers[0];
    ASSERT_EQ(trigger.kind, CaptureTriggerKind::input);
    EXPECT_EQ(trigger.input.id, 1);
    EXPECT_STREQ(trigger.input.name, "Door");
    EXPECT_EQ(trigger.input.state, 1);
    EXPECT_TRUE(c.complete);
    ASSERT_EQ(c.input_count, 2u);
    const CaptureInput *door = d.input(1);
    const CaptureInput *floater = d.input(2);
    ASSERT_TRUE(door && floater);
    EXPECT_EQ(floater->invert_logic, 1);
    // 0 before the trigger's sweep, 1 from it on; the inverted float reads its change.
    ASSERT_GT(trigger.sweep, 0u);
    for (uint32_t i = 0; i < c.sweep_count; i++) {
        ASSERT_EQ(door->state[i], i < trigger.sweep ? 0 : 1) << i;
        ASSERT_EQ(floater->state[i], 0) << i;
    }
    EXPECT_GE(d.span_us(0, trigger.sweep), 500000 - 50000);
    EXPECT_EQ(first_too_close(c), c.sweep_count);
    ASSERT_NE(d.channel(2), nullptr);
    EXPECT_EQ(d.channel(2)->raw[trigger.sweep], 512);

    // Falling back: another capture, falling edge.
    board->inputs[1].store(0);
    message = captures->receive(kQueueAgentCapture, 10000);
    ASSERT_TRUE(message) << agent_->dump();
    Decoded falling(message->body);
    ASSERT_TRUE(falling.ok) << falling.error;
    EXPECT_EQ(falling.c.triggers[0].input.state, 0);
    EXPECT_NE(std::string(falling.c.id), std::string(c.id));
    EXPECT_NE(message->body.find(R"("edge":"falling")"), std::string::npos);
    EXPECT_EQ(capture_lines(), std::vector<std::string>{});
}

// Requests: each is answered; those during a capture join it; 32 triggers are recorded
// and the rest counted; malformed ones are refused or ignored with a line; the fleet
// uplink carries a copy of the capture.
TEST_F(CaptureE2e, RequestsAreAnsweredAndJoinTheCaptureUnderWay) {
    std::unique_ptr<BrokerClient> captures = capture_consumer();
    std::unique_ptr<BrokerClient> commands = new_client();
    ASSERT_TRUE(commands->declare_queue(kQueueCaptureRequest)) << commands->error();
    ASSERT_TRUE(commands->declare_queue(kQueueCaptureResponse)) << commands->error();
    // The uplink's exchange and a queue for its copies, under names of this test's own.
    const std::string uplink = unique_name("uplink"), copies = unique_name("copies");
    struct Remove {
        std::unique_ptr<BrokerClient> client;
        const std::string &exchange, &queue;
        ~Remove() {
            client->delete_queue(queue);
            client->delete_exchange(exchange);
        }
    } remove{new_client(), uplink, copies};
    ASSERT_TRUE(commands->declare_exchange(uplink, "topic", true)) << commands->error();
    ASSERT_TRUE(commands->declare_queue(copies)) << commands->error();
    ASSERT_TRUE(commands->bind_queue(copies, uplink, std::string(kBoardId) + ".agent_capture"));
    ASSERT_NE(start_agent(capture_options("200", "1000", {{kUplinkExchangeEnv, uplink}})), nullptr);
    ASSERT_TRUE(agent_->wait_for_line("Connected to RabbitMQ server", 10s)) << agent_->dump();

    const auto request = [](const std::string &data) {
        return R"({"message_type":"capture_request","system_type":"generic_board")" + data + "}";
    };
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; i++)
        ASSERT_TRUE(commands->publish(kQueueCaptureRequest, request(R"(,"data":{"request_id":"shift-)" +
                                                                    std::to_string(i) + R"("})")));
    std::string capture_id;
    for (int i = 0; i < kRequests; i++) {
        SCOPED_TRACE(i);
        std::optional<BrokerMessage> answer = commands->receive(kQueueCaptureResponse, 10000);
        ASSERT_TRUE(answer) << agent_->dump();
        CjsonPtr json = parse_json(answer->body);
        ASSERT_TRUE(json) << answer->body;
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), "message_type")), "capture_response");
        EXPECT_EQ(std::string(cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), "request_id"))),
                  "shift-" + std::to_string(i));
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), "status")), "accepted");
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), "message")),
                     i == 0 ? "Capture started" : "Recorded in the capture under way");
        const std::string id = cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), "capture_id"));
        if (i == 0) capture_id = id;
        EXPECT_EQ(id, capture_id);
    }

    std::optional<BrokerMessage> message = captures->receive(kQueueAgentCapture, 10000);
    ASSERT_TRUE(message) << agent_->dump();
    Decoded d(message->body);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(std::string(d.c.id), capture_id);
    ASSERT_EQ(d.c.trigger_count, kCaptureMaxTriggers);
    EXPECT_EQ(d.c.triggers_dropped, kRequests - kCaptureMaxTriggers);
    for (uint32_t i = 0; i < kCaptureMaxTriggers; i++) {
        EXPECT_EQ(d.c.triggers[i].kind, CaptureTriggerKind::request);
        EXPECT_EQ(std::string(d.c.triggers[i].request.id), "shift-" + std::to_string(i));
        if (i > 0) {
            EXPECT_GE(d.c.triggers[i].sweep, d.c.triggers[i - 1].sweep);
        }
    }
    // No channel is enabled: the capture holds the sweeps' times only.
    EXPECT_EQ(d.c.channel_count, 0u);
    EXPECT_TRUE(d.c.complete);
    EXPECT_FALSE(captures->receive(kQueueAgentCapture, 1500)) << "one capture for all the requests";

    // The uplink's copy: the same body, marked with the board.
    std::optional<BrokerMessage> copy = commands->receive(copies, 10000);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->body == message->body);
    EXPECT_EQ(copy->headers["board"], kBoardId);

    // Malformed requests: refused with an answer, or (not a request at all) only a line.
    const struct {
        std::string body;
        const char *answer;  // nullptr: none
        const char *line;
    } refusals[] = {
        {request(R"(,"data":{"request_id":7})"), "Invalid capture request", "Capture request refused: Invalid capture request"},
        {request(R"(,"data":"now")"), "Invalid capture request", "Capture request refused: Invalid capture request"},
        {"not json", nullptr, "Failed to parse capture request JSON"},
        {R"({"message_type":"gpio_command","system_type":"generic_board"})", nullptr, "Invalid capture request message type"},
        {R"({"message_type":"capture_request"})", nullptr, "Capture request not for generic_board system"},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.body);
        const size_t from = agent_->lines().size();
        ASSERT_TRUE(commands->publish(kQueueCaptureRequest, r.body));
        EXPECT_TRUE(agent_->wait_for_line(r.line, 10s, Stream::out, from)) << agent_->dump();
        std::optional<BrokerMessage> answer = commands->receive(kQueueCaptureResponse, r.answer ? 10000 : 300);
        if (!r.answer) {
            EXPECT_FALSE(answer) << answer->body;
            continue;
        }
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->body.find(std::string(R"("status":"error","capture_id":"","message":")") + r.answer),
                  std::string::npos)
            << answer->body;
    }
    EXPECT_FALSE(captures->receive(kQueueAgentCapture, 500)) << "a refused request captured";
}

// The capture queue keeps a bounded number of captures: the agent declares it with its
// limits, so a declare without them is refused and one with them (as 32-bit numbers, as
// another client may send them) is not.
TEST_F(CaptureE2e, CaptureQueueIsDeclaredWithItsLimit) {
    std::unique_ptr<BrokerClient> commands = new_client();
    ASSERT_TRUE(commands->declare_queue(kQueueCaptureRequest)) << commands->error();
    ASSERT_TRUE(commands->declare_queue(kQueueCaptureResponse)) << commands->error();
    ASSERT_NE(start_agent(capture_options("100", "100")), nullptr);
    ASSERT_TRUE(agent_->wait_for_line("Connected to RabbitMQ server", 10s)) << agent_->dump();
    ASSERT_TRUE(commands->publish(kQueueCaptureRequest,
                                  R"({"message_type":"capture_request","system_type":"generic_board"})"));
    ASSERT_TRUE(commands->receive(kQueueCaptureResponse, 10000)) << agent_->dump();
    std::unique_ptr<BrokerClient> check;
    wait_until(
        [&] {
            check = new_client();
            return check->message_count(kQueueAgentCapture) >= 1;
        },
        5s, 50ms);
    ASSERT_EQ(check->message_count(kQueueAgentCapture), 1);
    EXPECT_FALSE(new_client()->declare_queue(kQueueAgentCapture)) << "declared without its limit";
    std::unique_ptr<BrokerClient> same = new_client();
    EXPECT_TRUE(same->declare_limited_queue(kQueueAgentCapture, static_cast<int>(kCaptureQueueMaxMessages),
                                            static_cast<int>(kCaptureQueueMaxBytes)))
        << same->error();
}

// Capture off: no capture queue, no request consumed, nothing printed about captures, and
// the fault notification as always.
TEST_F(CaptureE2e, OffLeavesTheTrafficAsItWas) {
    {
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        db.add_channel(0, 1, "Pressure", "bar", 1);
        db.add_fault(3, "Overpressure", 0, 1);
        db.add_condition(3, "adc-0", "greater_than", 0, 500, 10);
    }
    BoardSimState *board = sandbox_.board();
    board->readings[0].store(100);
    std::unique_ptr<BrokerClient> client = new_client();
    ASSERT_TRUE(client->declare_queue(kQueueAgentFault)) << client->error();
    ASSERT_TRUE(client->declare_queue(kQueueCaptureRequest)) << client->error();
    AgentOptions options = capture_options("1000", "100", {{kCaptureEnv, "off"}, {kCaptureInputsEnv, "all"}});
    ASSERT_NE(start_agent(options), nullptr);
    ASSERT_TRUE(wait_report([](const cJSON *) { return true; })) << agent_->dump();
    board->readings[0].store(800);
    std::optional<BrokerMessage> notification = client->receive(kQueueAgentFault, 10000);
    ASSERT_TRUE(notification) << agent_->dump();
    ASSERT_TRUE(client->publish(kQueueCaptureRequest, R"({"message_type":"capture_request","system_type":"generic_board"})"));
    board->inputs[0].store(1);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(client->message_count(kQueueCaptureRequest), 1) << "the request was consumed";
    EXPECT_EQ(new_client()->message_count(kQueueAgentCapture), -1) << "the capture queue exists";
    EXPECT_EQ(capture_lines(), std::vector<std::string>{});
}
