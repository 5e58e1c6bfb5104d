// talvikctl's broker connection (librabbitmq): log-in to the local broker or to a
// fleet's central one, declarations as the agent makes them, publishing with the agent's
// properties, and consuming with a time-out. Single-threaded: the command that runs owns
// the one connection.
#include "ctl_broker.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ctl_fleet.h"
#include "ctl_url.h"
#include "util/settings.h"

// All requests share this one channel, and the broker closes a channel over a refused request, so
// an expected refusal has to be followed by reopen_channel before anything else is sent.
static constexpr amqp_channel_t kChannel = 1;
static constexpr int kFrameMax = 131072;
// Connecting to a central broker, which may be far away.
static constexpr int kConnectTimeoutS = 15;

// Copies by length, as the library's bytes are not zero-terminated and belong to buffers it later
// reuses.
static std::string text_of(amqp_bytes_t bytes) { return std::string(static_cast<const char *>(bytes.bytes), bytes.len); }

// The broker's own words when `method` is its close of the channel or the connection, ""
// for another method. The close is answered (close-ok), and the broker remembered as
// closed, so that nothing more is sent on it.
static std::string closed_by_broker(CtlBroker *broker, const amqp_method_t &method) {
    if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto *close = static_cast<amqp_channel_close_t *>(method.decoded);
        amqp_channel_close_ok_t close_ok{};
        // The flag is still false while a channel is being opened, so a close met then gets no
        // answer.
        if (broker->channel_open) amqp_send_method(broker->conn, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
        broker->channel_open = false;
        return "the broker closed the channel: " + text_of(close->reply_text);
    }
    if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto *close = static_cast<amqp_connection_close_t *>(method.decoded);
        amqp_connection_close_ok_t close_ok{};
        // Connection methods travel on channel 0. During a login connection_open is still false
        // and nothing is sent. A closed connection takes its channel with it, so both flags are
        // cleared.
        if (broker->connection_open) amqp_send_method(broker->conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
        broker->connection_open = false;
        broker->channel_open = false;
        return "the broker closed the connection: " + text_of(close->reply_text);
    }
    return "";
}

// A readable text for a failed RPC reply: the broker's own words when it refused.
static std::string reply_error(CtlBroker *broker, const amqp_rpc_reply_t &reply) {
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return "";
    case AMQP_RESPONSE_NONE:
        return "no reply from the broker";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION: {
        // Does more than build a text: it also answers the close and clears the flags. Skipping
        // reply_error for a server exception would leave the broker's close unanswered.
        std::string closed = closed_by_broker(broker, reply.reply);
        return closed.empty() ? "broker error" : closed;
    }
    }
    return "unknown broker reply";
}

// True when the last RPC succeeded; otherwise records `what` and the reason.
static bool rpc_ok(CtlBroker *broker, const char *what) {
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(broker->conn);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) return true;
    broker->error = std::string(what) + ": " + reply_error(broker, reply);
    return false;
}

// The end of a connect: a failed login (`what` names where to in the error) destroys the
// connection; else channel 1 is opened. false with broker->error set when either fails.
static bool finish_login(CtlBroker *broker, const amqp_rpc_reply_t &reply, const std::string &what) {
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        broker->error = "cannot log in to " + what + ": " + reply_error(broker, reply);
        // Nothing is open after a failed login, so the connection is destroyed without a close.
        // The error text is built first, because it reads the reply's memory.
        amqp_destroy_connection(broker->conn);
        broker->conn = nullptr;
        return false;
    }
    // The flags are set one step at a time, so that ctl_broker_close sends a close just for what
    // was really opened.
    broker->connection_open = true;
    amqp_channel_open(broker->conn, kChannel);
    if (!rpc_ok(broker, "cannot open a channel")) {
        ctl_broker_close(broker);
        return false;
    }
    broker->channel_open = true;
    return true;
}

bool ctl_broker_connect(CtlBroker *broker, const std::string &vhost) {
    broker->vhost = vhost;
    broker->conn = amqp_new_connection();
    if (!broker->conn) {
        broker->error = "out of memory";
        return false;
    }
    // The socket belongs to the connection and is freed with it, so the error paths have no socket
    // to clean up.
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
    // The zeros ask for no channel limit and no heartbeat, so a command may wait a long time
    // without having to serve the connection.
    amqp_rpc_reply_t reply = amqp_login(broker->conn, vhost.c_str(), 0, kFrameMax, 0, AMQP_SASL_METHOD_PLAIN,
                                        kBrokerUser, password);
    memset(password, 0, sizeof password);
    return finish_login(broker, reply, "virtual host \"" + vhost + "\" as " + kBrokerUser);
}

// Takes the first line of the file; an empty one counts as no password. *out is left alone on
// failure.
bool ctl_read_password_file(const std::string &path, std::string *out) {
    char line[512];
    bool have = settings_read_first_line(path.c_str(), line, sizeof line) && line[0] != '\0';
    if (have) *out = line;
    // The buffer is not read again, and explicit_bzero is a clearing the compiler may not drop for
    // that reason.
    explicit_bzero(line, sizeof line);
    return have;
}

// A TLS socket set up from the URL's options (those a RabbitMQ shovel reads from it).
static amqp_socket_t *tls_socket(CtlBroker *broker, const CtlUrl &url) {
    amqp_socket_t *socket = amqp_ssl_socket_new(broker->conn);
    if (!socket) {
        broker->error = "cannot create a TLS socket";
        return nullptr;
    }
    std::string cacert = ctl_url_query(url, "cacertfile");
    // Without a cacertfile in the URL the server is checked against the system's CA certificates.
    if (cacert.empty()) cacert = kCtlSystemCaFile;
    if (amqp_ssl_socket_set_cacert(socket, cacert.c_str()) != AMQP_STATUS_OK) {
        broker->error = "cannot read the CA certificates in " + cacert;
        return nullptr;
    }
    std::string cert = ctl_url_query(url, "certfile"), key = ctl_url_query(url, "keyfile");
    // A client certificate is optional; keyfile is looked at only when certfile is given.
    if (!cert.empty() && amqp_ssl_socket_set_key(socket, cert.c_str(), key.c_str()) != AMQP_STATUS_OK) {
        broker->error = "cannot read the client certificate " + cert + " and key " + key;
        return nullptr;
    }
    // Only the exact value verify_none switches the checks off. A missing or misspelt option keeps
    // both the certificate and the host name checked.
    bool verify = ctl_url_query(url, "verify") != "verify_none";
    amqp_ssl_socket_set_verify_peer(socket, verify);
    amqp_ssl_socket_set_verify_hostname(socket, verify);
    return socket;
}

// Parses the URL, opens a plain or TLS socket and logs in. A password passed in takes the place of
// the URL's. On failure broker->error is set and broker->conn is null.
bool ctl_broker_connect_url(CtlBroker *broker, const std::string &url_text, const std::string *password) {
    CtlUrl url;
    std::string problem;
    if (!ctl_url_parse(url_text, &url, &problem)) {
        broker->error = problem;
        return false;
    }
    // Error texts use this masked form, so that the password in the URL does not reach the
    // terminal.
    const std::string shown = ctl_url_masked(url_text);
    broker->vhost = url.vhost;
    broker->conn = amqp_new_connection();
    if (!broker->conn) {
        broker->error = "out of memory";
        return false;
    }
    amqp_socket_t *socket = url.tls ? tls_socket(broker, url) : amqp_tcp_socket_new(broker->conn);
    if (!socket) {
        // tls_socket has already given its own reason; this covers the plain socket, which gives
        // none.
        if (broker->error.empty()) broker->error = "cannot create a socket";
        amqp_destroy_connection(broker->conn);
        broker->conn = nullptr;
        return false;
    }
    timeval timeout{kConnectTimeoutS, 0};
    // The same limit serves three stages: opening the socket here, then the login handshake, then
    // each later request that waits for a reply.
    int status = amqp_socket_open_noblock(socket, url.host.c_str(), url.port, &timeout);
    if (status != AMQP_STATUS_OK) {
        broker->error = "cannot reach " + shown + " (" + amqp_error_string2(status) + ")";
        amqp_destroy_connection(broker->conn);
        broker->conn = nullptr;
        return false;
    }
    amqp_set_handshake_timeout(broker->conn, &timeout);
    amqp_set_rpc_timeout(broker->conn, &timeout);
    // A reference, not a copy, so url.password may be cleared only after the login has used it.
    const std::string &secret = password ? *password : url.password;
    amqp_rpc_reply_t reply = amqp_login(broker->conn, url.vhost.c_str(), 0, kFrameMax, 0, AMQP_SASL_METHOD_PLAIN,
                                        url.user.c_str(), secret.c_str());
    explicit_bzero(url.password.data(), url.password.size());
    return finish_login(broker, reply, shown);
}

// Chooses between the local broker and a fleet's central one. An empty broker->board marks the
// local case from here on, and the publish and consume calls branch on it.
bool ctl_broker_connect(CtlBroker *broker, const CtlGlobal &global) {
    if (global.url.empty()) {
        if (!global.board.empty()) {
            broker->error = "--board needs --url (the central broker the board is linked to)";
            return false;
        }
        return ctl_broker_connect(broker, global.vhost);
    }
    // "*" passes here because listening to all boards is allowed; ctl_broker_publish refuses it
    // later.
    if (global.board != "*" && !ctl_fleet_board_ok(global.board)) {
        broker->error = global.board.empty() ? "--url needs --board ID (the board to address)"
                                             : "--board must be 1-64 letters, digits, - and _ (or * to listen)";
        return false;
    }
    broker->exchange = global.exchange.empty() ? kFleetExchange : global.exchange;
    if (!ctl_fleet_exchange_ok(broker->exchange)) {
        broker->error = "--exchange must be 1-255 letters, digits and -_.: not beginning with amq.";
        return false;
    }
    broker->board = global.board;
    if (global.password_file.empty()) return ctl_broker_connect_url(broker, global.url);
    CtlUrl url;
    std::string problem;
    // The URL is parsed here just to find a password given twice. One that does not parse falls
    // through, and ctl_broker_connect_url reports the problem.
    if (ctl_url_parse(global.url, &url, &problem) && url.has_password) {
        broker->error = "give the password in the URL or in --password-file, not in both";
        return false;
    }
    std::string password;
    if (!ctl_read_password_file(global.password_file, &password)) {
        broker->error = "cannot read a password from " + global.password_file;
        return false;
    }
    bool connected = ctl_broker_connect_url(broker, global.url, &password);
    explicit_bzero(password.data(), password.size());
    return connected;
}

// After the broker closed channel 1 over a failed request (answered by rpc_ok): opens the
// channel again.
static bool reopen_channel(CtlBroker *broker) {
    if (!broker->connection_open) return false;
    amqp_channel_open(broker->conn, kChannel);
    if (!rpc_ok(broker, "cannot open a channel again")) return false;
    broker->channel_open = true;
    return true;
}

// The reply code of a channel the broker closed over the last request (the close
// answered), or 0; any other failure is recorded in broker->error as `what`'s.
static uint16_t channel_closed_with(CtlBroker *broker, const std::string &what) {
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(broker->conn);
    uint16_t code = 0;
    // The code is taken from a channel close alone, so a refused connection still gives 0 and is
    // treated as an ordinary failure.
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD)
        code = static_cast<amqp_channel_close_t *>(reply.reply.decoded)->reply_code;
    // Called even for a code the caller expects, since reply_error is what answers the close. Such
    // a caller clears the error afterwards.
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) broker->error = what + ": " + reply_error(broker, reply);
    return code;
}

static constexpr uint16_t kNotFound = 404;

// Declares `queue` passively (never creating it): 1 when it exists (its messages in
// *messages when given), 0 when it does not (channel 1 opened again, broker->error clear),
// -1 on another failure (broker->error set).
static int passive_declare(CtlBroker *broker, const std::string &queue, uint32_t *messages = nullptr) {
    // The 1 makes the declaration passive. The broker answers a missing queue by closing the
    // channel with 404, which is why a plain look costs a reopened channel. The result may be null
    // on failure and is read only after the checks below.
    amqp_queue_declare_ok_t *declared =
        amqp_queue_declare(broker->conn, kChannel, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    // Emptied after the request and before its reply is examined, so that a text found below can
    // come only from this request.
    broker->error.clear();
    if (channel_closed_with(broker, "cannot use queue " + queue) == kNotFound) {
        broker->error.clear();
        return reopen_channel(broker) ? 0 : -1;
    }
    if (!broker->error.empty()) return -1;
    if (messages) *messages = declared->message_count;
    return 1;
}

// Looks first and declares only when the exchange is missing. An active declaration of an existing
// exchange with other properties would be refused, while the passive one leaves it as it is.
bool ctl_broker_ensure_topic(CtlBroker *broker, const std::string &exchange) {
    amqp_bytes_t name = amqp_cstring_bytes(exchange.c_str());
    amqp_exchange_declare(broker->conn, kChannel, name, amqp_cstring_bytes("topic"), 1, 0, 0, 0, amqp_empty_table);
    broker->error.clear();
    if (channel_closed_with(broker, "cannot use exchange " + exchange) != kNotFound) return broker->error.empty();
    broker->error.clear();  // missing: declared below
    if (!reopen_channel(broker)) return false;
    // Now passive is 0 and durable 1, so the new exchange survives a restart of the broker.
    amqp_exchange_declare(broker->conn, kChannel, name, amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
    return rpc_ok(broker, ("cannot declare exchange " + exchange).c_str());
}

// An existing queue is used as it stands, whatever its type; queue_type matters only when the
// queue has to be made.
bool ctl_broker_ensure_queue(CtlBroker *broker, const std::string &queue, const std::string &queue_type) {
    amqp_bytes_t name = amqp_cstring_bytes(queue.c_str());
    int exists = passive_declare(broker, queue);
    if (exists != 0) return exists == 1;
    amqp_table_entry_t type;
    type.key = amqp_cstring_bytes("x-queue-type");
    type.value.kind = AMQP_FIELD_KIND_UTF8;
    type.value.value.bytes = amqp_cstring_bytes(queue_type.c_str());
    // The entry count decides whether the type is sent: "classic" gives 0 entries and so the plain
    // declaration, "quorum" gives 1. The entry points into queue_type, which outlives the call.
    amqp_table_t arguments{queue_type == "classic" ? 0 : 1, &type};
    amqp_queue_declare(broker->conn, kChannel, name, 0, 1, 0, 0, arguments);
    return rpc_ok(broker, ("cannot declare queue " + queue).c_str());
}

// Returns the number of messages deleted with the queue, -1 when there was no such queue and -2 on
// a failure, with broker->error set for the latter.
long long ctl_broker_delete_queue(CtlBroker *broker, const std::string &queue) {
    int exists = passive_declare(broker, queue);
    if (exists != 1) return exists == 0 ? -1 : -2;
    // The two zeros are if-unused and if-empty, so the queue goes even while it has consumers or
    // messages.
    amqp_queue_delete_ok_t *deleted =
        amqp_queue_delete(broker->conn, kChannel, amqp_cstring_bytes(queue.c_str()), 0, 0);
    if (!rpc_ok(broker, ("cannot delete queue " + queue).c_str())) return -2;
    return deleted->message_count;
}

// Closes from the inside out: channel, connection, then the library's object. The flags skip a
// close for what the broker has already closed or the network lost, and a second call returns at
// the null connection.
void ctl_broker_close(CtlBroker *broker) {
    if (!broker->conn) return;
    if (broker->channel_open) amqp_channel_close(broker->conn, kChannel, AMQP_REPLY_SUCCESS);
    if (broker->connection_open) amqp_connection_close(broker->conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(broker->conn);
    broker->conn = nullptr;
    broker->channel_open = broker->connection_open = false;
}

bool ctl_broker_declare_queue(CtlBroker *broker, const std::string &queue) {
    // A board's command queue on the central broker is looked up first and made durable if
    // missing.
    if (!broker->board.empty()) return ctl_broker_ensure_queue(broker, ctl_fleet_command_queue(broker->board, queue));
    // All flags are zero: the local queue is neither durable, exclusive nor auto-deleted. An
    // existing queue must have the same properties, or the broker refuses the declaration.
    amqp_queue_declare(broker->conn, kChannel, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, amqp_empty_table);
    return rpc_ok(broker, ("cannot declare queue " + queue).c_str());
}

// Waits for the broker's word on the message just published on the channel in confirm
// mode: its ack, else what it said instead (a nack, the message returned for want of a
// queue, its close of the channel or connection, with its own words). false with
// broker->error set unless acked.
static bool await_confirm(CtlBroker *broker, const std::string &queue) {
    // For a message without a queue the broker sends the return first and then still an ack. The
    // reason is remembered so that this ack is not taken for success.
    std::string returned;
    for (;;) {
        amqp_frame_t frame;
        timeval timeout{kConnectTimeoutS, 0};
        int status = amqp_simple_wait_frame_noblock(broker->conn, &frame, &timeout);
        if (status == AMQP_STATUS_TIMEOUT) {
            broker->error = "no confirmation from the broker within " + std::to_string(kConnectTimeoutS) +
                            " s that it took the message for " + queue;
            return false;
        }
        if (status != AMQP_STATUS_OK) {
            broker->error = std::string("lost the broker: ") + amqp_error_string2(status);
            // Clearing both flags keeps ctl_broker_close from sending closes over a dead
            // connection.
            broker->connection_open = broker->channel_open = false;
            return false;
        }
        if (frame.frame_type != AMQP_FRAME_METHOD) continue;
        const amqp_method_t &method = frame.payload.method;
        switch (method.id) {
        case AMQP_BASIC_ACK_METHOD:
            // The delivery tag is not compared, because each publish waits for its answer before
            // another message can go out.
            if (returned.empty()) return true;
            broker->error = "the broker had no queue " + queue + " for the message: " + returned;
            return false;
        case AMQP_BASIC_NACK_METHOD:
            broker->error = "the broker refused the message for " + queue + " (nack)";
            return false;
        case AMQP_BASIC_RETURN_METHOD: {
            returned = text_of(static_cast<amqp_basic_return_t *>(method.decoded)->reply_text);
            amqp_message_t message;  // the returned message's content follows
            // The return is followed by header and body frames. Reading them here as one message
            // takes them off the connection before the wait goes on.
            amqp_rpc_reply_t reply = amqp_read_message(broker->conn, frame.channel, &message, 0);
            if (reply.reply_type == AMQP_RESPONSE_NORMAL) amqp_destroy_message(&message);
            break;
        }
        default: {
            std::string closed = closed_by_broker(broker, method);
            if (!closed.empty()) {
                broker->error = "cannot publish to " + queue + ": " + closed;
                return false;
            }
        }
        }
    }
}

// Makes sure the queue exists, publishes through the default exchange, which routes by queue name,
// and returns true only after the broker's ack.
bool ctl_broker_publish(CtlBroker *broker, const std::string &name, const std::string &body) {
    if (broker->board == "*") {
        broker->error = "a command goes to one board: --board ID, not *";
        return false;
    }
    if (!ctl_broker_declare_queue(broker, name)) return false;
    const std::string queue = broker->board.empty() ? name : ctl_fleet_command_queue(broker->board, name);
    if (!broker->confirming) {
        amqp_confirm_select(broker->conn, kChannel);
        if (!rpc_ok(broker, "cannot ask the broker for confirmations")) return false;
        broker->confirming = true;
    }
    amqp_basic_properties_t props {};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    // Mode 2 is persistent: in a durable queue the message survives a restart of the broker.
    props.delivery_mode = 2;
    amqp_bytes_t bytes;
    bytes.len = body.size();
    // The library's type has no const pointer; publishing only reads the bytes. The length is
    // passed along, so a body may contain zero bytes.
    bytes.bytes = const_cast<char *>(body.data());
    // Mandatory: a message no queue takes comes back instead of vanishing.
    int status = amqp_basic_publish(broker->conn, kChannel, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 1, 0,
                                    &props, bytes);
    // Success here means only that the frames were handed to the connection; whether the broker
    // took the message is learnt from await_confirm.
    if (status != AMQP_STATUS_OK) {
        broker->error = std::string("cannot publish: ") + amqp_error_string2(status);
        return false;
    }
    return await_confirm(broker, queue);
}

// A private queue (exclusive, auto-delete) bound to `exchange` with `key`, consumed from
// the first ctl_broker_next on.
static bool consume_private_queue(CtlBroker *broker, const std::string &exchange, const std::string &key) {
    // The empty name lets the broker invent one, and the last two flags make the queue exclusive
    // and auto-deleted, so it goes away with this connection.
    amqp_queue_declare_ok_t *declared =
        amqp_queue_declare(broker->conn, kChannel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    if (!rpc_ok(broker, "cannot declare a private queue")) return false;
    // Copied at once, as the name lies in library memory that later calls may release.
    broker->consume_queue = text_of(declared->queue);
    broker->consume_exclusive = true;
    // Bound before the consumer starts, so messages that arrive in between wait in the queue.
    amqp_queue_bind(broker->conn, kChannel, amqp_cstring_bytes(broker->consume_queue.c_str()),
                    amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    return rpc_ok(broker, ("cannot bind to exchange " + exchange).c_str());
}

// The key is a topic pattern on the central exchange, which is created first if it is missing,
// since a queue cannot be bound to an absent exchange.
bool ctl_broker_consume_copies(CtlBroker *broker, const std::string &key) {
    return ctl_broker_ensure_topic(broker, broker->exchange) && consume_private_queue(broker, broker->exchange, key);
}

bool ctl_broker_consume_exchange(CtlBroker *broker, const std::string &exchange) {
    // On the central exchange the routing key is board, dot, name: board "b1" and exchange "x"
    // give "b1.x". With board "*" the key "*.x" matches any single word before the dot, and so
    // every board.
    if (!broker->board.empty()) return ctl_broker_consume_copies(broker, broker->board + "." + exchange);
    amqp_exchange_declare(broker->conn, kChannel, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("fanout"), 0,
                          0, 0, 0, amqp_empty_table);
    if (!rpc_ok(broker, ("cannot declare exchange " + exchange).c_str())) return false;
    // A fanout exchange ignores the routing key, so an empty one is enough.
    return consume_private_queue(broker, exchange, "");
}

bool ctl_broker_consume_queue(CtlBroker *broker, const std::string &queue) {
    // For a board only copies are read, through a private queue, so listening takes nothing from
    // the board's own command queue. In the local case below the queue itself is consumed and its
    // messages are gone for others.
    if (!broker->board.empty()) return ctl_broker_consume_copies(broker, broker->board + "." + queue);
    if (!ctl_broker_declare_queue(broker, queue)) return false;
    broker->consume_queue = queue;
    broker->consume_exclusive = false;
    return true;
}

// Starts the consumer of the queue the consume call prepared, once.
static bool start_consumer(CtlBroker *broker) {
    // Started at the first read rather than by the consume call; later reads return here.
    if (broker->consuming) return true;
    if (broker->consume_queue.empty()) {
        broker->error = "nothing to consume";
        return false;
    }
    // no-ack is 0, so the broker keeps each delivery until it is acknowledged. Exclusive is passed
    // just for the private queue, as a shared one may have other consumers.
    amqp_basic_consume(broker->conn, kChannel, amqp_cstring_bytes(broker->consume_queue.c_str()), amqp_empty_bytes, 0,
                       0, broker->consume_exclusive, amqp_empty_table);
    if (!rpc_ok(broker, ("cannot consume queue " + broker->consume_queue).c_str())) return false;
    broker->consuming = true;
    return true;
}

// After amqp_consume_message met a frame that is no delivery: the broker's close of the
// channel or connection (-1, its words in broker->error), the cancel of the consumer when
// its queue went away (-1), or something else that is skipped (0).
static int other_frame(CtlBroker *broker) {
    amqp_frame_t frame;
    // amqp_consume_message leaves the unexpected frame unread, so it has to be taken here or the
    // next read would stop at it again.
    int status = amqp_simple_wait_frame(broker->conn, &frame);
    if (status != AMQP_STATUS_OK) {
        broker->error = std::string("lost the broker: ") + amqp_error_string2(status);
        broker->connection_open = broker->channel_open = false;
        return -1;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) return 0;
    std::string closed = closed_by_broker(broker, frame.payload.method);
    if (!closed.empty()) {
        broker->error = closed;
        return -1;
    }
    if (frame.payload.method.id == AMQP_BASIC_CANCEL_METHOD) {
        broker->error = "the broker cancelled the consumer of " + broker->consume_queue + " (the queue was deleted)";
        return -1;
    }
    // The caller sees the same 0 as for a time-out, so a wait can end before its time and should
    // simply be repeated.
    return 0;
}

int ctl_broker_next(CtlBroker *broker, int timeout_ms, std::string *body, std::string *key) {
    CtlDelivery delivery;
    int got = ctl_broker_next_delivery(broker, timeout_ms, &delivery);
    // The outputs change only when a message arrived; on 0 and -1 they keep their old contents.
    if (got == 1) {
        *body = std::move(delivery.body);
        if (key) *key = std::move(delivery.routing_key);
    }
    return got;
}

// Returns 1 with a message, 0 when none came in time and -1 on a failure with broker->error set.
// The message is acknowledged before the caller handles it, so it is not delivered again if the
// caller then fails.
int ctl_broker_next_delivery(CtlBroker *broker, int timeout_ms, CtlDelivery *delivery) {
    if (!start_consumer(broker)) return -1;
    // Frees the library's memory of earlier messages where possible, which keeps a long listening
    // command from growing. Nothing from an earlier call may still point there.
    amqp_maybe_release_buffers(broker->conn);
    amqp_envelope_t envelope;
    struct timeval timeout;
    // Split into seconds and microseconds: 2500 ms become 2 s and 500000 us.
    timeout.tv_sec = timeout_ms / 1000;
    timeout.tv_usec = (timeout_ms % 1000) * 1000;
    amqp_rpc_reply_t reply = amqp_consume_message(broker->conn, &envelope, &timeout, 0);
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) return 0;
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_UNEXPECTED_STATE)
        return other_frame(broker);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        broker->error = "lost the broker: " + reply_error(broker, reply);
        return -1;
    }
    const amqp_basic_properties_t &props = envelope.message.properties;
    // All fields are copied out before the envelope that owns them is destroyed.
    delivery->body = text_of(envelope.message.body);
    delivery->routing_key = text_of(envelope.routing_key);
    // The flag tells whether the sender set the property at all; the field's value means nothing
    // without it, hence -1.
    delivery->timestamp = props._flags & AMQP_BASIC_TIMESTAMP_FLAG ? static_cast<int64_t>(props.timestamp) : -1;
    delivery->message_id = props._flags & AMQP_BASIC_MESSAGE_ID_FLAG ? text_of(props.message_id) : "";
    int status = amqp_basic_ack(broker->conn, kChannel, envelope.delivery_tag, 0);
    // Destroyed before the status is looked at, so both ways out free it.
    amqp_destroy_envelope(&envelope);
    if (status != AMQP_STATUS_OK) {
        broker->error = std::string("cannot acknowledge: ") + amqp_error_string2(status);
        return -1;
    }
    return 1;
}

// Reads the waiting messages without acknowledging them. Those not passed to ctl_broker_take go
// back to the queue when the channel closes, so the caller decides per message by its delivery
// tag.
bool ctl_broker_browse(CtlBroker *broker, const std::string &queue, std::vector<CtlBrowsed> *out, int timeout_ms,
                       bool *missing) {
    out->clear();
    *missing = false;
    amqp_bytes_t name = amqp_cstring_bytes(queue.c_str());
    uint32_t waiting = 0;
    int exists = passive_declare(broker, queue, &waiting);
    // A missing queue is flagged apart from other failures, although both return false with an
    // error text.
    if (exists == 0) {
        *missing = true;
        broker->error = "there is no queue " + queue;
    }
    if (exists != 1) return false;
    // Without messages there is nothing to wait for, so no consumer is started and no time-out
    // spent.
    if (waiting == 0) return true;
    amqp_basic_consume(broker->conn, kChannel, name, amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    if (!rpc_ok(broker, ("cannot read queue " + queue).c_str())) return false;
    // The count taken at the start is the limit, so messages that keep arriving cannot prolong the
    // loop. The time-out applies to each message, not to the whole.
    while (out->size() < waiting) {
        amqp_maybe_release_buffers(broker->conn);
        amqp_envelope_t envelope;
        timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        amqp_rpc_reply_t reply = amqp_consume_message(broker->conn, &envelope, &timeout, 0);
        // Fewer than counted: another consumer took some meanwhile.
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) break;
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
            broker->error = "lost the broker: " + reply_error(broker, reply);
            return false;
        }
        out->push_back(CtlBrowsed{std::string(static_cast<const char *>(envelope.message.body.bytes),
                                              envelope.message.body.len),
                                  envelope.delivery_tag});
        amqp_destroy_envelope(&envelope);
    }
    return true;
}

// A delivery tag is valid only on the channel that delivered it, so this must run on the same
// connection, before it is closed. The last 0 acknowledges this one message and not the earlier
// ones. The broker sends no reply to an ack, so true means it was sent.
bool ctl_broker_take(CtlBroker *broker, uint64_t delivery_tag) {
    int status = amqp_basic_ack(broker->conn, kChannel, delivery_tag, 0);
    if (status != AMQP_STATUS_OK) {
        broker->error = std::string("cannot acknowledge: ") + amqp_error_string2(status);
        return false;
    }
    return true;
}

// Makes a durable, bounded queue that collects the exchange's messages for `key`. An existing
// queue is accepted as it is, without comparing its limits or binding, and *made stays false for
// it.
bool ctl_broker_ensure_kept_queue(CtlBroker *broker, const std::string &queue, const std::string &exchange,
                                  const std::string &key, int64_t max_messages, int64_t max_bytes, bool *made) {
    *made = false;
    amqp_bytes_t name = amqp_cstring_bytes(queue.c_str());
    int exists = passive_declare(broker, queue);
    if (exists != 0) return exists == 1;
    // The exchange comes before the queue, so that the binding below has something to bind to.
    if (!ctl_broker_ensure_topic(broker, exchange)) return false;
    // Both limits apply at once, whichever is reached first; by default RabbitMQ then drops
    // messages from the head of the queue, the oldest ones.
    amqp_table_entry_t limits[2];
    limits[0].key = amqp_cstring_bytes("x-max-length");
    limits[0].value.kind = AMQP_FIELD_KIND_I64;
    limits[0].value.value.i64 = max_messages;
    limits[1].key = amqp_cstring_bytes("x-max-length-bytes");
    limits[1].value.kind = AMQP_FIELD_KIND_I64;
    limits[1].value.value.i64 = max_bytes;
    amqp_queue_declare(broker->conn, kChannel, name, 0, 1, 0, 0, amqp_table_t{2, limits});
    if (!rpc_ok(broker, ("cannot declare queue " + queue).c_str())) return false;
    amqp_queue_bind(broker->conn, kChannel, name, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(key.c_str()),
                    amqp_empty_table);
    if (!rpc_ok(broker, ("cannot bind queue " + queue + " to exchange " + exchange).c_str())) return false;
    *made = true;
    return true;
}
