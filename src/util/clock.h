// Clocks and the monotonic time stamps used for pacing and fault delays.
#pragma once
#include <cstdint>
#include <ctime>

// The monotonic clock (CLOCK_MONOTONIC).
timespec clock_monotonic_now();

// Whole seconds since the Unix epoch on the wall clock.
int64_t clock_wall_seconds();

// Microseconds from a to b, as (b.s - a.s) * 1000000 + (b.ns - a.ns) / 1000 in 64-bit
// signed arithmetic, the division truncating toward zero.
int64_t clock_elapsed_us(const timespec &a, const timespec &b);

// t in nanoseconds, as t.s * 1000000000 + t.ns in 64-bit signed arithmetic.
int64_t clock_to_ns(const timespec &t);

// Milliseconds from a to b, as (b.s - a.s) * 1000 + (b.ns - a.ns) / 1000000 in 64-bit
// signed arithmetic, the division truncating toward zero.
int64_t clock_elapsed_ms(const timespec &a, const timespec &b);
