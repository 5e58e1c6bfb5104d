// The capture under way (see capture_recorder.h).
//
// DESIGN: the sweeps are held as the ring gives them (one CaptureSweep each, in order,
// without a gap) in one growing buffer; only closing turns them into the per-channel
// arrays of the message. The end of the capture is a time; the sweeps copied beyond it are
// kept until the capture is closed, so that a trigger that moves the end finds them there.
// The capture thread alone uses a recorder.
#include "capture/capture_recorder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Sweeps a second at most (the cycle lasts at least 250 us), for the first guess of a
// capture's size.
constexpr int64_t kMaxSweepsPerSecond = 4000;

// Grows the buffer to hold at least n sweeps (at most kCaptureMaxSweeps). false when the
// memory cannot be had.
bool reserve(CaptureRecorder &r, uint64_t n) {
    if (n <= r.allocated) return true;
    uint64_t room = std::max<uint64_t>(n, 2 * static_cast<uint64_t>(r.allocated));
    room = std::min<uint64_t>(room, kCaptureMaxSweeps);
    if (room < n) return false;
    auto *grown = static_cast<CaptureSweep *>(realloc(r.sweeps, room * sizeof(CaptureSweep)));
    if (!grown) return false;
    r.sweeps = grown;
    r.allocated = static_cast<uint32_t>(room);
    return true;
}

int64_t latest_ns(const CaptureRecorder &r) { return r.count ? r.sweeps[r.count - 1].time_ns : INT64_MIN; }

// Whether nothing more can join the capture.
void check_finished(CaptureRecorder &r) {
    if (r.count >= kCaptureMaxSweeps || latest_ns(r) > r.end_ns + r.settle_ns) r.finished = true;
}

// Notes the trigger of `note` at held sweep index `index` and moves the end to post after
// it, within the capture's longest length.
void record(CaptureRecorder &r, const CaptureNote &note, uint32_t index) {
    if (r.trigger_count < kCaptureMaxTriggers) {
        r.triggers[r.trigger_count] = note.trigger;
        r.trigger_sweeps[r.trigger_count] = r.first + index;
        r.trigger_count++;
    } else {
        r.triggers_dropped++;
    }
    const int64_t end = std::min(r.sweeps[index].time_ns + r.post_ns, r.sweeps[0].time_ns + r.max_ns);
    r.end_ns = std::max(r.end_ns, end);
}

}  // namespace

void capture_recorder_init(CaptureRecorder *recorder, const CaptureRing *ring, uint32_t pre_ms, uint32_t post_ms) {
    capture_recorder_discard(recorder);
    recorder->ring = ring;
    recorder->pre_ns = static_cast<int64_t>(pre_ms) * 1000000;
    recorder->post_ns = static_cast<int64_t>(post_ms) * 1000000;
}

bool capture_recorder_open(CaptureRecorder *recorder, const CaptureNote &note, const CaptureLayout &layout,
                           uint64_t written) {
    CaptureRecorder &r = *recorder;
    if (r.open || !r.ring || r.ring->capacity == 0 || written == 0) return false;
    // Every sweep the ring may still hold, at most a capture's worth.
    uint64_t lo = written > r.ring->capacity - 1 ? written - (r.ring->capacity - 1) : 0;
    lo = std::max<uint64_t>(lo, written > kCaptureMaxSweeps ? written - kCaptureMaxSweeps : 0);
    const uint64_t n = written - lo;
    const uint64_t guess = n + static_cast<uint64_t>((r.post_ns / 1000000 + 100) * kMaxSweepsPerSecond / 1000);
    if (!reserve(r, std::min<uint64_t>(guess, kCaptureMaxSweeps))) return false;
    const uint64_t sound = capture_ring_read(r.ring, lo, written, r.sweeps);
    if (sound >= written) return false;

    // The trigger's sweep, and the first sweep that started at most pre before it.
    const uint64_t s = std::clamp<uint64_t>(note.sweep, sound, written - 1);
    const int64_t t = r.sweeps[s - lo].time_ns;
    uint64_t k = s - lo;
    while (k > sound - lo && r.sweeps[k - 1].time_ns >= t - r.pre_ns) k--;
    memmove(r.sweeps, r.sweeps + k, (n - k) * sizeof(CaptureSweep));
    r.first = lo + k;
    r.count = static_cast<uint32_t>(n - k);

    r.open = true;
    r.finished = false;
    // The window before is whole unless the ring had already lost part of it (its oldest
    // sound sweep starts after the window does, and earlier sweeps were written).
    r.complete = !(sound > 0 && r.first == sound && r.sweeps[0].time_ns > t - r.pre_ns);
    r.trigger_ns = t;
    r.end_ns = t;
    r.trigger_count = 0;
    r.triggers_dropped = 0;
    r.layout = layout;
    record(r, note, static_cast<uint32_t>(s - r.first));
    check_finished(r);
    return true;
}

void capture_recorder_advance(CaptureRecorder *recorder, uint64_t upto) {
    CaptureRecorder &r = *recorder;
    if (!r.open || r.finished) return;
    const uint64_t from = r.first + r.count;
    upto = std::min<uint64_t>(upto, r.first + kCaptureMaxSweeps);
    if (upto <= from) {
        check_finished(r);
        return;
    }
    if (!reserve(r, r.count + (upto - from))) {
        // No memory for more: the capture ends with what it holds.
        r.finished = true;
        r.complete = latest_ns(r) > r.end_ns;
        return;
    }
    if (capture_ring_read(r.ring, from, upto, r.sweeps + r.count) > from) {
        // The ring overwrote sweeps before they were copied: the capture ends before them.
        r.finished = true;
        r.complete = latest_ns(r) > r.end_ns;
        return;
    }
    r.count += static_cast<uint32_t>(upto - from);
    check_finished(r);
}

bool capture_recorder_add(CaptureRecorder *recorder, const CaptureNote &note) {
    CaptureRecorder &r = *recorder;
    if (!r.open) return false;
    capture_recorder_advance(recorder, note.sweep + 1);
    const uint64_t s = std::max(note.sweep, r.first);
    if (s >= r.first + r.count) return false;  // beyond what the capture could hold
    const auto index = static_cast<uint32_t>(s - r.first);
    if (r.sweeps[index].time_ns > r.end_ns) return false;
    record(r, note, index);
    // A finished capture holds the sweeps up to settle_ns past its old end; a new end
    // beyond them would need sweeps it can no longer copy, so it stays where they reach.
    if (r.finished) r.end_ns = std::min(r.end_ns, latest_ns(r));
    return true;
}

bool capture_recorder_close(CaptureRecorder *recorder, Capture *out) {
    CaptureRecorder &r = *recorder;
    *out = Capture{};
    if (!r.open) return false;
    // The sweeps that belong to it: up to the last that starts at its end.
    uint32_t count = r.count;
    while (count > 1 && r.sweeps[count - 1].time_ns > r.end_ns) count--;
    const bool complete = r.complete && latest_ns(r) >= r.end_ns;

    for (int id = 0; id < 16; id++)
        if (r.layout.channels & (1u << id)) out->channels[out->channel_count++] = r.layout.channel[id];
    for (int id = 0; id < 4; id++)
        if (r.layout.inputs & (1u << id)) out->inputs[out->input_count++] = r.layout.input[id];
    bool made = capture_allocate(out, count);
    if (made) {
        const int64_t t0 = r.sweeps[0].time_ns;
        for (uint32_t i = 0; i < count; i++) {
            const CaptureSweep &sweep = r.sweeps[i];
            out->sweep_time_us[i] = static_cast<uint32_t>((sweep.time_ns - t0) / 1000);
            for (uint32_t c = 0; c < out->channel_count; c++) out->channels[c].raw[i] = sweep.raw[out->channels[c].id];
            for (uint32_t k = 0; k < out->input_count; k++) {
                const uint8_t bit = static_cast<uint8_t>(1u << out->inputs[k].id);
                out->inputs[k].state[i] = (sweep.inputs_read & bit) ? ((sweep.input_state & bit) ? 1 : 0) : -1;
            }
        }
        out->pre_ms = static_cast<uint32_t>(r.pre_ns / 1000000);
        out->post_ms = static_cast<uint32_t>(r.post_ns / 1000000);
        out->complete = complete;
        out->trigger_count = r.trigger_count;
        out->triggers_dropped = r.triggers_dropped;
        for (uint32_t k = 0; k < r.trigger_count; k++) {
            out->triggers[k] = r.triggers[k];
            out->triggers[k].sweep = static_cast<uint32_t>(std::min<uint64_t>(r.trigger_sweeps[k] - r.first, count - 1));
        }
    } else {
        *out = Capture{};
    }
    capture_recorder_discard(recorder);
    return made;
}

void capture_recorder_discard(CaptureRecorder *recorder) {
    free(recorder->sweeps);
    recorder->sweeps = nullptr;
    recorder->count = 0;
    recorder->allocated = 0;
    recorder->open = false;
    recorder->finished = false;
}
