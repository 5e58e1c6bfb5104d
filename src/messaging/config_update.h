// Run-time configuration updates from the "agent_update" queue: channel, calibration,
// input and output updates, output states, fault updates and the configuration reload.
// Nothing is written back to the database and nothing is answered; every outcome is a
// printed line.
//
// Runs on the broker thread with bindings_lock held, one message at a time.
#pragma once
#include "messaging/rabbitmq_handler.h"

// The "agent_update" queue callback; user_data is not used.
void handle_config_update(const MessageBody *body, void *user_data);
