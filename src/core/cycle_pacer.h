// Pacing of the acquisition cycle: each cycle lasts at least kCycleMinUs on the monotonic
// clock, and about that long rather than that plus the kernel's wake-up delay.
//
// A relative sleep of d ends d plus the wake-up delay later. Even with the minimal timer
// slack that delay is tens of microseconds on a virtual machine (a few to tens on a
// board), which on a 250 us cycle means 10-15 % fewer cycles and status reports later
// than every 0.5 s. The pacer therefore learns how late its sleeps end (tracking the 90th
// percentile step by step), sleeps that much less than the pause, and waits out the rest
// of the pause on the clock. The cycle still never ends before its 250 us, a cycle whose
// work took 250 us or longer still pauses not at all, and nothing is caught up; the wait
// costs a few microseconds of CPU per cycle. How long the pacer may wait on the clock is
// bounded by max_wait_ns; 0 gives the plain relative sleep of (250 - elapsed) us.
//
// Used by the acquisition cycle on the main thread only; a CyclePacer is not shared.
#pragma once
#include <cstdint>
#include <ctime>

struct CyclePacer {
    int64_t max_wait_ns = 0;  // longest wait on the clock after (or instead of) the sleep
    int64_t margin_ns = 0;    // learned wake-up delay, 0..max_wait_ns: the sleep is this much shorter
};

// A pacer that may wait up to max_wait_us on the clock (negative counts as 0), starting
// with no margin.
[[nodiscard]] CyclePacer cycle_pacer_make(int64_t max_wait_us);

// The pause after a cycle that started at t0 and whose work ended at t1: when elapsed (in
// whole microseconds, truncated) is below kCycleMinUs, returns once (kCycleMinUs -
// elapsed) us have passed since t1. Sleeps for all of it less the margin, then waits out
// the rest on the monotonic clock; a sleep that a signal interrupts is not resumed and
// not waited out. A pause no longer than the margin is waited out without a sleep, and
// the margin decays a step. Returns at once when elapsed is kCycleMinUs or more.
void cycle_pacer_pause(CyclePacer &pacer, const timespec &t0, const timespec &t1);

// One step of the margin's estimate after a sleep that ended late_ns after the time it
// was asked to end: up by 0.9 step when the sleep ended later than the margin, down by 0.1
// step otherwise, within 0..max_wait_ns. The margin settles where one sleep in ten ends
// later than it.
void cycle_pacer_learn(CyclePacer &pacer, int64_t late_ns);
