// The broker client's connection and the lanes' channels (see broker_connection.cpp):
// open, give up, and the reason the connection is given up.
#pragma once
#include "broker/rabbitmq_handler_internal.h"

// Reasons of a lost connection besides librabbitmq's own error texts.
inline constexpr const char *kReasonSendTimeout = "send timed out";
inline constexpr const char *kReasonNoReply = "no reply from broker";
inline constexpr const char *kReasonUnexpected = "unexpected frame from broker";
inline constexpr const char *kReasonChannel = "channel could not be opened";

// Whether the connection is up.
[[nodiscard]] bool broker_connection_is_up(RabbitmqHandler *handler);

// Records whether the connection is up.
void broker_connection_set_up(RabbitmqHandler *handler, bool connected);

// Notes why the connection is given up (the first reason counts; after the send guard
// fired, "send timed out") and returns false, for `return ... || fail(...)` forms.
bool broker_connection_fail(RabbitmqHandler *handler, const char *reason);

// broker_connection_fail with librabbitmq's text for a status.
bool broker_connection_fail_status(RabbitmqHandler *handler, int status);

// Forgets everything that belonged to the lane's channel: awaited replies, and for the own
// lane the consumers and a delivery read in part. The lane's unconfirmed publications are
// queued again.
void broker_connection_forget_channel(RabbitmqHandler *handler, Lane lane);

// Destroys the connection without a closing handshake and forgets its state. Prints the
// reason ("Warning: RabbitMQ connection lost: ...") when one is given and the connection
// was up.
void broker_connection_drop(RabbitmqHandler *handler, const char *reason);

// Opens the lane's channel and puts it in confirm mode; the own lane's channel, which
// consumes, takes one unacknowledged delivery at a time (requests whose replies are
// awaited, each within the reply time-out). false when one fails.
[[nodiscard]] bool broker_connection_open_channel(RabbitmqHandler *handler, Lane lane);

// Opens the socket, logs in and opens the own lane's channel in confirm mode, each step
// within the network time-out (the copies' channel is opened by the broker thread's next
// iteration). On failure the half-made connection is destroyed without close calls
// and false is returned.
[[nodiscard]] bool broker_connection_open(RabbitmqHandler *handler);
