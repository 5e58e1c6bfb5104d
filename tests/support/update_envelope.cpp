/*
 * Builds the message by plain concatenation; nothing is escaped, so update_type must need no
 * escaping.
 */
#include "support/update_envelope.h"

std::string update_envelope(const std::string &update_type, const std::string &data) {
    return R"({"message_type":"config_update","system_type":"generic_board","update_type":")" + update_type +
           R"(","data":)" + data + "}";
}
