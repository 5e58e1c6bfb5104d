// The fault procedures of the "agent_update" queue and the configuration reload, each
// given the message's "data" object (any JSON value; a non-object has no members).
// handle_config_update (config_update.h) dispatches to them by "update_type".
//
// Broker thread, bindings_lock held, one message at a time; each prints its outcome.
#pragma once
#include <cjson/cJSON.h>

// "io_fault_create": installs the notification fault that "fault_config" describes
// (id 0 asks for a new id), whatever its "enabled" says.
void fault_update_create(const cJSON *data);

// "io_fault_update": changes fault "fault_id" as "fault_config" describes, removes it
// when "enabled" is present and not true, and creates it when it does not exist.
void fault_update_change(const cJSON *data);

// "io_fault_delete": removes fault "fault_id".
void fault_update_delete(const cJSON *data);

// "io_fault_enable": removes fault "fault_id" when "enabled" is false; true is only
// reported (a removed fault is not installed again).
void fault_update_enable(const cJSON *data);

// "io_fault_test": only reports.
void fault_update_test(const cJSON *data);

// "reload_config" with "reload_all" true: as one step of the board system
// (generic_board_reload), cleans it up, loads it again from the database that
// find_database names (none: the defaults) and restarts the fault detection thread while
// the acquisition cycle runs.
void fault_update_reload(const cJSON *data, const char *(*find_database)());
