// A small AMQP client for tests, independent of the agent's broker handler: it plays the
// other side of the agent's queues (sends commands, receives reports and responses) and
// sets up or removes the queues, exchanges and virtual hosts a test uses.
//
// One object is one connection with channel 1 open, used from one thread. Every
// operation returns whether the broker accepted it; after a refusal the broker may have
// closed the channel, so error() describes the last failure and later calls fail too.
//
// Receiving: receive() consumes the named queue on first use (acknowledging on delivery)
// and waits up to a time-out for its next message; messages that arrive meanwhile for
// other queues this client consumes are kept for their own receive() calls.
//
// Tests keep apart from each other (and from other developers on the same broker) by
// unique_name() names or a virtual host of their own (BrokerVhost, broker_vhost.h).
#pragma once
#include <amqp.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

struct BrokerMessage {
    std::string body;
    std::string exchange;     // "" for the default exchange
    std::string routing_key;
    std::string content_type; // "" when absent
    int delivery_mode = 0;    // 0 when absent, 2 for persistent
    bool has_headers = false; // the headers property was present
    std::map<std::string, std::string> headers;  // its members with text values
    uint32_t property_flags = 0;  // the properties present (AMQP_BASIC_*_FLAG bits)
    std::string message_id;       // "" when absent
    uint64_t timestamp = 0;       // seconds since the epoch, 0 when absent
};

class BrokerClient {
  public:
    // Connects to host:port and logs in to vhost as user/password; check ok().
    explicit BrokerClient(const std::string &vhost = "/", const std::string &host = "127.0.0.1", int port = 5672,
                          const std::string &user = "guest", const std::string &password = "guest");
    ~BrokerClient();
    BrokerClient(const BrokerClient &) = delete;
    BrokerClient &operator=(const BrokerClient &) = delete;

    // true while the connection and channel are usable.
    bool ok() const { return connection_ != nullptr && error_.empty(); }
    // What failed last ("" when nothing has).
    const std::string &error() const { return error_; }

    // Declares queue `name` as the agent does (not durable, exclusive or auto-deleted).
    bool declare_queue(const std::string &name);
    // Declares queue `name` with other attributes than the agent's declare: durable when
    // asked, and with max_length > 0 holding at most that many messages and refusing
    // (nacking) publications beyond.
    bool declare_queue_with(const std::string &name, bool durable, int max_length = 0);
    // Declares the durable queue `name` of `type` ("quorum", "stream").
    bool declare_queue_of_type(const std::string &name, const std::string &type);
    // Declares queue `name` as the agent declares a queue with a length limit: not durable,
    // with "x-max-length" max_messages and "x-max-length-bytes" max_bytes (32-bit integers,
    // as a peer in another language may send them).
    bool declare_limited_queue(const std::string &name, int max_messages, int max_bytes);
    // Declares exchange `name` of `type` ("fanout", "direct", ...), not durable unless
    // asked; an internal one takes no publications from clients, only from other
    // exchanges.
    bool declare_exchange(const std::string &name, const std::string &type = "fanout", bool durable = false,
                          bool internal = false);
    // Binds queue to exchange with routing_key.
    bool bind_queue(const std::string &queue, const std::string &exchange, const std::string &routing_key = "");
    // Declares fanout exchange `exchange` and a private queue (named by the broker,
    // exclusive, removed with this connection) bound to it. The queue name, or "" on failure.
    std::string bind_private_queue(const std::string &exchange);

    // Publishes body to queue `queue` through the default exchange.
    bool publish(const std::string &queue, const std::string &body);
    // Publishes body to `exchange` with `routing_key`.
    bool publish_to_exchange(const std::string &exchange, const std::string &routing_key, const std::string &body);

    // Waits until the broker has handled everything sent on the channel so far (one round
    // trip): false, with error() holding its words, when it closed the channel over one of
    // them, a publication it refused for instance.
    bool settle();

    // Consumes stream `queue` from its first message on (acknowledging each, as a stream
    // requires); receive() then gives its messages.
    bool consume_stream(const std::string &queue);

    // The next message of queue `queue`, waiting at most timeout_ms; nullopt on time-out or
    // failure.
    std::optional<BrokerMessage> receive(const std::string &queue, int timeout_ms);

    // Messages ready in queue `queue` (delivered but unacknowledged ones not counted);
    // -1 when the queue does not exist (which ends the channel: use a fresh client after).
    int64_t message_count(const std::string &queue);
    // Consumers of queue `queue`; -1 as for message_count.
    int64_t consumer_count(const std::string &queue);

    bool delete_queue(const std::string &name);
    bool delete_exchange(const std::string &name);

  private:
    bool check(const char *what);
    // The broker's answer to a passive declare of `queue`, nullptr when it failed.
    const amqp_queue_declare_ok_t *declare_passively(const std::string &queue);
    bool consume(const std::string &queue);

    amqp_connection_state_t connection_ = nullptr;
    std::string error_;
    std::map<std::string, std::string> consumer_queues_;  // consumer tag -> queue
    std::map<std::string, bool> acknowledged_;            // consumer tag -> acknowledges each delivery
    std::map<std::string, std::deque<BrokerMessage>> pending_;  // queue -> received messages
};

// A name unique to this process and call: "talvik-test.<pid>.<n>.<what>".
std::string unique_name(const std::string &what);
