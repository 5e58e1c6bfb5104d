// The pre-trigger ring (see capture_ring.h).
//
// DESIGN: sweep n lives in slot n mod capacity. The writer (the acquisition thread) writes
// sweep n only after it has published written = n, and publishes written = n + 1 after it;
// every store is a release store. A reader loads written (acquire), copies the slots with
// acquire loads, then loads written again: if a slot's copy read any store of a later
// sweep n + capacity, the writer's publication of written = n + capacity came before that
// store, so the second load sees at least n + capacity, and every sweep n with
// n + capacity > written (second load) was copied whole. Every slot word is accessed
// atomically, so the overlap of a copy and a write is no data race, and no fence is needed
// (which ThreadSanitizer would not follow): on x86 each access is a plain load or store;
// on arm64 the writer's six stores are store-release instructions.
#include "capture/capture_ring.h"

#include <cstdlib>

namespace {

inline void store(uint64_t &word, uint64_t value) { std::atomic_ref<uint64_t>(word).store(value, std::memory_order_release); }

inline uint64_t load(const uint64_t &word) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(word)).load(std::memory_order_acquire);
}

// Four readings of 16 bits in one word, the first in the low bits.
inline uint64_t pack4(const int16_t *raw) {
    return static_cast<uint64_t>(static_cast<uint16_t>(raw[0])) | static_cast<uint64_t>(static_cast<uint16_t>(raw[1])) << 16 |
           static_cast<uint64_t>(static_cast<uint16_t>(raw[2])) << 32 | static_cast<uint64_t>(static_cast<uint16_t>(raw[3])) << 48;
}

inline void unpack4(uint64_t word, int16_t *raw) {
    for (int i = 0; i < 4; i++) raw[i] = static_cast<int16_t>(static_cast<uint16_t>(word >> (16 * i)));
}

}  // namespace

bool capture_ring_init(CaptureRing *ring, uint32_t capacity) {
    ring->capacity = 0;
    ring->written.store(0);
    if (capacity < 2) capacity = 2;
    ring->words = static_cast<uint64_t *>(calloc(static_cast<size_t>(capacity) * kCaptureSlotWords, sizeof(uint64_t)));
    if (!ring->words) return false;
    ring->capacity = capacity;
    return true;
}

void capture_ring_destroy(CaptureRing *ring) {
    free(ring->words);
    ring->words = nullptr;
    ring->capacity = 0;
    ring->written.store(0);
}

void capture_ring_write(CaptureRing *ring, const BoardSweep &sweep) {
    if (ring->capacity == 0) return;
    const uint64_t n = ring->written.load(std::memory_order_relaxed);  // only this thread writes it
    uint64_t *slot = ring->words + (n % ring->capacity) * kCaptureSlotWords;
    store(slot[0], static_cast<uint64_t>(static_cast<int64_t>(sweep.time.tv_sec) * 1000000000 + sweep.time.tv_nsec));
    for (int i = 0; i < 4; i++) store(slot[1 + i], pack4(sweep.raw + 4 * i));
    // Written out rather than as a loop: GCC 12 at -O0 with AddressSanitizer takes the loop's
    // counter for uninitialised (-Werror=maybe-uninitialized).
    const uint64_t states = (sweep.input_state[0] ? 1u : 0u) | (sweep.input_state[1] ? 2u : 0u) |
                            (sweep.input_state[2] ? 4u : 0u) | (sweep.input_state[3] ? 8u : 0u);
    store(slot[5], states | static_cast<uint64_t>(sweep.inputs_read) << 8);
    ring->written.store(n + 1, std::memory_order_release);
}

uint64_t capture_ring_written(const CaptureRing *ring) { return ring->written.load(std::memory_order_acquire); }

uint64_t capture_ring_read(const CaptureRing *ring, uint64_t from, uint64_t to, CaptureSweep *out) {
    if (ring->capacity == 0 || from >= to) return to;
    const uint64_t capacity = ring->capacity;
    // Sweeps at or below written - capacity are gone already; skip copying them.
    const uint64_t before = ring->written.load(std::memory_order_acquire);
    uint64_t first = before >= capacity && from <= before - capacity ? before - capacity + 1 : from;
    for (uint64_t n = first; n < to; n++) {
        const uint64_t *slot = ring->words + (n % capacity) * kCaptureSlotWords;
        CaptureSweep &sweep = out[n - from];
        sweep.time_ns = static_cast<int64_t>(load(slot[0]));
        for (int i = 0; i < 4; i++) unpack4(load(slot[1 + i]), sweep.raw + 4 * i);
        const uint64_t states = load(slot[5]);
        sweep.input_state = static_cast<uint8_t>(states & 0x0F);
        sweep.inputs_read = static_cast<uint8_t>((states >> 8) & 0x0F);
    }
    const uint64_t after = ring->written.load(std::memory_order_acquire);
    // Sweep n was copied whole when the writer had not yet begun sweep n + capacity.
    if (after >= capacity && first <= after - capacity) first = after - capacity + 1;
    return first < to ? first : to;
}
