// Reading fwup's framed output and relaying it: a line on stdout per frame, and the
// progress and result messages for "fw_update_rsp".
//
// Threads: runs on a firmware worker thread (or a test); it holds no state of its own.
// Each frame is read into a buffer of exactly its announced length and released after it
// has been handled. Lengths are checked before anything is allocated, so a broken or
// hostile stream ends the reading with "Failed to read packet" instead of a huge
// allocation or a read past the frame.
#include "firmware/fwup_frames.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "util/log.h"
#include "util/raii.h"

namespace {

// Reads exactly size bytes; false on a short read.
bool read_exactly(FILE *in, uint8_t *out, size_t size) { return size == 0 || fread(out, 1, size, in) == size; }

uint16_t big_endian_16(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

void publish_json(FwupPublish publish, void *context, cJSON *message) {
    if (!message) return;
    CjsonText text(cJSON_PrintUnformatted(message));
    if (text) publish(text.get(), context);
}

void publish_progress(FwupPublish publish, void *context, int percent) {
    CjsonPtr message(cJSON_CreateObject());
    if (!message || !cJSON_AddNumberToObject(message.get(), "progress", percent)) return;
    publish_json(publish, context, message.get());
}

}  // namespace

void fwup_frames_publish_status(FwupPublish publish, void *context, const char *status, const char *message) {
    CjsonPtr json(cJSON_CreateObject());
    if (!json || !cJSON_AddStringToObject(json.get(), "status", status) ||
        !cJSON_AddStringToObject(json.get(), "message", message))
        return;
    publish_json(publish, context, json.get());
}

FwupRead fwup_frames_read(FILE *in, FwupFrame *frame) {
    frame->bytes.reset();
    frame->type = 0;
    frame->content_length = 0;

    uint8_t header[4];
    if (fread(header, 1, sizeof header, in) != sizeof header) return FwupRead::end;
    uint32_t length = static_cast<uint32_t>(header[0]) << 24 | static_cast<uint32_t>(header[1]) << 16 |
                      static_cast<uint32_t>(header[2]) << 8 | header[3];
    if (length == 0) return FwupRead::end;
    if (length < 2 || length > kFwupMaxFrameLength) return FwupRead::failed;

    frame->bytes.reset(static_cast<uint8_t *>(malloc(length)));
    if (!frame->bytes || !read_exactly(in, frame->bytes.get(), length)) {
        frame->bytes.reset();
        return FwupRead::failed;
    }
    frame->type = big_endian_16(frame->bytes.get());
    frame->content_length = length - 2;
    return FwupRead::frame;
}

FwupResult fwup_frames_relay(FILE *in, FwupPublish publish, void *context) {
    FwupResult result;
    FwupFrame frame;
    for (;;) {
        FwupRead read = fwup_frames_read(in, &frame);
        if (read == FwupRead::end) {
            result.outcome = FwupOutcome::complete;
            return result;
        }
        if (read == FwupRead::failed || (frame.type == kFwupFrameError && frame.content_length < 2)) {
            log_line(LOG_INFO, "Failed to read packet");
            result.outcome = FwupOutcome::read_failed;
            return result;
        }

        const char *text = reinterpret_cast<const char *>(frame.content());
        int text_length = static_cast<int>(frame.content_length);
        switch (frame.type) {
        case kFwupFrameOk:
            log_line(LOG_INFO, "Success: %.*s", text_length, text);
            break;
        case kFwupFrameWarning:
            log_line(LOG_INFO, "Warning: %.*s", text_length, text);
            break;
        case kFwupFrameProgress:
            if (frame.content_length >= 2) {
                int percent = big_endian_16(frame.content());
                log_line(LOG_INFO, "Progress: %d%%", percent);
                publish_progress(publish, context, percent);
            }
            break;
        case kFwupFrameError: {
            // Two bytes fwup does not define for us, then the text.
            const char *error = text + 2;
            int error_length = text_length - 2;
            log_line(LOG_INFO, "Error: %.*s", error_length, error);
            result.outcome = FwupOutcome::error;
            result.error_text.assign(error, strnlen(error, static_cast<size_t>(error_length)));
            return result;
        }
        default:
            log_line(LOG_INFO, "Unknown packet type: %04X", frame.type);
            break;
        }
    }
}

void fwup_frames_publish_result(FwupPublish publish, void *context, const FwupResult &result) {
    switch (result.outcome) {
    case FwupOutcome::complete:
        fwup_frames_publish_status(publish, context, "complete", "Firmware update complete.");
        break;
    case FwupOutcome::error:
        fwup_frames_publish_status(publish, context, "error", result.error_text.c_str());
        break;
    case FwupOutcome::read_failed:
        break;
    }
}
