// The broker thread's requests on the lanes' channels (see broker_requests.cpp): sending
// declares, consumes and publications, the replies they await, and the names declared
// passively.
#pragma once
#include <cstdint>

#include "broker/rabbitmq_handler_internal.h"

// Notes that the queue (or fanout exchange) `name` exists with other attributes than ours:
// it is declared passively from then on, across connections. false when the table of such
// names is full.
[[nodiscard]] bool broker_requests_passive_add(RabbitmqSession &session, bool exchange, const char *name);

// Forgets a passively declared name (it no longer exists: it is declared anew).
void broker_requests_passive_remove(RabbitmqSession &session, bool exchange, const char *name);

// The lane's oldest awaited reply, or nullptr when none is awaited.
[[nodiscard]] PendingReply *broker_requests_front(LaneSession &lane);

// The lane's awaited reply at `position` (0: the oldest).
[[nodiscard]] PendingReply &broker_requests_at(LaneSession &lane, int32_t position);

// Position of the oldest awaited request answered by `reply`, or -1. Replies of one kind
// come in the order of their requests, but RabbitMQ may answer a consume after requests
// sent later, so a reply is matched to the oldest request of its own kind.
[[nodiscard]] int32_t broker_requests_find(LaneSession &lane, amqp_method_number_t reply);

// Removes the lane's awaited request at `position`, keeping the order of the others.
void broker_requests_remove(LaneSession &lane, int32_t position);

// Time the thread spent in a callback (callback_ms) does not count against the replies it
// awaits: their time runs on from where it stood when the callback began.
void broker_requests_excuse(RabbitmqSession &session, int64_t callback_ms);

// Sends one method under the send guard. false (the failure noted) when it could not be
// sent.
[[nodiscard]] bool broker_requests_send_method(RabbitmqHandler *handler, amqp_channel_t channel,
                                               amqp_method_number_t method, void *decoded);

// Sends the subscriptions marked in session.subscribe_mask whose time has come, in table
// order, on the own lane's channel. false when the connection failed.
[[nodiscard]] bool broker_requests_send_due_subscriptions(RabbitmqHandler *handler);

// Sends the queued entries of the lane's ring in ring order on the lane's channel, as far
// as the lane's window of unconfirmed bytes and of awaited replies allows. false when the
// connection failed.
[[nodiscard]] bool broker_requests_send_queued(RabbitmqHandler *handler, Lane lane);
