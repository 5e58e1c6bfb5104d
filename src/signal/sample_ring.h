// SampleRing: a fixed-capacity ring of 32-bit signed readings and their mean, the moving
// average of one analogue channel.
//
// Thread use: every push and mean on a channel's ring happens on the acquisition thread
// under adc_lock; rings are created and released under adc_lock as well. The ring's own
// lock guards its fields for any other caller.
#pragma once
#include <pthread.h>

#include <cstdint>

struct SampleRing {
    int32_t *items;     // capacity slots, owned by the ring
    uint32_t head;      // index of the oldest held sample
    uint32_t tail;      // index of the slot the next push writes
    uint32_t count;     // samples held, 0..capacity
    uint32_t capacity;  // slots, fixed at init
    pthread_mutex_t lock;
    // Exact running total of the held samples. At most 65535 samples of 32 bits each,
    // so it never overflows 64 bits, and as a double it equals the sum re-added in
    // double precision (every partial sum is an integer below 2^53).
    int64_t total;
};

// Sets head, tail, count and the total to 0, stores capacity, allocates the slots and
// initialises the lock. Returns the lock initialisation's result (0 on success). When
// the slots cannot be allocated the ring keeps nothing (capacity 0).
[[nodiscard]] int sample_ring_init(SampleRing *ring, uint32_t capacity);

// Destroys the lock, releases the slots and zeroes every field. Does not free the record.
void sample_ring_destroy(SampleRing *ring);

// Appends value, overwriting the oldest sample when the ring is full. Capacity 0 keeps
// nothing.
void sample_ring_push(SampleRing *ring, int32_t value);

// The arithmetic mean of the held samples as a double; 0.0 when none is held.
[[nodiscard]] double sample_ring_mean(SampleRing *ring);

// Allocates a ring record and initialises it with capacity; nullptr when the record
// cannot be allocated or its lock not made. Released with sample_ring_free.
[[nodiscard]] SampleRing *sample_ring_new(uint32_t capacity);

// sample_ring_destroy, then frees the record. A null ring is ignored.
void sample_ring_free(SampleRing *ring);
