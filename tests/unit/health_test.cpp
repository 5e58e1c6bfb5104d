// The health watch's judgement: when a thread counts as making progress, and the status
// line systemd shows. (The watch's thread with the agent's real threads is in
// health_concurrency_test.cpp; the whole agent under a stand-in systemd in
// tests/e2e/notify_e2e_test.cpp.)
#include "core/health.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A thread's count read at successive times: its age after each look.
TEST(Health, ProgressIsACountThatChangesOrABoundedWait) {
    struct Look {
        uint64_t count;
        bool busy;
        int64_t now_us;
        int64_t age_us;  // expected
    };
    // An age is the look's time minus the time of the last progress. In the second case count 10
    // still stands at 1000, which gives 1000; 11 at 2500 gives 0 and moves the start, so 4000
    // gives 1500 and 9000 gives 6500. In the busy case the look at 5000 counts as progress, so the
    // idle look at 7000 gives 2000, not 7000.
    const struct {
        const char *what;
        std::vector<Look> looks;
    } cases[] = {
        {"a count that moves is progress at every look",
         {{11, false, 1000, 0}, {12, false, 2000, 0}, {20, false, 3000, 0}}},
        {"a count that stands ages from its last change",
         {{10, false, 1000, 1000}, {11, false, 2500, 0}, {11, false, 4000, 1500}, {11, false, 9000, 6500}}},
        {"a count that goes back (a new monitor after a reload) is a change too",
         {{10, false, 1000, 1000}, {3, false, 2000, 0}}},
        {"busy (the broker thread retrying its connection) is progress while the count stands",
         {{10, true, 1000, 0}, {10, true, 5000, 0}, {10, false, 7000, 2000}}},
        {"a clock that has not moved gives age 0", {{10, false, 0, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case but outside the look loop: health_progress_note keeps the last
        // change in this record, so an expected age depends on the looks before it.
        HealthProgress progress{10, 0};  // count 10 seen at time 0
        for (const Look &look : c.looks) {
            EXPECT_EQ(health_progress_note(progress, look.count, look.busy, look.now_us), look.age_us)
                << "at " << look.now_us;
        }
    }
}

// ages_s is indexed up to kHealthThreads without a check, so it needs at least that many entries.
// Their order, as the expected lines show, is acquisition cycle, detection thread, broker thread.
HealthSnapshot snapshot_of(bool healthy, bool connected, bool retrying, std::vector<int64_t> ages_s) {
    HealthSnapshot s{};
    s.healthy = healthy;
    s.window_us = 30 * 1000000LL;
    for (int i = 0; i < kHealthThreads; i++) s.age_us[i] = ages_s[i] * 1000000;
    s.broker_connected = connected;
    s.broker_retrying = retrying;
    // The fraction shows that the status line prints whole cycles: 3870.4 becomes 3870.
    s.cycles_per_second = 3870.4;
    s.faults_active = 1;
    s.faults_total = 3;
    return s;
}

TEST(Health, StatusLine) {
    const struct {
        const char *what;
        HealthSnapshot snapshot;
        // The buffer size handed over, terminator included: 10 leaves room for the nine letters of
        // "connected" and the closing null.
        size_t size;
        std::string expected;
    } cases[] = {
        {"connected", snapshot_of(true, true, false, {0, 0, 0}), 256, "connected, 3870 cycles/s, 1 of 3 faults active"},
        {"retrying the connection", snapshot_of(true, false, true, {0, 0, 0}), 256,
         "connecting to broker, 3870 cycles/s, 1 of 3 faults active"},
        {"not connected, not retrying (a client that was never started)", snapshot_of(true, false, false, {0, 0, 9}),
         256, "broker not connected, 3870 cycles/s, 1 of 3 faults active"},
        {"a stalled cycle", snapshot_of(false, true, false, {31, 0, 0}), 256,
         "NOT HEALTHY (no progress: acquisition cycle 31 s): connected, 3870 cycles/s, 1 of 3 faults active"},
        {"two stalled threads, at and beyond the window", snapshot_of(false, true, false, {0, 30, 45}), 256,
         "NOT HEALTHY (no progress: detection thread 30 s, broker thread 45 s): connected, 3870 cycles/s, 1 of 3 "
         "faults active"},
        {"cut to the buffer", snapshot_of(true, true, false, {0, 0, 0}), 10, "connected"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The fill holds no null, so the end that c_str() finds below has to be written by
        // health_status_text.
        std::string out(c.size, '#');
        health_status_text(c.snapshot, out.data(), out.size());
        EXPECT_EQ(std::string(out.c_str()), c.expected);
    }
}

}  // namespace
