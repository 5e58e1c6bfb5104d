// The acquisition cycle's pacing: the learned wake-up margin, and pauses on the real clock
// that never end before the cycle's 250 us and sleep only when there is time to.
#include "core/cycle_pacer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "util/clock.h"
#include "util/settings.h"

namespace {

timespec from_ns(int64_t ns) { return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}; }

// Times this thread gave up the CPU of its own accord (a sleep is one).
long voluntary_switches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// Lateness spread evenly over 10..99 us in a scrambled order.
std::vector<int64_t> uniform_lateness(size_t n) {
    std::vector<int64_t> out;
    uint32_t state = 12345;
    for (size_t i = 0; i < n; i++) {
        state = state * 1664525u + 1013904223u;
        out.push_back(10000 + static_cast<int64_t>((state >> 8) % 90000));
    }
    return out;
}

TEST(CyclePacer, MarginSettlesWhereOneSleepInTenEndsLater) {
    const struct {
        const char *what;
        int64_t max_wait_us;
        int64_t late_ns;  // constant lateness; -1: uniform over 10..99 us
        int64_t low_ns, high_ns;
    } cases[] = {
        {"uniform lateness: its 90th percentile", 250, -1, 88000, 93000},
        {"constant lateness: just below or at it", 250, 37000, 36500, 37050},
        {"bounded by the longest wait", 50, -1, 49500, 50000},
        {"no wait: no margin", 0, 37000, 0, 0},
        {"sleeps on time: no margin", 250, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CyclePacer pacer = cycle_pacer_make(c.max_wait_us);
        std::vector<int64_t> lateness = uniform_lateness(40000);
        for (int64_t late : lateness) cycle_pacer_learn(pacer, c.late_ns < 0 ? late : c.late_ns);
        EXPECT_GE(pacer.margin_ns, c.low_ns);
        EXPECT_LE(pacer.margin_ns, c.high_ns);
    }
}

TEST(CyclePacer, MarginFollowsAFasterMachineDown) {
    CyclePacer pacer = cycle_pacer_make(250);
    for (int64_t late : uniform_lateness(20000)) cycle_pacer_learn(pacer, late);
    ASSERT_GT(pacer.margin_ns, 80000);
    // 0.05 us down per sleep on time: from 90 us to 5 us within 2000 sleeps (0.5 s).
    for (int i = 0; i < 2000; i++) cycle_pacer_learn(pacer, 5000);
    EXPECT_GE(pacer.margin_ns, 4500);
    EXPECT_LE(pacer.margin_ns, 5050);
}

TEST(CyclePacer, MakeTakesNoNegativeWait) {
    EXPECT_EQ(cycle_pacer_make(-5).max_wait_ns, 0);
    EXPECT_EQ(cycle_pacer_make(50).max_wait_ns, 50000);
}

// One pause after a cycle whose work took work_us: it returns no earlier than the rest of
// the 250 us after the work's end, and sleeps only when the pause is longer than the margin.
TEST(CyclePacer, PauseLastsTheRestOfTheCycle) {
    const struct {
        const char *what;
        int64_t work_us, max_wait_us, margin_us;
        bool sleeps;
    } cases[] = {
        {"no work, plain sleep", 0, 0, 0, true},
        {"100 us of work pauses 150 us", 100, 0, 0, true},
        {"sleep then wait out", 100, 50, 50, true},
        {"pause within the margin: only the wait", 220, 50, 40, false},
        {"pause beyond the margin: sleep the difference", 150, 50, 49, true},
        {"work of 250 us: no pause", 250, 50, 0, false},
        {"work of 300 us: no pause, nothing caught up", 300, 50, 50, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CyclePacer pacer = cycle_pacer_make(c.max_wait_us);
        pacer.margin_ns = c.margin_us * 1000;
        timespec t1 = clock_monotonic_now();
        timespec t0 = from_ns(clock_to_ns(t1) - c.work_us * 1000);
        long switches = voluntary_switches();
        cycle_pacer_pause(pacer, t0, t1);
        int64_t returned = clock_to_ns(clock_monotonic_now());
        long slept = voluntary_switches() - switches;
        int64_t pause_ns = c.work_us < kCycleMinUs ? (kCycleMinUs - c.work_us) * 1000 : 0;
        EXPECT_GE(returned - clock_to_ns(t1), pause_ns);
        if (c.sleeps)
            EXPECT_GE(slept, 1);
        else
            EXPECT_EQ(slept, 0);
    }
}

// A margin grown to the whole cycle in a slow spell: every pause within the margin is
// waited out without a sleep and takes the margin down a step, until the margin is below
// the pauses and they sleep (and learn) again. Without the decay the margin would stay at
// the whole cycle and no pause would ever sleep again. Pauses within the margin never
// sleep, so nothing here depends on how late a sleep ends on a busy machine: the margin
// moves only by the decay until the first sleep, which is the last pause checked.
TEST(CyclePacer, MarginBeyondThePauseComesBackDown) {
    CyclePacer pacer = cycle_pacer_make(kCycleMinUs);
    pacer.margin_ns = kCycleMinUs * 1000;
    const int64_t work_us = kCycleMinUs - 50;  // pauses of 50 us
    const int64_t pause_ns = (kCycleMinUs - work_us) * 1000;
    long switches = voluntary_switches();
    int pauses = 0;
    while (pacer.margin_ns >= pause_ns) {
        // The decay is a fixed step: from the whole cycle down to the pause within a few
        // thousand pauses, never in a loop without end.
        ASSERT_LT(pauses++, 100000) << "margin stuck at " << pacer.margin_ns;
        int64_t before = pacer.margin_ns;
        timespec t1 = clock_monotonic_now();
        timespec t0 = from_ns(clock_to_ns(t1) - work_us * 1000);
        cycle_pacer_pause(pacer, t0, t1);
        EXPECT_GE(clock_to_ns(clock_monotonic_now()) - clock_to_ns(t1), pause_ns);
        ASSERT_LT(pacer.margin_ns, before) << "after " << pauses << " pauses within the margin";
    }
    EXPECT_EQ(voluntary_switches() - switches, 0) << "a pause within the margin slept";

    // The margin is below the pauses again: the pause of an empty cycle, which the margin
    // of the slow spell had waited out whole on the clock, sleeps most of its 250 us.
    switches = voluntary_switches();
    timespec t = clock_monotonic_now();
    cycle_pacer_pause(pacer, t, t);
    EXPECT_GE(voluntary_switches() - switches, 1);
}

// Back-to-back empty cycles: none ends before 250 us, and the pacer learns a margin (every
// real sleep ends at least a little late).
TEST(CyclePacer, EmptyCyclesNeverEndEarly) {
    CyclePacer pacer = cycle_pacer_make(kCycleWaitMaxDefaultUs);
    int64_t shortest = INT64_MAX;
    for (int i = 0; i < 2000; i++) {
        timespec t0 = clock_monotonic_now();
        cycle_pacer_pause(pacer, t0, clock_monotonic_now());
        shortest = std::min(shortest, clock_to_ns(clock_monotonic_now()) - clock_to_ns(t0));
    }
    EXPECT_GE(shortest, kCycleMinUs * 1000);
    EXPECT_GT(pacer.margin_ns, 0);
}

}  // namespace
