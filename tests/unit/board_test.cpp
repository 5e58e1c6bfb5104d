// The board configuration store against the board simulator: defaults, the no-op rules
// for out-of-range indexes and missing records, ring ownership when a channel is
// replaced, output inversion, and the cleanup that switches outputs off.
#include "board/board.h"

#include <gtest/gtest.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board/board_internal.h"
#include "fault/fault_engine_internal.h"
#include "fault/fault_monitor.h"
#include "fault/fault_table.h"
#include "hw/gpio.h"
#include "hw/hardware.h"
#include "support/capture.h"
#include "support/sim_board.h"
#include "system/generic_board.h"

namespace {

using Lines = std::vector<std::string>;

// The store's records as bytes, to show that an operation changed nothing.
struct Records {
    // The array sizes come from the store itself, so the snapshot grows with it if channels or
    // lines are added.
    unsigned char channels[sizeof board_config.adc_channels];
    unsigned char inputs[sizeof board_config.digital_inputs];
    unsigned char outputs[sizeof board_config.digital_outputs];

    static Records take() {
        Records records;
        memcpy(records.channels, board_config.adc_channels, sizeof records.channels);
        memcpy(records.inputs, board_config.digital_inputs, sizeof records.inputs);
        memcpy(records.outputs, board_config.digital_outputs, sizeof records.outputs);
        return records;
    }
    // Records consists of byte arrays alone, so it has no padding of its own and one memcmp covers
    // the three. A channel's ring takes part as a pointer: a ring swapped for one at another
    // address shows, samples pushed into the same ring do not.
    bool operator==(const Records &other) const { return memcmp(this, &other, sizeof *this) == 0; }
};

// Starts from a zeroed record, so fields not passed in, such as value, are 0. A name longer than
// the field is cut short by snprintf.
DigitalOutput output_record(const char *name, uint8_t enabled, uint8_t invert, uint8_t state) {
    DigitalOutput out{};
    out.enabled = enabled;
    snprintf(out.name, sizeof out.name, "%s", name);
    out.invert_logic = invert;
    out.state = state;
    return out;
}

class BoardTest : public ::testing::Test {
  protected:
    // The store is global and outlives a test, so each test first brings it to a known state. The
    // lines are opened first because the cleanup drives enabled outputs; the cleanup then leaves
    // the ring pointers null, and the defaults give each channel a new ring. The assertion comes
    // before any of this, and its failure skips the test body.
    void SetUp() override {
        ASSERT_TRUE(board.ok()) << "the board simulator is not preloaded";
        stdout_lines_of([] {
            hardware_init();
            generic_board_cleanup();
            board_load_defaults();
        });
        // Taken last, because the cleanup above may itself write to outputs that an earlier test
        // left enabled.
        writes_at_start = total_writes();
    }

    // The board cleanup has to come before hardware_cleanup, since it still switches enabled
    // outputs off through the open lines. Violations are checked last, so that those noted during
    // the shutdown count as well.
    void TearDown() override {
        stdout_lines_of([] {
            generic_board_cleanup();
            hardware_cleanup();
        });
        EXPECT_EQ(board->violations.load(), 0u) << testing::PrintToString(board.violations());
    }

    // Sums the simulator's write counters over the outputs. A test compares two such totals, so a
    // write to the wrong output is noticed too, even one that leaves the level as it was.
    uint64_t total_writes() const {
        uint64_t total = 0;
        for (const auto &writes : board->output_writes) total += writes.load();
        return total;
    }

    SimBoard board;
    uint64_t writes_at_start = 0;
};

// SetUp has already loaded the defaults; they are loaded again here to capture what is printed.
// The cleanup goes first to release the rings from that first load.
TEST_F(BoardTest, DefaultsNameEverythingAndEnableNothing) {
    Lines lines = stdout_lines_of([] {
        generic_board_cleanup();
        board_load_defaults();
    });
    // The cleanup prints lines of its own, so the message of the load is the last one, not the
    // sole one.
    EXPECT_EQ(lines.back(), "Loading default configuration");

    for (int i = 0; i < 16; i++) {
        SCOPED_TRACE(i);
        const AdcChannel &ch = board_config.adc_channels[i];
        EXPECT_EQ(ch.enabled, 0);
        EXPECT_STREQ(ch.name, ("ADC_CH_" + std::to_string(i)).c_str());
        EXPECT_STREQ(ch.units, "Raw");
        EXPECT_EQ(ch.avg_samples, 2000);
        // Fatal on purpose: the next lines go through the pointer.
        ASSERT_NE(ch.ring, nullptr);
        EXPECT_EQ(ch.ring->capacity, 2000u);
        EXPECT_EQ(ch.ring->count, 0u);
        EXPECT_EQ(ch.value, 0.0f);
        EXPECT_EQ(ch.raw_value, 0.0f);
        EXPECT_EQ(ch.calibration.curve_type, CURVE_LINEAR);
        EXPECT_EQ(ch.calibration.a, 1.0f);
        EXPECT_EQ(ch.calibration.b, 0.0f);
        EXPECT_EQ(ch.calibration.c, 0.0f);
        EXPECT_EQ(ch.calibration.zero_clamp_threshold, 0.0f);
    }
    // One name spelled out in full, independent of the expression that builds the expected names
    // in the loop.
    EXPECT_STREQ(board_config.adc_channels[7].name, "ADC_CH_7");
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const DigitalInput &in = board_config.digital_inputs[i];
        EXPECT_STREQ(in.name, ("INPUT_" + std::to_string(i)).c_str());
        EXPECT_EQ(in.enabled, 0);
        EXPECT_EQ(in.invert_logic, 0);
        EXPECT_EQ(in.state, 0);
        const DigitalOutput &out = board_config.digital_outputs[i];
        EXPECT_STREQ(out.name, ("OUTPUT_" + std::to_string(i)).c_str());
        EXPECT_EQ(out.enabled, 0);
        EXPECT_EQ(out.invert_logic, 0);
        EXPECT_EQ(out.state, 0);
        EXPECT_EQ(out.value, 0.0f);
    }
    // The cleanup at the start of this test adds no writes either, because the defaults loaded by
    // SetUp left the outputs disabled.
    EXPECT_EQ(total_writes(), writes_at_start) << "loading the defaults drives no line";
}

// One sweep: every enabled channel that has a ring read, averaged and calibrated (a failed
// reading leaves its channel as it was), every enabled input read and inverted as set, and
// what was read handed over beside the store.
TEST_F(BoardTest, SweepReadsEnabledChannelsAndInputsAndHandsOverWhatItRead) {
    AdcChannel channel{};
    // Starting from the stored record keeps the default window of 2000 samples; a zeroed record
    // would give a ring that holds nothing and so no average.
    board_get_adc_channel(2, &channel);
    channel.enabled = 1;
    channel.calibration.a = 2.0f;
    channel.calibration.b = 1.0f;
    board_set_adc_channel(2, &channel);
    // The get overwrites the whole local record, so the gain and offset set for channel 2 do not
    // carry over to channel 9.
    board_get_adc_channel(9, &channel);
    channel.enabled = 1;
    // Values other than 0 tell a channel left as it was from one that the failed reading reset.
    channel.value = 7.0f;
    channel.raw_value = 3.0f;
    board_set_adc_channel(9, &channel);
    // The same record serves both inputs: enabled stays 1 and the inversion alone is changed back
    // before input 2 is set.
    DigitalInput input{};
    input.enabled = 1;
    input.invert_logic = 1;
    board_set_digital_input(0, &input);
    input.invert_logic = 0;
    board_set_digital_input(2, &input);
    board->readings[2].store(100);
    board->readings[5].store(600);  // channel 5 is disabled
    board->readings[9].store(900);  // its converter fails
    // Input 1 is high as well but disabled, so reading it by mistake would turn the 0 expected for
    // it into a 1.
    for (int i = 0; i < 3; i++) board->inputs[i].store(1);
    board->spi_fail[1].store(-1);

    BoardSweep sweep;
    // The pattern shows that the sweep fills the record itself: an entry it skipped would hold
    // neither -1 nor 0.
    memset(&sweep, 0x55, sizeof sweep);
    EXPECT_EQ(stdout_lines_of([&] { board_sweep(&sweep); }),
              Lines{std::string("SPI transfer failed on device 1: ") + strerror(EIO)});
    // A disabled channel and a failed reading both come out as -1, so raw alone does not tell them
    // apart.
    for (int i = 0; i < 16; i++) EXPECT_EQ(sweep.raw[i], i == 2 ? 100 : -1) << "channel " << i;
    // Bit n stands for input n: bits 0 and 2 are the two enabled inputs.
    EXPECT_EQ(sweep.inputs_read, 0b0101);
    EXPECT_EQ(sweep.input_state[0], 0);  // line high, inverted
    EXPECT_EQ(sweep.input_state[1], 0);  // not read
    EXPECT_EQ(sweep.input_state[2], 1);
    EXPECT_EQ(board_config.adc_channels[2].raw_value, 100.0f);
    // The linear curve with a = 2 and b = 1 turns the average of 100 into 2 * 100 + 1 = 201.
    EXPECT_EQ(board_config.adc_channels[2].value, 201.0f);
    EXPECT_EQ(board_config.adc_channels[5].raw_value, 0.0f);
    EXPECT_EQ(board_config.adc_channels[9].value, 7.0f);
    EXPECT_EQ(board_config.adc_channels[9].raw_value, 3.0f);
    EXPECT_EQ(board_config.digital_inputs[0].state, 0);
    // The value of an input repeats its state after inversion as a float, not the level of the
    // line.
    EXPECT_EQ(board_config.digital_inputs[0].value, 0.0f);
    EXPECT_EQ(board_config.digital_inputs[1].state, 0);
    EXPECT_EQ(board_config.digital_inputs[2].state, 1);
    EXPECT_EQ(board_config.digital_inputs[2].value, 1.0f);

    // Without a record to fill, the store is swept all the same: the average moves on.
    board->readings[2].store(300);
    stdout_lines_of([] { board_sweep(nullptr); });
    // The ring now holds 100 and 300, so the average is 200. A sweep that skipped the store would
    // have left it at 100.
    EXPECT_EQ(board_config.adc_channels[2].raw_value, 200.0f);
}

TEST_F(BoardTest, OutOfRangeIndexesAndMissingRecordsChangeNothing) {
    // Enabled output 1, so that a state command that wrongly lands on it would show.
    DigitalOutput enabled = output_record("Pump", 1, 0, 0);
    board_set_digital_output(1, &enabled);

    AdcChannel channel{};
    snprintf(channel.name, sizeof channel.name, "Changed");
    channel.avg_samples = 4;
    DigitalInput input{};
    snprintf(input.name, sizeof input.name, "Changed");
    DigitalOutput output = output_record("Changed", 1, 1, 1);

    struct Case {
        const char *what;
        std::function<void()> call;
    };
    // Indexes are cut to their low byte before the range check, so 260 becomes 260 - 256 = 4, one
    // past the last input or output, and 261 becomes 5. Both are refused just as a plain 4 is.
    const Case cases[] = {
        {"channel 16", [&] { board_set_adc_channel(16, &channel); }},
        {"channel 255", [&] { board_set_adc_channel(255, &channel); }},
        {"missing channel record", [&] { board_set_adc_channel(0, nullptr); }},
        {"input 4", [&] { board_set_digital_input(4, &input); }},
        {"input 260 (low byte 4)", [&] { board_set_digital_input(260, &input); }},
        {"missing input record", [&] { board_set_digital_input(0, nullptr); }},
        {"output 4", [&] { board_set_digital_output(4, &output); }},
        {"output 260 (low byte 4)", [&] { board_set_digital_output(260, &output); }},
        {"missing output record", [&] { board_set_digital_output(0, nullptr); }},
        {"state of output 4", [] { board_set_output_state(4, 1); }},
        {"state of output 261 (low byte 5)", [] { board_set_output_state(261, 1); }},
        {"get into a missing record", [] { board_get_adc_channel(0, nullptr); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new snapshot for each case, so that a change made by one case is not blamed on those
        // after it.
        Records before = Records::take();
        uint64_t writes = total_writes();
        // Refused calls are silent: a caller gets no message that its index or record was ignored.
        EXPECT_EQ(stdout_lines_of(c.call), Lines{});
        EXPECT_TRUE(Records::take() == before);
        EXPECT_EQ(total_writes(), writes);
    }

    // A get with an index out of range leaves the caller's buffer as it was instead of clearing
    // it, so the caller has to initialize it beforehand.
    AdcChannel untouched;
    memset(&untouched, 0xAB, sizeof untouched);
    AdcChannel out = untouched;
    board_get_adc_channel(16, &out);
    EXPECT_EQ(memcmp(&out, &untouched, sizeof out), 0);
}

TEST_F(BoardTest, WiderIndexesUseTheirLowByte) {
    AdcChannel channel{};
    snprintf(channel.name, sizeof channel.name, "Wrapped");
    channel.avg_samples = 4;
    // 256 has the low byte 0 and so lands on channel 0. In the same way 259 below reaches input 3
    // and 257 reaches output 1.
    board_set_adc_channel(256, &channel);
    EXPECT_STREQ(board_config.adc_channels[0].name, "Wrapped");

    AdcChannel copy{};
    board_get_adc_channel(256, &copy);
    EXPECT_STREQ(copy.name, "Wrapped");

    DigitalInput input{};
    snprintf(input.name, sizeof input.name, "Door");
    board_set_digital_input(259, &input);
    EXPECT_STREQ(board_config.digital_inputs[3].name, "Door");

    // Enabled, because a state command to a disabled output would neither drive the line nor be
    // recorded.
    DigitalOutput output = output_record("Lamp", 1, 0, 0);
    board_set_digital_output(257, &output);
    EXPECT_STREQ(board_config.digital_outputs[1].name, "Lamp");
    board_set_output_state(257, 1);
    EXPECT_EQ(board->outputs[1].load(), 1u);
    EXPECT_EQ(board_config.digital_outputs[1].state, 1);
}

TEST_F(BoardTest, ReplacingAChannelGivesItANewEmptyRingOfTheNewSize) {
    // A reference into the store: it stays good across the replacement, because the record is
    // overwritten in place, but ch.ring has to be read again afterwards.
    AdcChannel &ch = board_config.adc_channels[3];
    for (int i = 0; i < 500; i++) sample_ring_push(ch.ring, i);
    ASSERT_EQ(ch.ring->count, 500u);

    // The record carries a ring of its own (the caller's): it is neither taken over nor
    // released.
    SampleRing *callers = sample_ring_new(5);
    ASSERT_NE(callers, nullptr);
    // Seven pushes into a ring of five leave its count at 5, the number checked after the call to
    // show that the caller's ring was not touched.
    for (int i = 0; i < 7; i++) sample_ring_push(callers, 10);

    AdcChannel record{};
    record.enabled = 1;
    snprintf(record.name, sizeof record.name, "Flow");
    snprintf(record.units, sizeof record.units, "l/min");
    record.avg_samples = 40;
    record.ring = callers;
    record.value = 1.5f;
    record.raw_value = 2.5f;
    record.calibration.curve_type = CURVE_POWER;
    record.calibration.a = 3.0f;
    record.calibration.points[1] = {1000.0f, 50.0f};
    EXPECT_EQ(stdout_lines_of([&] { board_set_adc_channel(3, &record); }), Lines{});

    ASSERT_NE(ch.ring, nullptr);
    EXPECT_NE(ch.ring, callers);
    EXPECT_EQ(ch.ring->count, 0u);
    EXPECT_EQ(ch.ring->capacity, 40u);
    // Reading the caller's ring here also relies on the store not having released it.
    EXPECT_EQ(callers->count, 5u);
    EXPECT_EQ(callers->capacity, 5u);
    EXPECT_EQ(ch.enabled, 1);
    EXPECT_STREQ(ch.name, "Flow");
    EXPECT_STREQ(ch.units, "l/min");
    EXPECT_EQ(ch.avg_samples, 40);
    // The last readings are taken from the record as given. They are not reset or worked out
    // again, even though the new ring is empty.
    EXPECT_EQ(ch.value, 1.5f);
    EXPECT_EQ(ch.raw_value, 2.5f);
    EXPECT_EQ(ch.calibration.curve_type, CURVE_POWER);
    EXPECT_EQ(ch.calibration.a, 3.0f);
    EXPECT_EQ(ch.calibration.points[1].measured, 50.0f);
    // The ring still belongs to the caller, so the test has to free it, and the record must drop
    // its pointer before it is used again below.
    sample_ring_free(callers);

    // A window of 0 gives a ring that keeps nothing.
    record.ring = nullptr;
    record.avg_samples = 0;
    board_set_adc_channel(3, &record);
    ASSERT_NE(ch.ring, nullptr);
    sample_ring_push(ch.ring, 700);
    EXPECT_EQ(ch.ring->count, 0u);
    // The mean of an empty ring is 0, not the result of dividing by a count of 0.
    EXPECT_EQ(sample_ring_mean(ch.ring), 0.0);
}

TEST_F(BoardTest, CopyPassedBackIsReplacedWithoutSharingTheStoresRing) {
    AdcChannel &ch = board_config.adc_channels[5];
    // Samples of 100 in the old ring would pull the mean checked at the end away from 4 if any
    // were carried over.
    for (int i = 0; i < 10; i++) sample_ring_push(ch.ring, 100);

    AdcChannel copy{};
    board_get_adc_channel(5, &copy);
    // The get copies the ring pointer, not the samples, so the copy does not own the ring and must
    // not free it.
    EXPECT_EQ(copy.ring, ch.ring) << "the copy still refers to the store's ring";
    EXPECT_STREQ(copy.name, "ADC_CH_5");
    snprintf(copy.name, sizeof copy.name, "Tank level");
    copy.avg_samples = 8;
    // Here the record's ring is the store's own, unlike a caller's separate ring. After the call
    // copy.ring refers to a ring the store has released and must not be used.
    board_set_adc_channel(5, &copy);

    // The store released its old ring once (a sanitizer build would catch a second
    // release) and holds a fresh one of the new size.
    ASSERT_NE(ch.ring, nullptr);
    EXPECT_EQ(ch.ring->count, 0u);
    EXPECT_EQ(ch.ring->capacity, 8u);
    EXPECT_STREQ(ch.name, "Tank level");
    for (int i = 0; i < 12; i++) sample_ring_push(ch.ring, 4);
    // The ring keeps the newest 8 of the 12 samples.
    EXPECT_EQ(ch.ring->count, 8u);
    EXPECT_EQ(sample_ring_mean(ch.ring), 4.0);
}

TEST_F(BoardTest, OutputStateWritesTheLevelOfAnEnabledOutputOnly) {
    struct Case {
        const char *what;
        uint8_t output, enabled, invert, initial_state;
        uint32_t initial_level;
        uint8_t state;
        bool written;
        uint32_t level;       // line level afterwards
        uint8_t final_state;  // recorded state afterwards
    };
    // The level written is the state, flipped when the output is inverted: on gives 0 for an
    // inverted output and 1 for a plain one. Each enabled case starts at the opposite level, so a
    // missing write shows. The disabled cases ask for a state other than the recorded one, and
    // neither line nor record may follow.
    const Case cases[] = {
        {"enabled inverted, on", 1, 1, 1, 0, 1, 1, true, 0, 1},
        {"enabled inverted, off", 1, 1, 1, 1, 0, 0, true, 1, 0},
        {"enabled plain, on", 2, 1, 0, 0, 0, 1, true, 1, 1},
        {"enabled plain, off", 2, 1, 0, 1, 1, 0, true, 0, 0},
        {"disabled, on", 3, 0, 0, 0, 0, 1, false, 0, 0},
        {"disabled inverted, off", 0, 0, 1, 1, 1, 0, false, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DigitalOutput record = output_record("Valve", c.enabled, c.invert, c.initial_state);
        board_set_digital_output(c.output, &record);
        // Sets the simulated line directly, and the write count is read after it, so that
        // preparing the case is not counted as a write by the command.
        board->outputs[c.output].store(c.initial_level);
        uint64_t writes = board->output_writes[c.output].load();

        EXPECT_EQ(stdout_lines_of([&] { board_set_output_state(c.output, c.state); }), Lines{});
        EXPECT_EQ(board->output_writes[c.output].load(), writes + (c.written ? 1 : 0));
        EXPECT_EQ(board->outputs[c.output].load(), c.level);
        EXPECT_EQ(board_config.digital_outputs[c.output].state, c.final_state);
    }
}

TEST_F(BoardTest, OutputStateIsRecordedEvenWhenTheLineWriteFails) {
    // Closes the lines, so that the write below fails on a bad descriptor.
    stdout_lines_of([] { gpio_cleanup(); });
    DigitalOutput record = output_record("Heater", 1, 0, 0);
    board_set_digital_output(0, &record);
    EXPECT_EQ(stdout_lines_of([] { board_set_output_state(0, 1); }),
              (Lines{std::string("Failed to write GPIO value: ") + strerror(EBADF), "Failed to write GPIO 0"}));
    // The recorded state is the last one commanded, not a confirmed level: here it says 1 while
    // the line is still at 0.
    EXPECT_EQ(board_config.digital_outputs[0].state, 1);
    EXPECT_EQ(board->outputs[0].load(), 0u);
}

// A line that cannot be read gives no level; the sweep counts such an input as low, as it
// always has (an inverting input thus as active), and the read says so on every sweep.
TEST_F(BoardTest, AnInputThatCannotBeReadCountsAsLowOnEverySweep) {
    DigitalInput input{};
    input.enabled = 1;
    board_set_digital_input(1, &input);
    input.invert_logic = 1;
    board_set_digital_input(3, &input);
    // With the lines high, a reading that did get through would give the opposite of the states
    // expected below.
    for (auto &level : board->inputs) level.store(1);
    stdout_lines_of([] { gpio_cleanup(); });
    // The reason is the platform's for a read on a closed line: EBADF from Linux, ENOSYS
    // from qemu-user, which does not know the ioctl.
    gpiohandle_data data{};
    // Makes the same request on descriptor -1 to learn the platform's error; errno is used at
    // once, before another call can change it.
    ASSERT_LT(ioctl(-1, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data), 0);
    const std::string failed = std::string("Failed to read GPIO value: ") + strerror(errno);
    // Two rounds, to show that the messages are not held back after the first failure.
    for (int sweep_number = 0; sweep_number < 2; sweep_number++) {
        BoardSweep sweep;
        memset(&sweep, 0x55, sizeof sweep);
        EXPECT_EQ(stdout_lines_of([&] { board_sweep(&sweep); }),
                  (Lines{failed, "Failed to read GPIO 5", failed, "Failed to read GPIO 7"}));
        // Bits 1 and 3 are set although both reads failed, so the mask tells which inputs were
        // swept, not which gave a real level.
        EXPECT_EQ(sweep.inputs_read, 0b1010);
        EXPECT_EQ(sweep.input_state[1], 0);
        EXPECT_EQ(sweep.input_state[3], 1);
        EXPECT_EQ(board_config.digital_inputs[1].value, 0.0f);
        EXPECT_EQ(board_config.digital_inputs[3].state, 1);
        EXPECT_EQ(board_config.digital_inputs[3].value, 1.0f);
    }
}

TEST_F(BoardTest, CleanupReleasesEverythingAndSwitchesEnabledOutputsOff) {
    // Outputs: 0 plain and on, 1 disabled, 2 inverted and on, 3 disabled but on.
    DigitalOutput plain = output_record("Pump", 1, 0, 0);
    DigitalOutput idle = output_record("Spare", 0, 0, 0);
    DigitalOutput inverted = output_record("Brake", 1, 1, 0);
    DigitalOutput off_but_on = output_record("Siren", 0, 0, 1);
    board_set_digital_output(0, &plain);
    board_set_digital_output(1, &idle);
    board_set_digital_output(2, &inverted);
    board_set_digital_output(3, &off_but_on);
    board_set_output_state(0, 1);
    board_set_output_state(2, 1);
    // The line is raised directly because a state command to a disabled output is ignored.
    board->outputs[3].store(1);
    ASSERT_EQ(board->outputs[0].load(), 1u);
    // Output 2 is inverted, so being switched on means level 0.
    ASSERT_EQ(board->outputs[2].load(), 0u);

    AdcChannel channel{};
    board_get_adc_channel(4, &channel);
    channel.enabled = 1;
    snprintf(channel.name, sizeof channel.name, "Pressure");
    board_set_adc_channel(4, &channel);

    // A fault table and a running detection thread for the cleanup to release.
    FaultTable *table = fault_table_create(2);
    FaultMonitor *monitor = fault_monitor_create();
    ASSERT_NE(table, nullptr);
    ASSERT_NE(monitor, nullptr);
    fault_monitor_set_table(monitor, table);
    int started = -1;
    // The monitor already has its table when its thread starts, and both are given to the engine
    // after the start has succeeded.
    stdout_lines_of([&] { started = fault_monitor_start(monitor); });
    ASSERT_EQ(started, 0);
    {
        // From here on the engine holds the table and the monitor, and the cleanup releases them;
        // the test must not free them itself. The braces drop the lock before the cleanup is
        // called.
        std::lock_guard guard(fault_engine.lock);
        fault_engine.table = table;
        fault_engine.monitor = monitor;
    }

    const Lines expected = {"Cleaning up Generic Board System", "Generic Board System cleanup complete"};
    uint64_t writes[4];
    // The second round shows that the cleanup can be repeated: with the rings, table and monitor
    // already gone, it prints the same lines and drives the enabled outputs once more.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "first cleanup" : "second cleanup");
        for (int i = 0; i < 4; i++) writes[i] = board->output_writes[i].load();
        EXPECT_EQ(stdout_lines_of([] { generic_board_cleanup(); }), expected);

        EXPECT_EQ(fault_engine.monitor, nullptr);
        EXPECT_EQ(fault_engine.table, nullptr);
        // The pointers are cleared as well as the rings released, so the next cleanup finds
        // nothing to release twice.
        for (const AdcChannel &ch : board_config.adc_channels) EXPECT_EQ(ch.ring, nullptr) << ch.name;

        // Enabled outputs go to logical 0 (the inverted one to level 1), every round.
        EXPECT_EQ(board->output_writes[0].load(), writes[0] + 1);
        EXPECT_EQ(board->output_writes[2].load(), writes[2] + 1);
        EXPECT_EQ(board->outputs[0].load(), 0u);
        EXPECT_EQ(board->outputs[2].load(), 1u);
        EXPECT_EQ(board_config.digital_outputs[0].state, 0);
        EXPECT_EQ(board_config.digital_outputs[2].state, 0);
        // Disabled outputs are left alone, their recorded state included.
        EXPECT_EQ(board->output_writes[1].load(), writes[1]);
        EXPECT_EQ(board->output_writes[3].load(), writes[3]);
        EXPECT_EQ(board->outputs[3].load(), 1u);
        EXPECT_EQ(board_config.digital_outputs[3].state, 1);

        // Everything else survives.
        EXPECT_STREQ(board_config.adc_channels[4].name, "Pressure");
        EXPECT_EQ(board_config.adc_channels[4].enabled, 1);
        EXPECT_STREQ(board_config.adc_channels[9].name, "ADC_CH_9");
        EXPECT_EQ(board_config.adc_channels[9].avg_samples, 2000);
        EXPECT_STREQ(board_config.digital_outputs[2].name, "Brake");
        EXPECT_EQ(board_config.digital_outputs[2].enabled, 1);
        EXPECT_STREQ(board_config.digital_inputs[1].name, "INPUT_1");
    }
}

}  // namespace
