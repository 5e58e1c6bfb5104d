// fwup's framed output (its "-F" option) and the messages it turns into on
// "fw_update_rsp". Each frame is a 4-byte big-endian length, then that many bytes: a
// 2-byte ASCII type ("OK", "WN", "PR", "ER") and its content. A length of 0, like the end
// of the output, ends the sequence.
//
// The reader works on any FILE*, so the firmware worker feeds it fwup's pipe and tests
// feed it a file or a memory stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

// Longest frame the reader accepts; a longer announced length is a broken stream, not
// something to allocate for.
inline constexpr uint32_t kFwupMaxFrameLength = 1u << 20;

// Frame types as 16-bit numbers, first byte high.
inline constexpr uint16_t kFwupFrameOk = 0x4F4B;       // "OK": success text
inline constexpr uint16_t kFwupFrameWarning = 0x574E;  // "WN": warning text
inline constexpr uint16_t kFwupFrameProgress = 0x5052; // "PR": 2-byte big-endian percentage
inline constexpr uint16_t kFwupFrameError = 0x4552;    // "ER": 2 bytes, then the error text

struct FwupFreeDeleter {
    void operator()(uint8_t *bytes) const { free(bytes); }
};

// One frame as read: the type and the content after it (length - 2 bytes).
struct FwupFrame {
    uint16_t type = 0;
    std::unique_ptr<uint8_t, FwupFreeDeleter> bytes;  // the whole frame, exactly its length
    size_t content_length = 0;
    const uint8_t *content() const { return bytes.get() + 2; }
};

enum class FwupRead {
    frame,   // *frame holds the next frame
    end,     // the output ended (fewer than 4 length bytes) or a zero length came
    failed,  // a frame could not be read: shorter than announced, shorter than its type, or
             // longer than kFwupMaxFrameLength
};

// Reads the next frame from in into *frame (replacing what it held). Never prints.
[[nodiscard]] FwupRead fwup_frames_read(FILE *in, FwupFrame *frame);

// How a whole run of fwup's output ended.
enum class FwupOutcome {
    complete,     // end of output or a zero length
    error,        // an "ER" frame; its text is in FwupResult::error_text
    read_failed,  // a frame could not be read; "Failed to read packet" was printed
};

struct FwupResult {
    FwupOutcome outcome = FwupOutcome::complete;
    std::string error_text;  // the "ER" frame's text (up to a NUL byte in it)
};

// Publishes one compact JSON text on the response queue; context is passed through.
using FwupPublish = void (*)(const char *json, void *context);

// Reads frames from in until the output ends, an "ER" frame arrives or a frame cannot be
// read, printing a line per frame ("Success: ...", "Warning: ...", "Progress: N%",
// "Error: ...", "Unknown packet type: XXXX", "Failed to read packet") and publishing
// {"progress":N} for each "PR" frame with at least 2 content bytes. An "ER" frame shorter
// than 4 bytes counts as a frame that cannot be read. The closing message is left to
// fwup_frames_publish_result, so the caller can first wait for fwup to end. Called on the
// firmware worker thread.
[[nodiscard]] FwupResult fwup_frames_relay(FILE *in, FwupPublish publish, void *context);

// Publishes the closing message of a relay: {"status":"complete","message":"Firmware
// update complete."}, {"status":"error","message":<error text>}, or nothing after a frame
// that could not be read.
void fwup_frames_publish_result(FwupPublish publish, void *context, const FwupResult &result);

// Publishes {"status":<status>,"message":<message>} (keys in that order, compact).
void fwup_frames_publish_status(FwupPublish publish, void *context, const char *status, const char *message);
