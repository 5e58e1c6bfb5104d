// The health watch: a thread that looks at the progress counters of the acquisition
// cycle, the fault detection thread and the broker thread several times per health
// window, keeps systemd informed (STATUS=, WATCHDOG=1 while every thread progresses) and
// keeps the latest verdict for the metrics writer.
//
// DESIGN: the counters are relaxed atomics that their threads advance (acquisition.h,
// fault_monitor.h, rabbitmq_handler.h); the watch never takes a board lock or a broker
// lock, so it keeps judging while a thread it watches is stuck behind one. `latest_lock`
// (a leaf) guards the snapshot; the thread waits on a StopFlag between its looks, so
// health_stop ends it at once.
#include "core/health.h"

#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "broker/rabbitmq_handler.h"
#include "core/acquisition.h"
#include "fault/fault_monitor.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/periodic_thread.h"
#include "util/service_notify.h"
#include "util/settings.h"

namespace {

// How often the watch looks: a quarter of the window, so that a keep-alive goes out well
// within every watchdog interval, but at least every second (the status line's rate) and
// at most every 100 ms.
constexpr int64_t kLookMaxUs = 1000000;
constexpr int64_t kLookMinUs = 100000;

// Names as the metrics label them, and as the status line and log lines say them.
constexpr const char *kThreadNames[kHealthThreads] = {"acquisition", "detection", "broker"};
constexpr const char *kThreadTitles[kHealthThreads] = {"acquisition cycle", "detection thread", "broker thread"};

pthread_mutex_t latest_lock = PTHREAD_MUTEX_INITIALIZER;
constinit HealthSnapshot latest{};                    // guarded by latest_lock
constinit RabbitmqHandler *watched_broker = nullptr;  // set before the thread starts
constinit PeriodicThread watch_thread{};

// The stalled threads, as "acquisition cycle 31 s, broker thread 40 s", into out.
void stalled_text(const HealthSnapshot &snapshot, char *out, size_t size) {
    out[0] = '\0';
    size_t used = 0;
    for (int i = 0; i < kHealthThreads && used < size; i++) {
        if (snapshot.age_us[i] < snapshot.window_us) continue;
        int n = snprintf(out + used, size - used, "%s%s %" PRId64 " s", used ? ", " : "", kThreadTitles[i],
                         snapshot.age_us[i] / 1000000);
        if (n < 0) break;
        used += static_cast<size_t>(n);
    }
}

// Prints a line when the verdict changes (and the first time it is bad).
void report_change(const HealthSnapshot &snapshot, bool was_healthy) {
    if (snapshot.healthy == was_healthy) return;
    if (snapshot.healthy) {
        log_line(LOG_INFO, "Health: every thread is making progress again");
        return;
    }
    char stalled[256];
    stalled_text(snapshot, stalled, sizeof stalled);
    log_line(LOG_INFO, "Warning: health: no progress within %" PRId64 " s: %s%s", snapshot.window_us / 1000000, stalled,
           snapshot.watchdog ? "; watchdog keep-alive withheld" : "");
}

// What the watch carries from one look to the next: set by health_start before the
// thread starts, then the health thread's alone.
struct Watch {
    HealthSnapshot snapshot;  // the window and watchdog health_start found, then the last look
    HealthProgress progress[kHealthThreads];
    uint64_t last_cycles;
    int64_t last_look;
    bool was_healthy;
};
constinit Watch watch{};

// One look: the counters read, the verdict kept for health_snapshot, told to systemd, and
// a line when it changed.
void health_look(void *) {
    HealthSnapshot &snapshot = watch.snapshot;
    HealthProgress *progress = watch.progress;
    FaultMonitorActivity detection{};
    RabbitmqHandlerStats broker{};
    const int64_t now = clock_monotonic_us();
    uint64_t cycles = acquisition_cycle_total();
    fault_monitor_activity(&detection);
    rabbitmq_handler_stats(watched_broker, &broker);
    snapshot.age_us[kHealthAcquisition] = health_progress_note(progress[kHealthAcquisition], cycles, false, now);
    snapshot.age_us[kHealthDetection] = health_progress_note(progress[kHealthDetection], detection.passes, false, now);
    snapshot.age_us[kHealthBroker] =
        health_progress_note(progress[kHealthBroker], broker.iterations, health_broker_busy(broker, now), now);
    snapshot.healthy = true;
    for (int64_t age : snapshot.age_us) snapshot.healthy = snapshot.healthy && age < snapshot.window_us;
    snapshot.broker_connected = broker.connected;
    snapshot.broker_retrying = broker.retrying;
    snapshot.cycles_per_second = now > watch.last_look ? static_cast<double>(cycles - watch.last_cycles) * 1e6 /
                                                             static_cast<double>(now - watch.last_look)
                                                       : 0;
    snapshot.faults_active = detection.active;
    snapshot.faults_total = detection.evaluated;
    watch.last_cycles = cycles;
    watch.last_look = now;

    pthread_mutex_lock(&latest_lock);
    latest = snapshot;
    pthread_mutex_unlock(&latest_lock);

    // systemd first: a log line can block (a journal stream that no longer drains),
    // and the verdict must reach the service manager all the same.
    char message[512];
    int n = snprintf(message, sizeof message, "%sSTATUS=", snapshot.watchdog && snapshot.healthy ? "WATCHDOG=1\n" : "");
    if (n > 0 && static_cast<size_t>(n) < sizeof message)
        health_status_text(snapshot, message + n, sizeof message - static_cast<size_t>(n));
    service_notify(message);

    report_change(snapshot, watch.was_healthy);
    watch.was_healthy = snapshot.healthy;
}

}  // namespace

const char *health_thread_name(int thread) {
    return thread >= 0 && thread < kHealthThreads ? kThreadNames[thread] : nullptr;
}

bool health_broker_busy(const RabbitmqHandlerStats &broker, int64_t now_us) {
    return broker.busy_until_us != 0 && now_us <= broker.busy_until_us;
}

int64_t health_progress_note(HealthProgress &progress, uint64_t count, bool busy, int64_t now_us) {
    if (count != progress.count || busy) {
        progress.count = count;
        progress.changed_us = now_us;
    }
    return now_us > progress.changed_us ? now_us - progress.changed_us : 0;
}

void health_status_text(const HealthSnapshot &snapshot, char *out, size_t size) {
    if (size == 0) return;
    char stalled[256] = "";
    if (!snapshot.healthy) stalled_text(snapshot, stalled, sizeof stalled);
    const char *broker = snapshot.broker_connected ? "connected"
                         : snapshot.broker_retrying ? "connecting to broker"
                                                    : "broker not connected";
    snprintf(out, size, "%s%s%s%s, %.0f cycles/s, %" PRIu32 " of %" PRIu32 " faults active",
             snapshot.healthy ? "" : "NOT HEALTHY (no progress: ", stalled, snapshot.healthy ? "" : "): ", broker,
             snapshot.cycles_per_second, snapshot.faults_active, snapshot.faults_total);
}

int64_t health_window_us() {
    const int64_t watchdog_us = service_watchdog_interval_us();
    return watchdog_us > 0 ? watchdog_us : kHealthWindowDefaultUs;
}

void health_start(RabbitmqHandler *handler) {
    service_notify("READY=1\nSTATUS=running");
    if (watch_thread.started) return;
    // Every thread counts as having made progress at the start, until the first look.
    HealthSnapshot first{};
    first.healthy = true;
    first.watchdog = service_watchdog_interval_us() > 0;
    first.window_us = health_window_us();
    watched_broker = handler;
    pthread_mutex_lock(&latest_lock);
    latest = first;
    pthread_mutex_unlock(&latest_lock);

    // Progress is counted from the start of the watch.
    const int64_t now = clock_monotonic_us();
    FaultMonitorActivity detection{};
    RabbitmqHandlerStats broker{};
    fault_monitor_activity(&detection);
    rabbitmq_handler_stats(handler, &broker);
    watch.snapshot = first;
    watch.progress[kHealthAcquisition] = {acquisition_cycle_total(), now};
    watch.progress[kHealthDetection] = {detection.passes, now};
    watch.progress[kHealthBroker] = {broker.iterations, now};
    watch.last_cycles = watch.progress[kHealthAcquisition].count;
    watch.last_look = now;
    watch.was_healthy = true;
    int64_t look_us = first.window_us / 4;
    if (look_us > kLookMaxUs) look_us = kLookMaxUs;
    if (look_us < kLookMinUs) look_us = kLookMinUs;

    const int rc =
        periodic_thread_start(watch_thread, {"talvik-health", look_us, look_us, PeriodicPace::beat, health_look, nullptr});
    if (rc != 0) {
        pthread_mutex_lock(&latest_lock);
        latest = HealthSnapshot{};
        pthread_mutex_unlock(&latest_lock);
        log_line(LOG_INFO, "Warning: health watch not started: %s", strerror(rc));
    }
}

void health_stop() {
    service_notify("STOPPING=1\nSTATUS=shutting down");
    if (!watch_thread.started) return;
    (void)periodic_thread_stop(watch_thread);
    watched_broker = nullptr;
}

void health_snapshot(HealthSnapshot *out) {
    if (!out) return;
    pthread_mutex_lock(&latest_lock);
    *out = latest;
    pthread_mutex_unlock(&latest_lock);
}
