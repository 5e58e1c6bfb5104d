// Watches one thread of another process from outside, by its name, and measures the
// longest time it went without a context switch (read from /proc/PID/task/TID/status
// every few milliseconds). A thread that waits in a loop with a short time-out switches
// at every turn; one blocked in a call without time-out, or busy for long, does not. So
// the figure is the thread's longest stall, without any help from the program.
//
// Used from the test's main thread; the sampling runs on a thread of its own.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

class ThreadStallProbe {
  public:
    // Starts sampling the thread named `name` (its comm) of process `pid`; the thread is
    // looked for until it appears.
    ThreadStallProbe(pid_t pid, std::string name, std::chrono::milliseconds period = std::chrono::milliseconds(10));
    ~ThreadStallProbe();  // stop()
    ThreadStallProbe(const ThreadStallProbe &) = delete;
    ThreadStallProbe &operator=(const ThreadStallProbe &) = delete;

    // Ends sampling (also when the process has ended).
    void stop();
    // Whether the thread was found.
    bool found() const { return tid_.load() > 0; }
    // Longest time between two observed context switches of the thread, in milliseconds.
    int64_t longest_stall_ms() const { return longest_us_.load() / 1000; }

  private:
    void run();
    pid_t pid_;
    std::string name_;
    std::chrono::milliseconds period_;
    std::atomic<pid_t> tid_{0};
    std::atomic<int64_t> longest_us_{0};
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};
