// Run-time configuration updates from the "agent_update" queue: channel, calibration,
// input and output updates, output states, fault updates and the configuration reload.
// Nothing is written back to the database and nothing is answered; every outcome is a
// printed line.
//
// Runs on the broker thread with bindings_lock held, one message at a time.
#pragma once
#include "broker/rabbitmq_handler.h"
#include "control/control_context.h"

// The "agent_update" queue callback; user_data is the ControlContext, of which a reload
// uses find_database (user_data or find_database nullptr: board/db's db_probe). Every number of a message has
// a defined result, infinities (1e999 reads as one) included: an infinite channel, input
// or output index addresses nothing (shown as -1), an infinite fault id is refused as a
// missing one, an infinite avg_count gives a window of 0 samples, an infinite delay_ms
// the longest delay (-inf: none), and thresholds, hysteresis, coefficients, points and
// the zero clamp keep the infinity in single precision.
void handle_config_update(const MessageBody *body, void *user_data);
