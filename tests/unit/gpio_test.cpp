// GPIO line access and the hardware start-up and shutdown against the board simulator:
// line requests and their order, reads and writes by table index, a failed request, a
// missing chip, cleanup, and sleep_ms (util/clock.h), which a pulse holds a line for.
#include "hw/gpio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hw/hardware.h"
#include "hw/spi.h"
#include "support/capture.h"
#include "support/sim_board.h"
#include "util/clock.h"

namespace {

using Lines = std::vector<std::string>;

// The message is taken from strerror at run time, so the expected lines follow the C library's own
// wording.
std::string with_error(const std::string &text, int error) { return text + strerror(error); }

const Lines kLineRequests = {"Configuring GPIO 24", "Configuring GPIO 16", "Configuring GPIO 20",
                             "Configuring GPIO 21", "Configuring GPIO 27", "Configuring GPIO 17",
                             "Configuring GPIO 4",  "Configuring GPIO 5"};

// Each test gets its own SimBoard but shares the global chip descriptor and line table of the GPIO
// code, so TearDown has to release them for the next test.
class GpioTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(board.ok()) << "the board simulator is not preloaded"; }

    void TearDown() override {
        // Cleanup runs before the count is read, so a violation the simulator notes during release
        // is reported too.
        stdout_lines_of([] { hardware_cleanup(); });
        EXPECT_EQ(board->violations.load(), 0u) << testing::PrintToString(board.violations());
    }

    Lines init() { return stdout_lines_of([] { gpio_init(); }); }

    // The physical levels of the four outputs as the board sees them.
    std::vector<uint32_t> output_levels() const {
        return {board->outputs[0].load(), board->outputs[1].load(), board->outputs[2].load(),
                board->outputs[3].load()};
    }

    SimBoard board;
};

TEST_F(GpioTest, HardwareInitRequestsEveryLineInTableOrderThenOpensTheConverters) {
    Lines lines = stdout_lines_of([] { hardware_init(); });
    Lines expected = kLineRequests;
    expected.insert(expected.end(),
                    {"GPIO event setup successful", "Initializing SPI devices", "Configuring SPI device /dev/spidev0.0",
                     "SPI device /dev/spidev0.0 initialized successfully", "Configuring SPI device /dev/spidev0.1",
                     "SPI device /dev/spidev0.1 initialized successfully"});
    EXPECT_EQ(lines, expected);

    EXPECT_GE(gpio_chip_fd, 0);
    // A set drops duplicates: the chip and 8 lines give 9 only if no two share a descriptor.
    std::set<int32_t> fds{gpio_chip_fd};
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        const GpioLine &line = gpio_lines[i];
        EXPECT_GE(line.fd, 0);
        fds.insert(line.fd);
        // The simulator's arrays are indexed by line number here, not by the table index i.
        EXPECT_EQ(board->line_requests[line.line].load(), 1u);
        EXPECT_EQ(board->line_flags[line.line].load(), i < 4 ? 0x02u : 0x41u);
        EXPECT_EQ(line.is_output, i < 4 ? 1 : 0);
    }
    EXPECT_EQ(fds.size(), 9u) << "every handle is a descriptor of its own";
    EXPECT_GE(spi_fds[0], 0);
    EXPECT_GE(spi_fds[1], 0);
}

TEST_F(GpioTest, RequestDrivesOutputsLowWhateverTheirEarlierLevel) {
    // Every output starts high, so the zeros below can only come from the line requests.
    for (auto &level : board->outputs) level.store(1);
    init();
    EXPECT_EQ(output_levels(), (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST_F(GpioTest, WritesSetExactlyTheirOutputLine) {
    init();
    for (uint8_t index = 0; index < 4; index++) {
        SCOPED_TRACE(static_cast<int>(index));
        std::vector<uint32_t> high = {0, 0, 0, 0};
        high[index] = 1;
        EXPECT_EQ(stdout_lines_of([&] { gpio_write(index, 1); }), Lines{});
        EXPECT_EQ(output_levels(), high);
        gpio_write(index, 0);
        EXPECT_EQ(output_levels(), (std::vector<uint32_t>{0, 0, 0, 0}));
    }
    // Index 2 is line 20: one write, one change to high.
    gpio_write(2, 1);
    EXPECT_EQ(board->outputs[boardsim_output_of_line(20)].load(), 1u);
    // Three writes to index 2: high and low in the loop, then the one above. The low level set by
    // the line request is not counted as a write.
    EXPECT_EQ(board->output_writes[2].load(), 3u);
}

TEST_F(GpioTest, ReadsReturnTheirInputLine) {
    init();
    for (uint8_t index = 4; index < 8; index++) {
        SCOPED_TRACE(static_cast<int>(index));
        EXPECT_EQ(gpio_read(index), 0) << "an open input reads low (pull-down)";
        // The simulator numbers its inputs from 0, so table index 4 is its input 0.
        board->inputs[index - 4].store(1);
        int levels[8] = {};
        // All four inputs are read while one is high, which would show two indexes mapped to the
        // same line.
        EXPECT_EQ(stdout_lines_of([&] {
                      for (uint8_t other = 4; other < 8; other++) levels[other] = gpio_read(other);
                  }),
                  Lines{});
        for (uint8_t other = 4; other < 8; other++) EXPECT_EQ(levels[other], other == index ? 1 : 0) << int{other};
        board->inputs[index - 4].store(0);
    }
    // Index 5 is line 17.
    board->inputs[boardsim_input_of_line(17)].store(1);
    EXPECT_EQ(gpio_read(5), 1);
}

TEST_F(GpioTest, FailedRequestOfLine27LeavesOutputsWorkingAndInputsReadingLow) {
    // Bit n of the mask makes the request of line n fail; 27 is index 4, the first input.
    board->line_request_fail.store(uint64_t{1} << 27);
    Lines expected(kLineRequests.begin(), kLineRequests.begin() + 5);
    expected.push_back(with_error("Failed to configure GPIO: ", EBUSY));
    EXPECT_EQ(init(), expected);
    // The chip is closed after the failure, but the four line handles already granted are
    // descriptors of their own and go on working.
    EXPECT_EQ(gpio_chip_fd, -1);
    EXPECT_EQ(board->closes[BOARDSIM_CHIP].load(), 1u);
    for (int i = 4; i < 8; i++) EXPECT_EQ(gpio_lines[i].fd, -1) << i;

    for (uint8_t index = 0; index < 4; index++) {
        EXPECT_EQ(stdout_lines_of([&] { gpio_write(index, 1); }), Lines{});
    }
    EXPECT_EQ(output_levels(), (std::vector<uint32_t>{1, 1, 1, 1}));

    // All inputs are high, so a read that reached the board would give 1 and not the failure
    // value.
    for (auto &level : board->inputs) level.store(1);
    for (uint8_t index = 4; index < 8; index++) {
        SCOPED_TRACE(static_cast<int>(index));
        int level = -1;
        EXPECT_EQ(stdout_lines_of([&] { level = gpio_read(index); }),
                  (Lines{with_error("Failed to read GPIO value: ", EBADF),
                         "Failed to read GPIO " + std::to_string(index)}));
        EXPECT_EQ(level, kGpioReadFailed) << "a failed read is never low";
    }

    // Cleanup releases the four handles and does not close the chip a second time.
    EXPECT_EQ(stdout_lines_of([] { gpio_cleanup(); }), Lines{});
    EXPECT_EQ(board->closes[BOARDSIM_LINES].load(), 4u);
    EXPECT_EQ(board->closes[BOARDSIM_CHIP].load(), 1u);
}

TEST_F(GpioTest, MissingChipFailsEveryLineButSpiStillStarts) {
    // Only the chip is absent, so its open fails with ENOENT and the SPI devices are not affected.
    board->missing.store(1u << BOARDSIM_CHIP);
    Lines lines = stdout_lines_of([] { hardware_init(); });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], with_error("Failed to open GPIO device: ", ENOENT));
    EXPECT_EQ(Lines(lines.begin() + 1, lines.end()),
              (Lines{"Initializing SPI devices", "Configuring SPI device /dev/spidev0.0",
                     "SPI device /dev/spidev0.0 initialized successfully", "Configuring SPI device /dev/spidev0.1",
                     "SPI device /dev/spidev0.1 initialized successfully"}));
    EXPECT_EQ(board->opens[BOARDSIM_LINES].load(), 0u);

    for (uint8_t index = 0; index < 8; index++) {
        SCOPED_TRACE(static_cast<int>(index));
        const std::string number = std::to_string(index);
        if (index < 4) {
            // Without a chip no line has a valid descriptor, so writes and reads alike fail with
            // EBADF and name the table index.
            EXPECT_EQ(stdout_lines_of([&] { gpio_write(index, 1); }),
                      (Lines{with_error("Failed to write GPIO value: ", EBADF), "Failed to write GPIO " + number}));
        } else {
            int level = -1;
            EXPECT_EQ(stdout_lines_of([&] { level = gpio_read(index); }),
                      (Lines{with_error("Failed to read GPIO value: ", EBADF), "Failed to read GPIO " + number}));
            EXPECT_EQ(level, kGpioReadFailed) << "a failed read is never low";
        }
    }
    EXPECT_EQ(output_levels(), (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST_F(GpioTest, CleanupReleasesEveryHandleAndTheChipSilently) {
    init();
    EXPECT_EQ(stdout_lines_of([] { hardware_cleanup(); }), Lines{"Cleaning up SPI devices"});
    EXPECT_EQ(gpio_chip_fd, -1);
    for (const GpioLine &line : gpio_lines) EXPECT_EQ(line.fd, -1) << line.line;
    // Eight line handles and one chip, each closed once. The second cleanup below must leave the
    // line count alone, since a descriptor number closed twice could by then belong to another
    // file.
    EXPECT_EQ(board->closes[BOARDSIM_LINES].load(), 8u);
    EXPECT_EQ(board->closes[BOARDSIM_CHIP].load(), 1u);

    // Again: nothing more is closed, and the lines can be requested anew.
    stdout_lines_of([] { gpio_cleanup(); });
    EXPECT_EQ(board->closes[BOARDSIM_LINES].load(), 8u);
    EXPECT_EQ(init().back(), "GPIO event setup successful");
    // Eight line handles from each of the two gpio_init() calls.
    EXPECT_EQ(board->opens[BOARDSIM_LINES].load(), 16u);
}

TEST_F(GpioTest, SleepMsSpacesTwoWritesByAtLeastItsTime) {
    init();
    struct Case {
        int32_t ms;
        uint64_t at_least_ns;
    };
    // The times are lower bounds only: 250 ms is 250000000 ns, and zero may return at once.
    const Case cases[] = {{250, 250000000u}, {1, 1000000u}, {0, 0u}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms);
        gpio_write(1, 1);
        sleep_ms(c.ms);
        gpio_write(1, 0);
        BoardSimChange high{}, low{};
        // The offset counts back from the newest change, so 1 is the high edge and 0 the low one.
        ASSERT_TRUE(boardsim_output_change(&board.state(), 1, 1, &high));
        ASSERT_TRUE(boardsim_output_change(&board.state(), 1, 0, &low));
        EXPECT_EQ(high.level, 1u);
        EXPECT_EQ(low.level, 0u);
        EXPECT_GE(low.time_ns - high.time_ns, c.at_least_ns);
    }
    // Negative times (outside what the callers pass) return at once instead of sleeping
    // for the unsigned reading of the product.
    uint64_t start = boardsim_now_ns();
    sleep_ms(-5);
    // The limit of one second is wide enough for a slow machine and still far below the sleep an
    // unsigned reading would cause.
    EXPECT_LT(boardsim_now_ns() - start, 1000000000u);
}

}  // namespace
