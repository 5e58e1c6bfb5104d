/*
 * Runs one broker connection synchronously through rabbitmq-c and reduces the outcome of each
 * request to a bool or an optional message. Requests go out on one channel, and check() then turns
 * the library's reply into success or a text in error_. Once error_ is set, ok() is false and
 * later operations return early. Incoming messages take a longer way: receive() reads whatever
 * delivery comes next, finds its queue by consumer tag and parks a copy in pending_, from where
 * the receive() call for that queue takes it.
 */
#include "support/broker_client.h"

#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace {

constexpr amqp_channel_t kChannel = 1;

std::string to_string(amqp_bytes_t bytes) {
    return bytes.len ? std::string(static_cast<const char *>(bytes.bytes), bytes.len) : std::string();
}

// Borrows the string's memory without copying, so text must outlive the library call that uses the
// result. The cast is needed only because amqp_bytes_t holds a non-const pointer.
amqp_bytes_t to_bytes(const std::string &text) {
    return amqp_bytes_t{text.size(), const_cast<char *>(text.data())};
}

std::string describe(const amqp_rpc_reply_t &reply) {
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return "";
    case AMQP_RESPONSE_NONE:
        return "no reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        // The method id tells which struct decoded points to, so it must be tested before each
        // cast. A channel close with code 404 and text "NOT_FOUND" becomes "channel closed: 404
        // NOT_FOUND".
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            auto *close = static_cast<amqp_channel_close_t *>(reply.reply.decoded);
            return "channel closed: " + std::to_string(close->reply_code) + " " + to_string(close->reply_text);
        }
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            auto *close = static_cast<amqp_connection_close_t *>(reply.reply.decoded);
            return "connection closed: " + std::to_string(close->reply_code) + " " + to_string(close->reply_text);
        }
        return "server exception";
    }
    return "unknown reply";
}

}  // namespace

BrokerClient::BrokerClient(const std::string &vhost, const std::string &host, int port, const std::string &user,
                           const std::string &password) {
    connection_ = amqp_new_connection();
    // A null connection also yields a null socket, so one test covers both failures. The early
    // returns below leave connection_ set, and the destructor still frees it.
    amqp_socket_t *socket = connection_ ? amqp_tcp_socket_new(connection_) : nullptr;
    if (!socket) {
        error_ = "cannot make a socket";
        return;
    }
    if (amqp_socket_open(socket, host.c_str(), port) != AMQP_STATUS_OK) {
        error_ = "cannot connect to " + host + ":" + std::to_string(port);
        return;
    }
    // The numbers are a channel limit of 0 (no limit), a largest frame of 131072 bytes and a
    // heartbeat of 0, which turns heartbeats off, so a test may leave the connection idle for
    // long.
    amqp_rpc_reply_t reply = amqp_login(connection_, vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                        user.c_str(), password.c_str());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        error_ = "login: " + describe(reply);
        return;
    }
    amqp_channel_open(connection_, kChannel);
    check("channel open");
}

BrokerClient::~BrokerClient() {
    if (!connection_) return;
    // The closing handshake needs a working channel and connection, so it is skipped after any
    // failure. The connection's memory is released either way.
    if (error_.empty()) {
        amqp_channel_close(connection_, kChannel, AMQP_REPLY_SUCCESS);
        amqp_connection_close(connection_, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(connection_);
}

// Reads the outcome of the latest request on the connection, so it must follow that request before
// another one is made. An error already stored is kept, because later failures are usually its
// consequences.
bool BrokerClient::check(const char *what) {
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(connection_);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) return true;
    if (error_.empty()) error_ = std::string(what) + ": " + describe(reply);
    return false;
}

bool BrokerClient::declare_queue(const std::string &name) {
    if (!ok()) return false;
    amqp_queue_declare(connection_, kChannel, to_bytes(name), 0, 0, 0, 0, amqp_empty_table);
    return check("queue declare");
}

bool BrokerClient::declare_queue_with(const std::string &name, bool durable, int max_length) {
    if (!ok()) return false;
    amqp_table_entry_t entries[2];
    entries[0].key = amqp_cstring_bytes("x-max-length");
    entries[0].value.kind = AMQP_FIELD_KIND_I32;
    entries[0].value.value.i32 = max_length;
    entries[1].key = amqp_cstring_bytes("x-overflow");
    entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
    // The entry count decides what is sent: with max_length 0 the table is empty and the two
    // filled entries are ignored. The array only has to live until the declare returns.
    amqp_table_t arguments{max_length > 0 ? 2 : 0, entries};
    amqp_queue_declare(connection_, kChannel, to_bytes(name), 0, durable, 0, 0, arguments);
    return check("queue declare");
}

bool BrokerClient::declare_queue_of_type(const std::string &name, const std::string &type) {
    if (!ok()) return false;
    amqp_table_entry_t entry;
    entry.key = amqp_cstring_bytes("x-queue-type");
    entry.value.kind = AMQP_FIELD_KIND_UTF8;
    entry.value.value.bytes = to_bytes(type);
    // Durable is fixed at 1 because the broker refuses quorum and stream queues that are not
    // durable.
    amqp_queue_declare(connection_, kChannel, to_bytes(name), 0, 1, 0, 0, amqp_table_t{1, &entry});
    return check("queue declare");
}

bool BrokerClient::declare_limited_queue(const std::string &name, int max_messages, int max_bytes) {
    if (!ok()) return false;
    amqp_table_entry_t entries[2];
    entries[0].key = amqp_cstring_bytes("x-max-length");
    entries[0].value.kind = AMQP_FIELD_KIND_I32;
    entries[0].value.value.i32 = max_messages;
    entries[1].key = amqp_cstring_bytes("x-max-length-bytes");
    entries[1].value.kind = AMQP_FIELD_KIND_I32;
    entries[1].value.value.i32 = max_bytes;
    // Both limits are sent whatever their value, so 0 here is a real limit of zero, unlike in
    // declare_queue_with.
    amqp_queue_declare(connection_, kChannel, to_bytes(name), 0, 0, 0, 0, amqp_table_t{2, entries});
    return check("queue declare");
}

bool BrokerClient::declare_exchange(const std::string &name, const std::string &type, bool durable, bool internal) {
    if (!ok()) return false;
    amqp_exchange_declare(connection_, kChannel, to_bytes(name), to_bytes(type), 0, durable, 0, internal,
                          amqp_empty_table);
    return check("exchange declare");
}

bool BrokerClient::bind_queue(const std::string &queue, const std::string &exchange, const std::string &routing_key) {
    if (!ok()) return false;
    amqp_queue_bind(connection_, kChannel, to_bytes(queue), to_bytes(exchange), to_bytes(routing_key),
                    amqp_empty_table);
    return check("queue bind");
}

std::string BrokerClient::bind_private_queue(const std::string &exchange) {
    // The exchange must exist before the bind. Declaring it again is harmless if its attributes
    // match; otherwise the broker refuses and the result is "".
    if (!declare_exchange(exchange, "fanout")) return "";
    amqp_queue_declare_ok_t *declared =
        amqp_queue_declare(connection_, kChannel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    if (!check("private queue declare") || !declared) return "";
    std::string queue = to_string(declared->queue);
    return bind_queue(queue, exchange) ? queue : "";
}

bool BrokerClient::publish(const std::string &queue, const std::string &body) {
    // The default exchange routes to the queue whose name equals the routing key.
    return publish_to_exchange("", queue, body);
}

bool BrokerClient::publish_to_exchange(const std::string &exchange, const std::string &routing_key,
                                       const std::string &body) {
    if (!ok()) return false;
    amqp_basic_properties_t properties{};
    // The library sends only properties whose flag is set here; a field filled in without its flag
    // would be left out.
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.content_type = amqp_cstring_bytes("text/plain");
    properties.delivery_mode = 2;
    // Publishing has no reply, so AMQP_STATUS_OK means only that the message was written out. A
    // refusal by the broker surfaces at a later request, which is what settle() is for. As
    // mandatory is 0, a message that reaches no queue is dropped silently.
    int status = amqp_basic_publish(connection_, kChannel, to_bytes(exchange), to_bytes(routing_key), 0, 0,
                                    &properties, to_bytes(body));
    if (status != AMQP_STATUS_OK) {
        error_ = std::string("publish: ") + amqp_error_string2(status);
        return false;
    }
    return true;
}

bool BrokerClient::settle() {
    if (!ok()) return false;
    // Any request with a reply would do, since the broker handles a channel's methods in order.
    // With the global flag 0, the new prefetch applies only to consumers started later, so a
    // running stream consumer keeps its window.
    amqp_basic_qos(connection_, kChannel, 0, 0, 0);
    return check("settle");
}

bool BrokerClient::consume(const std::string &queue) {
    // Keeps to one consumer per queue. It also finds streams started by consume_stream(), which
    // must therefore be called before receive() on a stream: the consumer started below does not
    // acknowledge, and streams refuse that.
    for (const auto &[tag, consumed] : consumer_queues_)
        if (consumed == queue) return true;
    amqp_basic_consume_ok_t *consumed =
        amqp_basic_consume(connection_, kChannel, to_bytes(queue), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    if (!check("consume") || !consumed) return false;
    consumer_queues_[to_string(consumed->consumer_tag)] = queue;
    return true;
}

bool BrokerClient::consume_stream(const std::string &queue) {
    if (!ok()) return false;
    amqp_basic_qos(connection_, kChannel, 0, 500, 0);  // a stream's consumer must have a window
    if (!check("qos")) return false;
    amqp_table_entry_t offset;
    // Without this offset a stream consumer would get only messages published after it started.
    offset.key = amqp_cstring_bytes("x-stream-offset");
    offset.value.kind = AMQP_FIELD_KIND_UTF8;
    offset.value.value.bytes = amqp_cstring_bytes("first");
    amqp_basic_consume_ok_t *consumed = amqp_basic_consume(connection_, kChannel, to_bytes(queue), amqp_empty_bytes, 0,
                                                           0, 0, amqp_table_t{1, &offset});
    if (!check("consume stream") || !consumed) return false;
    consumer_queues_[to_string(consumed->consumer_tag)] = queue;
    // receive() looks only for the presence of the tag. Unless deliveries are acknowledged, the
    // broker stops sending once 500 are outstanding.
    acknowledged_[to_string(consumed->consumer_tag)] = true;
    return true;
}

std::optional<BrokerMessage> BrokerClient::receive(const std::string &queue, int timeout_ms) {
    if (!ok() || !consume(queue)) return std::nullopt;
    // One fixed deadline covers the whole call, so messages for other queues do not extend the
    // wait. With timeout_ms 0 only an already held message can be returned.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::deque<BrokerMessage> &held = pending_[queue];
        if (!held.empty()) {
            BrokerMessage message = std::move(held.front());
            held.pop_front();
            return message;
        }
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Splits the rest into seconds and microseconds: 2499990 µs left becomes 2 s and 499990
        // µs.
        timeval wait{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
        amqp_envelope_t envelope{};
        // Lets the library reuse memory of earlier frames, which would otherwise pile up. Held
        // messages are unaffected, as they own their strings.
        amqp_maybe_release_buffers(connection_);
        amqp_rpc_reply_t reply = amqp_consume_message(connection_, &envelope, &wait, 0);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
            amqp_destroy_envelope(&envelope);
            // Running out of time is a normal result: error_ stays empty and the client remains
            // usable.
            if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT)
                return std::nullopt;
            error_ = "receive: " + describe(reply);
            return std::nullopt;
        }
        BrokerMessage message;
        message.body = to_string(envelope.message.body);
        message.exchange = to_string(envelope.exchange);
        message.routing_key = to_string(envelope.routing_key);
        const amqp_basic_properties_t &properties = envelope.message.properties;
        message.property_flags = properties._flags;
        if (properties._flags & AMQP_BASIC_MESSAGE_ID_FLAG) message.message_id = to_string(properties.message_id);
        if (properties._flags & AMQP_BASIC_TIMESTAMP_FLAG) message.timestamp = properties.timestamp;
        if (properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) message.content_type = to_string(properties.content_type);
        if (properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) message.delivery_mode = properties.delivery_mode;
        if (properties._flags & AMQP_BASIC_HEADERS_FLAG) {
            message.has_headers = true;
            for (int i = 0; i < properties.headers.num_entries; i++) {
                const amqp_table_entry_t &entry = properties.headers.entries[i];
                // Numbers, nested tables and other kinds are skipped, so has_headers can be true
                // while headers is empty.
                if (entry.value.kind == AMQP_FIELD_KIND_UTF8 || entry.value.kind == AMQP_FIELD_KIND_BYTES)
                    message.headers[to_string(entry.key)] = to_string(entry.value.value.bytes);
            }
        }
        if (acknowledged_.count(to_string(envelope.consumer_tag)))
            amqp_basic_ack(connection_, kChannel, envelope.delivery_tag, 0);
        // The routing key cannot identify the queue, since a message from an exchange may carry
        // any key; the consumer tag can. The message is queued even if it is the one wanted, and
        // the next pass hands it out in arrival order.
        auto owner = consumer_queues_.find(to_string(envelope.consumer_tag));
        if (owner != consumer_queues_.end()) pending_[owner->second].push_back(std::move(message));
        amqp_destroy_envelope(&envelope);
    }
}

const amqp_queue_declare_ok_t *BrokerClient::declare_passively(const std::string &queue) {
    if (!ok()) return nullptr;
    amqp_queue_declare_ok_t *declared =
        amqp_queue_declare(connection_, kChannel, to_bytes(queue), 1, 0, 0, 0, amqp_empty_table);
    return check("passive queue declare") ? declared : nullptr;
}

int64_t BrokerClient::message_count(const std::string &queue) {
    const amqp_queue_declare_ok_t *declared = declare_passively(queue);
    // Once receive() consumes a queue, its messages move to pending_ and no longer count here.
    return declared ? static_cast<int64_t>(declared->message_count) : -1;
}

int64_t BrokerClient::consumer_count(const std::string &queue) {
    const amqp_queue_declare_ok_t *declared = declare_passively(queue);
    return declared ? static_cast<int64_t>(declared->consumer_count) : -1;
}

bool BrokerClient::delete_queue(const std::string &name) {
    if (!ok()) return false;
    // Both conditions are 0, so the queue goes even with consumers or messages left.
    amqp_queue_delete(connection_, kChannel, to_bytes(name), 0, 0);
    return check("queue delete");
}

bool BrokerClient::delete_exchange(const std::string &name) {
    if (!ok()) return false;
    amqp_exchange_delete(connection_, kChannel, to_bytes(name), 0);
    return check("exchange delete");
}

std::string unique_name(const std::string &what) {
    static std::atomic<int> counter{0};
    // The process id separates concurrent test runs, and the atomic counter separates calls, also
    // across threads. In process 4242 the first call with "reports" gives
    // "talvik-test.4242.0.reports".
    return "talvik-test." + std::to_string(getpid()) + "." + std::to_string(counter++) + "." + what;
}
