// The board simulator itself, driven through the raw system calls: which state it uses,
// state files shared between mappings, and the protocol violations it must catch (the
// hardware tests rely on it staying quiet for correct use and speaking up otherwise).
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "boardsim/boardsim_client.h"
#include "support/sim_board.h"
#include "support/tempdir.h"

namespace {

// Both functions map the same file, so three mappings of one board are alive by the end. The
// markers written before the second create are what make its reset visible.
TEST(BoardSimState, CreateAttachAndResetShareOneBoard) {
    TempDir dir;
    const std::string path = dir.file("shared.sim");
    BoardSimState *creator = boardsim_state_create(path.c_str());
    ASSERT_NE(creator, nullptr) << strerror(errno);
    BoardSimState *other = boardsim_state_attach(path.c_str());
    ASSERT_NE(other, nullptr) << strerror(errno);

    // Each marker is written through one mapping and read through the other, so sharing is shown
    // in both directions. Both are nonzero, which leaves the reset below something to clear.
    creator->readings[9].store(777);
    other->inputs[2].store(1);
    EXPECT_EQ(other->readings[9].load(), 777u);
    EXPECT_EQ(creator->inputs[2].load(), 1u);

    // Creating again resets the same file in place: both mappings see it.
    BoardSimState *again = boardsim_state_create(path.c_str());
    // The third mapping comes from the same path, and the checks that follow read through the two
    // older pointers, which must stay usable across the reset.
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(other->readings[9].load(), 0u);
    EXPECT_EQ(creator->inputs[2].load(), 0u);
    // A reset is more than a fill with zeros: the SPI mode starts as all ones. Zero is itself a
    // valid mode, so a board whose mode was never set can be told from one set to mode 0.
    EXPECT_EQ(other->spi_mode[0].load(), ~0u);

    // Three calls returned a mapping, and each one gets its own detach, even though all of them
    // show the same file.
    boardsim_state_detach(again);
    boardsim_state_detach(other);
    boardsim_state_detach(creator);
}

// The content of a file decides whether it may be used. A missing file gives ENOENT on attach, a
// file holding something else gives EPROTO on attach and on create, and an empty file is accepted
// by create.
TEST(BoardSimState, ForeignFilesAreRefused) {
    TempDir dir;
    const std::string missing = dir.file("missing.sim");
    EXPECT_EQ(boardsim_state_attach(missing.c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);

    const std::string foreign = dir.file("foreign.sim");
    int fd = open(foreign.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Five bytes are enough to make the file neither empty nor a board state, the two contents
    // that create accepts.
    ASSERT_EQ(write(fd, "hello", 5), 5);
    close(fd);
    EXPECT_EQ(boardsim_state_attach(foreign.c_str()), nullptr);
    EXPECT_EQ(errno, EPROTO);
    // Create resets an existing state file in place, so it has to look at the content first.
    // Without this refusal a wrong path would cost the user that file.
    EXPECT_EQ(boardsim_state_create(foreign.c_str()), nullptr);
    EXPECT_EQ(errno, EPROTO);

    // An empty file (as mktemp leaves it) becomes a state file.
    const std::string empty = dir.file("empty.sim");
    fd = open(empty.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    BoardSimState *state = boardsim_state_create(empty.c_str());
    ASSERT_NE(state, nullptr);
    BoardSimState *attached = boardsim_state_attach(empty.c_str());
    EXPECT_NE(attached, nullptr);
    boardsim_state_detach(attached);
    boardsim_state_detach(state);
}

TEST(BoardSimPreload, WithoutAStateFileTheProcessGetsAQuietPrivateBoard) {
    ASSERT_TRUE(boardsim_preloaded());
    // Removed before the open, so that the open cannot find a state file named by the environment
    // and has to fall back to a board of its own.
    unsetenv(kBoardSimStateEnv);
    int fd = open("/dev/spidev0.1", O_RDWR);
    ASSERT_GE(fd, 0);
    // The request is well formed: first byte 01 and a clear low nibble in the second, the two
    // things the frame cases further down break. The receive bytes start as 9 so that an untouched
    // buffer cannot pass for a reading of 0.
    uint8_t tx[3] = {0x01, 0xC0, 0x00}, rx[3] = {9, 9, 9};
    spi_ioc_transfer transfer{};
    transfer.tx_buf = reinterpret_cast<uintptr_t>(tx);
    transfer.rx_buf = reinterpret_cast<uintptr_t>(rx);
    transfer.len = 3;
    transfer.speed_hz = 1000000;
    transfer.bits_per_word = 8;
    // For an SPI message the ioctl returns the number of bytes moved, here 3, and not 0 as many
    // other ioctls do.
    EXPECT_EQ(ioctl(fd, SPI_IOC_MESSAGE(1), &transfer), 3);
    // The OR of the three bytes is 0 only if each of them is 0, so this also shows that the 9s
    // were overwritten.
    EXPECT_EQ(rx[0] | rx[1] | rx[2], 0);
    EXPECT_EQ(close(fd), 0);
    // Paths that are not the board's are left alone.
    EXPECT_LT(open("/dev/spidev9.9", O_RDWR), 0);
}

// Gives each test a board with no violations, both devices open and one input line already held.
// The tests depend on that held line, both for the busy case and for ioctls on a line handle.
class BoardSimViolations : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed ASSERT here makes GoogleTest skip the test body, but TearDown still runs.
        ASSERT_TRUE(board.ok()) << "the board simulator is not preloaded";
        spi = open("/dev/spidev0.0", O_RDWR);
        chip = open("/dev/gpiochip0", O_RDWR);
        ASSERT_GE(spi, 0);
        ASSERT_GE(chip, 0);
        gpiohandle_request request{};
        request.lineoffsets[0] = 27;
        request.flags = 0x41;
        request.lines = 1;
        ASSERT_EQ(ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &request), 0);
        input_handle = request.fd;
        // The violation table counts up from 0, so the correct calls made in this setup must not
        // have recorded anything.
        ASSERT_EQ(board->violations.load(), 0u) << testing::PrintToString(board.violations());
    }
    void TearDown() override {
        close(input_handle);
        close(chip);
        close(spi);
    }

    // Builds a correct 3-byte transfer, and the cases then change one thing in it. Only the
    // addresses of the buffers are stored, so both arrays must outlive the ioctl. Fields not set
    // here, such as cs_change, are 0.
    spi_ioc_transfer transfer(uint8_t *tx, uint8_t *rx) const {
        spi_ioc_transfer t{};
        t.tx_buf = reinterpret_cast<uintptr_t>(tx);
        t.rx_buf = reinterpret_cast<uintptr_t>(rx);
        t.len = 3;
        t.speed_hz = 1000000;
        t.bits_per_word = 8;
        return t;
    }

    SimBoard board;
    // The -1 start values keep TearDown harmless after a setup that stopped early: close(-1) only
    // fails with EBADF, while 0 would close standard input.
    int spi = -1, chip = -1, input_handle = -1;
};

// Every case makes one wrong call on the same board and must add exactly one violation. Some wrong
// calls still succeed: mode 3 returns 0 and a bad frame returns 3, so the record is the only sign
// of them.
TEST_F(BoardSimViolations, WrongUseIsCountedAndNamed) {
    struct Case {
        const char *what;
        // The calls are stored, not made, while the table is built. They run one at a time in the
        // loop, where the count and text can be checked after each.
        std::function<int()> call;
        int result;  // -1: fails with `error`
        int error;
        const char *text;  // part of the recorded violation
    };
    uint8_t tx[3] = {0x01, 0x80, 0x00}, rx[3];
    uint8_t mode3 = 3, bits16 = 16;
    uint32_t speed = 500000;
    const Case cases[] = {
        {"SPI mode 3", [&] { return ioctl(spi, SPI_IOC_WR_MODE, &mode3); }, 0, 0, "SPI mode 3"},
        {"16 bits per word", [&] { return ioctl(spi, SPI_IOC_WR_BITS_PER_WORD, &bits16); }, 0, 0, "16 bits"},
        {"500 kHz", [&] { return ioctl(spi, SPI_IOC_WR_MAX_SPEED_HZ, &speed); }, 0, 0, "speed 500000"},
        {"reading the mode back", [&] { return ioctl(spi, SPI_IOC_RD_MODE, &mode3); }, -1, EINVAL, "unsupported ioctl"},
        {"two-transfer message",
         [&] {
             // The size of the transfer array is part of the ioctl number, so a message of two is
             // a different request from SPI_IOC_MESSAGE(1) and is reported as unsupported, not as
             // a bad transfer.
             spi_ioc_transfer two[2] = {transfer(tx, rx), transfer(tx, rx)};
             return ioctl(spi, SPI_IOC_MESSAGE(2), two);
         },
         -1, EINVAL, "unsupported ioctl"},
        {"transfer of 2 bytes",
         [&] {
             spi_ioc_transfer t = transfer(tx, rx);
             t.len = 2;
             return ioctl(spi, SPI_IOC_MESSAGE(1), &t);
         },
         -1, EINVAL, "transfer of 2 bytes"},
        {"chip select kept",
         [&] {
             spi_ioc_transfer t = transfer(tx, rx);
             t.cs_change = 1;
             return ioctl(spi, SPI_IOC_MESSAGE(1), &t);
         },
         3, 0, "cs_change 1"},
        {"frame without start bit",
         [&] {
             uint8_t bad[3] = {0x00, 0x80, 0x00};
             spi_ioc_transfer t = transfer(bad, rx);
             return ioctl(spi, SPI_IOC_MESSAGE(1), &t);
         },
         3, 0, "frame 00 80 00"},
        {"low nibble of byte 1 set",
         [&] {
             uint8_t bad[3] = {0x01, 0x85, 0x00};
             spi_ioc_transfer t = transfer(bad, rx);
             return ioctl(spi, SPI_IOC_MESSAGE(1), &t);
         },
         3, 0, "frame 01 85 00"},
        {"line the board does not use",
         [&] {
             gpiohandle_request request{};
             request.lineoffsets[0] = 3;
             request.flags = 0x41;
             request.lines = 1;
             return ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &request);
         },
         -1, EINVAL, "line 3"},
        {"line requested twice",
         [&] {
             gpiohandle_request request{};
             request.lineoffsets[0] = 27;
             request.flags = 0x41;
             request.lines = 1;
             return ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &request);
         },
         -1, EBUSY, "already held"},
        {"chip info",
         [&] {
             gpiochip_info info{};
             return ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info);
         },
         -1, EINVAL, "unsupported ioctl"},
        {"setting an input line",
         [&] {
             gpiohandle_data data{};
             data.values[0] = 1;
             return ioctl(input_handle, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data);
         },
         -1, EPERM, "input line"},
        {"line value on the chip",
         [&] {
             gpiohandle_data data{};
             return ioctl(chip, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data);
         },
         -1, EINVAL, "unsupported ioctl"},
        {"line value on a descriptor of no device",
         [&] {
             // Which error comes back depends on what standard error is connected to, a terminal
             // or a pipe for instance, so this case sets its error to -1 and errno is not
             // compared.
             gpiohandle_data data{};
             return ioctl(STDERR_FILENO, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data);
         },
         -1, -1, "no board device"},
    };
    uint32_t count = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        int result = c.call();
        // Saved at once, because the checks that follow may make calls that change errno.
        int error = errno;
        EXPECT_EQ(result, c.result);
        if (c.result == -1 && c.error != -1) {
            EXPECT_EQ(error, c.error) << strerror(error);
        }
        // The count goes up before the comparison: 1 after the first case, 15 after the last. A
        // case that records nothing or records twice also makes the later cases fail, so look at
        // the first failure.
        EXPECT_EQ(board->violations.load(), ++count);
        char text[kBoardSimViolationText] = "";
        // Index 0 is the newest violation, whatever the total. The text starts empty, so strstr
        // has a terminated string to search even if the call fails.
        EXPECT_TRUE(boardsim_violation_text(&board.state(), 0, text, sizeof text));
        EXPECT_NE(strstr(text, c.text), nullptr) << text;
    }
}

// The same ioctl on standard error counts as a violation above. Descriptor -1 is different: it
// gives plain EBADF and must leave the count at 0.
TEST_F(BoardSimViolations, ClosedDescriptorsAreTheNormalNotOpenPath) {
    gpiohandle_data data{};
    errno = 0;
    EXPECT_EQ(ioctl(-1, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(board->violations.load(), 0u) << testing::PrintToString(board.violations());
}


// Bus time: a transfer or line-value ioctl holds its caller at least the time set, on the
// monotonic clock; the environment sets it at the next device open; nothing else waits.
TEST_F(BoardSimViolations, BusTimeHoldsTheCallerOfEachTransferAndLineIoctl) {
    // Only lower bounds are checked on the result, since a busy machine can make a call take
    // longer but never shorter than the time it is held.
    auto elapsed_ns = [](const std::function<void()> &call) {
        uint64_t start = boardsim_now_ns();
        call();
        return boardsim_now_ns() - start;
    };
    uint8_t tx[3] = {0x01, 0x80, 0x00}, rx[3] = {};
    spi_ioc_transfer t = transfer(tx, rx);
    gpiohandle_data data{};
    // ASSERT_EQ needs a function returning void, and on failure it leaves this lambda only, not
    // the test.
    auto five_transfers = [&] {
        for (int i = 0; i < 5; i++) ASSERT_EQ(ioctl(spi, SPI_IOC_MESSAGE(1), &t), 3);
    };
    auto five_reads = [&] {
        for (int i = 0; i < 5; i++) ASSERT_EQ(ioctl(input_handle, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data), 0);
    };

    // 2,000,000 ns for each of five transfers gives the bound of 10,000,000 ns. The line reads
    // further down work the same way: five times 3,000,000 is 15,000,000.
    board->spi_transfer_ns.store(2000000);
    EXPECT_GE(elapsed_ns(five_transfers), 10000000u);
    board->spi_fail[0].store(1);  // a failed transfer takes the bus time too
    EXPECT_EQ(ioctl(spi, SPI_IOC_MESSAGE(1), &t), -1);
    // The 1 stored in spi_fail is used up by the failed call before, so this transfer succeeds
    // again and is held for its 2 ms.
    EXPECT_GE(elapsed_ns([&] { EXPECT_EQ(ioctl(spi, SPI_IOC_MESSAGE(1), &t), 3); }), 2000000u);
    board->gpio_ioctl_ns.store(3000000);
    EXPECT_GE(elapsed_ns(five_reads), 15000000u);

    // Set through the environment: stored into the state at the next device open; a value
    // out of range is ignored.
    board->spi_transfer_ns.store(0);
    // Both times are cleared first, so a nonzero value after the open can only have come from the
    // environment.
    board->gpio_ioctl_ns.store(0);
    setenv(kBoardSimSpiTransferNsEnv, "24000", 1);
    // One more than the largest accepted value, 1000000000. It must be ignored, which leaves the
    // line time at the 0 stored above, not at the limit.
    setenv(kBoardSimGpioIoctlNsEnv, "1000000001", 1);
    // The opening alone applies the variables, so the descriptor is closed without being used. It
    // is the other SPI device, yet the times change in the one state that the fixture reads.
    int other = open("/dev/spidev0.1", O_RDWR);
    ASSERT_GE(other, 0);
    close(other);
    // Removed again so that device opens in later tests of this process do not pick these times
    // up.
    unsetenv(kBoardSimSpiTransferNsEnv);
    unsetenv(kBoardSimGpioIoctlNsEnv);
    EXPECT_EQ(board->spi_transfer_ns.load(), kBoardSimRealSpiTransferNs);
    EXPECT_EQ(board->gpio_ioctl_ns.load(), 0u);
    EXPECT_EQ(board->violations.load(), 0u) << testing::PrintToString(board.violations());
}

// The whole text has to be a decimal number from 0 to 1000000000, both ends included. A unit, a
// sign, a leading space or an empty text is refused, although the strtoul family would let some of
// these through.
TEST(BoardSimState, BusTimeParsesWholeNanosecondsInRange) {
    struct Case {
        const char *text;
        bool ok;
        uint32_t ns;
    } cases[] = {
        {"0", true, 0},          {"24000", true, 24000}, {"1000000000", true, 1000000000},
        {"1000000001", false, 0}, {"-1", false, 0},      {"24us", false, 0},
        {"", false, 0},          {" 5", false, 0},       {"99999999999999999999", false, 0},
    };
    for (const Case &c : cases) {
        // No accepted case yields 7, so finding it afterwards shows that a refused text leaves the
        // output alone.
        uint32_t ns = 7;
        EXPECT_EQ(boardsim_parse_bus_ns(c.text, &ns), c.ok) << c.text;
        EXPECT_EQ(ns, c.ok ? c.ns : 7u) << c.text;
    }
}

}  // namespace
