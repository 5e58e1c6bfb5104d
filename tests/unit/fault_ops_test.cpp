/*
 * Exercises adding, modifying and removing faults, and checks the three places such an operation
 * can touch: the record in the fault table, the name and source record in fault_engine.sources,
 * and the enabled state of the ADC channel or digital input. These live in the globals
 * fault_engine and board_config, so the fixture rebuilds them around each test and starts it with
 * an empty table. Source records are indexed by the low eight bits of the id while the table
 * compares all 16, so two faults can share one source record.
 */
#include "fault/fault_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/board_internal.h"
#include "fault/fault_engine_internal.h"
#include "fault/fault_monitor.h"
#include "fault/fault_notify.h"
#include "support/capture.h"
#include "system/generic_board.h"

namespace {

using Lines = std::vector<std::string>;

// A board with every channel and input disabled, channels without rings, an empty fault
// table, cleared fault sources and the id counter back at 1.
class FaultOps : public ::testing::Test {
  protected:
    // The defaults are loaded first and then partly undone. A channel that already has a ring
    // keeps it when a fault enables it, so leftover rings would defeat the checks on ring creation
    // and capacity.
    void SetUp() override {
        OutputCapture quiet;
        board_load_defaults();
        for (AdcChannel &ch : board_config.adc_channels) {
            sample_ring_free(ch.ring);
            ch.ring = nullptr;
        }
        // Removing a fault leaves its source record behind, so a name or channel from an earlier
        // test could survive without this.
        memset(fault_engine.sources, 0, sizeof fault_engine.sources);
        fault_engine.table = fault_table_create(0);
        fault_engine.next_id = 1;
    }
    void TearDown() override {
        OutputCapture quiet;
        generic_board_cleanup();
    }

    static FaultTable &table() { return *fault_engine.table; }
    // The lock covers the lookup, not the use of the result. The pointer leads into the table's
    // own storage, so it holds only until an add or a removal resizes or shifts the records.
    static IoFault *find(uint16_t id) {
        std::lock_guard guard(fault_engine.lock);
        return fault_table_find(fault_engine.table, id);
    }
    // Ids in table order. A new id goes to the end and a replacement keeps its position, so
    // comparing this vector checks both. Needs a non-null table.
    static std::vector<uint16_t> ids() {
        std::vector<uint16_t> out;
        for (uint16_t i = 0; i < table().count; i++) out.push_back(table().items[i].id);
        return out;
    }
    // Adds a greater_than fault on channel 0 without printing to the test log.
    static int32_t add_quietly(uint16_t id, const char *name = "f", uint8_t channel = 0) {
        // Channel 0 is just the default. An id of 0 asks for an automatic one, and the result is
        // the id used or -1. This capture nests inside out_, so the log line of the add does not
        // turn up in a later out_.take_lines().
        OutputCapture quiet;
        return fault_add_notification(channel, CODE_GREATER_THAN, 0, id, name, 1.0f, 2.0f, 0.0f);
    }

    // Built before SetUp runs and alive for the whole test, so it collects whatever an operation
    // prints outside a nested quiet capture.
    OutputCapture out_;
};

// Traces the counter from 1: automatic adds take 1 and 2, the explicit 5 leaves it at 3, and the
// next automatic add takes 3 and leaves 4.
TEST_F(FaultOps, AutomaticIdsAndReplacement) {
    EXPECT_EQ(add_quietly(0), 1);
    EXPECT_EQ(add_quietly(0), 2);
    EXPECT_EQ(add_quietly(5), 5);  // an explicit id does not advance the counter
    EXPECT_EQ(add_quietly(0), 3);
    EXPECT_EQ(fault_engine.next_id, 4);
    EXPECT_EQ(ids(), (std::vector<uint16_t>{1, 2, 5, 3}));

    // The counter does not skip ids in use: the older fault 5 is replaced in place.
    find(5)->active = true;
    // Gives the old record state that differs from a fresh one, so the checks below can tell a
    // full replacement from an update that keeps the state.
    find(5)->condition_since = timespec{3, 4};
    fault_engine.next_id = 5;
    EXPECT_EQ(add_quietly(0, "newer", 7), 5);
    EXPECT_EQ(ids(), (std::vector<uint16_t>{1, 2, 5, 3}));
    EXPECT_FALSE(find(5)->active);
    EXPECT_EQ(find(5)->condition_since.tv_sec, 0);
    EXPECT_STREQ(fault_engine.sources[5].name, "newer");
    EXPECT_EQ(fault_engine.sources[5].channel_or_pin, 7);
    EXPECT_EQ(find(5)->monitored_value, &board_config.adc_channels[7].value);

    // 16 bits, wrapping to 0.
    fault_engine.next_id = 65535;
    // The result is an int32_t, so id 65535 stays distinct from the -1 of a refusal.
    EXPECT_EQ(add_quietly(0), 65535);
    EXPECT_EQ(fault_engine.next_id, 0);
}

// A null or empty name becomes "Fault_" plus the id as four uppercase hex digits: id 42 is 0x2A
// and gives Fault_002A.
TEST_F(FaultOps, NamesAndSharedSourceRecords) {
    // Must outlive the cases array, which holds a pointer to its characters.
    const std::string seventy(70, 'n');
    struct NameCase {
        const char *what;
        uint16_t id;
        const char *name;
        std::string stored;
    };
    const NameCase cases[] = {
        {"missing name", 7, nullptr, "Fault_0007"},
        {"empty name", 42, "", "Fault_002A"},
        {"high id", 0xBEEF, nullptr, "Fault_BEEF"},
        {"given name", 9, "Supply", "Supply"},
        {"70 characters cut to 63", 10, seventy.c_str(), std::string(63, 'n')},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.what);
        add_quietly(c.id, c.name);
        EXPECT_EQ(std::string(fault_engine_source(c.id).name), c.stored);
    }

    // Faults 5 and 261 share fault_engine.sources[5]: the last written supplies both.
    add_quietly(5, "first", 1);
    // 261 is 256 + 5, so it lands in source slot 5. The table still holds two records, because it
    // compares the full ids.
    add_quietly(261, "second", 2);
    EXPECT_NE(find(5), nullptr);
    EXPECT_NE(find(261), nullptr);
    EXPECT_STREQ(fault_engine.sources[5].name, "second");
    EXPECT_EQ(fault_engine.sources[5].channel_or_pin, 2);
}

// One add and what it must leave behind. A null watched pointer means the number lies outside the
// board, which has 16 channels and 4 inputs; the add still succeeds.
struct CodeCase {
    const char *what;
    uint32_t code;
    uint8_t number;
    uint32_t op;
    uint8_t direction;
    bool adc;
    const float *watched;  // expected monitored_value
};

// The threshold and range codes watch an ADC channel, the boolean ones a digital input. Direction
// is 1 for true, greater_than and out_of_range, and 0 for their opposites. An unknown code is
// handled as an input with direction 1.
TEST_F(FaultOps, CodeDecidesOperatorDirectionAndSource) {
    auto channel = [](int c) { return &board_config.adc_channels[c].value; };
    auto input = [](int p) { return &board_config.digital_inputs[p].value; };
    const CodeCase cases[] = {
        {"boolean_true on input 2", CODE_BOOLEAN_TRUE, 2, OP_BOOLEAN_TRUE, 1, false, input(2)},
        {"boolean_false on input 1", CODE_BOOLEAN_FALSE, 1, OP_BOOLEAN_FALSE, 0, false, input(1)},
        {"greater_than on channel 4", CODE_GREATER_THAN, 4, OP_GREATER_THAN, 1, true, channel(4)},
        {"less_than on channel 5", CODE_LESS_THAN, 5, OP_LESS_THAN, 0, true, channel(5)},
        {"in_range on channel 15", CODE_IN_RANGE, 15, OP_IN_RANGE, 0, true, channel(15)},
        {"out_of_range on channel 0", CODE_OUT_OF_RANGE, 0, OP_OUT_OF_RANGE, 1, true, channel(0)},
        {"channel 16 has no watched value", CODE_GREATER_THAN, 16, OP_GREATER_THAN, 1, true, nullptr},
        {"input 4 has no watched value", CODE_BOOLEAN_TRUE, 4, OP_BOOLEAN_TRUE, 1, false, nullptr},
        {"unknown code: input, stored unchanged", 7, 3, 7, 1, false, input(3)},
    };
    // The rows use ids from 101 up. They stay below 256, so sources[id] can be indexed directly
    // without reducing the id.
    uint16_t id = 100;
    for (const CodeCase &c : cases) {
        SCOPED_TRACE(c.what);
        {
            OutputCapture quiet;
            // gtest takes both operands by reference, so the comparison reads id after the
            // increment, and find(id) below looks up the same value.
            ASSERT_EQ(fault_add_notification(c.number, c.code, 25, ++id, "x", 1.0f, 2.0f, 0.5f), id);
        }
        const IoFault *fault = find(id);
        ASSERT_NE(fault, nullptr);
        EXPECT_EQ(fault->condition_operator, c.op);
        EXPECT_EQ(fault->fault_direction, c.direction);
        EXPECT_EQ(fault->monitored_value, c.watched);
        EXPECT_EQ(fault->callback, &fault_notification_callback);
        EXPECT_EQ(fault->delay_ms, 25u);
        EXPECT_EQ(fault->threshold_min, 1.0f);
        EXPECT_EQ(fault->threshold_max, 2.0f);
        EXPECT_EQ(fault->hysteresis, 0.5f);
        EXPECT_FALSE(fault->active);
        EXPECT_EQ(fault_engine.sources[id].is_adc_source, c.adc);
        // The number is recorded even when it is off the board, as with channel 16 and input 4.
        EXPECT_EQ(fault_engine.sources[id].channel_or_pin, c.number);
    }
    // Exactly the named sources were enabled; channels got a ring of their window.
    for (int c = 0; c < 16; c++) {
        SCOPED_TRACE(c);
        const AdcChannel &ch = board_config.adc_channels[c];
        // These are the four valid channel rows; the row for channel 16 must not enable anything.
        const bool used = c == 4 || c == 5 || c == 15 || c == 0;
        EXPECT_EQ(ch.enabled != 0, used);
        EXPECT_EQ(ch.ring != nullptr, used);
        if (used) {
            EXPECT_EQ(ch.ring->capacity, 2000u);
        }
    }
    for (int p = 0; p < 4; p++) {
        SCOPED_TRACE(p);
        // Inputs 1 and 2 come from the boolean rows and input 3 from the unknown code.
        const bool used = p == 1 || p == 2 || p == 3;
        EXPECT_EQ(board_config.digital_inputs[p].enabled != 0, used);
    }
}

TEST_F(FaultOps, EnablingKeepsAnExistingRingAndUsesTheWindow) {
    // Has to be set before the add, because the ring gets its capacity from avg_samples when the
    // channel is enabled.
    board_config.adc_channels[3].avg_samples = 40;
    add_quietly(1, "a", 3);
    SampleRing *ring = board_config.adc_channels[3].ring;
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->capacity, 40u);
    // The sample is a marker: a second add that rebuilt or emptied the ring would lose it and the
    // count would not be 1.
    sample_ring_push(ring, 5);
    add_quietly(2, "b", 3);
    EXPECT_EQ(board_config.adc_channels[3].ring, ring);
    EXPECT_EQ(ring->count, 1u);
}

// A min-max range is printed just for the two range codes; the others show threshold_min alone, so
// the 50 in the third row does not appear. Hysteresis is left out unless positive, as the rows
// with 0 and -2 show. The float nearest 9.995 lies slightly below it, hence 9.99.
TEST_F(FaultOps, AddLogLines) {
    struct LineCase {
        uint8_t number;
        uint32_t code;
        uint16_t id;
        const char *name;
        float lo, hi, h;
        const char *line;
    };
    const LineCase cases[] = {
        {3, CODE_IN_RANGE, 42, "Supply", 10, 20, 0.5f,
         "Added notification fault ID 0x002A: IN_RANGE 'Supply' on channel/pin 3 (threshold: 10.00-20.00, "
         "hysteresis: 0.50)"},
        {3, CODE_OUT_OF_RANGE, 43, "Band", -1.5f, 2.25f, 0,
         "Added notification fault ID 0x002B: OUT_OF_RANGE 'Band' on channel/pin 3 (threshold: -1.50-2.25)"},
        {11, CODE_GREATER_THAN, 0xABCD, nullptr, 1, 50, 5,
         "Added notification fault ID 0xABCD: HIGH 'Fault_ABCD' on channel/pin 11 (threshold: 1.00, hysteresis: 5.00)"},
        {2, CODE_LESS_THAN, 1, "Low", 9.995f, 0, -2,
         "Added notification fault ID 0x0001: LOW 'Low' on channel/pin 2 (threshold: 9.99)"},
        {2, CODE_BOOLEAN_TRUE, 2, "Door", 0, 0, 0,
         "Added notification fault ID 0x0002: HIGH 'Door' on channel/pin 2 (threshold: 0.00)"},
        {200, CODE_BOOLEAN_FALSE, 3, "Far", 0, 0, 0,
         "Added notification fault ID 0x0003: LOW 'Far' on channel/pin 200 (threshold: 0.00)"},
        {1, 9, 4, "Odd", 0, 7, 0, "Added notification fault ID 0x0004: UNKNOWN 'Odd' on channel/pin 1 (threshold: 0.00)"},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_GE(fault_add_notification(c.number, c.code, 0, c.id, c.name, c.lo, c.hi, c.h), 0);
        // Taking the lines also empties the capture, so each row sees its own line and no earlier
        // one.
        EXPECT_EQ(out_.take_lines(), Lines{c.line});
    }
}

TEST_F(FaultOps, EveryOperationRefusesWithoutATable) {
    // Freed here because the next statement drops the pointer to it.
    fault_table_free(fault_engine.table);
    fault_engine.table = nullptr;
    FaultConfig config{};
    config.id = 1;
    EXPECT_EQ(fault_add_notification(0, CODE_GREATER_THAN, 0, 1, "a", 0, 0, 0), -1);
    // Asks for an automatic id. The refusal has to come before an id is drawn, or next_id would
    // move to 2.
    EXPECT_EQ(fault_add_notification(0, CODE_GREATER_THAN, 0, 0, "a", 0, 0, 0), -1);
    EXPECT_EQ(fault_engine.next_id, 1);
    EXPECT_EQ(fault_modify(&config), -1);
    EXPECT_EQ(fault_remove(1), -1);
    EXPECT_EQ(out_.take(), "");
    EXPECT_EQ(board_config.adc_channels[0].enabled, 0);
}

// Builds a descriptor whose thresholds, hysteresis and delay differ from those of add_quietly (1,
// 2, 0 and 0), so a setting that was not applied shows up. An empty name asks fault_modify to keep
// the stored one.
FaultConfig config_for(uint16_t id, uint32_t code, uint8_t number, const char *name) {
    FaultConfig config{};
    config.id = id;
    snprintf(config.name, sizeof config.name, "%s", name);
    config.condition_code = code;
    config.channel_or_pin = number;
    config.threshold_min = 3.0f;
    config.threshold_max = 4.0f;
    config.hysteresis = 0.25f;
    config.delay_ms = 300;
    config.fault_direction = 1;
    return config;
}

// Unlike adding the same id again, which resets the state, a modification updates the record in
// place: the address, active flag and condition_since stay while the settings change.
TEST_F(FaultOps, ModifyKeepsStateAndChangesSettings) {
    add_quietly(12, "Pump", 6);
    IoFault *fault = find(12);
    fault->active = true;
    fault->condition_since = timespec{8, 9};

    FaultConfig config = config_for(12, CODE_IN_RANGE, 6, "");
    EXPECT_EQ(fault_modify(&config), 0);
    EXPECT_EQ(out_.take_lines(),
              Lines{"Modified fault ID 0x000C: IN_RANGE 'Pump' on channel/pin 6 (threshold: 3.00-4.00, hysteresis: 0.25)"});
    EXPECT_EQ(find(12), fault);
    EXPECT_TRUE(fault->active);
    EXPECT_EQ(fault->condition_since.tv_sec, 8);
    EXPECT_EQ(fault->condition_since.tv_nsec, 9);
    EXPECT_EQ(fault->callback, &fault_notification_callback);
    EXPECT_EQ(fault->condition_operator, static_cast<uint32_t>(OP_IN_RANGE));
    EXPECT_EQ(fault->threshold_min, 3.0f);
    EXPECT_EQ(fault->threshold_max, 4.0f);
    EXPECT_EQ(fault->hysteresis, 0.25f);
    EXPECT_EQ(fault->delay_ms, 300u);
    // An add with CODE_IN_RANGE would store direction 0, so the 1 can only come from the
    // descriptor.
    EXPECT_EQ(fault->fault_direction, 1);  // from the descriptor, not from the code
    EXPECT_EQ(fault->monitored_value, &board_config.adc_channels[6].value);
    EXPECT_STREQ(fault_engine.sources[12].name, "Pump");

    // A long name is cut to 63 characters; the descriptor's field may lack its NUL.
    memset(config.name, 'm', sizeof config.name);
    EXPECT_EQ(fault_modify(&config), 0);
    EXPECT_EQ(std::string(fault_engine.sources[12].name), std::string(63, 'm'));
    out_.take();
}

struct RetargetCase {
    const char *what;
    uint32_t code;
    uint8_t number;
    bool adc;              // fault_engine.sources kind afterwards
    const float *watched;  // monitored_value afterwards
    bool input2_enabled;
};

// The source is re-evaluated only if the number differs from the recorded one. Changing just the
// kind of code, as in the first row, switches the operator but leaves the channel, its pointer and
// is_adc_source alone.
TEST_F(FaultOps, ModifyRetargetsOnlyWhenTheNumberChanges) {
    const float *channel1 = &board_config.adc_channels[1].value;
    const RetargetCase cases[] = {
        // Same number, other kind: the fault keeps watching channel 1.
        {"same number, digital code", CODE_BOOLEAN_TRUE, 1, true, channel1, false},
        {"new channel", CODE_LESS_THAN, 9, true, &board_config.adc_channels[9].value, false},
        {"new input", CODE_BOOLEAN_FALSE, 2, false, &board_config.digital_inputs[2].value, true},
        // Out of the board: recorded, but the old watched value stays.
        {"channel 16", CODE_GREATER_THAN, 16, true, channel1, false},
        {"input 4", CODE_BOOLEAN_TRUE, 4, false, channel1, false},
    };
    for (const RetargetCase &c : cases) {
        SCOPED_TRACE(c.what);
        // gtest runs SetUp and TearDown once per test, not per row. Sources stay enabled once
        // used, so without a fresh board an earlier row would spoil the enabled checks of a later
        // one. The watched pointers remain usable because they point into the global board_config.
        TearDown();
        SetUp();
        add_quietly(20, "Tank", 1);
        FaultConfig config = config_for(20, c.code, c.number, "");
        {
            OutputCapture quiet;
            ASSERT_EQ(fault_modify(&config), 0);
        }
        EXPECT_EQ(find(20)->monitored_value, c.watched);
        EXPECT_EQ(fault_engine.sources[20].channel_or_pin, c.number);
        EXPECT_EQ(fault_engine.sources[20].is_adc_source, c.adc);
        EXPECT_EQ(board_config.digital_inputs[2].enabled != 0, c.input2_enabled);
        EXPECT_EQ(board_config.adc_channels[9].enabled != 0, c.number == 9);
        EXPECT_STREQ(fault_engine.sources[20].name, "Tank");
        EXPECT_EQ(board_config.adc_channels[1].enabled, 1);  // never disabled
    }
}

// A null descriptor and id 0 are refused silently, whereas an unknown id is reported, in decimal
// rather than the hex of the success line.
TEST_F(FaultOps, ModifyRefusals) {
    add_quietly(3);
    FaultConfig config = config_for(0, CODE_GREATER_THAN, 0, "x");
    EXPECT_EQ(fault_modify(nullptr), -1);
    EXPECT_EQ(fault_modify(&config), -1);
    EXPECT_EQ(out_.take(), "");
    config.id = 300;
    EXPECT_EQ(fault_modify(&config), -1);
    EXPECT_EQ(out_.take_lines(), Lines{"Failed to modify fault ID 300: Fault not found"});
    // The id maps to slot 44. It must stay blank, so the lookup has to fail before the name is
    // written.
    EXPECT_STREQ(fault_engine.sources[300 % 256].name, "");
}

// Removing an id that is not in the table returns 0 and prints the same line, so the result does
// not tell whether a fault existed. The source record and the enabled channel outlive the fault.
TEST_F(FaultOps, RemoveKeepsSourcesAndPrintsForMissingIds) {
    add_quietly(1, "one", 4);
    add_quietly(2, "two", 5);
    add_quietly(3, "three", 6);
    EXPECT_EQ(fault_remove(2), 0);
    EXPECT_EQ(fault_remove(99), 0);
    EXPECT_EQ(out_.take_lines(), (Lines{"Removed fault ID 2", "Removed fault ID 99"}));
    EXPECT_EQ(ids(), (std::vector<uint16_t>{1, 3}));
    EXPECT_STREQ(fault_engine.sources[2].name, "two");
    EXPECT_EQ(fault_engine.sources[2].channel_or_pin, 5);
    EXPECT_EQ(board_config.adc_channels[5].enabled, 1);
}

// The monitor holds its own table pointer, and an add, a modify and a remove must each set it
// again.
TEST_F(FaultOps, ChangesRepointTheMonitor) {
    FaultMonitor *monitor = fault_monitor_create();
    ASSERT_NE(monitor, nullptr);
    fault_engine.monitor = monitor;
    add_quietly(1);
    EXPECT_EQ(monitor->table, fault_engine.table);

    // Cleared between operations so that the next check cannot pass on the pointer set by the
    // previous one.
    fault_monitor_set_table(monitor, nullptr);
    FaultConfig config = config_for(1, CODE_GREATER_THAN, 0, "");
    {
        OutputCapture quiet;
        EXPECT_EQ(fault_modify(&config), 0);
    }
    EXPECT_EQ(monitor->table, fault_engine.table);

    fault_monitor_set_table(monitor, nullptr);
    {
        OutputCapture quiet;
        EXPECT_EQ(fault_remove(1), 0);
    }
    // Removing the last fault releases the record storage but not the table object, so the monitor
    // is still given a valid table.
    EXPECT_EQ(monitor->table, fault_engine.table);
    // TearDown's cleanup stops and releases the monitor.
}

}  // namespace
