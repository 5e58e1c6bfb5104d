// Capture of the full-rate signal around a trigger (see capture.h): the ring fed by the
// acquisition cycle, the notes that faults and requests leave, and the capture thread that
// finds input changes, records, encodes and publishes captures and answers requests.
//
// DESIGN: the acquisition thread writes the ring and nothing else (no lock, no call that
// may wait). Fault changes (detection thread, monitor lock held) and requests (broker
// thread, bindings_lock held) copy a note into `pending` under pending_lock, a leaf taken
// for a copy only. Everything else belongs to the capture thread: every 10 ms it takes
// the notes waiting, looks at the sweeps written since its last look for changes of the
// watched inputs (each an exact sweep), takes all these triggers in the order of their
// sweeps into the recorder, copies the sweeps written since into the capture under way,
// and closes, encodes and publishes a capture once its end has passed. A capture's
// channels and inputs are read from one snapshot of the board system when it opens
// (config_lock, taken by the snapshot as any reader takes it). Publishing only queues
// into the broker client's ring.
#include "capture/capture.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "capture/capture_recorder.h"
#include "capture/capture_ring.h"
#include "fault/fault_engine.h"
#include "system/generic_board.h"
#include "util/atomic_field.h"
#include "util/clock.h"
#include "util/crash_report_thread.h"
#include "util/log.h"
#include "util/raii.h"
#include "util/stop_flag.h"
#include "util/text.h"

namespace {

// The capture thread's period.
constexpr int64_t kCapturePeriodUs = 10000;
// Sweeps looked at in one go for input changes.
constexpr int kScanChunk = 256;
// At most 4000 sweeps a second: the cycle lasts at least 250 us.
constexpr uint32_t kMaxSweepsPerSecond = 4000;

// Lines of the capture thread (the log; docs/protocol.md lists them).
constexpr const char *kLineDroppedWaiting = "Warning: capture %s dropped: too many captures waiting to be sent";
constexpr const char *kLineDroppedMemory = "Warning: capture %s dropped: out of memory";
constexpr const char *kLineNotOpened = "Warning: capture not started: out of memory";
constexpr const char *kLineCutShort = "Warning: capture %s cut short: its sweeps could not all be copied";
constexpr const char *kLineTriggersLost = "Warning: %llu capture triggers lost: too many waiting";

struct Counters {
    std::atomic<uint64_t> opened{0};
    std::atomic<uint64_t> published{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> cut_short{0};
    std::atomic<uint64_t> triggers{0};
    std::atomic<uint64_t> triggers_lost{0};
};

// The capture thread's own state.
struct Worker {
    CaptureRecorder recorder;
    char id[kCaptureIdMaxLength + 1] = "";  // the open capture's id
    int64_t trigger_time_us = 0;             // its first trigger's sweep on the wall clock
    uint32_t number = 0;                     // captures opened since the start
    uint64_t scanned = 0;                    // the next sweep to look at for input changes
    int8_t last_state[4] = {-1, -1, -1, -1};  // each input's state at the last look, -1 unknown
    uint64_t lost_reported = 0;              // triggers_lost when last reported
    bool stopping = false;                   // the last step, at capture_stop
};

uint64_t mark_sweep(void *context);
void fault_changed(const IoFault &fault, FaultChange change, uint64_t mark, void *context);

struct Engine {
    std::atomic<bool> running{false};
    CaptureSettings settings{};
    char board[kCaptureBoardMaxLength + 1] = "";
    const Publisher *messages = nullptr;  // borrowed while running
    const Publisher *captures = nullptr;
    CaptureRing ring;
    pthread_t thread{};
    StopFlag stop;
    std::mutex pending_lock;                            // a leaf
    CaptureNote pending[kCapturePendingTriggers] = {};  // guarded by pending_lock
    int pending_count = 0;                              // guarded by pending_lock
    Counters counters;
    Worker worker;  // the capture thread's
    const FaultChangeHook hook{fault_changed, nullptr, mark_sweep};
};

constinit Engine engine;

// ---- notes from other threads ---------------------------------------------------------

// Leaves a note for the capture thread; false when too many are waiting.
bool leave_note(const CaptureNote &note) {
    std::lock_guard guard(engine.pending_lock);
    if (engine.pending_count >= kCapturePendingTriggers) {
        engine.counters.triggers_lost.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    engine.pending[engine.pending_count++] = note;
    return true;
}

// The change hook's mark: the sweeps written when the detection pass reads the value.
uint64_t mark_sweep(void *) { return capture_ring_written(&engine.ring); }

// A fault activated or cleared (detection thread, monitor lock held): a note with the
// fault as configured now and the last sweep written when its value was read.
void fault_changed(const IoFault &fault, FaultChange change, uint64_t mark, void *) {
    CaptureNote note{};
    note.sweep = mark > 0 ? mark - 1 : 0;
    note.trigger.kind = CaptureTriggerKind::fault;
    CaptureFaultTrigger &f = note.trigger.fault;
    const FaultSource source = fault_engine_source_of(fault.id);
    f.id = fault.id;
    text_copy(f.name, source.name);
    f.active = change == FaultChange::activated;
    f.is_adc_source = source.is_adc_source;
    f.channel_or_pin = source.channel_or_pin;
    f.condition_operator = fault.condition_operator;
    f.threshold_min = fault.threshold_min;
    f.threshold_max = fault.threshold_max;
    f.hysteresis = fault.hysteresis;
    f.delay_ms = fault.delay_ms;
    (void)leave_note(note);
}

// ---- the capture thread -----------------------------------------------------------------

// The channels and inputs enabled now, with their configuration.
CaptureLayout current_layout() {
    CaptureLayout layout{};
    BoardSystemSnapshot snapshot{};
    (void)generic_board_snapshot(&snapshot, false);  // without the faults' copy the board's is whole
    for (uint8_t id = 0; id < 16; id++) {
        const AdcChannel &ch = snapshot.board.channels[id];
        if (!ch.enabled) continue;
        layout.channels = static_cast<uint16_t>(layout.channels | 1u << id);
        CaptureChannel &c = layout.channel[id];
        c.id = id;
        text_copy(c.name, ch.name);
        text_copy(c.units, ch.units);
        c.avg_samples = ch.avg_samples;
        c.calibration = ch.calibration;
    }
    for (uint8_t id = 0; id < 4; id++) {
        const DigitalInput &in = snapshot.board.inputs[id];
        if (!in.enabled) continue;
        layout.inputs = static_cast<uint8_t>(layout.inputs | 1u << id);
        CaptureInput &c = layout.input[id];
        c.id = id;
        text_copy(c.name, in.name);
        c.invert_logic = in.invert_logic;
    }
    generic_board_snapshot_release(&snapshot);
    return layout;
}

// The id of capture `number` whose first trigger's sweep was at wall time `us`:
// "20261215T210132.123Z-3".
void format_id(char *out, size_t size, int64_t us, uint32_t number) {
    const time_t seconds = static_cast<time_t>(us / 1000000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
    snprintf(out, size, "%s.%03dZ-%u", stamp, static_cast<int>(us / 1000 % 1000), number);
}

// Answers a request note on "capture_response".
void answer(const CaptureNote &note, const char *status, const char *capture_id, const char *message) {
    if (note.trigger.kind != CaptureTriggerKind::request) return;
    CjsonText text(capture_response_json(note.trigger.request.id, status, capture_id, message));
    if (text) (void)publisher_send(engine.messages, kQueueCaptureResponse, text.get(), strlen(text.get()));
}

// Closes the capture under way, encodes it and hands it to the broker client.
void close_and_publish() {
    Worker &w = engine.worker;
    Capture capture{};
    if (!capture_recorder_close(&w.recorder, &capture)) {
        engine.counters.dropped.fetch_add(1, std::memory_order_relaxed);
        log_line(LOG_INFO, kLineDroppedMemory, w.id);
        return;
    }
    text_copy(capture.id, w.id);
    text_copy(capture.board, engine.board);
    capture.timestamp = clock_wall_seconds();
    capture.trigger_time_us = w.trigger_time_us;
    size_t length = 0;
    char *text = capture_encode(&capture, &length);
    const bool complete = capture.complete;
    capture_release(&capture);
    if (!text) {
        engine.counters.dropped.fetch_add(1, std::memory_order_relaxed);
        log_line(LOG_INFO, kLineDroppedMemory, w.id);
        return;
    }
    if (!complete) {
        engine.counters.cut_short.fetch_add(1, std::memory_order_relaxed);
        // At shutdown a capture is closed early on purpose; that needs no line.
        if (!w.stopping) log_line(LOG_INFO, kLineCutShort, w.id);
    }
    const int sent = publisher_send(engine.captures, kQueueAgentCapture, text, length);
    free(text);
    if (sent != 0) {
        engine.counters.dropped.fetch_add(1, std::memory_order_relaxed);
        log_line(LOG_INFO, kLineDroppedWaiting, w.id);
        return;
    }
    engine.counters.published.fetch_add(1, std::memory_order_relaxed);
}

// Opens a capture for `note`, with the channels and inputs enabled now. false when it
// cannot be opened.
bool open_for(CaptureNote note, uint64_t written) {
    Worker &w = engine.worker;
    const CaptureLayout layout = current_layout();
    if (note.trigger.kind == CaptureTriggerKind::input)
        text_copy(note.trigger.input.name, layout.input[note.trigger.input.id].name);
    if (!capture_recorder_open(&w.recorder, note, layout, written)) return false;
    // The trigger's sweep on the wall clock: now, less how long ago it started.
    const int64_t wall_us = clock_wall_us();
    const int64_t mono_ns = clock_to_ns(clock_monotonic_now());
    w.trigger_time_us = wall_us - (mono_ns - w.recorder.trigger_ns) / 1000;
    w.number++;
    format_id(w.id, sizeof w.id, w.trigger_time_us, w.number);
    engine.counters.opened.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Takes one trigger: into the capture under way when it falls within it, else into a new
// capture (closing the one under way first).
void take(CaptureNote note, uint64_t written) {
    Worker &w = engine.worker;
    engine.counters.triggers.fetch_add(1, std::memory_order_relaxed);
    if (w.recorder.open) {
        if (note.trigger.kind == CaptureTriggerKind::input)
            text_copy(note.trigger.input.name, w.recorder.layout.input[note.trigger.input.id].name);
        if (capture_recorder_add(&w.recorder, note)) {
            answer(note, "accepted", w.id, "Recorded in the capture under way");
            return;
        }
        close_and_publish();
    }
    if (open_for(note, written)) {
        answer(note, "accepted", w.id, "Capture started");
    } else {
        log_line(LOG_INFO, "%s", kLineNotOpened);
        answer(note, "error", "", "Capture could not be started");
    }
}

// The notes waiting, oldest sweep first (ties in the order they were left).
int take_pending(CaptureNote (&notes)[kCapturePendingTriggers]) {
    int count;
    {
        std::lock_guard guard(engine.pending_lock);
        count = engine.pending_count;
        std::copy(engine.pending, engine.pending + count, notes);
        engine.pending_count = 0;
    }
    std::stable_sort(notes, notes + count, [](const CaptureNote &a, const CaptureNote &b) { return a.sweep < b.sweep; });
    return count;
}

// Looks at the sweeps written since the last look for changes of the watched inputs,
// taking each change as a trigger at the sweep that read it, after the notes in `notes`
// of earlier sweeps (*next: the first of them not yet taken).
void scan_inputs(uint64_t written, const CaptureNote *notes, int count, int *next) {
    Worker &w = engine.worker;
    const uint8_t watched = engine.settings.input_mask;
    if (!watched) {
        w.scanned = written;
        return;
    }
    CaptureSweep chunk[kScanChunk];
    while (w.scanned < written) {
        const uint64_t end = std::min<uint64_t>(written, w.scanned + kScanChunk);
        const uint64_t sound = capture_ring_read(&engine.ring, w.scanned, end, chunk);
        // No change is seen across sweeps that were lost before the look.
        if (sound > w.scanned) std::fill(std::begin(w.last_state), std::end(w.last_state), static_cast<int8_t>(-1));
        for (uint64_t n = sound; n < end; n++) {
            const CaptureSweep &sweep = chunk[n - w.scanned];
            for (uint8_t id = 0; id < 4; id++) {
                const uint8_t bit = static_cast<uint8_t>(1u << id);
                if (!(watched & bit)) continue;
                if (!(sweep.inputs_read & bit)) {
                    w.last_state[id] = -1;
                    continue;
                }
                const int8_t state = (sweep.input_state & bit) ? 1 : 0;
                if (w.last_state[id] >= 0 && state != w.last_state[id]) {
                    while (*next < count && notes[*next].sweep <= n) take(notes[(*next)++], written);
                    CaptureNote note{};
                    note.sweep = n;
                    note.trigger.kind = CaptureTriggerKind::input;
                    note.trigger.input.id = id;
                    note.trigger.input.state = static_cast<uint8_t>(state);
                    take(note, written);
                }
                w.last_state[id] = state;
            }
        }
        w.scanned = end;
    }
}

// One look: triggers, copying, closing and publishing.
void step() {
    Worker &w = engine.worker;
    const uint64_t written = capture_ring_written(&engine.ring);
    CaptureNote notes[kCapturePendingTriggers];
    const int count = take_pending(notes);
    int next = 0;
    scan_inputs(written, notes, count, &next);
    while (next < count) take(notes[next++], written);

    if (w.recorder.open) {
        capture_recorder_advance(&w.recorder, written);
        if (w.recorder.finished || w.stopping) close_and_publish();
    }
    const uint64_t lost = engine.counters.triggers_lost.load(std::memory_order_relaxed);
    if (lost > w.lost_reported) {
        log_line(LOG_INFO, kLineTriggersLost, static_cast<unsigned long long>(lost - w.lost_reported));
        w.lost_reported = lost;
    }
}

void *capture_thread(void *) {
    crash_report_thread_init();
    for (;;) {
        const bool stopping = stop_flag_wait_until(engine.stop, clock_monotonic_us() + kCapturePeriodUs);
        engine.worker.stopping = stopping;
        step();
        if (stopping) return nullptr;
    }
}

}  // namespace

uint32_t capture_ring_slots(uint32_t pre_ms) {
    return static_cast<uint32_t>((static_cast<uint64_t>(pre_ms) + kCaptureRingMarginMs) * kMaxSweepsPerSecond / 1000 + 16);
}

int capture_start(const CaptureSettings &settings, const char *board, const Publisher *messages,
                  const Publisher *captures) {
    if (!settings.enabled || engine.running.load()) return 0;
    engine.settings = settings;
    text_copy(engine.board, board);
    engine.messages = messages;
    engine.captures = captures;
    // Captures take and give back blocks of hundreds of kilobytes. With a fixed threshold
    // glibc maps every block above it and unmaps it when freed; its default would raise
    // the threshold after the first such free and keep later blocks in the heap, so the
    // agent's resident memory would stay at its largest capture.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    if (!capture_ring_init(&engine.ring, capture_ring_slots(settings.pre_ms))) return -1;
    engine.worker = Worker{};
    capture_recorder_init(&engine.worker.recorder, &engine.ring, settings.pre_ms, settings.post_ms);
    {
        std::lock_guard guard(engine.pending_lock);
        engine.pending_count = 0;
    }
    stop_flag_clear(engine.stop);
    if (pthread_create(&engine.thread, nullptr, capture_thread, nullptr) != 0) {
        capture_ring_destroy(&engine.ring);
        return -1;
    }
    engine.running.store(true);
    fault_engine_set_change_hook(&engine.hook);
    return 0;
}

bool capture_running() { return engine.running.load(); }

void capture_stop() {
    if (!engine.running.load()) return;
    fault_engine_set_change_hook(nullptr);
    engine.running.store(false);
    stop_flag_raise(engine.stop);
    pthread_join(engine.thread, nullptr);
    capture_recorder_discard(&engine.worker.recorder);
    capture_ring_destroy(&engine.ring);
    engine.messages = nullptr;
    engine.captures = nullptr;
}

void capture_record_sweep(const BoardSweep &sweep, void *) { capture_ring_write(&engine.ring, sweep); }

CaptureRequestResult capture_request(const char *request_id) {
    if (!engine.running.load()) return CaptureRequestResult::off;
    CaptureNote note{};
    const uint64_t written = capture_ring_written(&engine.ring);
    note.sweep = written > 0 ? written - 1 : 0;
    note.trigger.kind = CaptureTriggerKind::request;
    text_copy(note.trigger.request.id, request_id);
    return leave_note(note) ? CaptureRequestResult::queued : CaptureRequestResult::too_many;
}

char *capture_response_json(const char *request_id, const char *status, const char *capture_id, const char *message) {
    CjsonPtr root(cJSON_CreateObject());
    if (!root) return nullptr;
    cJSON *object = root.get();
    cJSON_AddStringToObject(object, "message_type", "capture_response");
    cJSON_AddStringToObject(object, "system_type", "generic_board");
    cJSON_AddStringToObject(object, "request_id", request_id ? request_id : "");
    cJSON_AddStringToObject(object, "status", status);
    cJSON_AddStringToObject(object, "capture_id", capture_id ? capture_id : "");
    cJSON_AddStringToObject(object, "message", message);
    cJSON_AddItemToObject(object, "timestamp", cJSON_CreateNumber(static_cast<double>(clock_wall_seconds())));
    return cJSON_PrintUnformatted(object);
}

void capture_stats(CaptureStats *out) {
    if (!out) return;
    out->sweeps = capture_ring_written(&engine.ring);
    out->opened = engine.counters.opened.load(std::memory_order_relaxed);
    out->published = engine.counters.published.load(std::memory_order_relaxed);
    out->dropped = engine.counters.dropped.load(std::memory_order_relaxed);
    out->cut_short = engine.counters.cut_short.load(std::memory_order_relaxed);
    out->triggers = engine.counters.triggers.load(std::memory_order_relaxed);
    out->triggers_lost = engine.counters.triggers_lost.load(std::memory_order_relaxed);
}
