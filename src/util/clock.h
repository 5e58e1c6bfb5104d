// Clocks, the monotonic time stamps used for pacing, fault delays and the broker's
// time-outs, and the relative sleep.
#pragma once
#include <cstdint>
#include <ctime>

// The monotonic clock (CLOCK_MONOTONIC).
[[nodiscard]] timespec clock_monotonic_now();

// Whole seconds since the Unix epoch on the wall clock.
[[nodiscard]] int64_t clock_wall_seconds();

// Whole milliseconds since the Unix epoch on the wall clock (CLOCK_REALTIME).
[[nodiscard]] int64_t clock_wall_ms();

// Microseconds since the Unix epoch on the wall clock (CLOCK_REALTIME).
[[nodiscard]] int64_t clock_wall_us();

// Microseconds from a to b, as (b.s - a.s) * 1000000 + (b.ns - a.ns) / 1000 in 64-bit
// signed arithmetic, the division truncating toward zero.
[[nodiscard]] int64_t clock_elapsed_us(const timespec &a, const timespec &b);

// t in nanoseconds, as t.s * 1000000000 + t.ns in 64-bit signed arithmetic.
[[nodiscard]] int64_t clock_to_ns(const timespec &t);

// Milliseconds from a to b, as (b.s - a.s) * 1000 + (b.ns - a.ns) / 1000000 in 64-bit
// signed arithmetic, the division truncating toward zero.
[[nodiscard]] int64_t clock_elapsed_ms(const timespec &a, const timespec &b);

// The monotonic clock in whole milliseconds (t.s * 1000 + t.ns / 1000000).
[[nodiscard]] int64_t clock_monotonic_ms();

// The monotonic clock in whole microseconds (t.s * 1000000 + t.ns / 1000).
[[nodiscard]] int64_t clock_monotonic_us();

// Suspends the calling thread for ms * 1000 microseconds (the product formed in 32 bits);
// a sleep that a signal interrupts goes on for the rest. A product of 0 or less returns at
// once.
void sleep_ms(int32_t ms);
