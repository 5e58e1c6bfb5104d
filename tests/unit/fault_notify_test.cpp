/*
 * Checks what a fault change looks like on its way out: the JSON text, the printed lines, and the
 * message queued or delivered. The JSON builder is tested alone with fixed records, while the
 * notification callback runs against the global fault_engine and board_config with a publisher
 * made from a broker handler. The callback finds the source under the fault's id in
 * fault_engine.sources, so that slot must be filled before it is called. A handler that is not
 * started keeps its messages in its ring, where tests can count them; only the delivery test needs
 * a live broker.
 */
#include "fault/fault_notify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/board_internal.h"
#include "broker/rabbitmq_handler.h"
#include "fault/fault_engine.h"
#include "fault/fault_engine_internal.h"
#include "fault/fault_monitor.h"
#include "fault/fault_ops.h"
#include "support/broker_client.h"
#include "support/broker_vhost.h"
#include "support/capture.h"
#include "support/fault_records.h"
#include "system/generic_board.h"
#include "util/clock.h"
#include "util/raii.h"

namespace {

using Lines = std::vector<std::string>;

// Starts from a zeroed record, and snprintf keeps the name inside its field, cutting a longer one
// and always terminating it.
FaultSource make_source(uint8_t number, bool adc, const char *name) {
    FaultSource source{};
    source.channel_or_pin = number;
    source.is_adc_source = adc;
    snprintf(source.name, sizeof source.name, "%s", name);
    return source;
}

// One call of the JSON builder and the text it must give. The source's name is a separate argument
// because the builder does not look it up, and the label only tells a failing case apart.
struct JsonCase {
    const char *what;
    IoFault fault;
    FaultSource source;
    const char *source_name;
    const char *json;
};

// Compares whole strings, so the order of the keys and the form of each number are fixed too. A
// float is widened to double before printing: 0.1f appears as 0.10000000149011612, while 50 and
// 51.5 are exact. The operator's number goes out as threshold_type, even an unknown 9, and
// severity follows the active flag: WARNING when active, INFO when cleared.
TEST(FaultNotificationJson, ExactText) {
    // The records keep pointers to these values, so they must live as long as the cases do.
    const float adc_value = 51.5f;
    const float low_value = 0.0f;
    const float one = 1.0f;
    // JSON has no NaN, so the expected current_value is null. A fault with no watched value at all
    // reports 0 instead.
    const float nan_value = std::numeric_limits<float>::quiet_NaN();
    const JsonCase cases[] = {
        {"ADC activation",
         make_fault(12, OP_GREATER_THAN, 0.1f, 50, 5, 100, &adc_value, fault_notification_callback, true),
         make_source(3, true, "Boiler"), "ADC_CH_3",
         R"({"timestamp":1700000000,"fault_id":12,"fault_name":"Boiler","fault_active":true,)"
         R"("message_type":"fault_notification","system_type":"generic_board","source_channel_or_pin":3,)"
         R"("source_type":"adc","source_name":"ADC_CH_3","threshold_type":2,"threshold_min":0.10000000149011612,)"
         R"("threshold_max":50,"hysteresis":5,"delay_ms":100,"current_value":51.5,"fault_type_string":"HIGH",)"
         R"("input_source":"adc-3","condition_operator":"greater_than","severity":"WARNING"})"},
        {"ADC clearing",
         make_fault(12, OP_GREATER_THAN, 0.1f, 50, 5, 100, &low_value, fault_notification_callback, false),
         make_source(3, true, "Boiler"), "ADC_CH_3",
         R"({"timestamp":1700000000,"fault_id":12,"fault_name":"Boiler","fault_active":false,)"
         R"("message_type":"fault_notification","system_type":"generic_board","source_channel_or_pin":3,)"
         R"("source_type":"adc","source_name":"ADC_CH_3","threshold_type":2,"threshold_min":0.10000000149011612,)"
         R"("threshold_max":50,"hysteresis":5,"delay_ms":100,"current_value":0,"fault_type_string":"HIGH",)"
         R"("input_source":"adc-3","condition_operator":"greater_than","severity":"INFO"})"},
        {"GPIO boolean_true activation",
         make_fault(7, OP_BOOLEAN_TRUE, 0, 0, 0, 0, &one, fault_notification_callback, true),
         make_source(2, false, "Door"), "INPUT_2",
         R"({"timestamp":1700000000,"fault_id":7,"fault_name":"Door","fault_active":true,)"
         R"("message_type":"fault_notification","system_type":"generic_board","source_channel_or_pin":2,)"
         R"("source_type":"gpio","source_name":"INPUT_2","threshold_type":1,"threshold_min":0,"threshold_max":0,)"
         R"("hysteresis":0,"delay_ms":0,"current_value":1,"fault_type_string":"HIGH","input_source":"gpio-2",)"
         R"("condition_operator":"boolean_true","severity":"WARNING"})"},
        {"GPIO boolean_false clearing",
         make_fault(8, OP_BOOLEAN_FALSE, 0, 0, 0, 0, &one, fault_notification_callback, false),
         make_source(1, false, "Lid"), "INPUT_1",
         R"({"timestamp":1700000000,"fault_id":8,"fault_name":"Lid","fault_active":false,)"
         R"("message_type":"fault_notification","system_type":"generic_board","source_channel_or_pin":1,)"
         R"("source_type":"gpio","source_name":"INPUT_1","threshold_type":0,"threshold_min":0,"threshold_max":0,)"
         R"("hysteresis":0,"delay_ms":0,"current_value":1,"fault_type_string":"LOW","input_source":"gpio-1",)"
         R"("condition_operator":"boolean_false","severity":"INFO"})"},
        {"out_of_range, no watched value",
         make_fault(300, OP_OUT_OF_RANGE, -2.5f, 20, 0, 0, nullptr, fault_notification_callback, true),
         make_source(15, true, "Fault_012C"), "",
         R"({"timestamp":1700000000,"fault_id":300,"fault_name":"Fault_012C","fault_active":true,)"
         R"("message_type":"fault_notification","system_type":"generic_board","source_channel_or_pin":15,)"
         R"("source_type":"adc","source_name":"","threshold_type":5,"threshold_min":-2.5,"threshold_max":20,)"
         R"("hysteresis":0,"delay_ms":0,"current_value":0,"fault_type_string":"OUT_OF_RANGE",)"
         R"("input_source":"adc-15","condition_operator":"out_of_range","severity":"WARNING"})"},
        {"unknown operator, NaN value", make_fault(9, 9, 0, 0, 0, 0, &nan_value, fault_notification_callback, false),
         make_source(4, true, "Odd"), "ADC_CH_4",
         R"({"timestamp":1700000000,"fault_id":9,"fault_name":"Odd","fault_active":false,)"
         R"("message_type":"fault_notification","system_type":"generic_board","source_channel_or_pin":4,)"
         R"("source_type":"adc","source_name":"ADC_CH_4","threshold_type":9,"threshold_min":0,"threshold_max":0,)"
         R"("hysteresis":0,"delay_ms":0,"current_value":null,"fault_type_string":"UNKNOWN",)"
         R"("input_source":"adc-4","condition_operator":"unknown","severity":"INFO"})"},
    };
    for (const JsonCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The builder returns text that the caller owns, and the wrapper releases it at the end of
        // each round.
        CjsonText text(fault_notification_json(&c.fault, c.source, c.source_name, 1700000000));
        // Building a std::string from a null pointer is undefined, so a failed build has to end
        // the test here.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text.get()), c.json);
    }
}

// The callback against the store and a broker client that is never started, so nothing
// leaves the process: its outbound ring takes kOutboundRingSlots - 1 texts.
class FaultNotification : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            // A nested capture keeps the lines printed by the defaults out of out_, which is
            // already recording and is compared line by line.
            OutputCapture quiet;
            board_load_defaults();
        }
        // Clears names and channels left by an earlier test, so a callback can report only what
        // its own test has set.
        memset(fault_engine.sources, 0, sizeof fault_engine.sources);
        handler_ = rabbitmq_handler_create("localhost", 5672, "guest", "guest");
        ASSERT_NE(handler_, nullptr);
        publisher_ = rabbitmq_handler_publisher(handler_);
        // The engine is given the address of publisher_, which is why that is a member and not a
        // local of SetUp.
        fault_engine_set_publisher(&publisher_);
    }
    // The engine lets go of the publisher before the handler behind it is destroyed; the other way
    // round it would hold a publisher to a freed handler. handler_ may be null here, because the
    // delivery test destroys its handler itself.
    void TearDown() override {
        fault_engine_set_publisher(nullptr);
        rabbitmq_handler_destroy(handler_);
        OutputCapture quiet;
        generic_board_cleanup();
    }
    // Queues filler texts until `free_slots` slots are left.
    void fill_ring(int free_slots) {
        // With one free slot asked for, this queues kOutboundRingSlots - 2 texts. A failed
        // assertion leaves only this helper and not the test that called it.
        for (int i = 0; i < kOutboundRingSlots - 1 - free_slots; i++)
            ASSERT_EQ(rabbitmq_handler_publish(handler_, "fault_notify_test", "x", 1), 0);
    }

    RabbitmqHandler *handler_ = nullptr;
    Publisher publisher_{};
    // Members are built before SetUp, so this records from the start of the fixture, and each take
    // returns what has been printed since the last one.
    OutputCapture out_;
};

// The callback only reports: it does not evaluate the thresholds, so the test sets the active flag
// by hand. The value is read through the record's pointer at the time of the call, which is why
// the second report shows 44.00.
TEST_F(FaultNotification, AdcActivationAndClearing) {
    fault_engine.sources[12] = make_source(3, true, "Boiler");
    board_config.adc_channels[3].value = 51.5f;
    IoFault fault = make_fault(12, OP_GREATER_THAN, 0.1f, 50, 5, 0, &board_config.adc_channels[3].value,
                               fault_notification_callback, true);
    EXPECT_EQ(fault_notification_callback(&fault), 0);
    // The handler is not running, so the message stays in the ring and can be counted.
    EXPECT_EQ(rabbitmq_handler_queued(handler_), 1);
    fault.active = false;
    board_config.adc_channels[3].value = 44.0f;
    fault_notification_callback(&fault);
    EXPECT_EQ(out_.take_lines(), (Lines{
                                     "Fault callback triggered",
                                     "Fault notification sent to agent_fault queue: fault_id=12, active=true",
                                     "ADC Channel 3 HIGH fault ACTIVE (Name: Boiler) - NOTIFICATION ONLY",
                                     " [Value: 51.50, Threshold Min: 0.10, Threshold Max: 50.00]",
                                     "Fault callback triggered",
                                     "Fault notification sent to agent_fault queue: fault_id=12, active=false",
                                     "ADC Channel 3 HIGH fault CLEARED (Name: Boiler) - NOTIFICATION ONLY",
                                     " [Value: 44.00, Threshold Min: 0.10, Threshold Max: 50.00]",
                                 }));
}

// An input gives three lines where an ADC channel gives four, as there is no line with value and
// thresholds. The word LOW comes from the boolean_false operator, not from the input's present
// value.
TEST_F(FaultNotification, GpioLinesHaveNoValue) {
    fault_engine.sources[1] = make_source(1, false, "Door");
    IoFault fault = make_fault(1, OP_BOOLEAN_FALSE, 0, 0, 0, 0, &board_config.digital_inputs[1].value,
                               fault_notification_callback, false);
    fault_notification_callback(&fault);
    EXPECT_EQ(out_.take_lines(), (Lines{
                                     "Fault callback triggered",
                                     "Fault notification sent to agent_fault queue: fault_id=1, active=false",
                                     "GPIO Input 1 LOW fault CLEARED (Name: Door) - NOTIFICATION ONLY",
                                 }));
}

// Without a publisher the callback prints neither the "sent" nor the "failed" line, but still
// reports the change locally. One slot is left free so that a message queued by mistake would fit
// and raise the count.
TEST_F(FaultNotification, NothingIsPublishedWithoutBroker) {
    fill_ring(1);
    fault_engine_set_publisher(nullptr);
    fault_engine.sources[5] = make_source(2, false, "Door");
    IoFault fault = make_fault(5, OP_BOOLEAN_TRUE, 0, 0, 0, 0, &board_config.digital_inputs[2].value,
                               fault_notification_callback, true);
    fault_notification_callback(&fault);
    EXPECT_EQ(out_.take_lines(), (Lines{
                                     "Fault callback triggered",
                                     "GPIO Input 2 HIGH fault ACTIVE (Name: Door) - NOTIFICATION ONLY",
                                 }));
    // The callback queued nothing: the last free slot is still free.
    EXPECT_EQ(rabbitmq_handler_queued(handler_), kOutboundRingSlots - 2);
}

// A refused message must not suppress the local report: the second call prints the failure and
// then the same channel and value lines as usual.
TEST_F(FaultNotification, FullRingPrintsTheFailure) {
    fill_ring(1);
    fault_engine.sources[6] = make_source(0, true, "Tank");
    IoFault fault = make_fault(6, OP_OUT_OF_RANGE, 1, 2, 0, 0, &board_config.adc_channels[0].value,
                               fault_notification_callback, true);
    fault_notification_callback(&fault);  // takes the last slot
    fault_notification_callback(&fault);  // refused
    const Lines lines = out_.take_lines();
    // Each call prints four lines, so the second call's begin at index 4. The size is asserted
    // first because the indexes below rely on it.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[1], "Fault notification sent to agent_fault queue: fault_id=6, active=true");
    EXPECT_EQ(lines[4], "Fault callback triggered");
    EXPECT_EQ(lines[5], "Failed to send fault notification to agent_fault queue");
    EXPECT_EQ(lines[6], "ADC Channel 0 OUT_OF_RANGE fault ACTIVE (Name: Tank) - NOTIFICATION ONLY");
    EXPECT_EQ(lines[7], " [Value: 0.00, Threshold Min: 1.00, Threshold Max: 2.00]");
}

// From installation to notification: a fault made without a name activates in a
// detection pass and is reported under its generated name.
TEST_F(FaultNotification, GeneratedNameThroughDetection) {
    fault_engine.table = fault_table_create(0);
    // The returned 12 is the fault's id. With no name given, the stored one is built from it as
    // Fault_000C, 12 being 0x000C.
    ASSERT_EQ(fault_add_notification(3, CODE_GREATER_THAN, 0, 12, nullptr, 0, 50, 0), 12);
    // Just above the upper threshold of 50, so one evaluation is enough to activate the fault.
    board_config.adc_channels[3].value = 50.5f;
    // Drops the output of the installation, leaving only the lines of the evaluation to compare.
    out_.take();
    IoFault *fault = nullptr;
    {
        std::lock_guard guard(fault_engine.lock);
        fault = fault_table_find(fault_engine.table, 12);
    }
    // Runs one evaluation on this thread at a fixed time, after the lock above has been released.
    // The delay is 0, so the fault activates at once and its callback runs within this call.
    evaluate_at(fault, timespec{1, 0});
    EXPECT_EQ(out_.take_lines(), (Lines{
                                     "Fault ID 12 triggered immediately",
                                     "Fault callback triggered",
                                     "Fault notification sent to agent_fault queue: fault_id=12, active=true",
                                     "ADC Channel 3 HIGH fault ACTIVE (Name: Fault_000C) - NOTIFICATION ONLY",
                                     " [Value: 50.50, Threshold Min: 0.00, Threshold Max: 50.00]",
                                 }));
}

// The message as the broker delivers it on "agent_fault": the same text the JSON builder
// makes for the record, with the board's name of the source.
TEST_F(FaultNotification, PublishedOnAgentFault) {
    // The queue is declared and the handler pointed at the test's own virtual host before it
    // starts, so the message has somewhere to arrive and other users of the broker do not see it.
    BrokerVhost vhost;
    ASSERT_TRUE(vhost.ok()) << vhost.error();
    BrokerClient client(vhost.name());
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(client.declare_queue("agent_fault")) << client.error();
    rabbitmq_handler_set_vhost(handler_, vhost.name().c_str());
    ASSERT_EQ(rabbitmq_handler_start(handler_), 0);

    AdcChannel channel{};
    // Reads the channel first and writes it back whole, so only the name and the value change and
    // the other settings are kept.
    board_get_adc_channel(9, &channel);
    snprintf(channel.name, sizeof channel.name, "Coolant");
    channel.value = 0.1f;
    board_set_adc_channel(9, &channel);
    fault_engine.sources[77] = make_source(9, true, "Coolant low");
    IoFault fault = make_fault(77, OP_LESS_THAN, 0.5f, 0, 0.25f, 200, &board_config.adc_channels[9].value,
                               fault_notification_callback, true);
    // The callback stamps the message with the wall clock, so the exact second is not known
    // beforehand; the readings on either side bound it.
    const int64_t before = clock_wall_seconds();
    fault_notification_callback(&fault);
    const int64_t after = clock_wall_seconds();

    std::optional<BrokerMessage> message = client.receive("agent_fault", 5000);
    ASSERT_TRUE(message) << client.error();
    CjsonPtr parsed(cJSON_Parse(message->body.c_str()));
    ASSERT_NE(parsed, nullptr);
    // The stamp is taken from the received message and fed to the builder, so the rest of the text
    // can be compared exactly.
    const int64_t stamp = static_cast<int64_t>(cJSON_GetNumberValue(cJSON_GetObjectItem(parsed.get(), "timestamp")));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    CjsonText expected(fault_notification_json(&fault, fault_engine.sources[77], "Coolant", stamp));
    EXPECT_EQ(message->body, expected.get());
    // The comparison above uses the same builder on both sides and would miss a mistake they
    // share. These literal pieces check the board's channel name and the float form independently.
    EXPECT_NE(message->body.find(R"("source_name":"Coolant","threshold_type":3,"threshold_min":0.5,)"),
              std::string::npos);
    EXPECT_NE(message->body.find(R"("current_value":0.10000000149011612,)"), std::string::npos);

    // Leave the virtual host before its lease ends.
    fault_engine_set_publisher(nullptr);
    // The virtual host and the client are locals and are gone before TearDown runs, so the handler
    // has to disconnect here.
    rabbitmq_handler_destroy(handler_);
    // TearDown destroys whatever this points to, so it must not keep the freed handler.
    handler_ = nullptr;
}

// The fixture loads the board's defaults, so these are the default names. Channel 15 and input 2
// exist, while channel 16 and input 4 lie past the end and give an empty name.
TEST_F(FaultNotification, SourceNames) {
    struct NameCase {
        FaultSource source;
        const char *name;
    };
    const NameCase cases[] = {
        {make_source(3, true, "f"), "ADC_CH_3"},
        {make_source(15, true, "f"), "ADC_CH_15"},
        {make_source(16, true, "f"), ""},
        {make_source(2, false, "f"), "INPUT_2"},
        {make_source(4, false, "f"), ""},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer starts with other text, so an out-of-range source passes only if the function
        // really writes an empty string.
        char name[32] = "stale";
        fault_notification_source_name(c.source, name, sizeof name);
        EXPECT_STREQ(name, c.name);
    }
}

}  // namespace
