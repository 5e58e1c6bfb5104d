// talvikctl's connection to the local broker: the same endpoint, user and password
// setting as the agent (localhost:5672, "guest", TALVIK_BROKER_PASSWORD, else
// /etc/talvik/broker-password, else "guest"), one channel, and the few operations the
// commands need. Single-threaded.
//
// Through a fleet's central broker (CtlGlobal::url, docs/fleet.md) the same operations
// address one board: a message for the agent's queue Q goes to the central queue
// "talvik.cmd.<board>.Q", and consuming queue or exchange N reads the board's copies of N
// from the central topic exchange ("<board>.N") through a private queue, so nothing is
// taken from anyone.
#pragma once
#include <amqp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ctl_command.h"

struct CtlBroker {
    amqp_connection_state_t conn = nullptr;
    bool connection_open = false;  // logged in, and not closed by the broker since
    bool channel_open = false;     // channel 1 open, and not closed by the broker since
    bool confirming = false;       // channel 1 is in confirm mode
    std::string vhost;
    std::string error;  // the last failure, for the message the command prints
    // The queue the consume call prepared, consumed from the first ctl_broker_next on (so
    // that a command published meanwhile cannot meet a delivery while it awaits its
    // confirmation; the queue holds whatever arrives before).
    std::string consume_queue;
    bool consume_exclusive = false;
    bool consuming = false;
    // Through a central broker: the board addressed and the exchange of the copies; both
    // empty for the local broker.
    std::string board;
    std::string exchange;
};

// The first line of the file at `path` (a password file), without its line break, into
// *out; the line is wiped from memory after the copy. false when it cannot be read or is
// empty.
bool ctl_read_password_file(const std::string &path, std::string *out);

// Connects and logs in to `vhost` of the local broker, opens channel 1. False with
// broker->error set.
bool ctl_broker_connect(CtlBroker *broker, const std::string &vhost);
// Connects as `global` says: to the local broker, or with --url to the central broker
// for the board of --board. False with broker->error set (never holding the password).
bool ctl_broker_connect(CtlBroker *broker, const CtlGlobal &global);
// Connects to the broker of `url` (TLS for amqps, with the URL's cacertfile, certfile,
// keyfile and verify options; the system's CAs by default) with `password` in place of
// the URL's when given, opens channel 1. False with broker->error set.
bool ctl_broker_connect_url(CtlBroker *broker, const std::string &url, const std::string *password = nullptr);

// Makes sure the exchange or queue exists on the connection: one that does is used as it
// is (an administrator may have made it with other arguments, a quorum queue for
// instance); a missing one is declared: the exchange as a durable topic exchange, the
// queue durable, of `queue_type` ("classic" or "quorum").
bool ctl_broker_ensure_topic(CtlBroker *broker, const std::string &exchange);
bool ctl_broker_ensure_queue(CtlBroker *broker, const std::string &queue, const std::string &queue_type = "classic");

// Deletes `queue` with whatever it holds: the number of messages it held, -1 when there
// was no such queue, -2 on failure (broker->error set).
long long ctl_broker_delete_queue(CtlBroker *broker, const std::string &queue);

// Closes channel and connection (both politely, so what was published is delivered).
void ctl_broker_close(CtlBroker *broker);

// Declares `queue` exactly as the agent does (not passive, durable, exclusive or
// auto-delete), so a command and the agent agree on it whoever comes first. Through a
// central broker: the board's central queue for it (ctl_broker_ensure_queue).
bool ctl_broker_declare_queue(CtlBroker *broker, const std::string &queue);

// Publishes `body` to `queue` through the default exchange with the agent's properties
// (content type "text/plain", persistent). Declares the queue first. Waits until the broker
// has confirmed that it took the message: a refusal (no permission, no queue, a nack) is
// a failure, with the broker's own words in broker->error.
bool ctl_broker_publish(CtlBroker *broker, const std::string &queue, const std::string &body);

// Prepares consuming, which starts with the first ctl_broker_next: from a fanout exchange
// through a private queue (exclusive, auto-delete, bound with the empty key; the exchange
// is declared as the agent declares it), or from a queue directly (declared as the agent
// does; deliveries acknowledged). Through a central broker: the board's copies of that
// name.
bool ctl_broker_consume_exchange(CtlBroker *broker, const std::string &exchange);
bool ctl_broker_consume_queue(CtlBroker *broker, const std::string &queue);
// Through a central broker: the copies whose routing key matches `key` ("#": every
// board's), from the central exchange through a private queue.
bool ctl_broker_consume_copies(CtlBroker *broker, const std::string &key);

struct CtlDelivery {
    std::string body;
    std::string routing_key;
    int64_t timestamp = -1;  // the timestamp property (seconds since the epoch), -1 without one
    std::string message_id;  // "" without one
};

// Waits at most `timeout_ms` for one delivery. 1 with the body in *body (and its routing
// key in *key when given), 0 on time-out, -1 on failure (broker->error set: a refusal or
// close is reported in the broker's own words).
int ctl_broker_next(CtlBroker *broker, int timeout_ms, std::string *body, std::string *key = nullptr);
// The same with the delivery's properties.
int ctl_broker_next_delivery(CtlBroker *broker, int timeout_ms, CtlDelivery *delivery);

// A message read from a queue without taking it (ctl_broker_browse).
struct CtlBrowsed {
    std::string body;
    uint64_t delivery_tag = 0;
};

// Reads the messages waiting in `queue` without taking any: the queue is declared
// passively (never created; *missing set when it does not exist), its messages are
// consumed with explicit acknowledgement and none is acknowledged, so the broker puts
// them back in their places when the channel closes (ctl_broker_close). Reads at most as
// many as the queue held when asked, waiting up to `timeout_ms` for each. false with
// broker->error set when the queue is missing or the broker fails.
bool ctl_broker_browse(CtlBroker *broker, const std::string &queue, std::vector<CtlBrowsed> *out, int timeout_ms,
                       bool *missing);

// Takes one browsed message out of its queue for good (acknowledges it).
bool ctl_broker_take(CtlBroker *broker, uint64_t delivery_tag);

// Makes sure the durable queue `queue` exists and receives what `exchange` routes with
// `key`: one that exists is used as it is; a missing one is declared with the length
// limits (x-max-length `max_messages`, x-max-length-bytes `max_bytes`; the broker drops the
// oldest beyond them) and bound. *made tells whether it was made now.
bool ctl_broker_ensure_kept_queue(CtlBroker *broker, const std::string &queue, const std::string &exchange,
                                  const std::string &key, int64_t max_messages, int64_t max_bytes, bool *made);
