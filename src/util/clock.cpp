// Thin wrappers over the system clocks and the relative sleep, so that pacing, delay and
// time-out arithmetic is written once. Any thread.
#include "util/clock.h"

#include <cerrno>

// Monotonic stamps pass through clock_to_ns before scaling; wall-clock readings scale seconds and
// nanoseconds separately. Wall time can jump when the clock is set, so measure intervals between
// monotonic stamps.
timespec clock_monotonic_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

int64_t clock_wall_seconds() { return static_cast<int64_t>(time(nullptr)); }

int64_t clock_wall_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t clock_wall_us() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int64_t clock_elapsed_us(const timespec &a, const timespec &b) {
    // A negative nanosecond part borrows from the seconds: 1.9 s to 2.1 s gives 1000000 - 800000 =
    // 200000.
    return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000 +
           (static_cast<int64_t>(b.tv_nsec) - a.tv_nsec) / 1000;
}

int64_t clock_to_ns(const timespec &t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t clock_elapsed_ms(const timespec &a, const timespec &b) {
    return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000 +
           (static_cast<int64_t>(b.tv_nsec) - a.tv_nsec) / 1000000;
}

int64_t clock_monotonic_ms() { return clock_to_ns(clock_monotonic_now()) / 1000000; }

int64_t clock_monotonic_us() { return clock_to_ns(clock_monotonic_now()) / 1000; }

void sleep_ms(int32_t ms) {
    // Multiplied unsigned because signed overflow is undefined; 2147483 ms is the largest value
    // before the product turns negative.
    int32_t us = static_cast<int32_t>(static_cast<uint32_t>(ms) * 1000u);
    if (us <= 0) return;
    // Split to keep tv_nsec below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec left{us / 1000000, static_cast<long>(us % 1000000) * 1000};
    // nanosleep stores the unslept time back into left, so a retry doesn't restart the full wait.
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}
