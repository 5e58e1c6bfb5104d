// The uplink's name rules (see uplink_names.h).
#include "util/uplink_names.h"

#include <cstring>

#include "util/agent_names.h"

// True when c is an ASCII letter or digit or one of `extra`.
static bool word_char(char c, const char *extra) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || (c != '\0' && strchr(extra, c) != nullptr);
}

// True when `text` is 1-max_length word characters (word_char).
static bool word_of(const char *text, size_t max_length, const char *extra) {
    size_t length = strlen(text);
    if (length == 0 || length > max_length) return false;
    for (const char *c = text; *c; c++) {
        if (!word_char(*c, extra)) return false;
    }
    return true;
}

bool uplink_board_id_char(char c) { return word_char(c, "-_"); }

bool uplink_board_id_ok(const char *id) { return word_of(id, kBoardIdMaxLength, "-_"); }

static bool reserved_by_broker(const char *name) { return strncmp(name, "amq.", 4) == 0; }

bool uplink_exchange_ok(const char *name) {
    return !reserved_by_broker(name) && word_of(name, kUplinkExchangeMaxLength, "-_.:");
}

const char *uplink_exchange_problem(const char *name) {
    if (!word_of(name, kUplinkExchangeMaxLength, "-_.:")) return "not 1-255 letters, digits and -_.:";
    if (reserved_by_broker(name)) return "a name the broker reserves (amq.*)";
    for (const char *own : kAgentNames)
        if (strcmp(name, own) == 0) return "a name of the agent's own queues and exchanges";
    return nullptr;
}
