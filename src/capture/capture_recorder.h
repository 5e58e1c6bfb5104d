// The capture under way: the sweeps copied out of the pre-trigger ring from P before the
// first trigger to Q after the last one, the triggers recorded in it, and the channels and
// inputs it holds; and, once its end has passed, the Capture record it becomes.
//
// A recorder holds one capture at a time. Opening copies the window before the trigger at
// once (the ring holds it only for a while); advancing copies the sweeps written since, up
// to the capture's end; a trigger recorded meanwhile moves the end to Q after it, within
// the capture's longest length. Time decides, not sweep counts: the window before a
// trigger is every sweep that started at most P before it, and the capture ends with the
// last sweep that started at most Q after its last trigger, whatever the sweep rate.
//
// Threads: the capture thread only (tests drive it directly); it reads the ring without
// a lock (capture_ring.h) and touches nothing else.
#pragma once
#include <cstdint>

#include "capture/capture_format.h"
#include "capture/capture_ring.h"

// A capture's longest length, from its first sweep to its last: triggers extend it no
// further. 24 s at 4000 sweeps a second stays within kCaptureMaxSweeps.
inline constexpr int64_t kCaptureMaxLengthMs = 24000;
// A capture is finished only once a sweep this much after its end has been copied, so
// that a trigger noticed a little late (the fault detection thread's note of a sweep inside
// the window) still extends it instead of opening a capture of its own.
inline constexpr int64_t kCaptureSettleMs = 50;

// A trigger as it reaches the capture thread: the sweep at which it happened (counted as
// the ring counts them) and what it was (trigger.sweep is set when it is recorded).
struct CaptureNote {
    uint64_t sweep;
    CaptureTrigger trigger;
};

// What a capture holds beside its sweeps, fixed when it is opened: the channels and
// inputs that were enabled then, with their configuration (the arrays of the records are
// not used).
struct CaptureLayout {
    uint16_t channels;  // bit i: channel i is in the capture
    uint8_t inputs;     // bit i: input i
    CaptureChannel channel[16];
    CaptureInput input[4];
};

struct CaptureRecorder {
    const CaptureRing *ring = nullptr;
    int64_t pre_ns = 0;   // window before a trigger
    int64_t post_ns = 0;  // window after a trigger
    int64_t max_ns = kCaptureMaxLengthMs * 1000000;  // longest capture
    int64_t settle_ns = kCaptureSettleMs * 1000000;  // see kCaptureSettleMs
    bool open = false;
    // The capture under way (while open).
    uint64_t first = 0;             // ring sweep number of sweeps[0]
    CaptureSweep *sweeps = nullptr;  // count sweeps held (malloc), room for allocated
    uint32_t count = 0;
    uint32_t allocated = 0;
    int64_t trigger_ns = 0;  // start of the first trigger's sweep
    int64_t end_ns = 0;      // sweeps that start later are not part of the capture (sweeps
                             // copied beyond it are held until it is closed or extended)
    bool finished = false;   // a sweep settle_ns after its end was copied (or a gap, or
                             // kCaptureMaxSweeps): nothing more can join it
    bool complete = true;    // false: cut short (a gap; the caller's stop)
    CaptureTrigger triggers[kCaptureMaxTriggers] = {};  // their sweeps are in trigger_sweeps
    uint64_t trigger_sweeps[kCaptureMaxTriggers] = {};  // as the ring counts them
    uint32_t trigger_count = 0;
    uint32_t triggers_dropped = 0;
    CaptureLayout layout{};
};

// Sets the windows (milliseconds) and the ring a recorder copies from. Nothing open.
void capture_recorder_init(CaptureRecorder *recorder, const CaptureRing *ring, uint32_t pre_ms, uint32_t post_ms);

// Opens a capture for `note` with `layout`, given that `written` sweeps have been written:
// copies every sweep that started at most pre before the note's sweep and the sweeps
// after it up to `written`. A note older than the ring's oldest sound sweep is taken to
// have happened at that sweep (its window before is then shorter). false (nothing open)
// when the ring holds no sweep yet or memory cannot be had. The recorder must not be open.
[[nodiscard]] bool capture_recorder_open(CaptureRecorder *recorder, const CaptureNote &note, const CaptureLayout &layout,
                                         uint64_t written);

// Copies the sweeps after the ones held, up to sweep upto - 1. A sweep that starts
// settle_ns after the end finishes the capture, as does reaching kCaptureMaxSweeps, or a
// sweep lost from the ring before it was copied (the capture then ends before the lost
// sweep, and is not complete if that is before its end). Nothing for a finished or closed
// recorder.
void capture_recorder_advance(CaptureRecorder *recorder, uint64_t upto);

// Records `note` in the open capture, after advancing it to the note's sweep: the first
// kCaptureMaxTriggers triggers are kept, later ones counted; each moves the end to post
// after its sweep, within max_ns of the capture's first sweep. false (nothing recorded)
// when the note's sweep starts after the capture's end: the note belongs to a new capture,
// and this one is to be closed.
[[nodiscard]] bool capture_recorder_add(CaptureRecorder *recorder, const CaptureNote &note);

// Closes the capture into *out: its sweeps up to its end, triggers (with sweeps counted
// from the capture's first), channels, inputs, windows and `complete` (also false when the
// sweeps held do not reach its end yet: the caller closes early, at shutdown); id, board,
// timestamp and trigger_time_us are the caller's. The recorder's memory is released and it is no
// longer open. false when the record's arrays cannot be allocated (*out then holds none).
[[nodiscard]] bool capture_recorder_close(CaptureRecorder *recorder, Capture *out);

// Drops the capture under way, if any, and its memory.
void capture_recorder_discard(CaptureRecorder *recorder);
