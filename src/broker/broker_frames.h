// Frames from the broker (see broker_frames.cpp): the broker thread's reading of what
// arrived and its wait for input.
#pragma once
#include "broker/rabbitmq_handler_internal.h"

// What one read ended with.
enum class ReadResult {
    idle,       // nothing more to read now
    delivered,  // a delivery was dispatched (the read ends after one)
    failed,     // the connection is to be dropped (session.failure says why, if at all)
};

// Reads what has arrived, without waiting: librabbitmq also sends our heartbeat when one
// is due and notices a broker silent for two heartbeat intervals. Ends after one
// dispatched delivery; with `dispatch` false (while stopping) deliveries are read past and
// left unacknowledged. Broker thread.
[[nodiscard]] ReadResult broker_frames_read(RabbitmqHandler *handler, bool dispatch);

// Waits up to `timeout` ms for something to read on the connection or for a wake-up of
// the outbound ring. Broker thread.
void broker_frames_wait(RabbitmqHandler *handler, int timeout);
