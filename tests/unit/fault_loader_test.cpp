/*
 * Checks how rows of the io_faults and input_conditions tables turn into entries of the global
 * fault table, their recorded sources and the board channels they switch on. Each test writes its
 * rows into a temporary database, runs the loader through the fixture's load(), and then compares
 * the printed lines with the state left in fault_engine and board_config. Both are process-wide,
 * so the store is reset around each test. The rows have to be in place before load(), because the
 * loader sees only what the database holds at that moment.
 */
#include "fault/fault_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/board_internal.h"
#include "fault/fault_engine_internal.h"
#include "fault/fault_table.h"
#include "support/capture.h"
#include "support/db_fixture.h"
#include "support/store_reset.h"
#include "support/tempdir.h"

namespace {

using Lines = std::vector<std::string>;

// A fresh store with an empty fault table, and a database with the whole schema.
class LoadIoFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        test_store_reset();
        // The loader installs into the table the engine points to, so an empty one has to be there
        // before load() runs.
        fault_engine.table = fault_table_create(0);
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a
        // null table.
        ASSERT_NE(fault_engine.table, nullptr);
    }
    void TearDown() override { test_store_reset(); }

    // Runs load_io_faults on the fixture's database and returns the stdout lines.
    Lines load() {
        Lines lines;
        {
            // The inner block ends the capture before the lines are returned, so a failing
            // expectation in the test prints outside it.
            OutputCapture out(1);
            load_io_faults(db.handle());
            lines = out.take_lines();
        }
        return lines;
    }

    // Looks the record up under the engine's lock but returns a pointer into the table after the
    // lock is released. It is good only until the table changes, so call it again after another
    // load(). Tests check it for null before reading it.
    const IoFault *fault(uint16_t id) {
        std::lock_guard guard(fault_engine.lock);
        return fault_table_find(fault_engine.table, id);
    }
    // Counts table entries, not conditions: two conditions of one fault id give 1.
    uint16_t fault_count() { return fault_engine.table->count; }

    // The order of these two members matters: the directory must exist before the database file is
    // made in it, and members are destroyed in reverse, so the database goes before its directory.
    TempDir dir;
    TestDatabase db{dir.file("talvik.db")};
};

// These give the address a fault should watch. Tests compare pointers, so they prove which channel
// is wired up whatever value it holds.
const float *adc_value(int channel) { return &board_config.adc_channels[channel].value; }
const float *input_value(int input) { return &board_config.digital_inputs[input].value; }

// A null name is handled twice: the loader announces "Unnamed", while the stored name is built
// from the id as four hex digits, 42 being 0x002A.
TEST_F(LoadIoFaults, NullNameIsAnnouncedUnnamedAndStoredUnderTheDefaultName) {
    db.add_fault(42, nullptr, 100, 1);
    db.add_condition(42, "gpio-3", "greater_than", 0, 0, 0);

    EXPECT_EQ(load(), (Lines{
                          "  Loading fault 42: Unnamed (delay: 100ms)",
                          "Added notification fault ID 0x002A: HIGH 'Fault_002A' on channel/pin 3 "
                          "(threshold: 0.00)",
                          "    Condition: greater_than on gpio-3 (thresholds: 0.00-0.00, hysteresis: 0.00)",
                      }));
    const IoFault *f = fault(42);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->delay_ms, 100u);
    EXPECT_EQ(f->condition_operator, OP_BOOLEAN_TRUE);  // greater_than on a gpio source
    EXPECT_EQ(f->monitored_value, input_value(3));
    EXPECT_STREQ(fault_engine.sources[42].name, "Fault_002A");
    EXPECT_FALSE(fault_engine.sources[42].is_adc_source);
    // Nothing in the database rows enables input 3; installing a fault that watches it does.
    EXPECT_EQ(board_config.digital_inputs[3].enabled, 1);
}

// For greater_than the "Added" line shows the lower threshold, and the hysteresis only when it is
// not zero; the "Condition" line shows all three numbers.
TEST_F(LoadIoFaults, AdcConditionCarriesThresholdsAndHysteresis) {
    db.add_fault(5, "Overheat", 0, 1);
    db.add_condition(5, "adc-3", "greater_than", 1.5, 80, 2.25);

    EXPECT_EQ(load(), (Lines{
                          "  Loading fault 5: Overheat (delay: 0ms)",
                          "Added notification fault ID 0x0005: HIGH 'Overheat' on channel/pin 3 "
                          "(threshold: 1.50, hysteresis: 2.25)",
                          "    Condition: greater_than on adc-3 (thresholds: 1.50-80.00, hysteresis: 2.25)",
                      }));
    const IoFault *f = fault(5);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->condition_operator, OP_GREATER_THAN);
    // 1.5, 80 and 2.25 have exact binary forms, so they survive the way through the database and
    // plain equality holds.
    EXPECT_EQ(f->threshold_min, 1.5f);
    EXPECT_EQ(f->threshold_max, 80.0f);
    EXPECT_EQ(f->hysteresis, 2.25f);
    EXPECT_EQ(f->monitored_value, adc_value(3));
    EXPECT_TRUE(fault_engine.sources[5].is_adc_source);
    EXPECT_STREQ(fault_engine.sources[5].name, "Overheat");
    EXPECT_EQ(board_config.adc_channels[3].enabled, 1);
    EXPECT_NE(board_config.adc_channels[3].ring, nullptr);
}

// Faults 1 and 2 are filtered out by their enabled value, so neither is announced and their
// channels stay off. Fault 9 passes the filter but has no condition, and a fault is installed per
// condition, so it is announced and nothing more.
TEST_F(LoadIoFaults, OnlyEnabledFaultsWithConditionsInstallAnything) {
    db.add_fault(1, "Off", 0, 0);
    db.add_condition(1, "adc-1", "greater_than", 0, 1, 0);
    db.add_fault(2, "Two", 0, 2);  // only enabled = 1 counts
    db.add_condition(2, "adc-2", "greater_than", 0, 1, 0);
    db.add_fault(9, "Lonely", 250, 1);

    EXPECT_EQ(load(), Lines{"  Loading fault 9: Lonely (delay: 250ms)"});
    EXPECT_EQ(fault_count(), 0);
    EXPECT_EQ(board_config.adc_channels[1].enabled, 0);
    EXPECT_EQ(board_config.adc_channels[2].enabled, 0);
}

// The fallback to greater_than comes before the source kind is applied. On adc-3 it stays
// greater_than, but on gpio-1 it becomes boolean_true, as a real greater_than would. The
// "Condition" line keeps the text from the database, "above".
TEST_F(LoadIoFaults, UnknownOperatorWarnsAndFallsBackByKind) {
    db.add_fault(11, "Odd", 0, 1);
    db.add_condition(11, "adc-3", "above", 4, 5, 0);
    db.add_fault(12, "Odd pin", 0, 1);
    db.add_condition(12, "gpio-1", "above", 0, 0, 0);

    EXPECT_EQ(load(), (Lines{
                          "  Loading fault 11: Odd (delay: 0ms)",
                          "    Warning: Unknown condition operator 'above', defaulting to greater_than",
                          "Added notification fault ID 0x000B: HIGH 'Odd' on channel/pin 3 (threshold: 4.00)",
                          "    Condition: above on adc-3 (thresholds: 4.00-5.00, hysteresis: 0.00)",
                          "  Loading fault 12: Odd pin (delay: 0ms)",
                          "    Warning: Unknown condition operator 'above', defaulting to greater_than",
                          "Added notification fault ID 0x000C: HIGH 'Odd pin' on channel/pin 1 (threshold: 0.00)",
                          "    Condition: above on gpio-1 (thresholds: 0.00-0.00, hysteresis: 0.00)",
                      }));
    ASSERT_NE(fault(11), nullptr);
    EXPECT_EQ(fault(11)->condition_operator, OP_GREATER_THAN);
    EXPECT_EQ(fault(11)->monitored_value, adc_value(3));
    ASSERT_NE(fault(12), nullptr);
    EXPECT_EQ(fault(12)->condition_operator, OP_BOOLEAN_TRUE);
    EXPECT_EQ(fault(12)->monitored_value, input_value(1));
}

// Both conditions are installed under id 7, so the second overwrites the first and the table still
// counts one fault. The survivor watches adc-5 with limits 10 to 20, while its delay of 30 ms
// comes from the fault row that both share.
TEST_F(LoadIoFaults, EveryConditionReplacesTheFaultOfItsId) {
    db.add_fault(7, "Pump", 30, 1);
    db.add_condition(7, "adc-1", "greater_than", 0, 100, 0);
    db.add_condition(7, "adc-5", "in_range", 10, 20, 0.5);

    EXPECT_EQ(load(), (Lines{
                          "  Loading fault 7: Pump (delay: 30ms)",
                          "Added notification fault ID 0x0007: HIGH 'Pump' on channel/pin 1 (threshold: 0.00)",
                          "    Condition: greater_than on adc-1 (thresholds: 0.00-100.00, hysteresis: 0.00)",
                          "Added notification fault ID 0x0007: IN_RANGE 'Pump' on channel/pin 5 "
                          "(threshold: 10.00-20.00, hysteresis: 0.50)",
                          "    Condition: in_range on adc-5 (thresholds: 10.00-20.00, hysteresis: 0.50)",
                      }));
    EXPECT_EQ(fault_count(), 1);
    const IoFault *f = fault(7);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->condition_operator, OP_IN_RANGE);
    EXPECT_EQ(f->threshold_min, 10.0f);
    EXPECT_EQ(f->threshold_max, 20.0f);
    EXPECT_EQ(f->hysteresis, 0.5f);
    EXPECT_EQ(f->delay_ms, 30u);
    EXPECT_EQ(f->monitored_value, adc_value(5));
    EXPECT_EQ(fault_engine.sources[7].channel_or_pin, 5);
}

TEST_F(LoadIoFaults, SourcesAndOperatorsDecodeByTheTable) {
    struct Case {
        const char *source;
        const char *op;
        uint32_t stored;        // ConditionOperator of the fault made
        // Only eight bits are kept: 300 is 256 + 44 and is stored as 44, and -1 becomes 255. The
        // range check follows, so those two faults exist but watch nothing, as does gpio-4, one
        // past the last input.
        uint8_t channel_or_pin;
        bool is_adc;
        const float *watched;   // nullptr: out of range, never evaluated
    } const cases[] = {
        {"adc-2", "greater_than", OP_GREATER_THAN, 2, true, adc_value(2)},
        {"adc-2", "less_than", OP_LESS_THAN, 2, true, adc_value(2)},
        {"adc-2", "in_range", OP_IN_RANGE, 2, true, adc_value(2)},
        {"adc-2", "out_of_range", OP_OUT_OF_RANGE, 2, true, adc_value(2)},
        // The kind follows from the code: boolean operators always watch an input.
        {"adc-2", "boolean_true", OP_BOOLEAN_TRUE, 2, false, input_value(2)},
        {"adc-2", "boolean_false", OP_BOOLEAN_FALSE, 2, false, input_value(2)},
        {"gpio-1", "greater_than", OP_BOOLEAN_TRUE, 1, false, input_value(1)},
        {"gpio-1", "less_than", OP_BOOLEAN_FALSE, 1, false, input_value(1)},
        // ... and range operators a channel, even for a gpio source.
        {"gpio-1", "in_range", OP_IN_RANGE, 1, true, adc_value(1)},
        {"gpio-1", "out_of_range", OP_OUT_OF_RANGE, 1, true, adc_value(1)},
        {"gpio-1", "boolean_true", OP_BOOLEAN_TRUE, 1, false, input_value(1)},
        {"gpio-1", "boolean_false", OP_BOOLEAN_FALSE, 1, false, input_value(1)},
        // No prefix: number 0, treated like a gpio source.
        {"temp1", "greater_than", OP_BOOLEAN_TRUE, 0, false, input_value(0)},
        {"temp1", "less_than", OP_BOOLEAN_FALSE, 0, false, input_value(0)},
        {"ADC-3", "greater_than", OP_BOOLEAN_TRUE, 0, false, input_value(0)},
        {"", "in_range", OP_IN_RANGE, 0, true, adc_value(0)},
        // Numbers as strtol reads them, then their low 8 bits.
        {"adc-12", "less_than", OP_LESS_THAN, 12, true, adc_value(12)},
        {"adc-300", "greater_than", OP_GREATER_THAN, 44, true, nullptr},
        {"adc--1", "greater_than", OP_GREATER_THAN, 255, true, nullptr},
        {"adc-x", "greater_than", OP_GREATER_THAN, 0, true, adc_value(0)},
        {"adc-7abc", "greater_than", OP_GREATER_THAN, 7, true, adc_value(7)},
        {"gpio- 2", "greater_than", OP_BOOLEAN_TRUE, 2, false, input_value(2)},
        {"gpio-4", "boolean_true", OP_BOOLEAN_TRUE, 4, false, nullptr},
        // Operator names are compared exactly.
        {"adc-4", "Greater_Than", OP_GREATER_THAN, 4, true, adc_value(4)},
        {"gpio-3", "LESS_THAN", OP_BOOLEAN_TRUE, 3, false, input_value(3)},
    };
    // Each case gets its own id, since a repeated id would replace the fault of the case before
    // it.
    uint16_t id = 1;
    for (const Case &c : cases) {
        db.add_fault(id, "f", 0, 1);
        db.add_condition(id, c.source, c.op, 0, 0, 0);
        id++;
    }
    // One load installs all the cases; the lines it prints are dropped because only the decoded
    // state matters here.
    load();

    // Counting restarts at 1 so that the second walk pairs each case with the id it was stored
    // under.
    id = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + c.op);
        const IoFault *f = fault(id);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->condition_operator, c.stored);
        EXPECT_EQ(f->monitored_value, c.watched);
        EXPECT_EQ(fault_engine.sources[id].channel_or_pin, c.channel_or_pin);
        EXPECT_EQ(fault_engine.sources[id].is_adc_source, c.is_adc);
        id++;
    }
}

// The tables are dropped one at a time to reach both failures. Without input_conditions the fault
// is still announced, but no condition is found to install; without io_faults there is nothing to
// announce either, and stdout stays empty.
TEST_F(LoadIoFaults, MissingTablesLoadNothing) {
    db.add_fault(3, "No conditions table", 0, 1);
    db.drop_table("input_conditions");
    EXPECT_EQ(load(), Lines{"  Loading fault 3: No conditions table (delay: 0ms)"});
    EXPECT_EQ(fault_count(), 0);

    db.drop_table("io_faults");
    EXPECT_EQ(load(), Lines{});
    EXPECT_EQ(fault_count(), 0);
}

}  // namespace
