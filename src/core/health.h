// The agent's health watch: whether the acquisition cycle, the fault detection thread and
// the broker thread are each still making progress, told to systemd (readiness, a
// one-line status, the watchdog's keep-alive, stopping) and to the metrics writer.
//
// A thread makes progress when the count it advances (cycles run, detection passes,
// broker-thread iterations) has changed within the health window; the broker thread also
// counts as making progress while it is in a step with a bound of its own (a connect
// attempt, whose every step has a time-out, the pause before the next attempt, or a queue
// callback within the callback bound, as a 10 s GPIO pulse) and that bound has not passed.
// Anywhere else (between attempts, writing a log line) it has to complete iterations.
// The window is systemd's watchdog interval (WatchdogSec=) when the service manager
// expects keep-alives, else kHealthWindowDefaultUs. While every thread
// progresses the watch sends WATCHDOG=1; once one has not for a whole window it withholds
// it, and systemd ends and restarts the agent one interval after the last keep-alive.
//
// Threads: one health thread of its own, which takes no board or broker lock (it reads
// relaxed counters only), so a thread stuck behind a lock cannot hold up the verdict.
// health_start and health_stop run on the main thread; health_snapshot on any thread.
#pragma once
#include <cstddef>
#include <cstdint>

struct RabbitmqHandler;
struct RabbitmqHandlerStats;

// The watched threads, in the order of HealthSnapshot::age_us.
inline constexpr int kHealthAcquisition = 0;
inline constexpr int kHealthDetection = 1;
inline constexpr int kHealthBroker = 2;
inline constexpr int kHealthThreads = 3;

// A watched thread's name as the metrics label it: "acquisition", "detection", "broker";
// nullptr for another number.
const char *health_thread_name(int thread);

// One thread's progress as the watch has seen it.
struct HealthProgress {
    uint64_t count;      // the thread's count at the last look
    int64_t changed_us;  // monotonic time (us) the count was last seen to change
};

// Notes the thread's `count` read at monotonic time now_us: a count that differs from the
// last one, or `busy` (a bounded wait the thread is known to be in), is progress. Returns
// how long the thread has now gone without progress, in microseconds (0 at progress).
int64_t health_progress_note(HealthProgress &progress, uint64_t count, bool busy, int64_t now_us);

// Whether the broker thread, as its counters show it at monotonic time now_us, is in a
// bounded step within its bound (RabbitmqHandlerStats::busy_until_us): that is progress
// however long the step takes.
bool health_broker_busy(const RabbitmqHandlerStats &broker, int64_t now_us);

// What the watch found at its last look.
struct HealthSnapshot {
    bool healthy;                     // every thread progressed within window_us
    bool watchdog;                    // systemd expects keep-alives
    int64_t window_us;                // the health window
    int64_t age_us[kHealthThreads];   // time since each thread's last progress
    bool broker_connected;
    bool broker_retrying;
    double cycles_per_second;         // over the watch's last period
    uint32_t faults_active;           // as the last detection pass found them
    uint32_t faults_total;
};

// The one-line summary for systemd's STATUS=, for example "connected, 3870 cycles/s, 1 of
// 3 faults active", led by "NOT HEALTHY (...)" naming the threads that made no progress
// within the window. Written into out (at most size - 1 characters, NUL-terminated).
void health_status_text(const HealthSnapshot &snapshot, char *out, size_t size);

// The health window: systemd's watchdog interval when it expects keep-alives, else
// kHealthWindowDefaultUs. Any thread.
int64_t health_window_us();

// Tells systemd the agent is ready (READY=1) and starts the health thread, which looks
// at the threads several times per window (at most every second), sends STATUS= each
// time and WATCHDOG=1 while every thread progresses, and prints a line when the verdict
// changes. A thread that cannot be started is reported with a line; the agent then runs
// without a watch (and under a watchdog would be restarted). Main thread, once, with the
// broker client that main owns; health_stop must run before that client is destroyed.
void health_start(RabbitmqHandler *handler);

// Tells systemd the agent is stopping (STOPPING=1) and ends the health thread if it runs.
// Main thread.
void health_stop();

// A copy of what the watch last found: from health_start on (before its first look:
// healthy, every age 0), all zero while no watch runs or ran. Any thread.
void health_snapshot(HealthSnapshot *out);
