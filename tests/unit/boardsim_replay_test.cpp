// The simulator's replay of a recorded capture, driven through the raw system calls as the
// agent makes them: the replay file's layout and the sweep playing at a time; each sweep
// of the reader plays one capture sweep for all its reads; a reading the capture lacks
// fails the transfer; inputs play their levels and keep them over a gap; the log notes
// every sweep; a stopped replay leaves the board at its last readings.
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "boardsim/boardsim_replay.h"
#include "support/sim_board.h"
#include "support/tempdir.h"

namespace {

// A replay file in `dir`: `times` (us), channel 0 and channel 3 readings, input 0 levels.
std::string write_replay(const TempDir &dir, const std::vector<uint32_t> &times, const std::vector<int16_t> &ch0,
                         const std::vector<int16_t> &ch3, const std::vector<int8_t> &in0, uint32_t log_capacity = 64) {
    const std::string path = dir.file("board.replay");
    const uint32_t n = static_cast<uint32_t>(times.size());
    const size_t size = boardsim_replay_size(n, 2, 1, log_capacity);
    std::vector<char> memory(size);
    BoardSimReplayHeader *replay = boardsim_replay_init(memory.data(), size, n, 0x9, 0x1, log_capacity);
    EXPECT_NE(replay, nullptr);
    if (!replay) return path;
    memcpy(boardsim_replay_times(replay), times.data(), n * sizeof(uint32_t));
    memcpy(boardsim_replay_readings(replay, 0), ch0.data(), n * sizeof(int16_t));
    memcpy(boardsim_replay_readings(replay, 3), ch3.data(), n * sizeof(int16_t));
    memcpy(boardsim_replay_levels(replay, 0), in0.data(), n);
    FILE *file = fopen(path.c_str(), "wb");
    EXPECT_TRUE(file && fwrite(memory.data(), 1, size, file) == size);
    if (file) fclose(file);
    return path;
}

class BoardSimReplay : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(board.ok()) << "the board simulator is not preloaded";
        spi = open("/dev/spidev0.0", O_RDWR);
        chip = open("/dev/gpiochip0", O_RDWR);
        ASSERT_GE(spi, 0);
        ASSERT_GE(chip, 0);
        gpiohandle_request request{};
        request.lineoffsets[0] = 27;  // input 0
        request.flags = 0x41;
        request.lines = 1;
        ASSERT_EQ(ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &request), 0);
        input = request.fd;
    }
    void TearDown() override {
        boardsim_replay_stop(&board.state());
        close(input);
        close(chip);
        close(spi);
        EXPECT_EQ(board->violations.load(), 0u) << testing::PrintToString(board.violations());
    }

    // A converter reading of channel `channel` (0-7); -1 with errno when the transfer fails.
    int read_channel(uint32_t channel) {
        uint8_t tx[3] = {0x01, static_cast<uint8_t>(0x80 | (channel << 4)), 0x00}, rx[3] = {};
        spi_ioc_transfer t{};
        t.tx_buf = reinterpret_cast<uintptr_t>(tx);
        t.rx_buf = reinterpret_cast<uintptr_t>(rx);
        t.len = 3;
        t.speed_hz = 1000000;
        t.bits_per_word = 8;
        if (ioctl(spi, SPI_IOC_MESSAGE(1), &t) != 3) return -1;
        return ((rx[1] & 0x03) << 8) | rx[2];
    }
    int read_input() {
        gpiohandle_data data{};
        return ioctl(input, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) == 0 ? data.values[0] : -1;
    }

    SimBoard board;
    TempDir dir;
    int spi = -1, chip = -1, input = -1;
};

}  // namespace

TEST(BoardSimReplayFile, LayoutValidityAndTheSweepPlayingAtATime) {
    const uint32_t times[4] = {0, 250, 500, 1000};
    const size_t size = boardsim_replay_size(4, 2, 1, 8);
    std::vector<char> memory(size);
    EXPECT_EQ(boardsim_replay_init(memory.data(), size - 1, 4, 0x9, 0x1, 8), nullptr) << "too small";
    EXPECT_EQ(boardsim_replay_init(memory.data(), size, 0, 0x9, 0x1, 8), nullptr) << "no sweeps";
    BoardSimReplayHeader *replay = boardsim_replay_init(memory.data(), size, 4, 0x9, 0x1, 8);
    ASSERT_NE(replay, nullptr);
    memcpy(boardsim_replay_times(replay), times, sizeof times);
    EXPECT_TRUE(boardsim_replay_valid(memory.data(), size));
    EXPECT_FALSE(boardsim_replay_valid(memory.data(), size - 1));
    EXPECT_NE(boardsim_replay_readings(replay, 0), nullptr);
    EXPECT_EQ(boardsim_replay_readings(replay, 3), boardsim_replay_readings(replay, 0) + 4);
    EXPECT_EQ(boardsim_replay_readings(replay, 1), nullptr);
    EXPECT_EQ(boardsim_replay_levels(replay, 1), nullptr);

    struct Case {
        int64_t elapsed_ns;
        uint32_t hint, sweep;
    } cases[] = {
        {-1, 0, 0}, {0, 0, 0}, {249999, 0, 0}, {250000, 0, 1}, {999999, 1, 2}, {1000000, 3, 3}, {5000000, 0, 3},
        {300000, 3, 1},  // a hint past the time is not trusted
    };
    for (const Case &c : cases)
        EXPECT_EQ(boardsim_replay_sweep_at(replay, c.elapsed_ns, c.hint), c.sweep) << c.elapsed_ns << " ns";

    boardsim_replay_times(replay)[2] = 100;  // times going back
    EXPECT_FALSE(boardsim_replay_valid(memory.data(), size));
    replay->magic = 0;
    EXPECT_FALSE(boardsim_replay_valid(memory.data(), size));
}

// Sweeps 20 ms apart, so that a read lands where it is meant to even on a loaded machine
// (each read is checked against the sweeps playing just before and just after it).
TEST_F(BoardSimReplay, EachSweepOfTheReaderPlaysTheCaptureSweepOfItsTime) {
    const std::vector<uint32_t> times = {0, 20000, 40000, 60000};
    const std::string path = write_replay(dir, times, {100, 200, -1, 400}, {110, 210, 310, 410}, {1, 0, -1, 1});
    board->readings[0].store(7);
    board->readings[5].store(555);  // a channel the capture does not hold
    // Room for the reads before the start even when the test is held up (a loaded machine,
    // an emulated one).
    const uint64_t start = boardsim_now_ns() + 200000000;
    ASSERT_TRUE(boardsim_replay_arm(&board.state(), path.c_str(), start));
    auto playing = [&](uint64_t now) -> int {
        return now < start ? 0 : static_cast<int>(std::min<uint64_t>((now - start) / 20000000, 3));
    };

    // Before the start: sweep 0.
    EXPECT_EQ(read_channel(0), 100);
    EXPECT_EQ(read_channel(3), 110);
    EXPECT_EQ(read_input(), 1);
    EXPECT_EQ(read_channel(5), 555);
    EXPECT_EQ(board->readings[0].load(), 100u) << "a played reading becomes the board's";

    // One sweep of the reader: channel 0, then (after the capture moved on) channel 3 and
    // the input still play the sweep channel 0 began with.
    while (boardsim_now_ns() < start + 21000000) usleep(1000);
    const uint64_t before = boardsim_now_ns();
    const int first = read_channel(0);
    const uint64_t after = boardsim_now_ns();
    const int sweep = first == 200 ? 1 : first == -1 ? 2 : -9;
    ASSERT_TRUE(sweep == playing(before) || sweep == playing(after)) << first;
    usleep(25000);
    EXPECT_EQ(read_channel(3), (sweep == 1 ? 210 : 310));
    // Sweep 2 has no level of input 0: it keeps the last one played (sweep 0's, read
    // before the start, when this is sweep 2).
    EXPECT_EQ(read_input(), sweep == 1 ? 0 : 1);

    // The next sweep of the reader begins with channel 0 again.
    while (playing(boardsim_now_ns()) < 2) usleep(1000);
    const uint64_t failed_at = boardsim_now_ns();
    errno = 0;
    const int missing = read_channel(0);
    if (playing(failed_at) == 2 && playing(boardsim_now_ns()) == 2) {
        EXPECT_EQ(missing, -1) << "the capture did not read channel 0 at sweep 2";
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(board->transfer_failures[0].load(), 1u);
    }
    while (playing(boardsim_now_ns()) < 3) usleep(1000);
    EXPECT_EQ(read_channel(0), 400);
    EXPECT_EQ(read_channel(3), 410);
    EXPECT_EQ(read_input(), 1);

    // Long after the end: the last sweep; then stopped, the board keeps it.
    usleep(30000);
    EXPECT_EQ(read_channel(0), 400);
    boardsim_replay_stop(&board.state());
    board->readings[3].store(333);
    EXPECT_EQ(read_channel(0), 400);
    EXPECT_EQ(read_channel(3), 333);

    // The log: one entry per sweep of the reader from the start on, the capture sweeps in
    // order, the last one read more than once.
    BoardSimReplayHeader *replay = boardsim_replay_map(path.c_str());
    ASSERT_NE(replay, nullptr);
    const uint32_t count = replay->log_count.load();
    const BoardSimReplayRead *log = boardsim_replay_log(replay);
    ASSERT_GE(count, 3u);
    EXPECT_EQ(log[0].sweep, sweep);
    for (uint32_t k = 1; k < count; k++) {
        EXPECT_GE(log[k].sweep, log[k - 1].sweep) << k;
        EXPECT_GT(log[k].time_ns, log[k - 1].time_ns) << k;
    }
    EXPECT_EQ(log[count - 1].sweep, 3);
    boardsim_replay_unmap(replay);
}

TEST_F(BoardSimReplay, AReplayFileThatIsNoneIsSaidAndTheBoardPlaysOn) {
    const std::string path = dir.file("junk.replay");
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_TRUE(file);
    fputs("not a replay file, whatever its length, it has no header worth the name at all....", file);
    fclose(file);
    board->readings[0].store(77);
    ASSERT_TRUE(boardsim_replay_arm(&board.state(), path.c_str(), boardsim_now_ns()));
    EXPECT_EQ(read_channel(0), 77);
    EXPECT_EQ(boardsim_replay_map(path.c_str()), nullptr);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_FALSE(boardsim_replay_arm(&board.state(), std::string(300, 'x').c_str(), 1)) << "path too long";
}
