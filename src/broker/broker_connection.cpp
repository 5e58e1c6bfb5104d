// The broker client's connection and the lanes' channels: connecting, logging in and
// opening a lane's channel in confirm mode, each step within the network time-out (the
// heartbeat interval), and giving the connection up after an error: destroyed without a
// closing handshake, with everything that belonged to it forgotten and the unconfirmed
// publications of both lanes queued again.
//
// Threads: the broker thread alone, which owns the librabbitmq connection and the session
// (and the owner at destroy, after the broker thread has ended). Whether it is connected
// is the atomic counters.connected, which the health figures read from other threads.
#include "broker/broker_connection.h"

#include <amqp_tcp_socket.h>

#include <cstdlib>

#include "broker/outbound_ring.h"
#include "broker/send_guard.h"
#include "util/log.h"

// Connection parameters of the login.
static constexpr int kChannelMax = 0;
static constexpr int kFrameMax = 131072;
static constexpr const char *kConnectionName = "talvik-agent";
// Unacknowledged deliveries the broker may hand the channel at once.
static constexpr uint16_t kPrefetch = 1;

// Reported when a connection is given up (standard output; docs/protocol.md lists it).
static constexpr const char *kLineLost = "Warning: RabbitMQ connection lost: %s";

bool broker_connection_is_up(RabbitmqHandler *handler) {
    return handler->counters.connected.load(std::memory_order_relaxed);
}

void broker_connection_set_up(RabbitmqHandler *handler, bool connected) {
    handler->counters.connected.store(connected, std::memory_order_relaxed);
}

// Notes why the connection is given up (the first reason counts) and returns false.
bool broker_connection_fail(RabbitmqHandler *handler, const char *reason) {
    RabbitmqSession &session = handler->session;
    if (!session.failure) session.failure = session.timed_out ? kReasonSendTimeout : reason;
    return false;
}

bool broker_connection_fail_status(RabbitmqHandler *handler, int status) {
    return broker_connection_fail(handler, amqp_error_string2(status));
}

// Forgets everything that belonged to the lane's channel: awaited replies, and for the own
// lane the consumers and a delivery read in part. The lane's unconfirmed publications are
// queued again.
void broker_connection_forget_channel(RabbitmqHandler *handler, Lane lane) {
    LaneSession &channel = lane_session(handler, lane);
    channel.channel_open = false;
    channel.reply_head = 0;
    channel.reply_count = 0;
    channel.last_declared_slot = -1;
    outbound_ring_requeue_in_flight(handler, lane);
    if (lane != Lane::own) return;
    RabbitmqSession &session = handler->session;
    session.consumer_count = 0;
    session.subscribe_mask = 0;
    free(session.delivery_body);
    session.delivery_body = nullptr;
    session.delivery_open = false;
}

// The lane's channel is open and in confirm mode: number its publications from 1, and on
// the own lane's consume every binding (those the broker refused lately when their retry
// time comes).
static void channel_opened(RabbitmqHandler *handler, Lane lane) {
    LaneSession &channel = lane_session(handler, lane);
    channel.channel_open = true;
    channel.next_delivery_tag = 1;
    if (lane != Lane::own) return;
    handler->session.channel_serial++;
    handler->session.subscribe_mask = (1u << kMaxBindings) - 1;
}

// Destroys the connection without a closing handshake and forgets its state. Prints the
// reason when one is given.
void broker_connection_drop(RabbitmqHandler *handler, const char *reason) {
    RabbitmqSession &session = handler->session;
    if (broker_connection_is_up(handler)) {
        if (reason) log_line(LOG_INFO, kLineLost, reason);
        handler->counters.lost.fetch_add(1, std::memory_order_relaxed);
    }
    broker_connection_set_up(handler, false);
    if (handler->connection) {
        amqp_destroy_connection(handler->connection);  // releases the socket object too
        handler->connection = nullptr;
        handler->socket = nullptr;
    }
    for (Lane lane : kAllLanes) {
        broker_connection_forget_channel(handler, lane);
        lane_session(handler, lane).reopen_at_ms = 0;
    }
    session.blocked = false;
    handler->counters.blocked.store(false, std::memory_order_relaxed);
    session.timed_out = false;
    session.failure = nullptr;
    for (int64_t &at : session.subscribe_at_ms) at = 0;
}

static bool rpc_ok(RabbitmqHandler *handler) {
    amqp_rpc_reply_t reply = send_guard_call(handler, [&] { return amqp_get_rpc_reply(handler->connection); });
    return reply.reply_type == AMQP_RESPONSE_NORMAL;
}

// Opens the lane's channel and puts it in confirm mode, and limits the own lane's channel,
// which consumes, to one unacknowledged delivery (requests whose replies are awaited, each
// within the reply time-out). Frames that arrive meanwhile on the other channel are kept
// by librabbitmq for the next read.
//
// The limit (basic.qos, prefetch 1 for the whole channel) keeps at most one command in
// the socket: while a callback runs, nothing else has been handed to the agent. So a
// broker that froze meanwhile is noticed right after the callback (nothing came from it
// for two heartbeat intervals), not after every command it had already sent was carried
// out; a delivery that follows another on the same channel proves that the broker had the
// other's acknowledgement; and commands that wait in the broker's queues stay there, for
// another consumer to take should the agent go away. In one queue the order stays that of
// the queue; between queues the broker chooses which command comes next after each
// acknowledgement (docs/protocol.md).
bool broker_connection_open_channel(RabbitmqHandler *handler, Lane lane) {
    amqp_channel_t channel = lane_channel(lane);
    send_guard_call(handler, [&] { return amqp_channel_open(handler->connection, channel); });
    if (!rpc_ok(handler)) return false;
    send_guard_call(handler, [&] { return amqp_confirm_select(handler->connection, channel); });
    if (!rpc_ok(handler)) return false;
    if (lane == Lane::own) {
        send_guard_call(handler, [&] { return amqp_basic_qos(handler->connection, channel, 0, kPrefetch, 1); });
        if (!rpc_ok(handler)) return false;
    }
    channel_opened(handler, lane);
    return true;
}

static amqp_rpc_reply_t login(RabbitmqHandler *handler) {
    // The broker tells us when it cancels a consumer and when it blocks publishing.
    amqp_table_entry_t capabilities[2];
    capabilities[0].key = amqp_cstring_bytes("consumer_cancel_notify");
    capabilities[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capabilities[0].value.value.boolean = 1;
    capabilities[1].key = amqp_cstring_bytes("connection.blocked");
    capabilities[1].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capabilities[1].value.value.boolean = 1;
    amqp_table_entry_t properties[2];
    properties[0].key = amqp_cstring_bytes("capabilities");
    properties[0].value.kind = AMQP_FIELD_KIND_TABLE;
    properties[0].value.value.table = amqp_table_t{2, capabilities};
    properties[1].key = amqp_cstring_bytes("connection_name");
    properties[1].value.kind = AMQP_FIELD_KIND_UTF8;
    properties[1].value.value.bytes = amqp_cstring_bytes(kConnectionName);
    amqp_table_t client_properties{2, properties};
    return send_guard_call(handler, [&] {
        return amqp_login_with_properties(handler->connection, handler->vhost, kChannelMax, kFrameMax,
                                          handler->heartbeat_s, &client_properties, AMQP_SASL_METHOD_PLAIN,
                                          handler->user, handler->password);
    });
}

// Opens the socket, logs in and opens the channel in confirm mode, each step within the
// network time-out. On failure the half-made connection is destroyed without close calls
// and false is returned.
bool broker_connection_open(RabbitmqHandler *handler) {
    if (handler->connection) broker_connection_drop(handler, nullptr);

    timeval timeout{handler->heartbeat_s, 0};
    handler->connection = amqp_new_connection();
    bool ok = handler->connection != nullptr;
    if (ok) {
        handler->socket = amqp_tcp_socket_new(handler->connection);
        ok = handler->socket != nullptr;
    }
    if (ok) ok = amqp_socket_open_noblock(handler->socket, handler->host, handler->port, &timeout) == AMQP_STATUS_OK;
    if (ok) {
        amqp_set_handshake_timeout(handler->connection, &timeout);
        amqp_set_rpc_timeout(handler->connection, &timeout);
        ok = login(handler).reply_type == AMQP_RESPONSE_NORMAL;
    }
    if (ok) ok = broker_connection_open_channel(handler, Lane::own);
    if (!ok && handler->connection) {
        amqp_destroy_connection(handler->connection);
        handler->connection = nullptr;
        handler->socket = nullptr;
        handler->session.timed_out = false;
    }
    return ok;
}
