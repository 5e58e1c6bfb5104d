// What the queue handlers share in reading a message: the body printed and parsed as JSON,
// the envelope's members, and the case-insensitive member lookup that treats any
// non-object as an object without members.
#pragma once
#include <cjson/cJSON.h>

#include "broker/rabbitmq_handler.h"
#include "util/raii.h"

// The lines a queue handler prints about a message's body.
struct ControlMessageLines {
    const char *invalid;   // no body at all
    const char *received;  // printed before the body, as in "Received message: "
    const char *unparsed;  // the body is not JSON
};

// A parsed message: its JSON tree and the members of its envelope, each nullptr when
// absent (looked up ignoring letter case; update_type is read by the configuration updates
// only). The members belong to the tree.
struct ControlMessage {
    CjsonPtr root;
    const cJSON *message_type;
    const cJSON *system_type;
    const cJSON *update_type;
    const cJSON *data;
};

// Prints lines.received followed by the body's bytes (at most INT_MAX of them), parses the
// body into *message and looks its envelope up. false, after printing lines.invalid or
// lines.unparsed, when there is no body or it is not JSON. Any thread; locks nothing.
[[nodiscard]] bool control_message_read(const MessageBody *body, const ControlMessageLines &lines,
                                        ControlMessage *message);

// Member `key` of `object`, ignoring letter case; nullptr when absent or when `object` is
// not an object (a non-object counts as an object without members).
[[nodiscard]] const cJSON *control_message_member(const cJSON *object, const char *key);
