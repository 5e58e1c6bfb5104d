// Capture requests: the "capture_request" queue callback, which checks a request, hands it
// to the capture thread as a trigger at the sweep under way, and answers the requests it
// refuses on "capture_response" (the capture thread answers the others).
//
// Threads: runs on the broker thread with bindings_lock held, one request at a time; it
// takes only the capture module's note lock (a leaf) and the broker client's ring lock.
#include "control/capture_request.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "capture/capture.h"
#include "capture/capture_format.h"
#include "control/control_message.h"
#include "util/log.h"
#include "util/publisher.h"
#include "util/raii.h"
#include "util/settings.h"
#include "util/text.h"

// Answers a refused request on "capture_response".
static void refuse(const Publisher *publisher, const char *request_id, const char *message) {
    log_line(LOG_INFO, "Capture request refused: %s", message);
    CjsonText text(capture_response_json(request_id, "error", "", message));
    if (text) (void)publisher_send(publisher, kQueueCaptureResponse, text.get(), strlen(text.get()));
}

void handle_capture_request(const MessageBody *body, void *user_data) {
    const auto *publisher = static_cast<const Publisher *>(user_data);
    static constexpr ControlMessageLines kLines{"Invalid capture request message", "Received capture request: ",
                                                "Failed to parse capture request JSON"};
    ControlMessage message{};
    if (!control_message_read(body, kLines, &message)) return;
    if (!cJSON_IsString(message.message_type) ||
        strcmp(cJSON_GetStringValue(message.message_type), "capture_request") != 0) {
        log_line(LOG_INFO, "Invalid capture request message type");
        return;
    }
    if (!cJSON_IsString(message.system_type) ||
        strcmp(cJSON_GetStringValue(message.system_type), "generic_board") != 0) {
        log_line(LOG_INFO, "Capture request not for generic_board system");
        return;
    }
    // "data" and its "request_id" are optional; present, they must be an object and a text.
    const cJSON *request_id = control_message_member(message.data, "request_id");
    if ((message.data && !cJSON_IsObject(message.data)) || (request_id && !cJSON_IsString(request_id))) {
        refuse(publisher, "", "Invalid capture request");
        return;
    }
    // Cut as the capture keeps it, so that every answer names the request alike.
    char id[kCaptureRequestIdMaxLength + 1];
    text_copy(id, request_id ? cJSON_GetStringValue(request_id) : "");
    switch (capture_request(id)) {
    case CaptureRequestResult::queued: break;
    case CaptureRequestResult::off: refuse(publisher, id, "Capture is off"); break;
    case CaptureRequestResult::too_many: refuse(publisher, id, "Too many capture requests waiting"); break;
    }
}
