// The moving average of one analogue channel: a fixed ring of readings with an exact
// running total, so that the mean costs the same for any window.
//
// Threads: the acquisition thread pushes and takes means under adc_lock; the store
// creates and frees rings under adc_lock (or before other threads exist). The ring lock
// guards the fields for the duration of each operation.
#include "signal/sample_ring.h"

#include <cstdlib>
#include <cstring>

int sample_ring_init(SampleRing *ring, uint32_t capacity) {
    ring->head = 0;
    ring->tail = 0;
    ring->count = 0;
    ring->total = 0;
    ring->items = nullptr;
    ring->capacity = 0;
    if (capacity > 0) {
        ring->items = static_cast<int32_t *>(malloc(sizeof(int32_t) * capacity));
        if (ring->items) ring->capacity = capacity;
    }
    return pthread_mutex_init(&ring->lock, nullptr);
}

void sample_ring_destroy(SampleRing *ring) {
    pthread_mutex_destroy(&ring->lock);
    free(ring->items);
    ring->items = nullptr;
    ring->head = 0;
    ring->tail = 0;
    ring->count = 0;
    ring->capacity = 0;
    ring->total = 0;
}

void sample_ring_push(SampleRing *ring, int32_t value) {
    pthread_mutex_lock(&ring->lock);
    if (ring->capacity > 0) {
        if (ring->count == ring->capacity) {
            // Full: the slot at tail is the oldest sample (head == tail).
            ring->total -= ring->items[ring->tail];
            ring->head = (ring->head + 1) % ring->capacity;
        } else {
            ring->count++;
        }
        ring->items[ring->tail] = value;
        ring->total += value;
        ring->tail = (ring->tail + 1) % ring->capacity;
    }
    pthread_mutex_unlock(&ring->lock);
}

double sample_ring_mean(SampleRing *ring) {
    pthread_mutex_lock(&ring->lock);
    uint32_t count = ring->count;
    int64_t total = ring->total;
    pthread_mutex_unlock(&ring->lock);
    if (count == 0) return 0.0;
    return static_cast<double>(total) / static_cast<double>(count);
}

SampleRing *sample_ring_new(uint32_t capacity) {
    auto *ring = static_cast<SampleRing *>(calloc(1, sizeof(SampleRing)));
    if (!ring) return nullptr;
    if (sample_ring_init(ring, capacity) != 0) {  // its lock could not be made
        free(ring->items);
        free(ring);
        return nullptr;
    }
    return ring;
}

void sample_ring_free(SampleRing *ring) {
    if (!ring) return;
    sample_ring_destroy(ring);
    free(ring);
}
