// The SPI converter access against the board simulator: device set-up and its failures,
// the exact MCP3008 frames, decoding of the received bytes, and the closed-device paths.
#include "hw/spi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/sim_board.h"

namespace {

using Lines = std::vector<std::string>;

// Takes the error as an argument instead of reading errno, and lets strerror word it, so the
// expected lines match the C library's own text.
std::string with_error(const std::string &text, int error) { return text + strerror(error); }

// GoogleTest builds a new fixture for each test, but spi_fds is global and outlives it. TearDown
// therefore closes the devices, so that no test starts with descriptors left open by the one
// before.
class SpiTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(board.ok()) << "the board simulator is not preloaded"; }

    // Cleans up before looking at the violations, so those raised by closing the devices count
    // too. It may follow a test that has already cleaned up, because a repeated spi_cleanup closes
    // nothing more; its output is captured and dropped.
    void TearDown() override {
        stdout_lines_of([] { spi_cleanup(); });
        if (expect_no_violations) {
            EXPECT_EQ(board->violations.load(), 0u) << testing::PrintToString(board.violations());
        }
    }

    // spi_init with its lines captured.
    Lines init() { return stdout_lines_of([] { spi_init(); }); }

    SimBoard board;
    bool expect_no_violations = true;
};

// Compares the whole list of lines, so a missing, extra or reordered step fails; then checks the
// settings the simulator recorded for each device: mode 0, 8 bits per word, 1 MHz.
TEST_F(SpiTest, InitConfiguresBothDevicesInOrder) {
    EXPECT_EQ(init(), (Lines{"Initializing SPI devices", "Configuring SPI device /dev/spidev0.0",
                             "SPI device /dev/spidev0.0 initialized successfully",
                             "Configuring SPI device /dev/spidev0.1",
                             "SPI device /dev/spidev0.1 initialized successfully"}));
    for (int device = 0; device < 2; device++) {
        SCOPED_TRACE(device);
        EXPECT_GE(spi_fds[device], 0);
        EXPECT_EQ(board->opens[device].load(), 1u);
        EXPECT_EQ(board->spi_mode[device].load(), 0u);
        EXPECT_EQ(board->spi_bits[device].load(), 8u);
        EXPECT_EQ(board->spi_speed[device].load(), 1000000u);
    }
    // Two valid descriptors could still be the same one, which would send both converters' traffic
    // to one device.
    EXPECT_NE(spi_fds[0], spi_fds[1]);
}

TEST_F(SpiTest, EachChannelSendsItsFrameToItsConverter) {
    struct Case {
        int channel;
        uint32_t device;
        uint8_t frame[3];
    };
    // Channels 0-7 belong to device 0 and 8-15 to device 1. The middle byte is 0x80 with the
    // channel modulo 8 in bits 6-4: channel 5 gives 0x80 | 0x50 = 0xD0, and channel 15 is input 7
    // of device 1, 0xF0.
    const Case cases[] = {
        {0, 0, {0x01, 0x80, 0x00}},
        {5, 0, {0x01, 0xD0, 0x00}},
        {7, 0, {0x01, 0xF0, 0x00}},
        {8, 1, {0x01, 0x80, 0x00}},
        {15, 1, {0x01, 0xF0, 0x00}},
    };
    init();
    // Gives each channel its own value, from 100 to 850 and so within 10 bits, so that reading the
    // wrong channel shows up as a wrong result.
    for (int channel = 0; channel < 16; channel++) board->readings[channel].store(100u + channel * 50u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.channel);
        // The counters run on across the cases, so each case compares with its own starting point:
        // one more transfer on its device, none on the other.
        uint64_t before[2] = {board->transfers[0].load(), board->transfers[1].load()};
        int result = 0;
        EXPECT_EQ(stdout_lines_of([&] { result = adc_read_channel(c.channel); }), Lines{});
        EXPECT_EQ(result, 100 + c.channel * 50);
        EXPECT_EQ(board->transfers[c.device].load(), before[c.device] + 1);
        EXPECT_EQ(board->transfers[1 - c.device].load(), before[1 - c.device]);
        uint8_t frame[3];
        boardsim_last_frame(&board.state(), c.device, frame);
        EXPECT_EQ(frame[0], c.frame[0]);
        EXPECT_EQ(frame[1], c.frame[1]);
        EXPECT_EQ(frame[2], c.frame[2]);
        EXPECT_EQ(board->channel_reads[c.channel].load(), 1u);
    }
}

TEST_F(SpiTest, ResultIsTheLowTwoBitsOfByteOneAndByteTwo) {
    struct Case {
        const char *what;
        uint32_t reading;
        uint32_t junk;  // received byte 0, and bits 7-2 of byte 1
        uint8_t received[3];
        int result;
    };
    // 528 is 0x210: byte 1 carries 2 and byte 2 carries 0x10, and 2 * 256 + 16 = 528. With junk
    // 0xFC byte 1 arrives as 0xFE, whose low two bits are still 2.
    const Case cases[] = {
        {"all ones", 1023, 0xFF, {0xFF, 0xFF, 0xFF}, 1023},
        {"528 clean", 528, 0x00, {0x00, 0x02, 0x10}, 528},
        {"528 with junk above bit 1", 528, 0xFC, {0xFC, 0xFE, 0x10}, 528},
        {"0 with junk everywhere", 0, 0xFF, {0xFF, 0xFC, 0x00}, 0},
        {"255 with junk", 255, 0xA4, {0xA4, 0xA4, 0xFF}, 255},
        {"768", 768, 0x00, {0x00, 0x03, 0x00}, 768},
    };
    init();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        board->readings[3].store(c.reading);
        board->rx_junk[0].store(c.junk);
        // 0xB0 is 0x80 | 3 << 4, the request for channel 3, whose reading was set above.
        const uint8_t tx[3] = {0x01, 0xB0, 0x00};
        // 0x55 appears in no expected frame, so a byte the transfer leaves unwritten is noticed.
        uint8_t rx[3] = {0x55, 0x55, 0x55};
        ASSERT_EQ(spi_transfer(0, tx, rx, 3), 0);
        EXPECT_EQ(rx[0], c.received[0]);
        EXPECT_EQ(rx[1], c.received[1]);
        EXPECT_EQ(rx[2], c.received[2]);
        // The junk is still set, so this second transfer checks that adc_read_channel masks it
        // out, where spi_transfer hands it over raw.
        EXPECT_EQ(adc_read_channel(3), c.result);
    }
}

TEST_F(SpiTest, ChannelsOutsideZeroToFifteenFailSilently) {
    init();
    // 16 and -1 lie just outside the range; INT_MIN and INT_MAX are the extremes of the type.
    for (int channel : {16, -1, 255, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(channel);
        int result = 0;
        EXPECT_EQ(stdout_lines_of([&] { result = adc_read_channel(channel); }), Lines{});
        EXPECT_EQ(result, -1);
    }
    // No transfer on either device: the channel is rejected before anything is sent.
    EXPECT_EQ(board->transfers[0].load(), 0u);
    EXPECT_EQ(board->transfers[1].load(), 0u);
}

// Runs without spi_init, yet index 7 is reported as invalid and not as uninitialized: the index is
// checked before the device's state is considered. Index 2 is the first one past the two devices.
TEST_F(SpiTest, InvalidDeviceIndexIsRefused) {
    int results[2] = {0, 0};
    const uint8_t tx[3] = {0x01, 0x80, 0x00};
    uint8_t rx[3];
    EXPECT_EQ(stdout_lines_of([&] {
                  results[0] = spi_device_init(2);
                  results[1] = spi_transfer(7, tx, rx, 3);
              }),
              (Lines{"Invalid SPI device 2", "Invalid SPI device 7"}));
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(results[1], -1);
    EXPECT_EQ(board->opens[0].load() + board->opens[1].load(), 0u);
}

TEST_F(SpiTest, MissingSecondConverterLeavesTheFirstWorking) {
    // The mask has one bit per device; this one hides only the second converter.
    board->missing.store(1u << BOARDSIM_SPI1);
    EXPECT_EQ(init(), (Lines{"Initializing SPI devices", "Configuring SPI device /dev/spidev0.0",
                             "SPI device /dev/spidev0.0 initialized successfully",
                             "Configuring SPI device /dev/spidev0.1",
                             with_error("Failed to open SPI device /dev/spidev0.1: ", ENOENT),
                             "Warning: Failed to initialize SPI device 1"}));
    EXPECT_GE(spi_fds[0], 0);
    EXPECT_EQ(spi_fds[1], -1);
    for (int channel = 0; channel < 16; channel++) board->readings[channel].store(200u + channel);
    for (int channel = 0; channel < 16; channel++) {
        SCOPED_TRACE(channel);
        int result = 0;
        Lines lines = stdout_lines_of([&] { result = adc_read_channel(channel); });
        if (channel < 8) {
            EXPECT_EQ(result, 200 + channel);
            EXPECT_EQ(lines, Lines{});
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(lines, Lines{"SPI device 1 not initialized"});
        }
    }
    // One transfer for each of channels 0-7. The single open failure below shows that reading
    // channels 8-15 does not try to open the device again.
    EXPECT_EQ(board->transfers[0].load(), 8u);
    EXPECT_EQ(board->open_failures[1].load(), 1u);
}

TEST_F(SpiTest, FailedSettingClosesTheDeviceAndSkipsLaterSettings) {
    struct Case {
        uint32_t failing;
        const char *message;
        // The settings are made in the order mode, bits, speed, so a failure at bits leaves mode 0
        // recorded and the other two at ~0u.
        uint32_t mode, bits, speed;  // recorded settings afterwards (~0u never set)
    };
    const Case cases[] = {
        {kBoardSimFailMode, "Failed to set SPI mode for /dev/spidev0.0: ", ~0u, ~0u, ~0u},
        {kBoardSimFailBits, "Failed to set SPI bits per word for /dev/spidev0.0: ", 0, ~0u, ~0u},
        {kBoardSimFailSpeed, "Failed to set SPI speed for /dev/spidev0.0: ", 0, 8, ~0u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Clears the counters and recorded settings, so that the single open and close expected
        // below belong to this case alone.
        boardsim_state_reset(&board.state());
        board->spi_setting_fail[0].store(c.failing);
        int result = 0;
        EXPECT_EQ(stdout_lines_of([&] { result = spi_device_init(0); }),
                  (Lines{"Configuring SPI device /dev/spidev0.0", with_error(c.message, EINVAL)}));
        EXPECT_EQ(result, -1);
        EXPECT_EQ(spi_fds[0], -1);
        EXPECT_EQ(board->opens[0].load(), 1u);
        // The close matches the open above, so a device that fails half-way leaves no descriptor
        // behind.
        EXPECT_EQ(board->closes[0].load(), 1u);
        EXPECT_EQ(board->spi_mode[0].load(), c.mode);
        EXPECT_EQ(board->spi_bits[0].load(), c.bits);
        EXPECT_EQ(board->spi_speed[0].load(), c.speed);
        EXPECT_EQ(stdout_lines_of([&] { result = adc_read_channel(2); }), Lines{"SPI device 0 not initialized"});
        EXPECT_EQ(result, -1);
    }
    // The warning of spi_init names the failed device; the other one comes up.
    boardsim_state_reset(&board.state());
    board->spi_setting_fail[1].store(kBoardSimFailSpeed);
    Lines lines = init();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4], with_error("Failed to set SPI speed for /dev/spidev0.1: ", EINVAL));
    EXPECT_EQ(lines[5], "Warning: Failed to initialize SPI device 1");
    EXPECT_GE(spi_fds[0], 0);
    EXPECT_EQ(spi_fds[1], -1);
}

TEST_F(SpiTest, FailedTransferIsReportedAndNotRetried) {
    init();
    board->readings[12].store(321);
    // Makes the next two transfers on device 1 fail; the third goes through.
    board->spi_fail[1].store(2);
    int results[3] = {0, 0, 0};
    const std::string failed = with_error("SPI transfer failed on device 1: ", EIO);
    EXPECT_EQ(stdout_lines_of([&] {
                  for (int &result : results) result = adc_read_channel(12);
              }),
              (Lines{failed, failed}));
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(results[1], -1);
    EXPECT_EQ(results[2], 321);
    EXPECT_EQ(board->transfer_failures[1].load(), 2u);
    // Three calls make two failures and one success. Had the first call retried, it would have
    // used up the failures itself and results[0] would not be -1.
    EXPECT_EQ(board->transfers[1].load(), 1u);
}

TEST_F(SpiTest, CleanupClosesBothDevicesAndTransfersReportNotInitialised) {
    init();
    EXPECT_EQ(stdout_lines_of([] { spi_cleanup(); }), Lines{"Cleaning up SPI devices"});
    // -1 marks a closed device; the reads below depend on it to report "not initialized" instead
    // of using an old descriptor.
    EXPECT_EQ(spi_fds[0], -1);
    EXPECT_EQ(spi_fds[1], -1);
    EXPECT_EQ(board->closes[0].load(), 1u);
    EXPECT_EQ(board->closes[1].load(), 1u);

    int results[3] = {0, 0, 0};
    const uint8_t tx[3] = {0x01, 0x80, 0x00};
    uint8_t rx[3];
    EXPECT_EQ(stdout_lines_of([&] {
                  results[0] = adc_read_channel(0);
                  results[1] = adc_read_channel(9);
                  results[2] = spi_transfer(0, tx, rx, 3);
              }),
              (Lines{"SPI device 0 not initialized", "SPI device 1 not initialized", "SPI device 0 not initialized"}));
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(results[1], -1);
    EXPECT_EQ(results[2], -1);

    // A second cleanup closes nothing more.
    EXPECT_EQ(stdout_lines_of([] { spi_cleanup(); }), Lines{"Cleaning up SPI devices"});
    // Still one close per device, so the second cleanup skipped both; and the three refused calls
    // above sent nothing.
    EXPECT_EQ(board->closes[0].load() + board->closes[1].load(), 2u);
    EXPECT_EQ(board->transfers[0].load() + board->transfers[1].load(), 0u);
}

}  // namespace
