// Reading a queue message (see control_message.h): the body printed as received and
// parsed, and member lookup. Pure helpers of the queue handlers; no state, no lock.
#include "control/control_message.h"

#include <climits>

#include "util/log.h"

bool control_message_read(const MessageBody *body, const ControlMessageLines &lines, ControlMessage *message) {
    if (!body || !body->bytes) {
        log_line(LOG_INFO, "%s", lines.invalid);
        return false;
    }
    int shown = body->length > INT_MAX ? INT_MAX : static_cast<int>(body->length);
    log_line(LOG_INFO, "%s%.*s", lines.received, shown, body->bytes);
    message->root.reset(cJSON_ParseWithLength(body->bytes, body->length));
    if (!message->root) {
        log_line(LOG_INFO, "%s", lines.unparsed);
        return false;
    }
    const cJSON *root = message->root.get();
    message->message_type = cJSON_GetObjectItem(root, "message_type");
    message->system_type = cJSON_GetObjectItem(root, "system_type");
    message->update_type = cJSON_GetObjectItem(root, "update_type");
    message->data = cJSON_GetObjectItem(root, "data");
    return true;
}

const cJSON *control_message_member(const cJSON *object, const char *key) {
    if (!cJSON_IsObject(object)) return nullptr;
    return cJSON_GetObjectItem(object, key);
}
