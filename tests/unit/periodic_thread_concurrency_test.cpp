// The periodic thread's life: it runs its body again and again on a thread with its name
// and its own alternate signal stack, a stop ends its wait at once (within a first delay
// or a period of an hour), a start that cannot be made runs nothing, and a stopped thread
// starts again. Run under ThreadSanitizer too.
#include "util/periodic_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "util/crash_report_thread.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kHourUs = 3600LL * 1000000;

// What the body saw; `runs` is read while the thread runs, the rest after it is joined.
struct Seen {
    std::atomic<int> runs{0};
    std::string name;
    size_t alt_stack_size = 0;
    bool on_caller_thread = false;
    pthread_t caller = pthread_self();
};

void note_run(void *context) {
    auto *seen = static_cast<Seen *>(context);
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen->name = name;
    stack_t stack{};
    sigaltstack(nullptr, &stack);
    seen->alt_stack_size = (stack.ss_flags & SS_DISABLE) ? 0 : stack.ss_size;
    seen->on_caller_thread = seen->on_caller_thread || pthread_equal(pthread_self(), seen->caller);
    seen->runs++;
}

bool wait_for_runs(const Seen &seen, int runs) {
    const auto deadline = Clock::now() + 20s;
    while (seen.runs.load() < runs && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return seen.runs.load() >= runs;
}

TEST(PeriodicThread, RunsItsBodyRepeatedlyOnANamedThreadWithACrashStack) {
    for (PeriodicPace pace : {PeriodicPace::beat, PeriodicPace::pause}) {
        SCOPED_TRACE(pace == PeriodicPace::beat ? "beat" : "pause");
        Seen seen;
        constinit static PeriodicThread thread{};
        ASSERT_EQ(periodic_thread_start(thread, {"talvik-periodic", 0, 1000, pace, note_run, &seen}), 0);
        EXPECT_TRUE(thread.started);
        EXPECT_TRUE(wait_for_runs(seen, 5));
        EXPECT_EQ(periodic_thread_stop(thread), 0);
        EXPECT_FALSE(thread.started);
        const int runs = seen.runs.load();
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(seen.runs.load(), runs);  // none after the stop
        EXPECT_EQ(seen.name, "talvik-periodic");
        EXPECT_EQ(seen.alt_stack_size, kCrashAltStackSize);
        EXPECT_FALSE(seen.on_caller_thread);
    }
}

// Stopped an hour before its next run, the thread ends at once: within the first delay
// (no run at all) and within a period after the first run.
TEST(PeriodicThread, AStopEndsTheWaitAtOnce) {
    struct Case {
        const char *what;
        int64_t first_delay_us;
        int runs;
    };
    for (const Case &c : {Case{"in the first delay", kHourUs, 0}, Case{"in a period", 0, 1}}) {
        SCOPED_TRACE(c.what);
        Seen seen;
        PeriodicThread thread{};
        ASSERT_EQ(periodic_thread_start(thread, {"talvik-periodic", c.first_delay_us, kHourUs, PeriodicPace::beat,
                                                 note_run, &seen}),
                  0);
        EXPECT_TRUE(wait_for_runs(seen, c.runs));
        const auto asked = Clock::now();
        EXPECT_EQ(periodic_thread_stop(thread), 0);
        // An hour's wait would never return in time; a generous margin for a loaded machine.
        EXPECT_LT(Clock::now() - asked, 30s);
        EXPECT_EQ(seen.runs.load(), c.runs);
    }
}

// A start that cannot be made starts no thread and never runs the body; the thread that
// already runs is not disturbed by a second start.
TEST(PeriodicThread, AStartThatCannotBeMadeRunsNothing) {
    Seen seen;
    struct Case {
        const char *what;
        PeriodicWork work;
        int error;
    };
    const Case cases[] = {
        {"name too long", {"talvik-sixteen-c", 0, 1000, PeriodicPace::beat, note_run, &seen}, ERANGE},
        {"no body", {"talvik-periodic", 0, 1000, PeriodicPace::beat, nullptr, &seen}, EINVAL},
        {"no period", {"talvik-periodic", 0, 0, PeriodicPace::pause, note_run, &seen}, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PeriodicThread thread{};
        EXPECT_EQ(periodic_thread_start(thread, c.work), c.error);
        EXPECT_FALSE(thread.started);
        EXPECT_EQ(periodic_thread_stop(thread), 0);
    }
    EXPECT_EQ(seen.runs.load(), 0);

    PeriodicThread running{};
    ASSERT_EQ(periodic_thread_start(running, {"talvik-periodic", 0, 1000, PeriodicPace::beat, note_run, &seen}), 0);
    Seen other;
    EXPECT_EQ(periodic_thread_start(running, {"talvik-other", 0, 1000, PeriodicPace::beat, note_run, &other}), EBUSY);
    const int before = seen.runs.load();
    EXPECT_TRUE(wait_for_runs(seen, before + 3));
    EXPECT_EQ(periodic_thread_stop(running), 0);
    EXPECT_EQ(other.runs.load(), 0);
    EXPECT_EQ(seen.name, "talvik-periodic");
}

// A stopped thread starts again (the stop is not left raised for it); without a name of
// its own it keeps the one it inherits from the thread that started it.
TEST(PeriodicThread, StartsAgainAfterAStopAndKeepsAnInheritedName) {
    PeriodicThread thread{};
    Seen first, second;
    std::thread starter([&] {
        pthread_setname_np(pthread_self(), "test-starter");
        ASSERT_EQ(periodic_thread_start(thread, {nullptr, 0, 1000, PeriodicPace::pause, note_run, &first}), 0);
        EXPECT_TRUE(wait_for_runs(first, 2));
        EXPECT_EQ(periodic_thread_stop(thread), 0);
        ASSERT_EQ(periodic_thread_start(thread, {nullptr, 0, 1000, PeriodicPace::pause, note_run, &second}), 0);
        EXPECT_TRUE(wait_for_runs(second, 2));
        EXPECT_EQ(periodic_thread_stop(thread), 0);
    });
    starter.join();
    EXPECT_EQ(first.name, "test-starter");
    EXPECT_EQ(second.name, "test-starter");
}

}  // namespace
