// Capture of the full-rate signal around a trigger: the agent's side of "agent_capture".
//
// While it runs, every sweep of the acquisition cycle goes into the pre-trigger ring
// (capture_ring.h) through the cycle's sweep hook, at the cost of a few stores. A trigger
// (a fault activating or clearing, a watched digital input changing, a "capture_request")
// opens a capture holding the sweeps from pre_ms before it to post_ms after it; triggers
// during a capture are recorded in it and extend it, up to its longest length
// (capture_recorder.h). A finished capture is encoded (capture_format.h) and published
// on "agent_capture" as a bulk publication of the broker client; a request is answered on
// "capture_response".
//
// Threads: a capture thread of its own copies, encodes and publishes; the acquisition
// thread only writes the ring (capture_record_sweep); the fault detection thread and the
// broker thread (capture_request) only leave a note for the capture thread under a short
// lock of this module's own (a leaf). capture_start and capture_stop run on the main
// thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "board/board.h"
#include "util/publisher.h"
#include "util/settings.h"

// Triggers waiting for the capture thread at most (it takes them every 10 ms).
inline constexpr int kCapturePendingTriggers = 64;
// The ring holds the window before a trigger and this much more, for the capture thread
// to take a trigger up and copy the window before the ring overwrites it.
inline constexpr uint32_t kCaptureRingMarginMs = 1000;

// Sweeps the pre-trigger ring holds for a window of pre_ms before a trigger (at most 4000
// sweeps a second, plus the margin).
[[nodiscard]] uint32_t capture_ring_slots(uint32_t pre_ms);

// Starts capturing with `settings` (nothing, and 0, when they say it is off): sets up the
// ring and the capture thread and hands the fault engine a change hook, so that faults
// trigger captures. Captures are published with `captures` (a bulk publisher, queue
// "agent_capture"), answers to requests with `messages` (queue "capture_response");
// both are borrowed until capture_stop. `board` is the board's identity written into
// each capture. The sweep hook (capture_sweep_hook) is the caller's to install in the
// acquisition cycle. 0 when running or off; -1 when the ring cannot be allocated or the
// thread cannot be started (capturing is then off). Main thread, before the cycle runs.
[[nodiscard]] int capture_start(const CaptureSettings &settings, const char *board, const Publisher *messages,
                                const Publisher *captures);

// Whether capture_start left capturing on.
[[nodiscard]] bool capture_running();

// Stops capturing: removes the fault hook, takes up the triggers still waiting, publishes
// the capture under way with what it holds ("complete" false when its end was not
// reached), ends the capture thread and frees the ring. The acquisition cycle must have
// stopped calling the sweep hook. Main thread, at shutdown, while the broker client still
// runs. Nothing when capturing is off.
void capture_stop();

// The acquisition cycle's sweep hook: writes the sweep into the pre-trigger ring. Its
// signature is the cycle's (core/acquisition.h, SweepHook); context is unused. The
// acquisition thread only; never waits.
void capture_record_sweep(const BoardSweep &sweep, void *context);

// What a "capture_request" came to.
enum class CaptureRequestResult {
    queued,    // the capture thread answers it (accepted, with the capture's id)
    off,       // capturing is not running
    too_many,  // too many triggers are waiting for the capture thread
};

// A request trigger with `request_id` (cut to kCaptureRequestIdMaxLength characters) at
// the last sweep written. Any thread (the broker thread's queue callback).
[[nodiscard]] CaptureRequestResult capture_request(const char *request_id);

// The compact "capture_response" text of an answer: request_id, status ("accepted" or
// "error"), capture_id (may be empty), message and the time. Free with cJSON_free;
// nullptr when it cannot be built. Any thread.
[[nodiscard]] char *capture_response_json(const char *request_id, const char *status, const char *capture_id,
                                          const char *message);

// What capturing has done since it started, for tests and diagnostics. Relaxed counters.
struct CaptureStats {
    uint64_t sweeps;          // sweeps written into the ring
    uint64_t opened;          // captures opened
    uint64_t published;       // captures handed to the broker client
    uint64_t dropped;         // captures lost: too many waiting to be sent, or no memory
    uint64_t cut_short;       // captures published incomplete
    uint64_t triggers;        // triggers taken up by the capture thread
    uint64_t triggers_lost;   // triggers that found the waiting notes full
};
void capture_stats(CaptureStats *out);
