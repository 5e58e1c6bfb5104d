#include "signal/sample_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// The straightforward mean: re-adds every held sample, oldest first, in double precision.
double mean_by_readding(const SampleRing &ring) {
    if (ring.count == 0) return 0.0;
    double sum = 0.0;
    for (uint32_t i = 0; i < ring.count; i++) sum += static_cast<double>(ring.items[(ring.head + i) % ring.capacity]);
    return sum / ring.count;
}

struct RingCase {
    const char *what;
    uint32_t capacity;
    std::vector<int32_t> pushes;
    double mean;
    uint32_t count, head, tail;
};

TEST(SampleRing, PushesAndMeans) {
    const RingCase cases[] = {
        {"new ring", 4, {}, 0.0, 0, 0, 0},
        {"one sample", 4, {10}, 10.0, 1, 0, 1},
        {"two samples", 4, {10, 20}, 15.0, 2, 0, 2},
        {"wrap drops the oldest", 3, {1, 2, 3, 4}, 3.0, 3, 1, 1},
        {"capacity 1 keeps the last", 1, {7, 9, 11}, 11.0, 1, 0, 0},
        {"fraction kept", 4, {1, 2}, 1.5, 2, 0, 2},
        {"capacity 0 keeps nothing", 0, {5, 6, 7}, 0.0, 0, 0, 0},
        {"negative values", 3, {-4, -2, 3}, -1.0, 3, 0, 0},
    };
    for (const RingCase &c : cases) {
        SCOPED_TRACE(c.what);
        SampleRing ring;
        ASSERT_EQ(sample_ring_init(&ring, c.capacity), 0);
        for (int32_t v : c.pushes) sample_ring_push(&ring, v);
        EXPECT_EQ(sample_ring_mean(&ring), c.mean);
        EXPECT_EQ(ring.count, c.count);
        EXPECT_EQ(ring.head, c.head);
        EXPECT_EQ(ring.tail, c.tail);
        sample_ring_destroy(&ring);
    }
}

TEST(SampleRing, HeldSamplesOldestFirstAfterWrap) {
    SampleRing ring;
    ASSERT_EQ(sample_ring_init(&ring, 3), 0);
    for (int32_t v : {1, 2, 3, 4}) sample_ring_push(&ring, v);
    std::vector<int32_t> held;
    for (uint32_t i = 0; i < ring.count; i++) held.push_back(ring.items[(ring.head + i) % ring.capacity]);
    EXPECT_EQ(held, (std::vector<int32_t>{2, 3, 4}));
    sample_ring_destroy(&ring);
}

TEST(SampleRing, DestroyZeroesEverything) {
    SampleRing ring;
    ASSERT_EQ(sample_ring_init(&ring, 5), 0);
    sample_ring_push(&ring, 3);
    sample_ring_destroy(&ring);
    EXPECT_EQ(ring.items, nullptr);
    EXPECT_EQ(ring.head, 0u);
    EXPECT_EQ(ring.tail, 0u);
    EXPECT_EQ(ring.count, 0u);
    EXPECT_EQ(ring.capacity, 0u);
}

// The running total must give the very same double as re-adding the window, for any
// 32-bit readings, any capacity the store can ask for, and across wrap-around.
TEST(SampleRing, RunningTotalMatchesReaddingBitForBit) {
    std::mt19937_64 random(20261215);
    struct Sequence {
        uint32_t capacity;
        size_t pushes;
        int64_t low, high;
        // Runs of `capacity` readings at `high`, then at `low`, and so on, each reading
        // replaced by a random one now and then: the window's total swings between its
        // largest and smallest possible values (uniform readings stay near zero).
        bool extreme_runs;
    };
    const Sequence sequences[] = {
        {0, 1000, -1000, 1000, false},
        {1, 5000, INT32_MIN, INT32_MAX, false},
        {3, 20000, -5, 1023, false},
        {2000, 50000, 0, 1023, false},
        {2000, 50000, INT32_MIN, INT32_MAX, false},
        {2000, 20000, INT32_MIN, INT32_MAX, true},
        {65535, 200000, INT32_MIN, INT32_MAX, false},
        {65535, 140000, 0, 1023, false},
        {65535, 2 * 65535 + 100, INT32_MIN, INT32_MAX, true},
    };
    for (const Sequence &s : sequences) {
        SCOPED_TRACE(testing::Message() << "capacity " << s.capacity << " values " << s.low << ".." << s.high
                                        << (s.extreme_runs ? " in extreme runs" : ""));
        std::uniform_int_distribution<int64_t> value(s.low, s.high);
        std::uniform_int_distribution<int> one_in(0, 15);
        SampleRing ring;
        ASSERT_EQ(sample_ring_init(&ring, s.capacity), 0);
        size_t mismatches = 0;
        for (size_t i = 0; i < s.pushes; i++) {
            int64_t reading = value(random);
            if (s.extreme_runs && one_in(random) != 0) reading = (i / s.capacity) % 2 == 0 ? s.high : s.low;
            sample_ring_push(&ring, static_cast<int32_t>(reading));
            // Check densely around the wrap points and sparsely elsewhere (re-adding a full
            // window of 65535 on every push would take minutes).
            bool near_wrap = s.capacity > 0 && (i % s.capacity < 3 || i % s.capacity > s.capacity - 3);
            if (near_wrap || i % 97 == 0) {
                double got = sample_ring_mean(&ring);
                double want = mean_by_readding(ring);
                if (memcmp(&got, &want, sizeof got) != 0) mismatches++;
            }
        }
        EXPECT_EQ(mismatches, 0u);
        sample_ring_destroy(&ring);
    }
}

TEST(SampleRing, NewAndFree) {
    SampleRing *ring = sample_ring_new(2000);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->capacity, 2000u);
    sample_ring_push(ring, 1023);
    EXPECT_EQ(sample_ring_mean(ring), 1023.0);
    sample_ring_free(ring);
    sample_ring_free(nullptr);
}

}  // namespace
