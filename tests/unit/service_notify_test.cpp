// Telling systemd: notifications reach the socket NOTIFY_SOCKET names, sent with this
// process's id; without one nothing is sent; the watchdog interval is the service
// manager's only for the process WATCHDOG_PID names.
#include "util/service_notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/notify_socket.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;

// Reads the messages back in the order sent: the first call returns before the thread starts, and
// the join comes before the wait.
TEST(ServiceNotify, ReachesTheSocketFromAnyThread) {
    TempDir dir;
    NotifySocket socket(dir.file("notify"));
    ASSERT_TRUE(socket.ok());
    ScopedEnv env("NOTIFY_SOCKET", socket.path());

    EXPECT_TRUE(service_notify("READY=1\nSTATUS=running"));
    bool from_thread = false;
    // The join finishes the thread before from_thread is read, so a plain bool is enough.
    std::thread([&] { from_thread = service_notify("WATCHDOG=1"); }).join();
    EXPECT_TRUE(from_thread);
    // Waits up to 5 s for both messages; the fatal assertion ends the test if they don't arrive,
    // so the indexing below never runs on a short vector.
    ASSERT_TRUE(socket.wait_for([](const auto &all) { return all.size() >= 2; }, 5s));

    std::vector<NotifyMessage> messages = socket.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].assignments, (std::vector<std::string>{"READY=1", "STATUS=running"}));
    EXPECT_EQ(messages[1].assignments, (std::vector<std::string>{"WATCHDOG=1"}));
    // Every thread speaks with the process's id, which NotifyAccess=main accepts.
    EXPECT_EQ(messages[0].sender, getpid());
    EXPECT_EQ(messages[1].sender, getpid());
}

TEST(ServiceNotify, NothingWithoutAServiceManager) {
    TempDir dir;
    const struct {
        const char *what;
        // nullopt leaves NOTIFY_SOCKET unset, while the other case names a path in a fresh
        // directory where no socket was created.
        std::optional<std::string> socket;
    } cases[] = {
        {"no NOTIFY_SOCKET", std::nullopt},
        {"a socket nobody listens on", dir.file("nobody")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env("NOTIFY_SOCKET", c.socket);
        EXPECT_FALSE(service_notify("READY=1"));
    }
}

TEST(ServiceNotify, WatchdogIntervalForThisProcessOnly) {
    const std::string self = std::to_string(getpid());
    const struct {
        const char *what;
        std::optional<std::string> usec;
        std::optional<std::string> pid;
        // In microseconds, so 30000000 is 30 s; 0 means this process has no watchdog to feed.
        int64_t expected;
    } cases[] = {
        {"no watchdog", std::nullopt, std::nullopt, 0},
        {"for this process", "30000000", self, 30000000},
        {"for any process (no WATCHDOG_PID)", "2000000", std::nullopt, 2000000},
        {"for another process", "30000000", std::to_string(getpid() + 1), 0},
        {"not a number", "soon", self, 0},
        {"zero", "0", self, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv usec("WATCHDOG_USEC", c.usec);
        ScopedEnv pid("WATCHDOG_PID", c.pid);
        // The same "30000000" gives 30000000 when WATCHDOG_PID is this process's id and 0 when it
        // is one higher. Text that is no number gives 0, just as a missing interval does.
        EXPECT_EQ(service_watchdog_interval_us(), c.expected);
    }
}

}  // namespace
