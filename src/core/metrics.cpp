// The health metrics file (see metrics.h): collected into a snapshot, formatted in the
// Prometheus text exposition format, written to a temporary file and renamed into place
// by a thread of its own every few seconds.
//
// DESIGN: the board's part of a snapshot is one snapshot of the board system
// (system/generic_board.h), taken under its lock so a configuration reload never changes a
// record while it is copied; it copies and releases. Formatting and the file's writes
// happen with no lock held, so a slow file system holds up only this thread. The
// acquisition cycle's locks let this thread in after the sweep in progress. The thread is a PeriodicThread, whose wait between files
// metrics_stop ends at once.
#include "core/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "core/acquisition.h"
#include "core/status_report.h"
#include "system/generic_board.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/periodic_thread.h"
#include "util/settings.h"
#include "util/text.h"

namespace {

constexpr int64_t kFirstWriteUs = 1000000;  // the first file, a second after the start
constexpr const char *kTempSuffix = ".tmp";  // not *.prom: the collector skips it

// --- Formatting ----------------------------------------------------------------------------

// Length of the valid UTF-8 sequence at s (up to `left` bytes), or 0 when it is not one.
size_t utf8_sequence(const unsigned char *s, size_t left) {
    unsigned char c = s[0];
    size_t length;
    uint32_t min;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, min = 0x10000;
    } else {
        return 0;
    }
    if (left < length) return 0;
    uint32_t code = c & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (s[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// A label value between double quotes: backslash, double quote and line feed escaped as
// the format asks, and each byte that is not part of valid UTF-8 (which the collector
// would refuse, dropping the whole file) replaced by U+FFFD.
void put_label_value(FILE *out, const char *value) {
    fputc('"', out);
    const auto *s = reinterpret_cast<const unsigned char *>(value);
    size_t left = strlen(value);
    while (left > 0) {
        if (*s == '\\' || *s == '"') {
            fputc('\\', out);
            fputc(*s, out);
        } else if (*s == '\n') {
            fputs("\\n", out);
        } else if (size_t n = utf8_sequence(s, left)) {
            fwrite(s, 1, n, out);
            s += n;
            left -= n;
            continue;
        } else {
            fputs("\xEF\xBF\xBD", out);
        }
        s++;
        left--;
    }
    fputc('"', out);
}

void put_number(FILE *out, double value) {
    if (std::isnan(value)) {
        fputs("NaN", out);
    } else if (std::isinf(value)) {
        fputs(value > 0 ? "+Inf" : "-Inf", out);
    } else if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
        fprintf(out, "%.0f", value);  // whole numbers (counts, times in seconds) exactly
    } else {
        fprintf(out, "%.9g", value);
    }
}

void family(FILE *out, const char *name, const char *type, const char *help) {
    fprintf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void gauge(FILE *out, const char *name, const char *help, double value) {
    family(out, name, "gauge", help);
    fprintf(out, "%s ", name);
    put_number(out, value);
    fputc('\n', out);
}

void counter(FILE *out, const char *name, const char *help, uint64_t value) {
    family(out, name, "counter", help);
    fprintf(out, "%s %" PRIu64 "\n", name, value);
}

// One sample with labels: name{key="value",...} value. `labels` alternates keys and values.
void labelled(FILE *out, const char *name, std::initializer_list<const char *> labels, double value) {
    fputs(name, out);
    fputc('{', out);
    bool key = true, first = true;
    for (const char *text : labels) {
        if (key) {
            fprintf(out, "%s%s=", first ? "" : ",", text);
            first = false;
        } else {
            put_label_value(out, text);
        }
        key = !key;
    }
    fputs("} ", out);
    put_number(out, value);
    fputc('\n', out);
}

double seconds_of_ns(int64_t ns) { return static_cast<double>(ns) / 1e9; }

void format_agent(const MetricsSnapshot &s, FILE *out) {
    // To the millisecond, so that a reader can tell how old the figures are without the
    // file's own time (which a copy changes).
    family(out, "talvik_metrics_written_timestamp_seconds", "gauge",
           "Wall-clock time this file was written, in seconds since the epoch. A file that stops being rewritten "
           "belongs to an agent that is stopped or stuck.");
    fprintf(out, "talvik_metrics_written_timestamp_seconds %" PRId64 ".%03" PRId64 "\n", s.written_ms / 1000,
            s.written_ms % 1000);
    gauge(out, "talvik_start_time_seconds", "Wall-clock time the agent started, in seconds since the epoch.",
          static_cast<double>(s.start_time_s));
    gauge(out, "talvik_healthy",
          "1 while the acquisition cycle, the fault detection thread and the broker thread each made progress "
          "within the health window, else 0.",
          s.health.healthy ? 1 : 0);
    gauge(out, "talvik_health_window_seconds",
          "Window within which each watched thread must make progress (systemd's watchdog interval when set).",
          static_cast<double>(s.health.window_us) / 1e6);
    family(out, "talvik_thread_progress_age_seconds", "gauge", "Time since the watched thread last made progress.");
    for (int i = 0; i < kHealthThreads; i++)
        labelled(out, "talvik_thread_progress_age_seconds", {"thread", health_thread_name(i)},
                 static_cast<double>(s.health.age_us[i]) / 1e6);
    counter(out, "talvik_cycles_total", "Acquisition cycles run.", s.cycles);
    gauge(out, "talvik_cycles_per_second", "Acquisition cycles per second over the last metrics period.",
          s.cycles_per_second);
    gauge(out, "talvik_sweep_duration_seconds",
          "Duration of the last acquisition cycle's work: the channel sweep and the input reads.",
          seconds_of_ns(s.sweep_ns));
    counter(out, "talvik_status_reports_total", "Status reports queued for the agent_data exchange.", s.reports);
    gauge(out, "talvik_resident_memory_bytes", "Resident memory of the agent.", static_cast<double>(s.rss_bytes));
    gauge(out, "talvik_metrics_interval_seconds", "Period at which this file is written.", s.interval_s);
}

void format_broker(const MetricsSnapshot &s, FILE *out) {
    const RabbitmqHandlerStats &b = s.broker;
    gauge(out, "talvik_broker_connected", "1 while the connection to the broker is up, else 0.", b.connected ? 1 : 0);
    counter(out, "talvik_broker_connections_total", "Connections to the broker made, the first included.",
            b.connections);
    counter(out, "talvik_broker_reconnects_total", "Connections to the broker made after the first.",
            b.connections > 0 ? b.connections - 1 : 0);
    counter(out, "talvik_broker_connections_lost_total", "Connections to the broker given up after an error.", b.lost);
    gauge(out, "talvik_broker_blocked", "1 while the broker blocks publishing (a memory or disk alarm), else 0.",
          b.blocked ? 1 : 0);
    gauge(out, "talvik_broker_outbound_messages",
          "Requests held in the outbound ring: queued, or sent and awaiting the broker's confirm.", s.broker_held);
    gauge(out, "talvik_broker_oldest_unconfirmed_age_seconds",
          "Age of the oldest publication the broker has not confirmed yet; 0 when none is held.",
          s.broker_oldest_ms > 0 ? static_cast<double>(s.broker_oldest_ms) / 1e3 : 0);
    counter(out, "talvik_broker_messages_accepted_total", "Publications accepted into the outbound ring.", b.accepted);
    counter(out, "talvik_broker_messages_confirmed_total", "Publications the broker confirmed.", b.confirmed);
    counter(out, "talvik_broker_messages_refused_total",
            "Publications refused because the outbound ring was full or its byte budget spent.", b.refused);
    counter(out, "talvik_broker_messages_nacked_total", "Publications the broker nacked (each is sent again).", b.nacked);
    counter(out, "talvik_broker_messages_resent_total",
            "Publications sent again after a lost connection or channel, or a nack.", b.resent);
    counter(out, "talvik_broker_messages_dropped_total", "Publications the broker refused for good.", b.dropped);
    counter(out, "talvik_broker_deliveries_total", "Deliveries handed to the queue callbacks and acknowledged.",
            b.deliveries);
    gauge(out, "talvik_broker_callback_last_duration_seconds",
          "Duration of the last queue callback on the broker thread (a GPIO pulse holds it up to 10 s).",
          static_cast<double>(b.last_callback_us) / 1e6);
    gauge(out, "talvik_broker_longest_stall_seconds",
          "Longest single iteration of the broker thread since the start, connect pauses excluded.",
          static_cast<double>(b.longest_stall_ms) / 1e3);
    // The fleet uplink's copies, counted apart from the agent's own publications (all 0
    // while the uplink is off).
    gauge(out, "talvik_broker_uplink_copies_held",
          "Uplink copies held apart from the agent's own messages: queued, or sent and awaiting the broker's confirm.",
          b.copies_held);
    counter(out, "talvik_broker_uplink_copies_total", "Uplink copies queued for the fleet's uplink exchange.",
            b.copies_accepted);
    counter(out, "talvik_broker_uplink_copies_confirmed_total", "Uplink copies the broker confirmed.",
            b.copies_confirmed);
    family(out, "talvik_broker_uplink_copies_dropped_total", "counter",
           "Uplink copies dropped (their messages were not): reason full, the copies' bound was reached; "
           "refused, the broker refused the copy for good.");
    labelled(out, "talvik_broker_uplink_copies_dropped_total", {"reason", "full"},
             static_cast<double>(b.copies_dropped_full));
    labelled(out, "talvik_broker_uplink_copies_dropped_total", {"reason", "refused"},
             static_cast<double>(b.copies_refused));
}

void format_faults(const MetricsSnapshot &s, FILE *out) {
    uint32_t active = 0;
    for (uint32_t i = 0; i < s.fault_count; i++) active += s.faults[i].active ? 1 : 0;
    gauge(out, "talvik_faults_configured", "IO faults configured.", s.fault_count);
    gauge(out, "talvik_faults_active", "IO faults active.", active);
    counter(out, "talvik_fault_notifications_total", "Fault notifications queued for the agent_fault queue.",
            s.notifications.sent);
    counter(out, "talvik_fault_notifications_failed_total",
            "Fault notifications the broker client refused (outbound ring full).", s.notifications.failed);
    gauge(out, "talvik_fault_callback_last_duration_seconds",
          "Duration of the last fault notification callback on the detection thread.",
          seconds_of_ns(s.notifications.last_callback_ns));
    family(out, "talvik_fault_active", "gauge", "1 while the IO fault is active, else 0.");
    for (uint32_t i = 0; i < s.fault_count; i++) {
        char id[8];
        snprintf(id, sizeof id, "%u", static_cast<unsigned>(s.faults[i].id));
        labelled(out, "talvik_fault_active", {"id", id, "name", s.faults[i].name}, s.faults[i].active ? 1 : 0);
    }
}

void format_board(const MetricsSnapshot &s, FILE *out) {
    char index[4];
    family(out, "talvik_adc_raw", "gauge",
           "Moving average of the converter readings of each enabled analogue channel (0-1023).");
    for (int32_t i = 0; i < s.channel_count; i++) {
        const MetricsChannel &ch = s.channels[i];
        snprintf(index, sizeof index, "%u", ch.index);
        labelled(out, "talvik_adc_raw", {"channel", index, "name", ch.name}, ch.raw);
    }
    family(out, "talvik_adc_value", "gauge",
           "Calibrated value of each enabled analogue channel, in the channel's own units.");
    for (int32_t i = 0; i < s.channel_count; i++) {
        const MetricsChannel &ch = s.channels[i];
        snprintf(index, sizeof index, "%u", ch.index);
        labelled(out, "talvik_adc_value", {"channel", index, "name", ch.name, "units", ch.units}, ch.value);
    }
    family(out, "talvik_input_state", "gauge", "Logical state of each enabled digital input (1 on, 0 off).");
    for (int32_t i = 0; i < s.input_count; i++) {
        snprintf(index, sizeof index, "%u", s.inputs[i].index);
        labelled(out, "talvik_input_state", {"input", index, "name", s.inputs[i].name}, s.inputs[i].state);
    }
    family(out, "talvik_output_state", "gauge",
           "Logical state last commanded of each enabled digital output (1 on, 0 off).");
    for (int32_t i = 0; i < s.output_count; i++) {
        snprintf(index, sizeof index, "%u", s.outputs[i].index);
        labelled(out, "talvik_output_state", {"output", index, "name", s.outputs[i].name}, s.outputs[i].state);
    }
}

// --- Collecting ------------------------------------------------------------------------------

int64_t resident_bytes() {
    FILE *statm = fopen("/proc/self/statm", "re");
    if (!statm) return -1;
    unsigned long long size = 0, resident = 0;
    int got = fscanf(statm, "%llu %llu", &size, &resident);
    fclose(statm);
    if (got != 2) return -1;
    return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

template <typename Io> void copy_io(MetricsIo &copy, uint8_t index, const Io &io) {
    copy.index = index;
    text_copy(copy.name, io.name);
    copy.state = io.state;
}

// The board's records and the faults, from a snapshot of the board system: the enabled
// channels, inputs and outputs, and every fault.
bool collect_board(MetricsSnapshot *out) {
    BoardSystemSnapshot system;
    bool complete = generic_board_snapshot(&system, false);
    const BoardSnapshot &board = system.board;
    for (uint8_t i = 0; i < 16; i++) {
        const AdcChannel &ch = board.channels[i];
        if (!ch.enabled) continue;
        MetricsChannel &copy = out->channels[out->channel_count++];
        copy.index = i;
        text_copy(copy.name, ch.name);
        text_copy(copy.units, ch.units);
        copy.raw = ch.raw_value;
        copy.value = ch.value;
    }
    for (uint8_t i = 0; i < 4; i++) {
        if (board.inputs[i].enabled) copy_io(out->inputs[out->input_count++], i, board.inputs[i]);
        if (board.outputs[i].enabled) copy_io(out->outputs[out->output_count++], i, board.outputs[i]);
    }
    const FaultSnapshot &faults = system.faults;
    if (complete && faults.count > 0) {
        out->faults = static_cast<MetricsFault *>(malloc(faults.count * sizeof(MetricsFault)));
        complete = out->faults != nullptr;
    }
    if (out->faults) {
        for (uint16_t i = 0; i < faults.count; i++) {
            MetricsFault &copy = out->faults[i];
            copy.id = faults.faults[i].id;
            copy.active = faults.faults[i].active;
            text_copy(copy.name, faults.faults[i].source.name);
        }
        out->fault_count = faults.count;
    }
    generic_board_snapshot_release(&system);
    return complete;
}

// --- The writer thread -------------------------------------------------------------------------

constinit PeriodicThread writer_thread{};

// What the thread works with; set by metrics_open and metrics_start before it starts.
struct WriterSetup {
    bool opened;        // metrics_open ran
    bool writing;       // a directory was found: the file is written (and removed at stop)
    RabbitmqHandler *handler;
    char dir[4096];
    int32_t interval_s;
    int64_t start_time_s;
    int first_error;    // how the file metrics_open wrote fared (0: written)
};
constinit WriterSetup setup{};

// Prints a line when writing fails with another error than the last, and one when it
// works again.
void report_write(int error, int last_error) {
    if (error != 0 && error != last_error)
        log_line(LOG_INFO, "Warning: health metrics not written to %s: %s", setup.dir, strerror(error));
    if (error == 0 && last_error != 0) log_line(LOG_INFO, "Health metrics written to %s again", setup.dir);
}

// What one file needs from the last: set by metrics_start before the thread starts, then
// the metrics thread's alone.
struct WriterPace {
    int64_t last_us;        // when the last figures were collected
    uint64_t last_cycles;   // the cycle count they held
    int last_error;         // how the last file fared
};
constinit WriterPace pace{};

// One file: collected, written and reported.
void metrics_write_once(void *) {
    MetricsSnapshot snapshot{};
    bool complete = metrics_collect(setup.handler, &snapshot);
    int64_t now_us = clock_monotonic_us();
    snapshot.interval_s = setup.interval_s;
    snapshot.start_time_s = setup.start_time_s;
    snapshot.cycles_per_second = now_us > pace.last_us ? static_cast<double>(snapshot.cycles - pace.last_cycles) *
                                                             1e6 / static_cast<double>(now_us - pace.last_us)
                                                       : 0;
    pace.last_us = now_us;
    pace.last_cycles = snapshot.cycles;
    int error = complete ? metrics_write_file(setup.dir, snapshot) : ENOMEM;
    metrics_snapshot_release(&snapshot);
    report_write(error, pace.last_error);
    pace.last_error = error;
}

}  // namespace

bool metrics_collect(RabbitmqHandler *handler, MetricsSnapshot *out) {
    *out = MetricsSnapshot{};
    out->written_ms = clock_wall_ms();
    health_snapshot(&out->health);
    out->cycles = acquisition_cycle_total();
    out->sweep_ns = acquisition_last_sweep_ns();
    out->reports = status_report_sent_total();
    rabbitmq_handler_stats(handler, &out->broker);
    out->broker_held = rabbitmq_handler_queued(handler);
    int64_t oldest = rabbitmq_handler_oldest_queued_ms(handler);
    out->broker_oldest_ms = oldest < 0 ? -1 : clock_monotonic_ms() - oldest;
    fault_notification_stats(&out->notifications);
    out->rss_bytes = resident_bytes();
    return collect_board(out);
}

void metrics_snapshot_release(MetricsSnapshot *snapshot) {
    if (!snapshot) return;
    free(snapshot->faults);
    snapshot->faults = nullptr;
    snapshot->fault_count = 0;
}

bool metrics_format(const MetricsSnapshot &snapshot, FILE *out) {
    format_agent(snapshot, out);
    format_broker(snapshot, out);
    format_faults(snapshot, out);
    format_board(snapshot, out);
    return fflush(out) == 0 && !ferror(out);
}

int metrics_write_file(const char *dir, const MetricsSnapshot &snapshot) {
    char path[4096 + 64];
    char temp[sizeof path + 8];
    int n = snprintf(path, sizeof path, "%s/%s", dir, kMetricsFileName);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return ENAMETOOLONG;
    snprintf(temp, sizeof temp, "%s%s", path, kTempSuffix);

    int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return errno;
    // Whatever the process's umask (the unit's is 0077), the collector must read it.
    if (fchmod(fd, 0644) != 0) {
        int error = errno;
        close(fd);
        unlink(temp);
        return error;
    }
    FILE *file = fdopen(fd, "w");
    if (!file) {
        int error = errno;
        close(fd);
        unlink(temp);
        return error;
    }
    errno = 0;
    bool written = metrics_format(snapshot, file);
    int error = written ? 0 : (errno ? errno : EIO);
    if (fclose(file) != 0 && error == 0) error = errno ? errno : EIO;
    if (error == 0 && rename(temp, path) != 0) error = errno;
    if (error != 0) unlink(temp);
    return error;
}

void metrics_open() {
    if (setup.opened) return;
    setup.opened = true;
    setup.start_time_s = clock_wall_seconds();
    bool from_setting = false;
    if (!settings_metrics_dir(setup.dir, sizeof setup.dir, &from_setting)) return;  // set empty: none
    setup.interval_s = settings_metrics_interval_s();
    struct stat info {};
    if (!from_setting && stat(setup.dir, &info) != 0 && errno == ENOENT) {
        // No node exporter here: nothing to warn about, but say how to have the figures.
        log_line(LOG_INFO,
                 "Health metrics not written: %s does not exist (install prometheus-node-exporter, or set %s to "
                 "another directory)",
                 setup.dir, kMetricsDirEnv);
        return;
    }
    setup.writing = true;
    // What an earlier run left goes at once: this file says the agent is only starting.
    MetricsSnapshot starting{};
    starting.start_time_s = setup.start_time_s;
    starting.written_ms = clock_wall_ms();
    starting.interval_s = setup.interval_s;
    starting.health.window_us = health_window_us();
    setup.first_error = metrics_write_file(setup.dir, starting);
    report_write(setup.first_error, 0);
}

void metrics_start(RabbitmqHandler *handler) {
    if (writer_thread.started) return;
    metrics_open();
    if (!setup.writing) return;
    setup.handler = handler;
    pace.last_us = clock_monotonic_us();
    pace.last_cycles = acquisition_cycle_total();
    pace.last_error = setup.first_error;
    // On the period's beat; after a file that took longer (the copy waits for a sweep
    // that holds the board), a period from then rather than a burst to catch up.
    const int64_t interval_us = static_cast<int64_t>(setup.interval_s) * 1000000;
    const int rc = periodic_thread_start(
        writer_thread, {"talvik-metrics", kFirstWriteUs, interval_us, PeriodicPace::beat, metrics_write_once, nullptr});
    if (rc != 0) log_line(LOG_INFO, "Warning: health metrics not written: %s", strerror(rc));
}

void metrics_stop() {
    (void)periodic_thread_stop(writer_thread);
    bool written = setup.writing;
    setup.opened = setup.writing = false;  // a later start reads the settings again
    setup.first_error = 0;
    if (!written) return;
    char path[sizeof setup.dir + 64];
    snprintf(path, sizeof path, "%s/%s", setup.dir, kMetricsFileName);
    unlink(path);
}
