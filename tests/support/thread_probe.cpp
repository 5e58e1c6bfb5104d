/*
 * Samples a thread's context switch count from /proc on a background thread and keeps the longest
 * span in which it stood still. run() looks the thread up by name until it appears, then keeps
 * that id and compares counts once a period. Results pass to the caller through atomics, so they
 * can be read while sampling goes on.
 */
#include "support/thread_probe.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/tempdir.h"

namespace {

// The id of the thread of pid named `name`, or 0.
pid_t find_thread(pid_t pid, const std::string &name) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir) return 0;
    pid_t found = 0;
    while (dirent *entry = readdir(dir)) {
        pid_t tid = static_cast<pid_t>(atoi(entry->d_name));
        if (tid <= 0) continue;
        std::string comm = read_file(tasks + "/" + entry->d_name + "/comm");
        // The kernel ends comm with a newline and cuts names to 15 characters, so a longer name
        // never matches.
        if (comm == name + "\n") {
            found = tid;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Voluntary plus involuntary context switches of the thread, or -1 when it is gone.
int64_t switches(pid_t pid, pid_t tid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    if (status.empty()) return -1;
    int64_t total = 0;
    for (const char *key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        // The first key is also the tail of the second; find still gets the right line because the
        // kernel writes the voluntary count first.
        size_t at = status.find(key);
        if (at == std::string::npos) return -1;
        total += atoll(status.c_str() + at + strlen(key));
    }
    return total;
}

}  // namespace

ThreadStallProbe::ThreadStallProbe(pid_t pid, std::string name, std::chrono::milliseconds period)
    : pid_(pid), name_(std::move(name)), period_(period), sampler_([this] { run(); }) {}

ThreadStallProbe::~ThreadStallProbe() { stop(); }

void ThreadStallProbe::stop() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
}

void ThreadStallProbe::run() {
    using Clock = std::chrono::steady_clock;
    // No real count is -1, so the first sample always sets last_change and its gap is 0.
    int64_t last_count = -1;
    Clock::time_point last_change{};
    while (!stop_.load()) {
        if (tid_.load() == 0) tid_.store(find_thread(pid_, name_));
        if (tid_.load() > 0) {
            int64_t count = switches(pid_, tid_.load());
            if (count < 0) return;  // the thread or the process has ended
            Clock::time_point now = Clock::now();
            if (count != last_count) {
                last_count = count;
                last_change = now;
            }
            // Time since the last switch seen, counted while it lasts.
            int64_t gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last_change).count();
            if (gap > longest_us_.load()) longest_us_.store(gap);
        }
        std::this_thread::sleep_for(period_);
    }
}
