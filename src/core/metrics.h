// The health metrics file: the agent's own figures (cycles, reports, the broker client,
// faults, memory, the health watch's verdict) and the board's (each enabled channel's
// raw and calibrated value, each enabled input's and output's state, each fault's active
// flag) in the Prometheus text exposition format, written every few seconds into a
// directory that a node exporter's textfile collector reads (settings_metrics_dir). A
// file is written under a temporary name in the same directory and renamed over the
// previous one, so a reader sees a whole file or the previous whole file, never a part.
//
// A file that is no longer written must not pass for a current one: each file says when
// it was written (talvik_metrics_written_timestamp_seconds), the agent replaces the file
// of an earlier run first thing at start-up (one that crashed, was killed or ended by the
// watchdog left it behind), and an orderly stop removes it.
//
// Threads: a metrics thread of its own collects and writes; it never runs on the
// acquisition thread, which only waits, once per period, for the short copy made under
// config_lock. metrics_start and metrics_stop run on the main thread.
#pragma once
#include <cstdint>
#include <cstdio>

#include "broker/rabbitmq_handler.h"
#include "core/health.h"
#include "fault/fault_notify.h"

// One enabled analogue channel.
struct MetricsChannel {
    uint8_t index;
    char name[32];
    char units[16];
    float raw;    // raw_value, the moving average of the readings
    float value;  // calibrated value
};

// One enabled digital input or output.
struct MetricsIo {
    uint8_t index;
    char name[32];
    uint8_t state;  // logical state
};

// One configured fault.
struct MetricsFault {
    uint16_t id;
    bool active;
    char name[64];
};

// Everything one metrics file shows, copied at one time.
struct MetricsSnapshot {
    int64_t start_time_s;       // wall-clock time the agent started
    int64_t written_ms;         // wall-clock time the figures were taken (ms since the epoch)
    int32_t interval_s;         // the writer's period
    HealthSnapshot health;
    uint64_t cycles;
    double cycles_per_second;   // over the writer's last period
    int64_t sweep_ns;           // the last cycle's work
    uint64_t reports;
    RabbitmqHandlerStats broker;
    int32_t broker_held;        // requests in the outbound ring
    int64_t broker_oldest_ms;   // age of the oldest unconfirmed publication, -1 when none
    FaultNotificationStats notifications;
    int64_t rss_bytes;          // resident memory, -1 when unknown
    MetricsChannel channels[16];
    int32_t channel_count;
    MetricsIo inputs[4];
    int32_t input_count;
    MetricsIo outputs[4];
    int32_t output_count;
    MetricsFault *faults;       // fault_count records (malloc), nullptr when none
    uint32_t fault_count;
};

// Overwrites *out with the current figures: the board's and the faults' from one snapshot
// of the board system (as the status report takes it), everything else from relaxed
// counters, the broker client's ring (ring_lock) and /proc/self/statm. The fault list is
// allocated: release it with metrics_snapshot_release before *out is filled again. false
// (and *out without faults) when an allocation fails. written_ms is the time of the
// collection; cycles_per_second, interval_s and start_time_s are left for the caller. Any
// thread but the acquisition thread.
bool metrics_collect(RabbitmqHandler *handler, MetricsSnapshot *out);
void metrics_snapshot_release(MetricsSnapshot *snapshot);

// Writes the snapshot in the Prometheus text format (HELP and TYPE lines, label values
// escaped, invalid UTF-8 replaced) to out. false when a write fails.
bool metrics_format(const MetricsSnapshot &snapshot, FILE *out);

// Writes the snapshot to dir/talvik-agent.prom through dir/talvik-agent.prom.tmp and
// rename(2); the file is readable by everyone (mode 0644). 0 when written, else the
// error number of the step that failed (the temporary file is then removed).
int metrics_write_file(const char *dir, const MetricsSnapshot &snapshot);

// First thing at start-up: reads the settings and replaces the file an earlier run may
// have left with one that says the agent is starting (written now; not healthy, nothing
// counted yet). Where the directory is the default one and does not exist (no node
// exporter on this board), it prints one line saying so and what to set, and no metrics
// are written in this run. A file that cannot be written is reported as the writer
// reports it (below). Main thread, once; metrics_start calls it when it has not run.
void metrics_open();

// Starts the metrics thread when metrics_open found a directory: it writes the next file
// a second after the start and then every settings_metrics_interval_s() seconds. Each
// time writing fails with another error than the last, it prints one line saying why
// ("Warning: health metrics not written to ...: No such file or directory"), and one when
// writing works again; it keeps trying every period. Main thread, once, with the broker
// client main owns; metrics_stop must run before that client is destroyed.
void metrics_start(RabbitmqHandler *handler);

// Ends the metrics thread, if it runs, and removes the file, so that a stopped agent
// leaves no figures that look current. Main thread; a no-op when metrics_open wrote
// nothing.
void metrics_stop();
