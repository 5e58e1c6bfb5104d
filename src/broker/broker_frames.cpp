// Frames from the broker, read by the broker thread: deliveries (method, content header,
// body frames) dispatched to their callbacks and acknowledged, publisher confirms, replies
// to our requests, a channel or consumer the broker closed or cancelled, and the
// connection's own methods (close, blocked, unblocked).
//
// The broker's heartbeats are checked by librabbitmq each time the thread reads, at least
// every 100 ms, and ours are sent from there too (by the send guard while a callback
// runs); a silent broker is given up after two intervals. A delivery is acknowledged
// after its callback has returned; one that is not dispatched (while stopping, or once
// the owner has stopped the dispatch) is not acknowledged either, so the broker delivers
// it again later. One whose callback ran but whose acknowledgement may not have reached
// the broker before the channel was lost is not run again when it comes back.
//
// Threads: the broker thread alone (session is its own). A delivery's callback runs under
// bindings_lock (subscriptions.cpp).
#include "broker/broker_frames.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "broker/broker_connection.h"
#include "broker/broker_requests.h"
#include "broker/outbound_ring.h"
#include "broker/send_guard.h"
#include "broker/subscriptions.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/text.h"

// Frames read in one iteration at most.
static constexpr int kMaxFramesPerRead = 256;
// A queue the broker would not let us consume is consumed again after this.
static constexpr int kSubscribeRetryMs = 5000;
// After a channel close that no request explains, the channel is opened again after this.
static constexpr int kChannelReopenPauseMs = 1000;

// AMQP reply codes the channel handling tells apart.
static constexpr uint16_t kReplyNotFound = 404;
static constexpr uint16_t kReplyPreconditionFailed = 406;

// Lines of the broker thread about what it recovered from (standard output;
// docs/protocol.md lists them).
static constexpr const char *kLineConnectionClosed = "Warning: RabbitMQ connection closed by broker: %u %.*s";
static constexpr const char *kLineChannelClosed = "Warning: RabbitMQ channel closed by broker: %u %.*s";
static constexpr const char *kLineCopyChannelClosed = "Warning: RabbitMQ uplink channel closed by broker: %u %.*s";
static constexpr const char *kLineNotConsumed = "Warning: RabbitMQ queue %s not consumed; trying again in 5 s";
static constexpr const char *kLineCancelled = "Warning: RabbitMQ consumer of %s cancelled by broker; consuming again";
static constexpr const char *kLineBlocked = "Warning: RabbitMQ publishing blocked by broker: %.*s";
static constexpr const char *kLineUnblocked = "RabbitMQ publishing resumed";
static constexpr const char *kLineRepeat =
    "Warning: RabbitMQ command on %.*s delivered again after a lost connection; it ran already";

enum class FrameResult {
    more,       // go on reading
    delivered,  // a delivery was dispatched: end this read
    failed,     // the connection is to be dropped (session.failure says why, if at all)
};

static void close_delivery(RabbitmqSession &session) {
    free(session.delivery_body);
    session.delivery_body = nullptr;
    session.delivery_open = false;
}

// FNV-1a over a body: with the routing key and the size, what tells a command delivered
// again from another one.
static uint64_t body_hash(const char *bytes, size_t size) {
    uint64_t hash = 14695981039346656037ULL;
    for (size_t i = 0; i < size; i++) hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ULL;
    return hash;
}

// Whether the delivery being read is the one dispatched last, delivered again because the
// channel it came on was lost before the broker had its acknowledgement. Only that one can
// be (one unacknowledged delivery per channel): a later delivery on its channel proves the
// broker had the acknowledgement, and in its own queue a requeued delivery comes before
// any other, so the first delivery of that queue on a later channel settles it either
// way. The record is dropped once settled.
static bool dispatched_already(RabbitmqSession &session, uint64_t hash) {
    DispatchedDelivery &last = session.last_dispatched;
    if (!last.held) return false;
    if (last.channel_serial == session.channel_serial) {
        last.held = false;
        return false;
    }
    if (last.routing_key_length != session.routing_key_length ||
        memcmp(last.routing_key, session.routing_key, last.routing_key_length) != 0)
        return false;  // another queue's: the one in doubt may still come
    last.held = false;
    return session.delivery_redelivered && last.size == session.delivery_size && last.hash == hash;
}

static void note_dispatched(RabbitmqSession &session, uint64_t hash) {
    DispatchedDelivery &last = session.last_dispatched;
    last.held = true;
    last.channel_serial = session.channel_serial;
    memcpy(last.routing_key, session.routing_key, session.routing_key_length);
    last.routing_key_length = session.routing_key_length;
    last.size = session.delivery_size;
    last.hash = hash;
}

// Runs the callback bound to the delivery's routing key (if any) under bindings_lock,
// then acknowledges the delivery. Not dispatched (while stopping, or once the owner has
// stopped the dispatch) it is not acknowledged either: the broker delivers it again later.
// The dispatch cannot be stopped between the check and the callback: the owner stops it
// under bindings_lock, which the callback runs under. A delivery that ran already on a
// connection lost before its acknowledgement arrived is acknowledged without running it
// again.
static FrameResult finish_delivery(RabbitmqHandler *handler, bool dispatch) {
    RabbitmqSession &session = handler->session;
    if (!dispatch || !subscriptions_dispatching(handler)) {
        close_delivery(session);
        return FrameResult::more;
    }
    if (!session.delivery_unusable) {
        const char *bytes = session.delivery_body ? session.delivery_body : "";
        uint64_t hash = body_hash(bytes, session.delivery_size);
        if (dispatched_already(session, hash)) {
            log_line(LOG_INFO, kLineRepeat, static_cast<int>(session.routing_key_length), session.routing_key);
            handler->counters.repeats_skipped.fetch_add(1, std::memory_order_relaxed);
        } else {
            // A callback may hold the thread for up to 10 s (a GPIO pulse), reading and
            // sending nothing; meanwhile the send guard keeps the heartbeats going.
            MessageBody body{session.delivery_size, bytes};
            int64_t callback_ms = 0;
            send_guard_keepalive_begin(handler);
            bool dispatched =
                subscriptions_dispatch(handler, session.routing_key, session.routing_key_length, body, &callback_ms);
            bool heard = send_guard_keepalive_end(handler);
            if (!dispatched) {
                close_delivery(session);
                return FrameResult::more;
            }
            note_dispatched(session, hash);
            if (!heard) {
                // Silent for the whole callback, two heartbeat intervals or more: gone. Not
                // acknowledged, the delivery comes again on the next connection and is
                // then known to have run.
                close_delivery(session);
                broker_connection_fail_status(handler, AMQP_STATUS_HEARTBEAT_TIMEOUT);
                return FrameResult::failed;
            }
            broker_requests_excuse(session, callback_ms);
        }
    }
    uint64_t tag = session.delivery_tag;
    close_delivery(session);
    handler->counters.deliveries.fetch_add(1, std::memory_order_relaxed);
    int status = send_guard_call(handler, [&] { return amqp_basic_ack(handler->connection, kBrokerChannel, tag, 0); });
    if (status != AMQP_STATUS_OK) {
        broker_connection_fail_status(handler, status);
        return FrameResult::failed;
    }
    return FrameResult::delivered;
}

// A content header or body frame of the delivery being read.
static FrameResult on_content(RabbitmqHandler *handler, const amqp_frame_t &frame, bool dispatch) {
    RabbitmqSession &session = handler->session;
    if (frame.frame_type == AMQP_FRAME_HEADER && !session.delivery_has_header) {
        uint64_t size = frame.payload.properties.body_size;
        session.delivery_has_header = true;
        session.delivery_size = static_cast<size_t>(size);
        session.delivery_received = 0;
        // A body that cannot be held is read past and acknowledged without a callback.
        session.delivery_unusable = size >= SIZE_MAX;
        if (!session.delivery_unusable && size > 0) {
            session.delivery_body = static_cast<char *>(malloc(static_cast<size_t>(size)));
            session.delivery_unusable = session.delivery_body == nullptr;
        }
    } else if (frame.frame_type == AMQP_FRAME_BODY && session.delivery_has_header) {
        const amqp_bytes_t &fragment = frame.payload.body_fragment;
        if (fragment.len > session.delivery_size - session.delivery_received) {
            broker_connection_fail(handler, kReasonUnexpected);
            return FrameResult::failed;
        }
        if (session.delivery_body)
            memcpy(session.delivery_body + session.delivery_received, fragment.bytes, fragment.len);
        session.delivery_received += fragment.len;
    } else {
        broker_connection_fail(handler, kReasonUnexpected);
        return FrameResult::failed;
    }
    if (session.delivery_received < session.delivery_size) return FrameResult::more;
    if (session.delivery_tag == 0) {  // a returned message: nothing to dispatch or acknowledge
        close_delivery(session);
        return FrameResult::more;
    }
    return finish_delivery(handler, dispatch);
}

static void open_delivery(RabbitmqSession &session, uint64_t tag, amqp_bytes_t routing_key, bool redelivered) {
    session.delivery_open = true;
    session.delivery_has_header = false;
    session.delivery_unusable = false;
    session.delivery_redelivered = redelivered;
    session.delivery_tag = tag;
    session.routing_key_length = routing_key.len < kMaxNameLength ? routing_key.len : kMaxNameLength;
    memcpy(session.routing_key, routing_key.bytes, session.routing_key_length);
    session.delivery_body = nullptr;
    session.delivery_size = 0;
    session.delivery_received = 0;
}

static void print_close(const char *line, const amqp_channel_close_t &close) {
    log_line(LOG_INFO, line, close.reply_code, static_cast<int>(close.reply_text.len),
           static_cast<const char *>(close.reply_text.bytes));
}

// Drops the publication in `slot` of the lane's ring, which the broker refused for good
// with the channel close `close`.
static void drop_refused(RabbitmqHandler *handler, Lane lane, int32_t slot, const amqp_channel_close_t &close) {
    if (lane == Lane::copies)
        outbound_ring_copy_refused(handler, slot, close.reply_code, close.reply_text);
    else
        outbound_ring_drop(handler, lane, slot);
}

// What a channel close said of its cause.
struct CloseCause {
    bool known;    // a request of ours was refused and has been dealt with
    bool dropped;  // a publication was dropped for it
};

// Finds the request of the lane that the broker refused with `close` and deals with it: a
// declare refused for a name that exists with other attributes makes that name passive,
// a passive declare of a name that is gone declares it anew; a publication refused for
// good is dropped; a consume refused is tried again in 5 s.
static CloseCause settle_refused_request(RabbitmqHandler *handler, Lane lane, const amqp_channel_close_t &close,
                                         int64_t now) {
    RabbitmqSession &session = handler->session;
    LaneSession &channel = lane_session(handler, lane);
    // The reply method of the requests handled here is the request's method + 1.
    amqp_method_number_t request = (static_cast<uint32_t>(close.class_id) << 16) | close.method_id;
    int32_t position = broker_requests_find(channel, request + 1);
    if (position < 0) {
        if (request != AMQP_BASIC_PUBLISH_METHOD || channel.last_declared_slot < 0 ||
            lane_ring(handler, lane).entries[channel.last_declared_slot].state != OutboundState::in_flight)
            return CloseCause{false, false};
        // A publication whose declare went through was refused.
        drop_refused(handler, lane, channel.last_declared_slot, close);
        return CloseCause{true, true};
    }
    // The oldest awaited request of that kind failed (those before it were answered).
    const PendingReply &front = broker_requests_at(channel, position);
    bool declare = front.reply == AMQP_QUEUE_DECLARE_OK_METHOD || front.reply == AMQP_EXCHANGE_DECLARE_OK_METHOD;
    bool exchange = front.reply == AMQP_EXCHANGE_DECLARE_OK_METHOD;
    char name[kMaxNameLength + 1] = "";
    if (front.slot >= 0)
        text_copy(name, outbound_ring_target(handler, lane, front.slot));
    else if (!subscriptions_name(handler, front.binding, name))
        name[0] = '\0';  // the binding is gone: nothing by that name to declare again
    if (declare && close.reply_code == kReplyPreconditionFailed && !front.passive) {
        // It exists with other attributes: declare it passively and go on using it.
        if (broker_requests_passive_add(session, exchange, name)) return CloseCause{true, false};
    } else if (declare && close.reply_code == kReplyNotFound && front.passive) {
        broker_requests_passive_remove(session, exchange, name);  // gone meanwhile: declare it anew
        return CloseCause{true, false};
    }
    if (front.slot >= 0) {
        drop_refused(handler, lane, front.slot, close);
        return CloseCause{true, true};
    }
    if (front.binding >= 0) {
        session.subscribe_at_ms[front.binding] = now + kSubscribeRetryMs;
        log_line(LOG_INFO, kLineNotConsumed, name);
    }
    return CloseCause{true, false};
}

// channel.close from the broker on the lane's channel: answer it, deal with the request
// that caused it, and open the channel again (at once when the cause is known, else
// after a pause). The other lane's channel goes on as it is. A copy refused for good is
// not said with the close of its channel: the first of a run of them is reported instead
// (outbound_ring_copy_refused).
static FrameResult on_channel_close(RabbitmqHandler *handler, Lane lane, const amqp_channel_close_t &close) {
    if (lane == Lane::own) print_close(kLineChannelClosed, close);
    amqp_channel_close_ok_t close_ok{};
    if (!broker_requests_send_method(handler, lane_channel(lane), AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok))
        return FrameResult::failed;
    int64_t now = clock_monotonic_ms();
    CloseCause cause = settle_refused_request(handler, lane, close, now);
    if (lane == Lane::copies && !cause.dropped) print_close(kLineCopyChannelClosed, close);
    broker_connection_forget_channel(handler, lane);
    lane_session(handler, lane).reopen_at_ms = cause.known ? now : now + kChannelReopenPauseMs;
    return FrameResult::more;
}

// basic.cancel from the broker (the queue was deleted, for instance): consume it again,
// which declares it anew.
static FrameResult on_cancel(RabbitmqHandler *handler, const amqp_basic_cancel_t &cancel) {
    RabbitmqSession &session = handler->session;
    for (int32_t i = 0; i < session.consumer_count; i++) {
        ConsumerEntry &consumer = session.consumers[i];
        if (strlen(consumer.tag) != cancel.consumer_tag.len ||
            memcmp(consumer.tag, cancel.consumer_tag.bytes, cancel.consumer_tag.len) != 0)
            continue;
        int32_t index = consumer.binding;
        session.consumers[i] = session.consumers[--session.consumer_count];
        char name[kMaxNameLength + 1];
        if (subscriptions_name(handler, index, name)) {
            log_line(LOG_INFO, kLineCancelled, name);
            session.subscribe_mask |= 1u << index;
            session.subscribe_at_ms[index] = 0;
        }
        break;
    }
    if (cancel.nowait) return FrameResult::more;
    amqp_basic_cancel_ok_t cancel_ok{cancel.consumer_tag};
    return broker_requests_send_method(handler, kBrokerChannel, AMQP_BASIC_CANCEL_OK_METHOD, &cancel_ok)
               ? FrameResult::more
               : FrameResult::failed;
}

// declare-ok and consume-ok on the lane's channel: each answers the lane's oldest awaited
// request of its kind.
static FrameResult on_reply(RabbitmqHandler *handler, Lane lane, const amqp_method_t &method) {
    RabbitmqSession &session = handler->session;
    LaneSession &channel = lane_session(handler, lane);
    int32_t position = broker_requests_find(channel, method.id);
    if (position < 0) {
        broker_connection_fail(handler, kReasonUnexpected);
        return FrameResult::failed;
    }
    const PendingReply &request = broker_requests_at(channel, position);
    if (method.id != AMQP_BASIC_CONSUME_OK_METHOD) {
        if (request.slot >= 0) channel.last_declared_slot = request.slot;
    } else if (session.consumer_count < kMaxConsumers) {
        const amqp_bytes_t &tag = static_cast<const amqp_basic_consume_ok_t *>(method.decoded)->consumer_tag;
        ConsumerEntry &consumer = session.consumers[session.consumer_count++];
        text_copy_n(consumer.tag, sizeof consumer.tag, static_cast<const char *>(tag.bytes), tag.len);
        consumer.binding = request.binding;
    }
    broker_requests_remove(channel, position);
    return FrameResult::more;
}

// Frames on channel 0: the connection's own methods.
static FrameResult on_connection_frame(RabbitmqHandler *handler, const amqp_frame_t &frame) {
    RabbitmqSession &session = handler->session;
    if (frame.frame_type != AMQP_FRAME_METHOD) return FrameResult::more;
    const amqp_method_t &method = frame.payload.method;
    switch (method.id) {
    case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto *close = static_cast<const amqp_connection_close_t *>(method.decoded);
        log_line(LOG_INFO, kLineConnectionClosed, close->reply_code, static_cast<int>(close->reply_text.len),
               static_cast<const char *>(close->reply_text.bytes));
        amqp_connection_close_ok_t close_ok{};
        send_guard_call(handler, [&] {
            return amqp_send_method(handler->connection, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
        });
        return FrameResult::failed;  // already said why
    }
    case AMQP_CONNECTION_BLOCKED_METHOD: {
        const auto *blocked = static_cast<const amqp_connection_blocked_t *>(method.decoded);
        if (!session.blocked)
            log_line(LOG_INFO, kLineBlocked, static_cast<int>(blocked->reason.len),
                   static_cast<const char *>(blocked->reason.bytes));
        session.blocked = true;
        handler->counters.blocked.store(true, std::memory_order_relaxed);
        return FrameResult::more;
    }
    case AMQP_CONNECTION_UNBLOCKED_METHOD: {
        if (session.blocked) log_line(LOG_INFO, "%s", kLineUnblocked);
        session.blocked = false;
        handler->counters.blocked.store(false, std::memory_order_relaxed);
        // Replies held back while blocked get their full time from now on.
        int64_t now = clock_monotonic_ms();
        for (LaneSession &lane : session.lanes)
            for (int32_t i = 0; i < lane.reply_count; i++)
                lane.replies[(lane.reply_head + i) % kMaxPendingReplies].sent_ms = now;
        return FrameResult::more;
    }
    default:
        return FrameResult::more;
    }
}

// Deliveries, returned messages and consumer cancels come on the own lane's channel only
// (nothing consumes on the copies' channel, whose publications are not mandatory);
// confirms, replies and closes on either, each for its lane.
static FrameResult handle_frame(RabbitmqHandler *handler, const amqp_frame_t &frame, bool dispatch) {
    RabbitmqSession &session = handler->session;
    if (frame.channel == 0) return on_connection_frame(handler, frame);
    Lane lane = frame.channel == kCopyChannel ? Lane::copies : Lane::own;
    if (frame.channel != lane_channel(lane) || !lane_session(handler, lane).channel_open) return FrameResult::more;
    bool own = lane == Lane::own;
    if (own && session.delivery_open) return on_content(handler, frame, dispatch);
    if (frame.frame_type != AMQP_FRAME_METHOD) {
        broker_connection_fail(handler, kReasonUnexpected);
        return FrameResult::failed;
    }
    const amqp_method_t &method = frame.payload.method;
    switch (method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
        if (!own) break;
        const auto *deliver = static_cast<const amqp_basic_deliver_t *>(method.decoded);
        // Tag 0 never names a delivery; it marks a returned message below.
        open_delivery(session, deliver->delivery_tag, deliver->routing_key, deliver->redelivered != 0);
        return FrameResult::more;
    }
    case AMQP_BASIC_RETURN_METHOD:
        if (!own) break;
        open_delivery(session, 0, amqp_empty_bytes, false);  // its content is read past
        return FrameResult::more;
    case AMQP_BASIC_ACK_METHOD: {
        const auto *ack = static_cast<const amqp_basic_ack_t *>(method.decoded);
        outbound_ring_confirm(handler, lane, ack->delivery_tag, ack->multiple, true);
        return FrameResult::more;
    }
    case AMQP_BASIC_NACK_METHOD: {
        const auto *nack = static_cast<const amqp_basic_nack_t *>(method.decoded);
        outbound_ring_confirm(handler, lane, nack->delivery_tag, nack->multiple, false);
        return FrameResult::more;
    }
    case AMQP_BASIC_CANCEL_METHOD:
        if (!own) break;
        return on_cancel(handler, *static_cast<const amqp_basic_cancel_t *>(method.decoded));
    case AMQP_QUEUE_DECLARE_OK_METHOD:
    case AMQP_EXCHANGE_DECLARE_OK_METHOD:
    case AMQP_BASIC_CONSUME_OK_METHOD:
        return on_reply(handler, lane, method);
    case AMQP_CHANNEL_CLOSE_METHOD:
        return on_channel_close(handler, lane, *static_cast<const amqp_channel_close_t *>(method.decoded));
    default:
        break;
    }
    return FrameResult::more;
}

// Reads what has arrived, without waiting: librabbitmq also sends our heartbeat when one
// is due and notices a broker silent for two heartbeat intervals. Ends after one
// dispatched delivery.
ReadResult broker_frames_read(RabbitmqHandler *handler, bool dispatch) {
    ReadResult result = ReadResult::idle;
    for (int n = 0; n < kMaxFramesPerRead && result == ReadResult::idle; n++) {
        amqp_frame_t frame;
        timeval no_wait{0, 0};
        int status = send_guard_call(handler, [&] {
            return amqp_simple_wait_frame_noblock(handler->connection, &frame, &no_wait);
        });
        if (status == AMQP_STATUS_TIMEOUT) break;
        if (status != AMQP_STATUS_OK) {
            broker_connection_fail_status(handler, status);
            return ReadResult::failed;
        }
        FrameResult frame_result = handle_frame(handler, frame, dispatch);
        if (frame_result == FrameResult::failed) return ReadResult::failed;
        if (frame_result == FrameResult::delivered) result = ReadResult::delivered;
    }
    amqp_maybe_release_buffers(handler->connection);
    return result;
}

// Waits up to `timeout` ms for something to read on the connection or for a wake-up.
void broker_frames_wait(RabbitmqHandler *handler, int timeout) {
    amqp_connection_state_t connection = handler->connection;
    // Frames librabbitmq has already read are not seen by poll.
    if (amqp_frames_enqueued(connection) || amqp_data_in_buffer(connection)) return;
    pollfd fds[2] = {{amqp_get_sockfd(connection), POLLIN, 0}, {handler->wake_fd, POLLIN, 0}};
    if (poll(fds, 2, timeout) <= 0) return;
    if (fds[1].revents & POLLIN) {
        uint64_t count;
        if (read(handler->wake_fd, &count, sizeof count) == sizeof count) handler->wakeups.fetch_add(1);
    }
}
