// The broker thread's requests on the lanes' channels: declares, consumes and
// publications, sent without waiting for their replies, which come back in order and are
// matched against the awaited ones of their lane; and the names the broker would not let
// us declare with our attributes, declared passively from then on. The own lane's
// channel (1) carries the agent's publications and its consumers, the copies' channel
// (2) the uplink copies.
//
// Nothing on the connection is waited for synchronously once it is up, so the thread
// keeps reading (and dispatching commands) while the broker holds back a reply, as it
// does for a connection it has blocked for a memory or disk alarm. A reply owed for
// longer than the network time-out ends the connection (rabbitmq_handler.cpp).
//
// Threads: the broker thread alone (session is its own); the ring entries it sends are
// the ones between a ring's read and write indexes, which belong to it
// (outbound_ring.cpp), and binding names are copied under bindings_lock
// (subscriptions.cpp).
#include "broker/broker_requests.h"

#include <cstdio>
#include <cstring>

#include "broker/broker_connection.h"
#include "broker/outbound_ring.h"
#include "broker/send_guard.h"
#include "broker/subscriptions.h"
#include "util/clock.h"
#include "util/text.h"

// Body bytes of one lane published and not yet confirmed, at most (one publication always
// may go).
static constexpr size_t kMaxUnconfirmedBytes = 1024 * 1024;

static int32_t passive_index(const RabbitmqSession &session, bool exchange, const char *name) {
    for (int32_t i = 0; i < session.passive_count; i++)
        if (session.passive[i].exchange == exchange && strcmp(session.passive[i].name, name) == 0) return i;
    return -1;
}

// false when the table is full.
bool broker_requests_passive_add(RabbitmqSession &session, bool exchange, const char *name) {
    if (passive_index(session, exchange, name) >= 0) return true;
    if (session.passive_count >= kMaxPassiveNames) return false;
    PassiveName &entry = session.passive[session.passive_count++];
    entry.exchange = exchange;
    text_copy(entry.name, name);
    return true;
}

void broker_requests_passive_remove(RabbitmqSession &session, bool exchange, const char *name) {
    int32_t index = passive_index(session, exchange, name);
    if (index < 0) return;
    session.passive[index] = session.passive[--session.passive_count];
}

static bool replies_have_room(const LaneSession &lane, int32_t needed) {
    return lane.reply_count + needed <= kMaxPendingReplies;
}

static void push_reply(LaneSession &lane, amqp_method_number_t reply, int32_t slot, int32_t binding, bool passive) {
    PendingReply &entry = lane.replies[(lane.reply_head + lane.reply_count) % kMaxPendingReplies];
    entry = PendingReply{reply, slot, binding, passive, clock_monotonic_ms()};
    lane.reply_count++;
}

PendingReply *broker_requests_front(LaneSession &lane) {
    return lane.reply_count > 0 ? &lane.replies[lane.reply_head] : nullptr;
}

PendingReply &broker_requests_at(LaneSession &lane, int32_t position) {
    return lane.replies[(lane.reply_head + position) % kMaxPendingReplies];
}

// Position of the oldest awaited request answered by `reply`, or -1. Replies of one kind
// come in the order of their requests, but RabbitMQ may answer a consume after requests
// sent later, so a reply is matched to the oldest request of its own kind.
int32_t broker_requests_find(LaneSession &lane, amqp_method_number_t reply) {
    for (int32_t position = 0; position < lane.reply_count; position++)
        if (broker_requests_at(lane, position).reply == reply) return position;
    return -1;
}

// Removes the awaited request at `position`, keeping the order of the others.
void broker_requests_remove(LaneSession &lane, int32_t position) {
    for (int32_t i = position; i > 0; i--) broker_requests_at(lane, i) = broker_requests_at(lane, i - 1);
    lane.reply_head = (lane.reply_head + 1) % kMaxPendingReplies;
    lane.reply_count--;
}

bool broker_requests_send_method(RabbitmqHandler *handler, amqp_channel_t channel, amqp_method_number_t method,
                                 void *decoded) {
    int status =
        send_guard_call(handler, [&] { return amqp_send_method(handler->connection, channel, method, decoded); });
    return status == AMQP_STATUS_OK || broker_connection_fail_status(handler, status);
}

// The length limit that queue `name` is declared with, or nullptr (set before start).
static const QueueLimit *queue_limit(const RabbitmqHandler *handler, const char *name) {
    for (int32_t i = 0; i < handler->queue_limit_count; i++)
        if (strcmp(handler->queue_limits[i].name, name) == 0) return &handler->queue_limits[i];
    return nullptr;
}

// The declare arguments of a queue with a length limit ("x-max-length",
// "x-max-length-bytes"; a limit of 0 is left out), in `entries`; the empty table for
// any other queue.
static amqp_table_t queue_arguments(const QueueLimit *limit, amqp_table_entry_t (&entries)[2]) {
    if (!limit) return amqp_empty_table;
    int count = 0;
    const struct {
        const char *key;
        int64_t value;
    } arguments[2] = {{"x-max-length", limit->max_messages}, {"x-max-length-bytes", limit->max_bytes}};
    for (const auto &argument : arguments) {
        if (argument.value <= 0) continue;
        entries[count].key = amqp_cstring_bytes(argument.key);
        entries[count].value.kind = AMQP_FIELD_KIND_I64;
        entries[count].value.value.i64 = argument.value;
        count++;
    }
    return amqp_table_t{count, entries};
}

// Sends the declare of queue `name` (exchange_type nullptr; with its length limit, if it
// has one) or of an exchange of that type (durable or not) on the lane's channel,
// passively for a name that exists with other attributes, and notes its reply as awaited
// by the lane.
static bool send_declare(RabbitmqHandler *handler, Lane lane, const char *exchange_type, bool durable,
                         const char *name, int32_t slot, int32_t binding) {
    RabbitmqSession &session = handler->session;
    amqp_channel_t channel = lane_channel(lane);
    bool exchange = exchange_type != nullptr;
    bool passive = passive_index(session, exchange, name) >= 0;
    bool sent;
    if (exchange) {
        amqp_exchange_declare_t declare{};
        declare.exchange = amqp_cstring_bytes(name);
        declare.type = amqp_cstring_bytes(exchange_type);
        declare.passive = passive;
        declare.durable = durable;
        declare.arguments = amqp_empty_table;
        sent = broker_requests_send_method(handler, channel, AMQP_EXCHANGE_DECLARE_METHOD, &declare);
    } else {
        amqp_table_entry_t arguments[2];
        amqp_queue_declare_t declare{};
        declare.queue = amqp_cstring_bytes(name);
        declare.passive = passive;
        declare.durable = durable;
        declare.arguments = queue_arguments(queue_limit(handler, name), arguments);
        sent = broker_requests_send_method(handler, channel, AMQP_QUEUE_DECLARE_METHOD, &declare);
    }
    if (sent)
        push_reply(lane_session(handler, lane),
                   exchange ? AMQP_EXCHANGE_DECLARE_OK_METHOD : AMQP_QUEUE_DECLARE_OK_METHOD, slot, binding, passive);
    return sent;
}

// Declares and consumes the queue of binding `index` on the own lane's channel (explicit
// acknowledgements, the broker chooses the consumer tag).
static bool send_subscription(RabbitmqHandler *handler, int32_t index) {
    char name[kMaxNameLength + 1];
    if (!subscriptions_name(handler, index, name)) return true;
    if (!send_declare(handler, Lane::own, nullptr, false, name, -1, index)) return false;
    amqp_basic_consume_t consume{};
    consume.queue = amqp_cstring_bytes(name);
    consume.consumer_tag = amqp_empty_bytes;
    consume.arguments = amqp_empty_table;
    if (!broker_requests_send_method(handler, kBrokerChannel, AMQP_BASIC_CONSUME_METHOD, &consume)) return false;
    push_reply(lane_session(handler, Lane::own), AMQP_BASIC_CONSUME_OK_METHOD, -1, index, false);
    return true;
}

// Sends the subscriptions marked in subscribe_mask whose time has come, in table order.
bool broker_requests_send_due_subscriptions(RabbitmqHandler *handler) {
    RabbitmqSession &session = handler->session;
    if (session.subscribe_mask == 0) return true;
    int64_t now = clock_monotonic_ms();
    for (int32_t index = 0; index < kMaxBindings; index++) {
        uint32_t bit = 1u << index;
        if (!(session.subscribe_mask & bit) || session.subscribe_at_ms[index] > now) continue;
        if (!replies_have_room(lane_session(handler, Lane::own), 2)) break;
        session.subscribe_mask &= ~bit;
        if (!send_subscription(handler, index)) return false;
    }
    return true;
}

// The basic properties of every publication: content type "text/plain", persistent.
static amqp_basic_properties_t publication_properties() {
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;  // 0x9000
    properties.content_type = amqp_cstring_bytes("text/plain");
    properties.delivery_mode = 2;  // persistent
    return properties;
}

// Publishes the body of `entry` on the lane's channel to `exchange` with `routing_key`.
static bool publish_body(RabbitmqHandler *handler, Lane lane, const OutboundCommand &entry, amqp_bytes_t exchange,
                         amqp_bytes_t routing_key, const amqp_basic_properties_t &properties) {
    amqp_bytes_t body{entry.length, entry.body};
    int status = send_guard_call(handler, [&] {
        return amqp_basic_publish(handler->connection, lane_channel(lane), exchange, routing_key, 0, 0, &properties,
                                  body);
    });
    return status == AMQP_STATUS_OK || broker_connection_fail_status(handler, status);
}

// Sends the declare of the entry's queue or fanout exchange, then the entry on the default
// exchange (routing key: the queue) or on the fanout exchange (empty routing key).
static bool send_entry(RabbitmqHandler *handler, int32_t slot) {
    const OutboundCommand &entry = lane_ring(handler, Lane::own).entries[slot];
    bool fanout = entry.kind == OutboundKind::publish_to_fanout;
    if (!send_declare(handler, Lane::own, fanout ? "fanout" : nullptr, false, entry.name, slot, -1)) return false;
    amqp_bytes_t name = amqp_cstring_bytes(entry.name);
    return publish_body(handler, Lane::own, entry, fanout ? name : amqp_empty_bytes, fanout ? amqp_empty_bytes : name,
                        publication_properties());
}

// Sends the uplink copy in `slot` of the copies' ring on their channel: the declare of the
// topic exchange uplink_exchange
// (durable, as the queue that takes the copies for the uplink is), then the copy with
// routing key "<board>.<name>" and the header "board", so that wherever it ends up it
// says which board it came from, and with the message id "<boot>:<name>:<sequence>" and
// the timestamp of the moment it was queued, the same each time it is sent, so that a
// central consumer can drop what it got twice and see what it never got.
static bool send_copy(RabbitmqHandler *handler, int32_t slot) {
    const OutboundCommand &entry = lane_ring(handler, Lane::copies).entries[slot];
    const char *exchange = handler->uplink_exchange;
    if (!send_declare(handler, Lane::copies, "topic", true, exchange, slot, -1)) return false;

    char key[kMaxNameLength + 1];
    size_t board_length = strlen(handler->uplink_board);  // at most kBoardIdMaxLength
    memcpy(key, handler->uplink_board, board_length);
    key[board_length] = '.';
    text_copy(key + board_length + 1, sizeof key - board_length - 1, entry.name);
    // An AMQP short string: a name too long for it is cut, the sequence never.
    char sequence[24];
    snprintf(sequence, sizeof sequence, ":%llu", static_cast<unsigned long long>(entry.sequence));
    char message_id[kMaxNameLength + 1];
    snprintf(message_id, sizeof message_id, "%s:%.*s%s", handler->uplink_boot,
             static_cast<int>(sizeof message_id - 1 - kBootIdentityLength - 1 - strlen(sequence)), entry.name, sequence);
    amqp_table_entry_t header;
    header.key = amqp_cstring_bytes("board");
    header.value.kind = AMQP_FIELD_KIND_UTF8;
    header.value.value.bytes = amqp_cstring_bytes(handler->uplink_board);
    amqp_basic_properties_t properties = publication_properties();
    properties._flags |= AMQP_BASIC_HEADERS_FLAG | AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_TIMESTAMP_FLAG;
    properties.headers = amqp_table_t{1, &header};
    properties.message_id = amqp_cstring_bytes(message_id);
    properties.timestamp = static_cast<uint64_t>(entry.created_s);
    return publish_body(handler, Lane::copies, entry, amqp_cstring_bytes(exchange), amqp_cstring_bytes(key),
                        properties);
}

// Publishes the entry in `slot` of the lane's ring (its declare, then basic.publish) and
// notes it in flight.
static bool send_publication(RabbitmqHandler *handler, Lane lane, int32_t slot) {
    LaneSession &session = lane_session(handler, lane);
    OutboundCommand &entry = lane_ring(handler, lane).entries[slot];
    bool sent = lane == Lane::copies ? send_copy(handler, slot) : send_entry(handler, slot);
    if (!sent) return false;
    entry.state = OutboundState::in_flight;
    entry.delivery_tag = session.next_delivery_tag++;
    if (entry.sends++ > 0) lane_counters(handler, lane).resent.fetch_add(1, std::memory_order_relaxed);
    session.unconfirmed_bytes += entry.length;
    return true;
}

// Whether the entry may be sent now: replies can be noted, and a publication fits the
// lane's window of unconfirmed bytes (one always may, when none is unconfirmed).
static bool room_to_send(const LaneSession &session, const OutboundCommand &entry) {
    if (!replies_have_room(session, 2)) return false;
    if (entry.kind == OutboundKind::subscribe || session.unconfirmed_bytes == 0) return true;
    return session.unconfirmed_bytes + entry.length <= kMaxUnconfirmedBytes;
}

// Sends the lane's queued entries in ring order as far as the window allows. false when
// the connection failed.
bool broker_requests_send_queued(RabbitmqHandler *handler, Lane lane) {
    LaneSession &session = lane_session(handler, lane);
    OutboundRing &ring = lane_ring(handler, lane);
    int32_t end = outbound_ring_end(handler, lane);
    int64_t now = clock_monotonic_ms();
    int32_t first_left = -1;  // the oldest entry still queued after this pass
    for (int32_t slot = session.send_cursor; slot != end; slot = outbound_ring_next(slot)) {
        OutboundCommand &entry = ring.entries[slot];
        if (entry.state != OutboundState::queued) continue;
        if (entry.not_before_ms > now) {
            if (first_left < 0) first_left = slot;
            continue;
        }
        if (!room_to_send(session, entry)) {
            if (first_left < 0) first_left = slot;
            break;
        }
        if (entry.kind == OutboundKind::subscribe) {
            int32_t index = subscriptions_index(handler, entry.name);
            entry.state = OutboundState::done;
            if (index >= 0 && !send_subscription(handler, index)) return false;
        } else if (!send_publication(handler, lane, slot)) {
            return false;
        }
    }
    session.send_cursor = first_left >= 0 ? first_left : end;
    return true;
}

// Time the thread spent in a callback (a GPIO pulse holds it up to 10 s) does not count
// against the replies it awaits: it read nothing meanwhile, so a reply that came in the
// meantime is still unread. Their time runs on from where it stood when the callback
// began, and a broker that really is silent is noticed one time-out after it ended.
void broker_requests_excuse(RabbitmqSession &session, int64_t callback_ms) {
    if (callback_ms <= 0) return;
    for (LaneSession &lane : session.lanes)
        for (int32_t i = 0; i < lane.reply_count; i++)
            lane.replies[(lane.reply_head + i) % kMaxPendingReplies].sent_ms += callback_ms;
}
