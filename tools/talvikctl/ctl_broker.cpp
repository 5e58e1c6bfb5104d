// talvikctl's broker connection (librabbitmq): log-in, declarations as the agent makes
// them, publishing with the agent's properties, and consuming with a time-out.
// Single-threaded: the command that runs owns the one connection.
#include "ctl_broker.h"

#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <cstring>

#include "util/settings.h"

static constexpr amqp_channel_t kChannel = 1;
static constexpr int kFrameMax = 131072;

// A readable text for a failed RPC reply.
static std::string reply_error(const amqp_rpc_reply_t &reply) {
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return "";
    case AMQP_RESPONSE_NONE:
        return "no reply from the broker";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            auto *close = static_cast<amqp_connection_close_t *>(reply.reply.decoded);
            return "broker closed the connection: " +
                   std::string(static_cast<const char *>(close->reply_text.bytes), close->reply_text.len);
        }
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            auto *close = static_cast<amqp_channel_close_t *>(reply.reply.decoded);
            return "broker closed the channel: " +
                   std::string(static_cast<const char *>(close->reply_text.bytes), close->reply_text.len);
        }
        return "broker error";
    }
    return "unknown broker reply";
}

// True when the last RPC succeeded; otherwise records `what` and the reason.
static bool rpc_ok(CtlBroker *broker, const char *what) {
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(broker->conn);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) return true;
    broker->error = std::string(what) + ": " + reply_error(reply);
    return false;
}

bool ctl_broker_connect(CtlBroker *broker, const std::string &vhost) {
    broker->vhost = vhost;
    broker->conn = amqp_new_connection();
    if (!broker->conn) {
        broker->error = "out of memory";
        return false;
    }
    amqp_socket_t *socket = amqp_tcp_socket_new(broker->conn);
    if (!socket) {
        broker->error = "cannot create a socket";
        ctl_broker_close(broker);
        return false;
    }
    int status = amqp_socket_open(socket, kBrokerHost, kBrokerPort);
    if (status != AMQP_STATUS_OK) {
        broker->error = std::string("cannot reach the broker on ") + kBrokerHost + ":" + std::to_string(kBrokerPort) +
                        " (" + amqp_error_string2(status) + "); scripts/start-broker starts one";
        ctl_broker_close(broker);
        return false;
    }
    char password[256];
    settings_broker_password(password, sizeof password);
    amqp_rpc_reply_t reply = amqp_login(broker->conn, vhost.c_str(), 0, kFrameMax, 0, AMQP_SASL_METHOD_PLAIN,
                                        kBrokerUser, password);
    memset(password, 0, sizeof password);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        broker->error = "cannot log in to virtual host \"" + vhost + "\" as " + kBrokerUser + ": " + reply_error(reply);
        amqp_destroy_connection(broker->conn);
        broker->conn = nullptr;
        return false;
    }
    amqp_channel_open(broker->conn, kChannel);
    if (!rpc_ok(broker, "cannot open a channel")) {
        ctl_broker_close(broker);
        return false;
    }
    return true;
}

void ctl_broker_close(CtlBroker *broker) {
    if (!broker->conn) return;
    amqp_channel_close(broker->conn, kChannel, AMQP_REPLY_SUCCESS);
    amqp_connection_close(broker->conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(broker->conn);
    broker->conn = nullptr;
}

bool ctl_broker_declare_queue(CtlBroker *broker, const std::string &queue) {
    amqp_queue_declare(broker->conn, kChannel, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, amqp_empty_table);
    return rpc_ok(broker, ("cannot declare queue " + queue).c_str());
}

bool ctl_broker_publish(CtlBroker *broker, const std::string &queue, const std::string &body) {
    if (!ctl_broker_declare_queue(broker, queue)) return false;
    amqp_basic_properties_t props {};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 2;
    amqp_bytes_t bytes;
    bytes.len = body.size();
    bytes.bytes = const_cast<char *>(body.data());
    int status = amqp_basic_publish(broker->conn, kChannel, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0,
                                    &props, bytes);
    if (status != AMQP_STATUS_OK) {
        broker->error = std::string("cannot publish: ") + amqp_error_string2(status);
        return false;
    }
    return true;
}

bool ctl_broker_consume_exchange(CtlBroker *broker, const std::string &exchange) {
    amqp_exchange_declare(broker->conn, kChannel, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("fanout"), 0,
                          0, 0, 0, amqp_empty_table);
    if (!rpc_ok(broker, ("cannot declare exchange " + exchange).c_str())) return false;
    amqp_queue_declare_ok_t *declared =
        amqp_queue_declare(broker->conn, kChannel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    if (!rpc_ok(broker, "cannot declare a private queue")) return false;
    amqp_bytes_t name = amqp_bytes_malloc_dup(declared->queue);
    amqp_queue_bind(broker->conn, kChannel, name, amqp_cstring_bytes(exchange.c_str()), amqp_empty_bytes,
                    amqp_empty_table);
    bool ok = rpc_ok(broker, ("cannot bind to exchange " + exchange).c_str());
    if (ok) {
        amqp_basic_consume(broker->conn, kChannel, name, amqp_empty_bytes, 0, 0, 1, amqp_empty_table);
        ok = rpc_ok(broker, "cannot consume");
    }
    amqp_bytes_free(name);
    return ok;
}

bool ctl_broker_consume_queue(CtlBroker *broker, const std::string &queue) {
    if (!ctl_broker_declare_queue(broker, queue)) return false;
    amqp_basic_consume(broker->conn, kChannel, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0,
                       amqp_empty_table);
    return rpc_ok(broker, ("cannot consume queue " + queue).c_str());
}

int ctl_broker_next(CtlBroker *broker, int timeout_ms, std::string *body, std::string *key) {
    amqp_maybe_release_buffers(broker->conn);
    amqp_envelope_t envelope;
    struct timeval timeout;
    timeout.tv_sec = timeout_ms / 1000;
    timeout.tv_usec = (timeout_ms % 1000) * 1000;
    amqp_rpc_reply_t reply = amqp_consume_message(broker->conn, &envelope, &timeout, 0);
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) return 0;
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        broker->error = "lost the broker: " + reply_error(reply);
        return -1;
    }
    body->assign(static_cast<const char *>(envelope.message.body.bytes), envelope.message.body.len);
    if (key) key->assign(static_cast<const char *>(envelope.routing_key.bytes), envelope.routing_key.len);
    int status = amqp_basic_ack(broker->conn, kChannel, envelope.delivery_tag, 0);
    amqp_destroy_envelope(&envelope);
    if (status != AMQP_STATUS_OK) {
        broker->error = std::string("cannot acknowledge: ") + amqp_error_string2(status);
        return -1;
    }
    return 1;
}
