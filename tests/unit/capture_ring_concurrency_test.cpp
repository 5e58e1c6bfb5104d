// The pre-trigger ring with its writer at full speed and a reader beside it: every sweep
// the reader is told is sound holds exactly what the writer wrote for it, however often
// the small ring wraps under the copy; and the ring's plain bookkeeping. Also run under
// ThreadSanitizer (label concurrency).
#include "capture/capture_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// What the writer writes for sweep n.
BoardSweep sweep_for(uint64_t n) {
    BoardSweep sweep{};
    sweep.time = timespec{static_cast<time_t>(n / 1000000000), static_cast<long>(n % 1000000000)};
    for (int c = 0; c < 16; c++) sweep.raw[c] = static_cast<int16_t>((n * 7 + static_cast<uint64_t>(c)) % 1025) - 1;
    for (int i = 0; i < 4; i++) sweep.input_state[i] = static_cast<uint8_t>((n >> i) & 1);
    sweep.inputs_read = static_cast<uint8_t>((n >> 2) & 0x0F);
    return sweep;
}

// Whether `got` is what the writer wrote for sweep n (an input that was not read reads 0).
bool holds(const CaptureSweep &got, uint64_t n) {
    const BoardSweep want = sweep_for(n);
    if (got.time_ns != static_cast<int64_t>(n)) return false;
    for (int c = 0; c < 16; c++)
        if (got.raw[c] != want.raw[c]) return false;
    uint8_t states = 0;
    for (int i = 0; i < 4; i++) states = static_cast<uint8_t>(states | (want.input_state[i] ? 1u : 0u) << i);
    return got.inputs_read == want.inputs_read && got.input_state == states;
}

TEST(CaptureRing, HoldsTheLastSweepsAndSaysWhichAreGone) {
    CaptureRing ring;
    ASSERT_TRUE(capture_ring_init(&ring, 8));
    EXPECT_EQ(capture_ring_bytes(8), 8u * 48u);
    std::vector<CaptureSweep> out(20);
    EXPECT_EQ(capture_ring_read(&ring, 0, 0, out.data()), 0u);  // nothing asked
    for (uint64_t n = 0; n < 5; n++) capture_ring_write(&ring, sweep_for(n));
    EXPECT_EQ(capture_ring_written(&ring), 5u);
    EXPECT_EQ(capture_ring_read(&ring, 0, 5, out.data()), 0u);
    for (uint64_t n = 0; n < 5; n++) EXPECT_TRUE(holds(out[n], n)) << n;
    for (uint64_t n = 5; n < 20; n++) capture_ring_write(&ring, sweep_for(n));
    // 20 written into 8 slots: 12..19 are held, and 12 is the writer's next slot, so the
    // sweeps from 13 on are sound.
    EXPECT_EQ(capture_ring_read(&ring, 0, 20, out.data()), 13u);
    for (uint64_t n = 13; n < 20; n++) EXPECT_TRUE(holds(out[n], n)) << n;
    EXPECT_EQ(capture_ring_read(&ring, 15, 18, out.data()), 15u);
    EXPECT_TRUE(holds(out[0], 15));
    EXPECT_EQ(capture_ring_read(&ring, 2, 9, out.data()), 9u);  // all of them gone
    capture_ring_destroy(&ring);
    EXPECT_EQ(ring.words, nullptr);
    EXPECT_EQ(capture_ring_read(&ring, 0, 3, out.data()), 3u);  // a ring without slots holds none
}

TEST(CaptureRing, ReaderBesideAWriterAtFullSpeed) {
    CaptureRing ring;
    ASSERT_TRUE(capture_ring_init(&ring, 64));
    constexpr uint64_t kSweeps = 2000000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint64_t n = 0; n < kSweeps; n++) capture_ring_write(&ring, sweep_for(n));
        done.store(true);
    });
    uint64_t reads = 0, sound_sweeps = 0, wrong = 0;
    std::vector<CaptureSweep> out(80);
    while (!done.load()) {
        const uint64_t written = capture_ring_written(&ring);
        const uint64_t from = written > 80 ? written - 80 : 0;
        const uint64_t sound = capture_ring_read(&ring, from, written, out.data());
        for (uint64_t n = sound; n < written; n++) wrong += holds(out[n - from], n) ? 0 : 1;
        sound_sweeps += written - sound;
        reads++;
    }
    writer.join();
    EXPECT_EQ(wrong, 0u) << "of " << sound_sweeps << " sweeps said to be sound, in " << reads << " reads";
    EXPECT_GT(reads, 0u);
    capture_ring_destroy(&ring);
}

}  // namespace
