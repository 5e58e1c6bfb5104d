// The "agent_update" queue's message: a configuration update of this board type,
// {"message_type":"config_update","system_type":"generic_board","update_type":...,
// "data":...}, the way the control room sends it.
#pragma once
#include <string>

// The message text for update_type with data, which is JSON text put in as it stands (a
// test may give malformed data on purpose).
std::string update_envelope(const std::string &update_type, const std::string &data);
