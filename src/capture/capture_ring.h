// The pre-trigger ring: the last sweeps of the acquisition cycle (each sweep's start time,
// every channel's raw reading and every input's state), in a fixed ring allocated once, so
// that a capture can reach back before its trigger.
//
// One writer, any number of readers, no lock: the acquisition cycle writes each sweep with
// a few plain stores into its slot and then publishes the count of sweeps written; a
// reader copies the slots it wants and checks, after copying, which of them the writer may
// have overwritten meanwhile (a sequence lock whose sequence is the count itself). The
// writer never waits for a reader.
//
// Threads: capture_ring_write on the acquisition thread only; capture_ring_written and
// capture_ring_read on any thread; init and destroy while no other thread uses the ring.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "board/board.h"

// One sweep as read back from the ring.
struct CaptureSweep {
    int64_t time_ns;      // start of the sweep on the monotonic clock
    int16_t raw[16];      // each channel's reading 0-1023, -1 when not read
    uint8_t input_state;  // bit i: input i's logical state (0 when not read)
    uint8_t inputs_read;  // bit i: input i was read
};

// Words of one slot: the time, the 16 readings four to a word, the input bits.
inline constexpr int kCaptureSlotWords = 6;

struct CaptureRing {
    uint64_t *words = nullptr;          // capacity x kCaptureSlotWords (malloc)
    uint32_t capacity = 0;              // slots
    std::atomic<uint64_t> written{0};   // sweeps written since the ring was set up
};

// Bytes a ring of `capacity` slots takes.
[[nodiscard]] constexpr size_t capture_ring_bytes(uint32_t capacity) {
    return static_cast<size_t>(capacity) * kCaptureSlotWords * sizeof(uint64_t);
}

// Allocates `capacity` slots (at least 2) and starts the count at 0. false when the
// memory cannot be had (the ring then holds none).
[[nodiscard]] bool capture_ring_init(CaptureRing *ring, uint32_t capacity);

// Frees the slots. No other thread may use the ring.
void capture_ring_destroy(CaptureRing *ring);

// Writes one sweep into the next slot, overwriting the oldest, and counts it. The
// acquisition thread only.
void capture_ring_write(CaptureRing *ring, const BoardSweep &sweep);

// The number of sweeps written so far; sweep n (counted from 0) is held while n is above
// written - capacity. Any thread.
[[nodiscard]] uint64_t capture_ring_written(const CaptureRing *ring);

// Copies sweeps from..to-1 (to at most capture_ring_written) into out[0..to-from-1] and
// returns the first sweep of the copy that is sound: the sweeps before it (out[0] up to
// it) were overwritten before or while they were copied and must not be used. Returns
// `to` when none is sound. Any thread.
[[nodiscard]] uint64_t capture_ring_read(const CaptureRing *ring, uint64_t from, uint64_t to, CaptureSweep *out);
