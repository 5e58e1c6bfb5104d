// Thin wrappers over the system clocks, so that pacing and delay arithmetic is written once.
#include "util/clock.h"

timespec clock_monotonic_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

int64_t clock_wall_seconds() { return static_cast<int64_t>(time(nullptr)); }

int64_t clock_elapsed_us(const timespec &a, const timespec &b) {
    return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000 +
           (static_cast<int64_t>(b.tv_nsec) - a.tv_nsec) / 1000;
}

int64_t clock_to_ns(const timespec &t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t clock_elapsed_ms(const timespec &a, const timespec &b) {
    return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000 +
           (static_cast<int64_t>(b.tv_nsec) - a.tv_nsec) / 1000000;
}
