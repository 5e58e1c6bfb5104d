// handle_config_update called directly with message bodies: the envelope checks and their
// exact lines, the channel, calibration, input and output procedures and the store they
// leave, the fault procedures and the fault table they leave, and the reload.
#include "control/config_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/board_internal.h"
#include "board/db.h"
#include "boardsim/boardsim_client.h"
#include "core/acquisition.h"
#include "fault/fault_engine.h"
#include "fault/fault_engine_internal.h"
#include "fault/fault_notify.h"
#include "fault/fault_ops.h"
#include "fault/fault_table.h"
#include "hw/hardware.h"
#include "support/agent_launcher.h"
#include "support/broker_client.h"
#include "support/broker_vhost.h"
#include "support/capture.h"
#include "support/db_fixture.h"
#include "support/reload_scenario.h"
#include "support/sim_board.h"
#include "support/store_reset.h"
#include "support/update_envelope.h"
#include "support/wait.h"
#include "system/generic_board.h"
#include "util/settings.h"

namespace {

// Delivers json as the broker thread would: a body of exactly its bytes, without a NUL.
std::vector<std::string> deliver(const std::string &json) {
    // The copy into a vector drops the terminating NUL that a std::string keeps behind its
    // characters, so a handler that read past the length in the body would run off the buffer
    // instead of stopping at a convenient zero.
    std::vector<char> bytes(json.begin(), json.end());
    // The body points into `bytes` without owning it, so the vector has to live until the handler
    // has returned. The output capture starts after this setup and holds just what the handler
    // printed.
    MessageBody body{bytes.size(), bytes.data()};
    OutputCapture out;
    handle_config_update(&body, nullptr);
    return out.take_lines();
}

// The seven lines every well-formed message starts with.
std::vector<std::string> envelope_lines(const std::string &json, const std::string &update_type) {
    // These lines fit a body whose message_type and system_type are the exact expected strings and
    // whose data is present. A body that fails an earlier check stops partway, which is why the
    // envelope test spells its lines out by hand.
    return {"Received message: " + json,
            "Debug: message_type = config_update",
            "Debug: system_type = generic_board",
            "Debug: update_type = " + update_type,
            "Debug: comparing message_type 'config_update' with 'config_update'",
            "Debug: comparing system_type 'generic_board' with 'generic_board'",
            "Processing configuration update: " + update_type};
}

// Sends an update and returns the lines after the envelope lines (which it checks).
std::vector<std::string> update(const std::string &update_type, const std::string &data) {
    // The procedure tests go through here, so their expected lists hold just the lines of the
    // procedure itself; a change in the wording of the envelope shows up once, in envelope_lines.
    std::string json = update_envelope(update_type, data);
    std::vector<std::string> lines = deliver(json);
    std::vector<std::string> head = envelope_lines(json, update_type);
    EXPECT_GE(lines.size(), head.size());
    // EXPECT_GE records the failure but does not leave the function. Without this return, slicing
    // off the head of a shorter list would form iterators past its end.
    if (lines.size() < head.size()) return {};
    std::vector<std::string> got_head(lines.begin(), lines.begin() + static_cast<long>(head.size()));
    EXPECT_EQ(got_head, head);
    return {lines.begin() + static_cast<long>(head.size()), lines.end()};
}

// Reads the channel through the public getter, as a copy. The copy's ring pointer comes along, so
// tests may look at the capacity and count of the ring as well as at the plain fields.
AdcChannel channel(unsigned index) {
    AdcChannel copy{};
    board_get_adc_channel(index, &copy);
    return copy;
}

// A copy of fault `id`, or an IoFault with id 0xFFFF when the table does not hold it.
IoFault find_fault(uint16_t id) {
    // The lock covers both the search and the copy: the return value is built before the guard is
    // destroyed, so the caller never holds a pointer into a table that could change.
    std::lock_guard guard(fault_engine.lock);
    IoFault *fault = fault_table_find(fault_engine.table, id);
    if (!fault) {
        // Absence is told by the id, since the function returns a value and has no null to give.
        // The removal checks compare the id with 0xFFFF for this.
        IoFault none{};
        none.id = 0xFFFF;
        return none;
    }
    return *fault;
}

// A missing table counts as zero faults, so the helper can be called whether or not the fault
// engine has been set up.
uint16_t fault_count() {
    std::lock_guard guard(fault_engine.lock);
    return fault_engine.table ? fault_engine.table->count : 0;
}

// One existing file at either path is enough for true. The test of a reload without a database is
// skipped then, because the reload would load that file and print other lines than those for the
// defaults.
bool database_at_fixed_paths() {
    struct stat st {};
    return stat(kDbPathPrimary, &st) == 0 || stat(kDbPathSecondary, &st) == 0;
}

// Gives each test a store with the default configuration and no database behind it. The tests may
// therefore rely on defaults such as the name ADC_CH_6 and 2000 samples, and need not undo their
// changes.
class ConfigUpdateTest : public ::testing::Test {
  protected:
    // The reset comes before the initialisation, so nothing from an earlier test in the same
    // process shows through. The capture swallows the startup lines, which would otherwise mix
    // with the test output.
    void SetUp() override {
        test_store_reset();
        OutputCapture quiet;
        generic_board_init(nullptr);
    }
    // Cleanup first lets the board system release what it set up; the reset then clears the store
    // that is left, in the mirror order of SetUp.
    void TearDown() override {
        OutputCapture quiet;
        generic_board_cleanup();
        test_store_reset();
    }
};

// ---- envelope ----

TEST_F(ConfigUpdateTest, EnvelopeChecksStopAtTheFirstFailureWithItsLines) {
    // A message is parsed, then its three text fields are printed, then message_type, system_type
    // and data are checked in that order. The prints come before the first check, so a message
    // refused for its type still shows the other fields, as NULL when absent or NOT_STRING when of
    // another type.
    struct Case {
        const char *json;
        std::vector<std::string> lines;
    };
    // Each list ends with the line of the check that failed, so an added or missing later line
    // breaks the case. The last entry passes every check: its keys match in other letter case, but
    // its update type does not match adc_channel_update and is reported as unknown.
    const Case cases[] = {
        {"{not json", {"Received message: {not json", "Failed to parse configuration update JSON"}},
        {R"({"message_type":"Config_Update","system_type":"generic_board","update_type":"x","data":{}})",
         {"Received message: "
          R"({"message_type":"Config_Update","system_type":"generic_board","update_type":"x","data":{}})",
          "Debug: message_type = Config_Update", "Debug: system_type = generic_board", "Debug: update_type = x",
          "Debug: comparing message_type 'Config_Update' with 'config_update'",
          "Invalid message type: expected 'config_update', got 'Config_Update'"}},
        {R"({"message_type":7,"update_type":["x"]})",
         {R"(Received message: {"message_type":7,"update_type":["x"]})", "Debug: message_type = NOT_STRING",
          "Debug: system_type = NULL", "Debug: update_type = NOT_STRING", "Invalid message type field"}},
        {R"({"message_type":"config_update","data":{}})",
         {R"(Received message: {"message_type":"config_update","data":{}})", "Debug: message_type = config_update",
          "Debug: system_type = NULL", "Debug: update_type = NULL",
          "Debug: comparing message_type 'config_update' with 'config_update'", "Invalid system type field"}},
        {R"({"message_type":"config_update","system_type":"other_board","update_type":"x","data":{}})",
         {R"(Received message: {"message_type":"config_update","system_type":"other_board","update_type":"x","data":{}})",
          "Debug: message_type = config_update", "Debug: system_type = other_board", "Debug: update_type = x",
          "Debug: comparing message_type 'config_update' with 'config_update'",
          "Debug: comparing system_type 'other_board' with 'generic_board'",
          "Message not for generic_board system: got 'other_board'"}},
        {R"({"message_type":"config_update","system_type":"generic_board","update_type":"x"})",
         {R"(Received message: {"message_type":"config_update","system_type":"generic_board","update_type":"x"})",
          "Debug: message_type = config_update", "Debug: system_type = generic_board", "Debug: update_type = x",
          "Debug: comparing message_type 'config_update' with 'config_update'",
          "Debug: comparing system_type 'generic_board' with 'generic_board'", "Invalid update message format"}},
        // Keys in any letter case; update types compared exactly.
        {R"({"MESSAGE_TYPE":"config_update","System_Type":"generic_board","Update_type":"ADC_channel_update","DATA":{}})",
         {R"(Received message: {"MESSAGE_TYPE":"config_update","System_Type":"generic_board","Update_type":"ADC_channel_update","DATA":{}})",
          "Debug: message_type = config_update", "Debug: system_type = generic_board",
          "Debug: update_type = ADC_channel_update",
          "Debug: comparing message_type 'config_update' with 'config_update'",
          "Debug: comparing system_type 'generic_board' with 'generic_board'",
          "Processing configuration update: ADC_channel_update", "Unknown update type: ADC_channel_update"}},
    };
    // The body itself is the trace label, so a mismatch names the message that caused it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(deliver(c.json), c.lines);
    }

    // A null body and a body with a length but no bytes are both refused before anything is
    // echoed. The length of 5 matters: a check of the length alone would let the null pointer
    // through.
    OutputCapture out;
    handle_config_update(nullptr, nullptr);
    MessageBody no_bytes{5, nullptr};
    handle_config_update(&no_bytes, nullptr);
    EXPECT_EQ(out.take_lines(), (std::vector<std::string>{"Invalid configuration update message",
                                                          "Invalid configuration update message"}));
}

// A JSON null counts as present data, unlike the missing key in the envelope test, so each
// procedure has to refuse it itself. Create and update announce themselves before they look at the
// data, hence their two lines; reload_config stays silent because it finds no reload_all that is
// true.
TEST_F(ConfigUpdateTest, NullDataPassesTheEnvelopeAndFailsEachProcedure) {
    struct Case {
        const char *type;
        std::vector<std::string> lines;
    };
    // The empty list for reload_config is an expectation too: it demands that nothing follows the
    // envelope lines.
    const Case cases[] = {
        {"adc_channel_update", {"Invalid ADC channel update data"}},
        {"adc_calibration_update", {"Invalid ADC calibration update data"}},
        {"adc_calibration_clear", {"Invalid calibration clear data"}},
        {"gpio_input_update", {"Invalid GPIO input update data"}},
        {"gpio_output_update", {"Invalid GPIO output update data"}},
        {"gpio_output_state", {"Invalid GPIO output state change data"}},
        {"io_fault_create", {"Creating new fault configuration", "Invalid fault configuration - missing required fields"}},
        {"io_fault_update", {"Updating IO fault configuration",
                             "Invalid IO fault update data - missing fault_id or fault_config"}},
        {"io_fault_delete", {"Invalid fault delete data"}},
        {"io_fault_enable", {"Invalid fault enable data"}},
        {"io_fault_test", {"Invalid fault test data"}},
        {"reload_config", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(update(c.type, "null"), c.lines);
    }
}

// ---- channels and calibrations ----

TEST_F(ConfigUpdateTest, AvgCountBecomesFourTimesItsWholePartInSixteenBits) {
    struct Case {
        const char *avg_count;
        uint16_t avg_samples;
    };
    // The fraction is dropped before multiplying: 2.9 becomes 2, then 8. The product keeps its low
    // 16 bits: 16384 x 4 = 65536 leaves 0, and 16385 x 4 = 65540 leaves 4. A negative number gives
    // 0 rather than the 65524 that wrapping -12 would give; 1e300 and the string "8" give 0 as
    // well.
    const Case cases[] = {{"500", 2000}, {"16384", 0}, {"16385", 4}, {"-3", 0}, {"2.9", 8}, {"1e300", 0}, {"\"8\"", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.avg_count);
        // The count is spliced in as raw JSON, so the case with quotes arrives as a string while
        // the others arrive as numbers.
        std::string data = std::string(R"({"channel_id":5,"config":{"enabled":true,"name":"Pressure","units":"bar","avg_count":)") +
                           c.avg_count + "}}";
        EXPECT_EQ(update("adc_channel_update", data),
                  (std::vector<std::string>{"Updating ADC channel 5 configuration",
                                            "ADC channel 5 updated: Pressure (bar) - ENABLED"}));
        AdcChannel ch = channel(5);
        EXPECT_EQ(ch.avg_samples, c.avg_samples);
        // A window of no samples still has a ring object, with capacity 0, so code that uses the
        // channel finds a ring to ask. The ASSERT keeps the next two lines from dereferencing
        // null.
        ASSERT_NE(ch.ring, nullptr);
        EXPECT_EQ(ch.ring->capacity, c.avg_samples);
        EXPECT_EQ(ch.ring->count, 0u);
    }
}

// An update replaces name, units, enabled and avg_count outright: a key left out becomes empty or
// zero instead of keeping its old value. The calibration is the exception and survives unless the
// config brings one.
TEST_F(ConfigUpdateTest, ChannelUpdateReplacesTheRecordAndKeepsTheCalibration) {
    {
        // The block ends the lock's scope before update() runs the handler on this same thread, so
        // the handler does not find adc_lock already held by its caller.
        std::lock_guard guard(board_config.adc_lock);
        Calibration &cal = board_config.adc_channels[2].calibration;
        // The values run curve, a, b, c, clamp, then the two points as raw and measured. They all
        // differ from the defaults, so a calibration that was reset instead of kept would be
        // noticed.
        cal = Calibration{CURVE_POWER, 2.0f, 0.5f, 1.0f, 3.0f, {{10.0f, 1.0f}, {900.0f, 90.0f}}};
        // One reading in the ring makes the later count of 0 mean something: it shows that the
        // update restarted the average.
        sample_ring_push(board_config.adc_channels[2].ring, 700);
    }
    EXPECT_EQ(update("adc_channel_update", R"({"channel_id":2,"config":{"enabled":true}})"),
              (std::vector<std::string>{"Updating ADC channel 2 configuration", "ADC channel 2 updated:  () - ENABLED"}));
    // The default name ADC_CH_2 and the 2000 samples are gone because the message named neither,
    // while the calibration still has the values stored above.
    AdcChannel ch = channel(2);
    EXPECT_EQ(ch.enabled, 1);
    EXPECT_STREQ(ch.name, "");
    EXPECT_STREQ(ch.units, "");
    EXPECT_EQ(ch.avg_samples, 0);
    EXPECT_EQ(ch.ring->count, 0u);
    EXPECT_EQ(ch.calibration.curve_type, CURVE_POWER);
    EXPECT_EQ(ch.calibration.a, 2.0f);
    EXPECT_EQ(ch.calibration.zero_clamp_threshold, 3.0f);
    EXPECT_EQ(ch.calibration.points[1].measured, 90.0f);

    // Wrong types are ignored; long texts are cut; a calibration inside "config" applies.
    EXPECT_EQ(update("adc_channel_update",
                     R"({"channel_id":2.7,"config":{"enabled":"yes","name":"A name that is much longer than thirty-one",)"
                     R"("units":"millibar-per-second","avg_count":10,"calibration":{"curve_type":"linear"}}})"),
              (std::vector<std::string>{
                  "Updating ADC channel 2 configuration",
                  "ADC channel 2 updated: A name that is much longer than (millibar-per-se) - DISABLED"}));
    // Channel 2.7 was read as 2, the text "yes" is no boolean and so disables the channel, and
    // avg_count 10 became 40 samples. The name was cut to 31 characters and the units to 15. The
    // calibration object changed the curve but gave no coefficients, so a stays 2.
    ch = channel(2);
    EXPECT_EQ(ch.enabled, 0);
    EXPECT_EQ(ch.avg_samples, 40);
    EXPECT_EQ(ch.calibration.curve_type, CURVE_LINEAR);
    EXPECT_EQ(ch.calibration.a, 2.0f);
    EXPECT_EQ(ch.calibration.zero_clamp_threshold, 0.0f);  // absent clamp removes it
}

// A calibration object is merged into what the channel holds: coefficients and points that are
// absent or unusable keep their stored values. The clamp differs, since leaving it out sets it to
// 0; that is why the cases meant to keep 5 repeat it.
TEST_F(ConfigUpdateTest, CalibrationObjectRules) {
    struct Case {
        const char *name;
        const char *calibration;
        Calibration expected;  // starting from the channel's calibration below
        std::vector<std::string> extra_lines;
    };
    // The clamp starts at 5 rather than 0, so a case that leaves it out visibly removes it.
    const Calibration start{CURVE_LINEAR, 1.0f, 0.0f, 0.0f, 5.0f, {{0.0f, 0.0f}, {1023.0f, 1023.0f}}};
    // Curve names are matched exactly, so "Logarithmic" leaves the linear curve, whereas the
    // coefficient key "C" works in either case. The text "x" for b is ignored. For fscale, the
    // first two points need both keys or neither is taken; a third point is ignored.
    const Case cases[] = {
        {"curve name case", R"({"curve_type":"Logarithmic","zero_clamp_threshold":5})", start, {}},
        {"coefficients by name", R"({"curve_type":"exponential","coefficients":{"a":1.5,"C":-2,"b":"x"},"zero_clamp_threshold":5})",
         {CURVE_EXPONENTIAL, 1.5f, 0.0f, -2.0f, 5.0f, {{0.0f, 0.0f}, {1023.0f, 1023.0f}}}, {}},
        {"fscale with one point", R"({"curve_type":"fscale","points":[{"rawValue":1,"measuredValue":2}]})",
         {CURVE_FSCALE, 1.0f, 0.0f, 0.0f, 0.0f, {{0.0f, 0.0f}, {1023.0f, 1023.0f}}}, {}},
        {"fscale point without measuredValue",
         R"({"curve_type":"fscale","points":[{"rawValue":1,"measuredValue":2},{"rawValue":3}]})",
         {CURVE_FSCALE, 1.0f, 0.0f, 0.0f, 0.0f, {{0.0f, 0.0f}, {1023.0f, 1023.0f}}}, {}},
        {"fscale with two points",
         R"({"curve_type":"fscale","coefficients":{"a":2},"points":[{"rawValue":100,"measuredValue":0},)"
         R"({"rawValue":900,"measuredValue":50},{"rawValue":1,"measuredValue":1}],"zero_clamp_threshold":1.5})",
         {CURVE_FSCALE, 2.0f, 0.0f, 0.0f, 1.5f, {{100.0f, 0.0f}, {900.0f, 50.0f}}},
         {"Updated F-scale points: (100.000000, 0.000000) to (900.000000, 50.000000), curve: 2.000000"}},
        {"points ignored for another curve",
         R"({"curve_type":"power","points":[{"rawValue":100,"measuredValue":0},{"rawValue":900,"measuredValue":50}]})",
         {CURVE_POWER, 1.0f, 0.0f, 0.0f, 0.0f, {{0.0f, 0.0f}, {1023.0f, 1023.0f}}}, {}},
        {"empty object removes the clamp", "{}", {CURVE_LINEAR, 1.0f, 0.0f, 0.0f, 0.0f, {{0.0f, 0.0f}, {1023.0f, 1023.0f}}}, {}},
    };
    // Channel 4 gets the starting calibration back before each case. Updates build on the stored
    // record, so without this a case would inherit the coefficients and points of the one before.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AdcChannel base = channel(4);
        base.calibration = start;
        board_set_adc_channel(4, &base);
        std::vector<std::string> lines =
            update("adc_calibration_update", std::string(R"({"channel_id":4,"calibration":)") + c.calibration + "}");
        std::vector<std::string> expected{"Updating ADC channel 4 calibration only"};
        expected.insert(expected.end(), c.extra_lines.begin(), c.extra_lines.end());
        // The confirmation is built from the expected calibration, not from the stored one, so a
        // wrong coefficient shows both in the printed line and in the field checks below. The line
        // about the points, when there is one, comes before it.
        char confirm[160];
        const char *curve = calib_curve_name(c.expected.curve_type);
        snprintf(confirm, sizeof confirm, "ADC channel 4 calibration updated: %s curve (a=%.3f, b=%.3f, c=%.3f)", curve,
                 static_cast<double>(c.expected.a), static_cast<double>(c.expected.b), static_cast<double>(c.expected.c));
        expected.emplace_back(confirm);
        EXPECT_EQ(lines, expected);
        Calibration got = channel(4).calibration;
        EXPECT_EQ(got.curve_type, c.expected.curve_type);
        EXPECT_EQ(got.a, c.expected.a);
        EXPECT_EQ(got.b, c.expected.b);
        EXPECT_EQ(got.c, c.expected.c);
        EXPECT_EQ(got.zero_clamp_threshold, c.expected.zero_clamp_threshold);
        // The points are compared byte by byte, which is stricter than comparing floats: 0.0 and
        // -0.0 would count as different here.
        EXPECT_EQ(0, memcmp(got.points, c.expected.points, sizeof got.points));
    }
}

// Both keys are present in each point, so the points are accepted, unlike a point without
// measuredValue, which makes the update keep the old ones. A value that is not a number is then
// stored as NaN. NaN is unequal to itself, hence isnan instead of EXPECT_EQ.
TEST_F(ConfigUpdateTest, FscalePointsThatAreNotNumbersReadAsNan) {
    update("adc_calibration_update",
           R"({"channel_id":1,"calibration":{"curve_type":"fscale","points":[{"rawValue":"a","measuredValue":1},)"
           R"({"rawValue":2,"measuredValue":null}]}})");
    Calibration got = channel(1).calibration;
    EXPECT_TRUE(std::isnan(got.points[0].raw));
    EXPECT_EQ(got.points[0].measured, 1.0f);
    EXPECT_EQ(got.points[1].raw, 2.0f);
    EXPECT_TRUE(std::isnan(got.points[1].measured));
}

// A calibration of 7 satisfies the check that the key is present but has nothing to apply. The
// channel is still written back, which leaves its settings alone and restarts its average.
TEST_F(ConfigUpdateTest, CalibrationThatIsNotAnObjectRewritesTheChannelUnchanged) {
    {
        std::lock_guard guard(board_config.adc_lock);
        board_config.adc_channels[6].calibration = Calibration{CURVE_POWER, 3.0f, 2.0f, 1.0f, 4.0f, {{1, 2}, {3, 4}}};
        sample_ring_push(board_config.adc_channels[6].ring, 100);
    }
    EXPECT_EQ(update("adc_calibration_update", R"({"channel_id":6,"calibration":7})"),
              (std::vector<std::string>{"Updating ADC channel 6 calibration only",
                                        "ADC channel 6 calibration updated: power curve (a=3.000, b=2.000, c=1.000)"}));
    AdcChannel ch = channel(6);
    // An empty object would have cleared this clamp, as the rules test shows; a value that is not
    // an object never reaches that step.
    EXPECT_EQ(ch.calibration.zero_clamp_threshold, 4.0f);  // not applied, so not cleared
    EXPECT_STREQ(ch.name, "ADC_CH_6");
    ASSERT_NE(ch.ring, nullptr);
    EXPECT_EQ(ch.ring->count, 0u);  // the average restarts
}

// Clearing sets the curve to linear with a = 1, b = 0 and c = 0 and removes the clamp. The two
// points stay stored, so the old 100 and 900 are what a later fscale update without usable points
// falls back on.
TEST_F(ConfigUpdateTest, CalibrationClearResetsToLinearAndKeepsThePoints) {
    {
        std::lock_guard guard(board_config.adc_lock);
        board_config.adc_channels[9].calibration =
            Calibration{CURVE_FSCALE, 2.0f, 1.0f, 1.0f, 4.0f, {{100.0f, 0.0f}, {900.0f, 50.0f}}};
    }
    EXPECT_EQ(update("adc_calibration_clear", R"({"channel_id":9})"),
              (std::vector<std::string>{"ADC channel 9 calibration cleared (reset to linear passthrough)"}));
    Calibration got = channel(9).calibration;
    EXPECT_EQ(got.curve_type, CURVE_LINEAR);
    EXPECT_EQ(got.a, 1.0f);
    EXPECT_EQ(got.b, 0.0f);
    EXPECT_EQ(got.c, 0.0f);
    EXPECT_EQ(got.zero_clamp_threshold, 0.0f);
    EXPECT_EQ(got.points[0].raw, 100.0f);
    EXPECT_EQ(got.points[1].measured, 50.0f);
}

// The index keeps its low 8 bits and is then checked against the 16 channels: 16 stays 16 and
// reaches none, 256 becomes 0 and reaches channel 0. The printed lines show the number as it was
// sent and report success in both cases, so the store has to be looked at to see what happened.
TEST_F(ConfigUpdateTest, ChannelIndexIsReducedToItsLowEightBits) {
    EXPECT_EQ(update("adc_channel_update", R"({"channel_id":16,"config":{"enabled":true,"name":"X"}})"),
              (std::vector<std::string>{"Updating ADC channel 16 configuration", "ADC channel 16 updated: X () - ENABLED"}));
    // This has to run before the update for 256, which does rename and enable channel 0.
    for (unsigned i = 0; i < 16; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(channel(i).enabled, 0);
        EXPECT_STRNE(channel(i).name, "X");
    }
    EXPECT_EQ(update("adc_channel_update", R"({"channel_id":256,"config":{"enabled":true,"name":"X"}})"),
              (std::vector<std::string>{"Updating ADC channel 256 configuration",
                                        "ADC channel 256 updated: X () - ENABLED"}));
    EXPECT_STREQ(channel(0).name, "X");
    EXPECT_EQ(channel(0).enabled, 1);
    // The low 8 bits of -1 are 255, beyond the last channel. With no stored calibration to start
    // from, the confirmation shows zero coefficients together with the curve from the message. In
    // the same way 300 becomes 44 in the clear that follows.
    EXPECT_EQ(update("adc_calibration_update", R"({"channel_id":-1,"calibration":{"curve_type":"power"}})"),
              (std::vector<std::string>{"Updating ADC channel -1 calibration only",
                                        "ADC channel -1 calibration updated: power curve (a=0.000, b=0.000, c=0.000)"}));
    EXPECT_EQ(update("adc_calibration_clear", R"({"channel_id":300})"),
              (std::vector<std::string>{"ADC channel 300 calibration cleared (reset to linear passthrough)"}));
}

// ---- inputs and outputs ----

class ConfigUpdateBoardTest : public ConfigUpdateTest {
  protected:
    // The simulator is checked first, because the hardware calls below are meant for it. The
    // hardware is opened before the base class initialises the board system on top of it.
    void SetUp() override {
        ASSERT_TRUE(board_.ok()) << "the board simulator must be preloaded";
        sim_ = &board_.state();
        {
            OutputCapture quiet;
            hardware_init();
        }
        ConfigUpdateTest::SetUp();
    }
    // The reverse of SetUp: the board system is cleaned up while the hardware is still open, and
    // the hardware is closed last.
    void TearDown() override {
        ConfigUpdateTest::TearDown();
        OutputCapture quiet;
        hardware_cleanup();
    }
    // As a member, the simulator lives from before SetUp until after TearDown, so the pointer sim_
    // into its state stays valid for the whole test.
    SimBoard board_;
    BoardSimState *sim_ = nullptr;
};

// As with channels, a record is replaced as a whole. Flags need a JSON boolean and the index a
// number; key names match in any letter case.
TEST_F(ConfigUpdateBoardTest, InputAndOutputUpdatesReplaceTheRecord) {
    struct Case {
        const char *type;
        const char *data;
        std::vector<std::string> lines;
    };
    // The number 1 for invert_logic leaves the output uninverted. Output 4 matches no output, yet
    // its two lines are printed as for a real one. The expected texts keep the space after ENABLED
    // or DISABLED, where "(INVERTED)" would follow; the double space in the third case is the
    // empty name.
    const Case cases[] = {
        {"gpio_input_update", R"({"input_id":1,"config":{"enabled":true,"name":"Door","invert_logic":true}})",
         {"Updating GPIO input 1 configuration", "GPIO input 1 updated: Door - ENABLED (INVERTED)"}},
        {"gpio_output_update", R"({"Output_ID":2,"config":{"enabled":false,"name":"Lamp","invert_logic":1}})",
         {"Updating GPIO output 2 configuration", "GPIO output 2 updated: Lamp - DISABLED "}},
        {"gpio_output_update", R"({"output_id":4,"config":{"enabled":true}})",
         {"Updating GPIO output 4 configuration", "GPIO output 4 updated:  - ENABLED "}},
        {"gpio_input_update", R"({"input_id":"1","config":{}})", {"Invalid GPIO input update data"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(update(c.type, c.data), c.lines);
    }
    // Taken after the last update, so one guard can cover all the checks below without being held
    // during a handler call.
    std::lock_guard guard(board_config.io_lock);
    EXPECT_EQ(board_config.digital_inputs[1].enabled, 1);
    EXPECT_EQ(board_config.digital_inputs[1].invert_logic, 1);
    EXPECT_STREQ(board_config.digital_inputs[1].name, "Door");
    EXPECT_EQ(board_config.digital_outputs[2].enabled, 0);
    EXPECT_EQ(board_config.digital_outputs[2].invert_logic, 0);  // a number is not a boolean
    EXPECT_STREQ(board_config.digital_outputs[2].name, "Lamp");
    EXPECT_STREQ(board_config.digital_outputs[3].name, "OUTPUT_3");  // index 4 changed nothing
}

TEST_F(ConfigUpdateBoardTest, OutputStateDrivesEnabledOutputsAndOutputUpdatesDriveNothing) {
    // The output has to be enabled first: a state message for a disabled one is confirmed but does
    // not move the line, as a case further down shows for output 2.
    update("gpio_output_update", R"({"output_id":1,"config":{"enabled":true,"name":"Valve"}})");
    EXPECT_EQ(update("gpio_output_state", R"({"output_id":1,"state":true})"),
              (std::vector<std::string>{"GPIO output 1 state set to: HIGH"}));
    // Reads the simulated line itself. The printed confirmation proves nothing about the level,
    // since it also appears when no line was driven.
    EXPECT_EQ(sim_->outputs[1].load(), 1u);

    // Replacing the record leaves the line HIGH while the record says state 0.
    EXPECT_EQ(update("gpio_output_update", R"({"output_id":1,"config":{"enabled":true,"name":"Valve"}})").size(), 2u);
    EXPECT_EQ(sim_->outputs[1].load(), 1u);
    {
        // The block gives the lock back before the next update runs the handler on this thread.
        std::lock_guard guard(board_config.io_lock);
        EXPECT_EQ(board_config.digital_outputs[1].state, 0);
    }

    struct Case {
        const char *data;
        std::vector<std::string> lines;
        uint32_t level1;
        uint32_t level2;
    };
    // The cases run in order and the levels carry over. Output 1 starts HIGH, so the two refused
    // messages leave 1; index 1.8 is read as 1 and drives it LOW; index 257 keeps its low 8 bits,
    // 1, and drives it HIGH again. Output 2 is disabled and stays at 0.
    const Case cases[] = {
        {R"({"output_id":1,"state":1})", {"Invalid GPIO output state change data"}, 1, 0},
        {R"({"output_id":1,"state":"HIGH"})", {"Invalid GPIO output state change data"}, 1, 0},
        {R"({"output_id":1.8,"state":false})", {"GPIO output 1 state set to: LOW"}, 0, 0},
        {R"({"output_id":2,"state":true})", {"GPIO output 2 state set to: HIGH"}, 0, 0},  // disabled
        {R"({"output_id":257,"state":true})", {"GPIO output 257 state set to: HIGH"}, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(update("gpio_output_state", c.data), c.lines);
        EXPECT_EQ(sim_->outputs[1].load(), c.level1);
        EXPECT_EQ(sim_->outputs[2].load(), c.level2);
    }
}

// ---- faults ----

struct SourceCase {
    // The text from which a channel or pin number is taken; the cases show that its prefix does
    // not decide which of the two it is.
    const char *input_source;
    const char *op;
    uint32_t stored_operator;
    uint8_t channel_or_pin;
    bool is_adc;
    // The address inside the store that the fault must watch, not a value: the test compares
    // pointers. It is null when the number matches no channel.
    const float *watched;
};

TEST_F(ConfigUpdateTest, FaultCreateDerivesSourceAndKindFromTheCondition) {
    // The operator alone picks the kind: numeric comparisons watch an ADC channel, even for
    // "gpio-3", and boolean ones an input. An operator in the wrong case becomes boolean_true. The
    // number is what follows the dash: none gives 0, a space before it and letters after it are
    // ignored, and 258 keeps its low 8 bits, 2. Channel 20 is stored but has no value to watch.
    const SourceCase cases[] = {
        {"adc-3", "greater_than", OP_GREATER_THAN, 3, true, &board_config.adc_channels[3].value},
        {"gpio-3", "greater_than", OP_GREATER_THAN, 3, true, &board_config.adc_channels[3].value},
        {"gpio-2", "boolean_false", OP_BOOLEAN_FALSE, 2, false, &board_config.digital_inputs[2].value},
        {"adc-", "less_than", OP_LESS_THAN, 0, true, &board_config.adc_channels[0].value},
        {"temp1", "in_range", OP_IN_RANGE, 0, true, &board_config.adc_channels[0].value},
        {"adc-258", "out_of_range", OP_OUT_OF_RANGE, 2, true, &board_config.adc_channels[2].value},
        {"adc- 7x", "greater_than", OP_GREATER_THAN, 7, true, &board_config.adc_channels[7].value},
        {"adc-1", "GREATER_THAN", OP_BOOLEAN_TRUE, 1, false, &board_config.digital_inputs[1].value},
        {"adc-20", "greater_than", OP_GREATER_THAN, 20, true, nullptr},
    };
    for (const SourceCase &c : cases) {
        SCOPED_TRACE(std::string(c.input_source) + " " + c.op);
        // Two members are there to be disregarded: "enabled":false does not stop a create from
        // installing the fault, and a hysteresis that is text is stored as 0.
        std::string data = std::string(R"({"fault_config":{"id":77,"name":"Probe","enabled":false,"delay_ms":250,)"
                                       R"("input_condition":{"input_source":")") +
                           c.input_source + R"(","condition_operator":")" + c.op +
                           R"(","threshold_min":1.5,"threshold_max":9,"hysteresis":"x"}}})";
        std::vector<std::string> lines = update("io_fault_create", data);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "Creating new fault configuration");
        // Just the start of the line is compared, since the rest depends on the case. The id is
        // shown in hexadecimal here, 77 being 0x4D, and in decimal in the line after it.
        EXPECT_EQ(lines[1].rfind("Added notification fault ID 0x004D: ", 0), 0u) << lines[1];
        EXPECT_EQ(lines[2], "Created notification fault ID 77 (requested ID 77)");
        IoFault fault = find_fault(77);
        ASSERT_EQ(fault.id, 77);
        EXPECT_EQ(fault.condition_operator, c.stored_operator);
        EXPECT_EQ(fault.delay_ms, 250u);
        EXPECT_EQ(fault.threshold_min, 1.5f);
        EXPECT_EQ(fault.threshold_max, 9.0f);
        EXPECT_EQ(fault.hysteresis, 0.0f);
        EXPECT_EQ(fault.monitored_value, c.watched);
        EXPECT_EQ(fault.callback, fault_notification_callback);
        // The sources are indexed by fault id, so entry 77 describes the fault just read from the
        // table.
        EXPECT_EQ(fault_engine.sources[77].channel_or_pin, c.channel_or_pin);
        EXPECT_EQ(fault_engine.sources[77].is_adc_source, c.is_adc);
        EXPECT_STREQ(fault_engine.sources[77].name, "Probe");
    }
    // Every case creates fault 77 again, and the new one replaces the old instead of joining it.
    EXPECT_EQ(fault_count(), 1);
    // Installing a fault enables its source.
    EXPECT_EQ(channel(3).enabled, 1);
}

TEST_F(ConfigUpdateTest, FaultCreateConversionsAndRefusals) {
    struct Case {
        const char *fault_config;
        std::vector<std::string> lines;  // after "Creating new fault configuration"; "" = any Added line
    };
    // Id 0 asks the engine to choose, and it takes next_id. Setting it to 40 makes the chosen id
    // predictable.
    fault_engine.next_id = 40;
    // The id 65541.9 loses its fraction and then keeps its low 16 bits: 65541 - 65536 = 5, while
    // the message still shows the requested 65541. A fault without a name gets its id in four
    // hexadecimal digits, so 40 becomes Fault_0028. An id that is text is refused, as is a
    // condition that is not an object or lacks one of its two strings.
    const Case cases[] = {
        {R"({"id":0,"input_condition":{"input_source":"adc-1","condition_operator":"less_than","threshold_min":2}})",
         {"Added notification fault ID 0x0028: LOW 'Fault_0028' on channel/pin 1 (threshold: 2.00)",
          "Created notification fault ID 40 (requested ID 0)"}},
        {R"({"id":65541.9,"delay_ms":-5,"input_condition":{"input_source":"adc-1","condition_operator":"in_range",)"
         R"("threshold_min":1,"threshold_max":2,"hysteresis":0.5}})",
         {"Added notification fault ID 0x0005: IN_RANGE 'Fault_0005' on channel/pin 1 (threshold: 1.00-2.00, hysteresis: 0.50)",
          "Created notification fault ID 5 (requested ID 65541)"}},
        {R"({"id":"3","input_condition":{"input_source":"adc-1","condition_operator":"less_than"}})",
         {"Invalid fault configuration - missing required fields"}},
        {R"({"id":3,"input_condition":[]})", {"Invalid fault configuration - missing required fields"}},
        {R"({"id":3,"input_condition":{"input_source":"adc-1"}})", {"Invalid input condition data"}},
        {R"({"id":3,"input_condition":{"input_source":1,"condition_operator":"less_than"}})",
         {"Invalid input condition data"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault_config);
        std::vector<std::string> expected{"Creating new fault configuration"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(update("io_fault_create", std::string(R"({"fault_config":)") + c.fault_config + "}"), expected);
    }
    // The delay of -5 became 0. Converted straight to an unsigned number, it could have turned
    // into a delay of weeks.
    EXPECT_EQ(find_fault(5).delay_ms, 0u);
    // The faults 40 and 5; the refused configurations left nothing in the table.
    EXPECT_EQ(fault_count(), 2);
}

// Installs a fault directly, keeping its line off the test output.
void add_fault(uint8_t source, uint32_t code, uint16_t id, const char *name, float lo, float hi) {
    OutputCapture quiet;
    // A negative result means that the fault was not installed. It is reported here, so that a
    // later check on a missing fault can be traced to the setup.
    EXPECT_GE(fault_add_notification(source, code, 0, id, name, lo, hi, 0.0f), 0);
}

TEST_F(ConfigUpdateTest, FaultUpdateModifiesCreatesOrRemoves) {
    // Fault 12 begins as a greater_than fault with a name and other thresholds, so every field
    // that the first update changes can be told from what was there.
    add_fault(3, CODE_GREATER_THAN, 12, "Boiler", 50.0f, 60.0f);
    fault_engine.next_id = 90;
    // A fragment without outer braces, to be spliced behind other members of fault_config.
    const char *condition = R"("input_condition":{"input_source":"adc-3","condition_operator":"less_than",)"
                            R"("threshold_min":4,"threshold_max":8,"hysteresis":1})";
    struct Case {
        const char *data;
        std::vector<std::string> lines;
    };
    // The cases keep plain character pointers, so these strings need names of their own: the text
    // of a temporary would be gone before the loop reads it.
    const std::string found = std::string(R"({"fault_id":12,"fault_config":{"delay_ms":30,)") + condition + "}}";
    const std::string missing = std::string(R"({"fault_id":14,"fault_config":{"name":"New",)") + condition + "}}";
    const std::string zero = std::string(R"({"fault_id":0,"fault_config":{)") + condition + "}}";
    // Fault 12 is modified in place. Fault 14 is tried first, fails, and is then created under its
    // own id. Id 0 skips the attempt, so no failure line appears, and takes next_id, 90 or 0x5A.
    // An update without a name replaces "Boiler" with the decimal Fault_12, while a create uses
    // hexadecimal, as in Fault_005A. The source is checked before the operator.
    const Case cases[] = {
        {found.c_str(),
         {"Updating IO fault configuration",
          "Modified fault ID 0x000C: LOW 'Fault_12' on channel/pin 3 (threshold: 4.00, hysteresis: 1.00)",
          "Updated IO fault ID 12 successfully"}},
        {missing.c_str(),
         {"Updating IO fault configuration", "Failed to modify fault ID 14: Fault not found",
          "Fault ID 14 not found, creating new fault",
          "Added notification fault ID 0x000E: LOW 'New' on channel/pin 3 (threshold: 4.00, hysteresis: 1.00)",
          "Created new fault ID 14 (requested ID 14)"}},
        {zero.c_str(),
         {"Updating IO fault configuration", "Fault ID 0 not found, creating new fault",
          "Added notification fault ID 0x005A: LOW 'Fault_005A' on channel/pin 3 (threshold: 4.00, hysteresis: 1.00)",
          "Created new fault ID 90 (requested ID 0)"}},
        {R"({"fault_id":12,"fault_config":{"input_condition":{"condition_operator":"less_than"}}})",
         {"Updating IO fault configuration", "Invalid input source"}},
        {R"({"fault_id":12,"fault_config":{"input_condition":{"input_source":"adc-3"}}})",
         {"Updating IO fault configuration", "Invalid input condition operator"}},
        {R"({"fault_id":12,"fault_config":{"enabled":true}})",
         {"Updating IO fault configuration", "Invalid fault configuration - missing input_condition"}},
        {R"({"fault_id":12})", {"Updating IO fault configuration",
                                "Invalid IO fault update data - missing fault_id or fault_config"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(update("io_fault_update", c.data), c.lines);
    }
    // The refused messages after the first case also named fault 12, so these checks show as well
    // that a refusal leaves the fault as the successful update made it. Direction 0 goes with
    // less_than.
    IoFault updated = find_fault(12);
    EXPECT_EQ(updated.condition_operator, OP_LESS_THAN);
    EXPECT_EQ(updated.fault_direction, 0);
    EXPECT_EQ(updated.delay_ms, 30u);
    EXPECT_EQ(updated.threshold_min, 4.0f);
    EXPECT_EQ(updated.hysteresis, 1.0f);
    EXPECT_STREQ(fault_engine.sources[12].name, "Fault_12");
    EXPECT_EQ(find_fault(14).id, 14);
    EXPECT_EQ(find_fault(90).id, 90);

    // A greater_than update reports direction 1.
    update("io_fault_update", R"({"fault_id":12,"fault_config":{"name":"Hot","input_condition":)"
                              R"({"input_source":"adc-3","condition_operator":"greater_than","threshold_max":70}}})");
    EXPECT_EQ(find_fault(12).fault_direction, 1);
    EXPECT_STREQ(fault_engine.sources[12].name, "Hot");

    // "enabled" present and not the JSON true removes the fault without looking further.
    for (const char *enabled : {"false", "1", "\"true\"", "null"}) {
        SCOPED_TRACE(enabled);
        // Each pass removes the fault, so it is installed again for the next one; otherwise the
        // later passes would remove a fault that is not there.
        add_fault(3, CODE_GREATER_THAN, 12, "Boiler", 50.0f, 60.0f);
        // The config has no input_condition, which would be refused in an ordinary update. The
        // removal succeeds because "enabled" is looked at first.
        EXPECT_EQ(update("io_fault_update", std::string(R"({"fault_id":12,"fault_config":{"enabled":)") + enabled + "}}"),
                  (std::vector<std::string>{"Updating IO fault configuration",
                                            "Disabling/removing fault ID 12 (enabled=false)", "Removed fault ID 12"}));
        EXPECT_EQ(find_fault(12).id, 0xFFFF);
    }
}

TEST_F(ConfigUpdateTest, FaultDeleteEnableAndTest) {
    add_fault(2, CODE_LESS_THAN, 21, "Low", 1.0f, 0.0f);
    add_fault(2, CODE_LESS_THAN, 22, "Low2", 1.0f, 0.0f);
    struct Case {
        const char *type;
        const char *data;
        std::vector<std::string> lines;
    };
    // The order matters. Enabling prints a line and changes nothing, so the second enable cannot
    // bring back fault 21 after the disable removed it. Deleting 22.5 removes 22. Deleting the
    // unknown 99 and testing the unknown 5 print the same lines as for faults that exist.
    const Case cases[] = {
        {"io_fault_enable", R"({"fault_id":21,"enabled":true})", {"Enabling fault ID 21"}},
        {"io_fault_enable", R"({"fault_id":21,"enabled":1})", {"Invalid fault enable data"}},
        {"io_fault_enable", R"({"fault_id":21,"enabled":false})", {"Removed fault ID 21", "Disabled fault ID 21"}},
        {"io_fault_enable", R"({"fault_id":21,"enabled":true})", {"Enabling fault ID 21"}},
        {"io_fault_delete", R"({"fault_id":22.5})", {"Removed fault ID 22", "Deleted fault ID 22"}},
        {"io_fault_delete", R"({"fault_id":99})", {"Removed fault ID 99", "Deleted fault ID 99"}},
        {"io_fault_delete", R"({"fault_id":"22"})", {"Invalid fault delete data"}},
        {"io_fault_test", R"({"fault_id":5})", {"Testing fault ID 5 outputs"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.data);
        EXPECT_EQ(update(c.type, c.data), c.lines);
    }
    EXPECT_EQ(fault_count(), 0);  // an enable after a disable does not re-install
}

// ---- numbers that are infinities ----

// cJSON reads 1e999 as +inf and -1e999 as -inf. Every procedure gives them a defined
// result: an index addresses nothing (and is shown as -1), a fault id is refused like a
// missing one, avg_count gives a window of no samples, delay_ms saturates, thresholds,
// hysteresis and calibration numbers keep the infinity. Channel 0, input 0, output 0 and
// fault 65535 (what the low bits of a saturated index or id would reach) must stay as
// they were.
TEST_F(ConfigUpdateBoardTest, InfiniteNumbersHaveDefinedResults) {
    // The records at index 0 get values unlike the defaults: a name, avg_count 3 and so 12
    // samples, a power curve with a = 2. An update that strayed to index 0 would overwrite them
    // and be seen by the checks after each case.
    update("adc_channel_update", R"({"channel_id":0,"config":{"enabled":true,"name":"Zero","avg_count":3,)"
                                 R"("calibration":{"curve_type":"power","coefficients":{"a":2}}}})");
    update("gpio_input_update", R"({"input_id":0,"config":{"enabled":true,"name":"In0"}})");
    update("gpio_output_update", R"({"output_id":0,"config":{"enabled":true,"name":"Out0"}})");
    add_fault(3, CODE_GREATER_THAN, 65535, "Last", 1.0f, 2.0f);
    // Taken before the cases run, as the reference for the sample count of channel 0.
    const AdcChannel zero = channel(0);

    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *type;
        const char *data;
        std::vector<std::string> lines;
        // Left empty where the message must change nothing; the checks common to all cases cover
        // that.
        std::function<void()> check;  // what the store holds afterwards
    };
    // An infinite index is shown as -1, whichever its sign, and the update is confirmed as for any
    // index that matches nothing. An infinite fault id is refused outright instead, because a
    // removal that fell on a wrong id would delete a real fault.
    const Case cases[] = {
        {"adc_channel_update", R"({"channel_id":5,"config":{"enabled":true,"name":"P","avg_count":1e999}})",
         {"Updating ADC channel 5 configuration", "ADC channel 5 updated: P () - ENABLED"},
         [] {
             EXPECT_EQ(channel(5).avg_samples, 0);
             // This ASSERT leaves just the lambda, not the test, so the common checks still run
             // after a failure here.
             ASSERT_NE(channel(5).ring, nullptr);
             EXPECT_EQ(channel(5).ring->capacity, 0u);
         }},
        {"adc_channel_update", R"({"channel_id":5,"config":{"enabled":true,"name":"P","avg_count":-1e999}})",
         {"Updating ADC channel 5 configuration", "ADC channel 5 updated: P () - ENABLED"},
         [] { EXPECT_EQ(channel(5).avg_samples, 0); }},
        {"adc_channel_update", R"({"channel_id":1e999,"config":{"enabled":true,"name":"X"}})",
         {"Updating ADC channel -1 configuration", "ADC channel -1 updated: X () - ENABLED"}, nullptr},
        {"adc_channel_update", R"({"channel_id":-1e999,"config":{"enabled":true,"name":"X"}})",
         {"Updating ADC channel -1 configuration", "ADC channel -1 updated: X () - ENABLED"}, nullptr},
        {"adc_calibration_update", R"({"channel_id":-1e999,"calibration":{"curve_type":"linear"}})",
         {"Updating ADC channel -1 calibration only",
          "ADC channel -1 calibration updated: linear curve (a=0.000, b=0.000, c=0.000)"},
         nullptr},
        {"adc_calibration_clear", R"({"channel_id":-1e999})",
         {"ADC channel -1 calibration cleared (reset to linear passthrough)"}, nullptr},
        {"gpio_input_update", R"({"input_id":-1e999,"config":{"name":"X"}})",
         {"Updating GPIO input -1 configuration", "GPIO input -1 updated: X - DISABLED "}, nullptr},
        {"gpio_output_update", R"({"output_id":1e999,"config":{"name":"X"}})",
         {"Updating GPIO output -1 configuration", "GPIO output -1 updated: X - DISABLED "}, nullptr},
        {"gpio_output_state", R"({"output_id":-1e999,"state":true})", {"GPIO output -1 state set to: HIGH"}, nullptr},
        {"adc_calibration_update",
         R"({"channel_id":6,"calibration":{"curve_type":"fscale","coefficients":{"a":1e999,"b":-1e999,"c":2},)"
         R"("points":[{"rawValue":-1e999,"measuredValue":0},{"rawValue":1e999,"measuredValue":1e999}],)"
         R"("zero_clamp_threshold":1e999}})",
         {"Updating ADC channel 6 calibration only", "Updated F-scale points: (-inf, 0.000000) to (inf, inf), curve: inf",
          "ADC channel 6 calibration updated: fscale curve (a=inf, b=-inf, c=2.000)"},
         [kInf] {
             Calibration cal = channel(6).calibration;
             EXPECT_EQ(cal.a, kInf);
             EXPECT_EQ(cal.b, -kInf);
             EXPECT_EQ(cal.points[0].raw, -kInf);
             EXPECT_EQ(cal.points[1].measured, kInf);
             EXPECT_EQ(cal.zero_clamp_threshold, kInf);
         }},
        {"io_fault_create", R"({"fault_config":{"id":1e999,"input_condition":{"input_source":"adc-3","condition_operator":"less_than"}}})",
         {"Creating new fault configuration", "Invalid fault configuration - missing required fields"}, nullptr},
        {"io_fault_create", R"({"fault_config":{"id":-1e999,"input_condition":{"input_source":"adc-3","condition_operator":"less_than"}}})",
         {"Creating new fault configuration", "Invalid fault configuration - missing required fields"}, nullptr},
        {"io_fault_create",
         R"({"fault_config":{"id":30,"delay_ms":1e999,"input_condition":{"input_source":"adc-3",)"
         R"("condition_operator":"in_range","threshold_min":-1e999,"threshold_max":1e999,"hysteresis":1e999}}})",
         {"Creating new fault configuration",
          "Added notification fault ID 0x001E: IN_RANGE 'Fault_001E' on channel/pin 3 (threshold: -inf-inf, hysteresis: inf)",
          "Created notification fault ID 30 (requested ID 30)"},
         [kInf] {
             IoFault fault = find_fault(30);
             // A positive infinity gives the largest delay that the field can hold; the negative
             // one, checked for fault 31, gives 0.
             EXPECT_EQ(fault.delay_ms, UINT32_MAX);
             EXPECT_EQ(fault.threshold_min, -kInf);
             EXPECT_EQ(fault.threshold_max, kInf);
             EXPECT_EQ(fault.hysteresis, kInf);
         }},
        {"io_fault_create",
         R"({"fault_config":{"id":31,"delay_ms":-1e999,"input_condition":{"input_source":"adc-3",)"
         R"("condition_operator":"greater_than","threshold_max":1e999}}})",
         {"Creating new fault configuration", "Added notification fault ID 0x001F: HIGH 'Fault_001F' on channel/pin 3 (threshold: 0.00)",
          "Created notification fault ID 31 (requested ID 31)"},
         [kInf] {
             // The printed threshold for this fault is 0.00 although its maximum is infinite: the
             // line shows threshold_min, which the message left out. The maximum therefore has to
             // be checked in the table.
             EXPECT_EQ(find_fault(31).delay_ms, 0u);
             EXPECT_EQ(find_fault(31).threshold_max, kInf);
         }},
        {"io_fault_update", R"({"fault_id":1e999,"fault_config":{"enabled":false}})",
         {"Updating IO fault configuration", "Invalid IO fault update data - missing fault_id or fault_config"}, nullptr},
        {"io_fault_update", R"({"fault_id":-1e999,"fault_config":{"enabled":false}})",
         {"Updating IO fault configuration", "Invalid IO fault update data - missing fault_id or fault_config"}, nullptr},
        {"io_fault_delete", R"({"fault_id":1e999})", {"Invalid fault delete data"}, nullptr},
        {"io_fault_delete", R"({"fault_id":-1e999})", {"Invalid fault delete data"}, nullptr},
        {"io_fault_enable", R"({"fault_id":1e999,"enabled":false})", {"Invalid fault enable data"}, nullptr},
        {"io_fault_test", R"({"fault_id":-1e999})", {"Invalid fault test data"}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.data);
        EXPECT_EQ(update(c.type, c.data), c.lines);
        if (c.check) c.check();

        // Run after every case, so that a stray write is blamed on the message that made it and
        // not found at the end.
        AdcChannel ch = channel(0);
        EXPECT_STREQ(ch.name, "Zero");
        EXPECT_EQ(ch.avg_samples, zero.avg_samples);
        EXPECT_EQ(ch.calibration.curve_type, CURVE_POWER);
        EXPECT_EQ(ch.calibration.a, 2.0f);
        // Held to the end of this pass of the loop and released before the next update calls the
        // handler.
        std::lock_guard guard(board_config.io_lock);
        EXPECT_STREQ(board_config.digital_inputs[0].name, "In0");
        EXPECT_STREQ(board_config.digital_outputs[0].name, "Out0");
        // Output 0 was enabled above, so a state message that wrongly reached it would have raised
        // the line to 1.
        EXPECT_EQ(sim_->outputs[0].load(), 0u);
    }
    EXPECT_EQ(find_fault(65535).id, 65535);
    EXPECT_EQ(fault_count(), 3);  // 65535, 30 and 31
}

// ---- reload ----

TEST_F(ConfigUpdateTest, ReloadOnlyForTheJsonTrue) {
    // The changed name is the marker: a reload would put the default or a database name in its
    // place.
    update("adc_channel_update", R"({"channel_id":1,"config":{"enabled":true,"name":"Kept"}})");
    // False, a text, a number and a missing key are all passed over in silence; no line is printed
    // to say that the reload was not done.
    for (const char *data : {R"({"reload_all":false})", R"({"reload_all":"true"})", R"({"reload_all":1})", "{}"}) {
        SCOPED_TRACE(data);
        EXPECT_EQ(update("reload_config", data), std::vector<std::string>{});
    }
    EXPECT_STREQ(channel(1).name, "Kept");
}

TEST_F(ConfigUpdateTest, ReloadWithoutDatabaseLoadsTheDefaults) {
    if (database_at_fixed_paths()) GTEST_SKIP() << "a configuration database exists on this machine";
    // Name, sample count and enabled flag all move away from the defaults, and a fault is added,
    // so that each later check proves a reset instead of finding a value that was never changed.
    update("adc_channel_update", R"({"channel_id":1,"config":{"enabled":true,"name":"Changed","avg_count":3}})");
    add_fault(1, CODE_GREATER_THAN, 8, "F", 1.0f, 2.0f);
    // Captures file descriptor 2, standard error, beside the capture that deliver() makes of the
    // handler's normal output. It has to exist before the reload starts.
    OutputCapture err(2);
    // The order shows the steps of a reload: the old system is cleaned up completely before the
    // new one is initialised. The final line is the same whether a database or the defaults were
    // loaded, so the line before it tells which it was.
    EXPECT_EQ(update("reload_config", R"({"reload_all":true})"),
              (std::vector<std::string>{"Reloading all configuration from database", "Cleaning up Generic Board System",
                                        "Generic Board System cleanup complete",
                                        "Initializing Generic Board System with Fault Management",
                                        "Loading default configuration", "Configuration reloaded from database"}));
    // Both fixed paths are tried, the primary first, before the defaults are taken.
    EXPECT_EQ(err.take_lines(),
              (std::vector<std::string>{std::string("Error resolving full path for: ") + kDbPathPrimary,
                                        std::string("Error resolving full path for: ") + kDbPathSecondary}));
    AdcChannel ch = channel(1);
    EXPECT_STREQ(ch.name, "ADC_CH_1");
    EXPECT_EQ(ch.enabled, 0);
    EXPECT_EQ(ch.avg_samples, 2000);
    ASSERT_NE(ch.ring, nullptr);
    EXPECT_EQ(ch.ring->capacity, 2000u);
    // The table exists but is empty, so fault 8 did not survive the reload. A null table would
    // mean that the fault engine was not set up again, which is why that is asserted first.
    std::lock_guard guard(fault_engine.lock);
    ASSERT_NE(fault_engine.table, nullptr);
    EXPECT_EQ(fault_engine.table->count, 0);
    EXPECT_EQ(fault_engine.monitor, nullptr);  // no acquisition cycle runs here
}

// The reload probes the fixed database paths, so this test runs itself a second time
// inside the sandbox (scripts/sandbox), where /mnt/app/db is a folder of its own; the
// outer run only checks that the inner one passed.
constexpr const char *kInsideSandboxEnv = "TALVIK_CONFIG_UPDATE_TEST_IN_SANDBOX";

TEST(ConfigReloadTest, ReloadFromAChangedDatabaseAndTheReloadedFaultNotifies) {
    using namespace std::chrono_literals;
    // The variable is set just for the inner run, so it tells the two halves apart. Without it,
    // the test starts itself in the sandbox and goes no further than judging the result.
    if (!getenv(kInsideSandboxEnv)) {
        ASSERT_FALSE(harness_paths().scripts_dir.empty()) << "run through ctest (TALVIK_SCRIPTS_DIR)";
        // The broker's virtual host belongs to this run and is passed to the inner process through
        // the options; the inner half gets its name back from settings_broker_vhost.
        BrokerVhost vhost;
        ASSERT_TRUE(vhost.ok()) << vhost.error();
        char self[4096];
        // readlink does not add a terminating NUL, so one byte is kept free for the one written
        // after the length check.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = '\0';
        AgentSandbox sandbox;
        AgentOptions options;
        options.vhost = vhost.name();
        options.env = {{kInsideSandboxEnv, "1"}};
        // The filter has to repeat the name of this test exactly. If the test is renamed and the
        // filter is not, the inner run matches no test.
        options.command = {self, "--gtest_filter=ConfigReloadTest.ReloadFromAChangedDatabaseAndTheReloadedFaultNotifies"};
        AgentProcess inner(sandbox, options);
        ASSERT_TRUE(inner.start()) << inner.error();
        std::optional<int> status = inner.wait_exit(100s);
        ASSERT_TRUE(status) << inner.dump();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << AgentProcess::describe_status(*status) << "\n"
                                                                     << inner.dump();
        // The exit status alone is not enough, because a run whose filter matches no test also
        // exits with 0. The count of one passed test rules that out.
        EXPECT_EQ(inner.count("[  PASSED  ] 1 test."), 1u) << inner.dump();
        return;
    }

    // Inside: the agent's pieces on this process's threads, with the database at its fixed
    // path. The agent's own lines go to the sandbox's output; only the reload is captured.
    SimBoard board;
    ASSERT_TRUE(board.ok());
    board->readings[3].store(100);
    {
        // The inner block destroys the database helper before generic_board_init reads the file.
        TestDatabase db(kDbPathPrimary);
        db.add_channel(3, 1, "Temp", "C", 1);
    }
    char vhost[256];
    settings_broker_vhost(vhost, sizeof vhost);
    BrokerClient client(vhost);
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(client.declare_queue(kQueueAgentFault));

    // The hardware comes first and the board system second, as in the fixture above, but this time
    // with the database, so channel 3 starts under the name Temp.
    hardware_init();
    test_store_reset();
    generic_board_init(kDbPathPrimary);
    RabbitmqHandler *handler = rabbitmq_handler_create(kBrokerHost, kBrokerPort, kBrokerUser, kBrokerDefaultPassword);
    ASSERT_NE(handler, nullptr);
    rabbitmq_handler_set_vhost(handler, vhost);
    ASSERT_EQ(rabbitmq_handler_start(handler), 0);
    std::atomic<bool> run{true};
    // The cycle runs on its own thread, as in the agent, and uses `run` and `handler` by
    // reference. Both have to outlive it, so it is joined before the handler is destroyed.
    std::thread acquisition([&] { generic_board_run(run, handler); });
    // A reload restarts detection only once the cycle has begun it; a reload before that
    // leaves the start (and its line) to the cycle.
    ASSERT_TRUE(wait_until([] { return fault_engine_detection_wanted(); }, 10s));

    // Another component rewrites the database: the channel renamed and a fault on it.
    ASSERT_EQ(remove(kDbPathPrimary), 0);
    write_reload_database(kDbPathPrimary);
    // The handler runs on this thread while the cycle keeps running on the other, so the reload
    // replaces the configuration underneath a live acquisition.
    std::vector<std::string> lines = update("reload_config", R"({"reload_all":true})");
    // The broker thread may announce its connection at any moment.
    for (const char *connection_line : {"Connected to RabbitMQ server", "RabbitMQ heartbeat negotiated: 10 s"})
        lines.erase(std::remove(lines.begin(), lines.end(), connection_line), lines.end());
    // Compared after the connection lines have been taken out, since their place among the
    // reload's lines depends on timing. What remains has to match in full and in order.
    EXPECT_EQ(lines, reload_lines());
    EXPECT_STREQ(channel(3).name, "Boiler");

    // The reloaded fault is evaluated by the new monitor and published on agent_fault.
    board->readings[3].store(800);
    // The reading rose from 100 to 800 after the reload, so this message can come only from the
    // fault in the rewritten database: the first one held just the channel. The wait is bounded,
    // so a missing notification fails the test instead of hanging it.
    std::optional<BrokerMessage> notification = client.receive(kQueueAgentFault, 10000);
    // EXPECT instead of ASSERT, so that the shutdown below still runs when nothing arrived;
    // leaving here would destroy a thread that has not been joined.
    EXPECT_TRUE(notification);
    if (notification) {
        EXPECT_NE(notification->body.find(R"("fault_id":21,"fault_name":"Overheat","fault_active":true,)"),
                  std::string::npos)
            << notification->body;
    }

    // The order follows who uses what: the cycle is stopped and joined before its broker handler
    // goes, then the board system is cleaned up, and the hardware is closed last.
    run.store(false);
    acquisition.join();
    rabbitmq_handler_destroy(handler);
    generic_board_cleanup();
    test_store_reset();
    hardware_cleanup();
}

}  // namespace
