// RabbitmqHandler: the agent's only link to the local AMQP 0-9-1 broker. One thread of
// its own owns the librabbitmq connection: it connects and logs in, keeps every bound
// queue consumed across reconnections, sends what other threads have queued in the
// outbound ring, and hands each delivery to the callback bound to its queue.
//
// Other threads never touch the connection: publish and subscribe only copy a request
// into the outbound ring or the binding table under short locks and return at once.
//
// Nothing accepted into the ring is lost without a trace: the channel runs in publisher
// confirm mode and a publication leaves the ring only once the broker has confirmed it;
// what was sent but not confirmed when a connection or channel ends is sent again, in
// order, so a peer may see a message twice (docs/protocol.md). The fleet uplink's copies
// (rabbitmq_handler_set_uplink) have a ring and a channel of their own. The broker thread never
// waits on the network longer than a bounded time: heartbeats, a time-out on every
// request and reply, and a send guard for writes.
//
// Locks: bindings_lock (held by the broker thread while a callback runs, so it comes
// before everything a callback takes), ring_lock (innermost); guard_lock and the stop
// flag's lock are leaves of their own. A callback must not call
// rabbitmq_handler_subscribe.
#pragma once
#include <cstddef>
#include <cstdint>

#include "util/publisher.h"

// The handle: callers only pass it around. Its record is the broker's own
// (broker/rabbitmq_handler_internal.h, for the broker's files, tests and fuzzers).
struct RabbitmqHandler;

// Outbound ring slots; the ring holds at most kOutboundRingSlots - 1 requests.
inline constexpr int kOutboundRingSlots = 1000;
// Subscriptions the handler can hold.
inline constexpr int kMaxBindings = 16;
// Longest queue or exchange name; longer names are cut.
inline constexpr size_t kMaxNameLength = 255;

// Message bodies are copied into heap buffers owned by their ring entry and freed once
// the broker thread has sent them, so an idle ring holds no body memory and a body is not
// limited by a fixed slot size. A status report of a board with 256 faults takes about
// 100-130 kB.
//
// Longest body a publish accepts; one byte more is refused.
inline constexpr size_t kMaxBodyLength = 256 * 1024;
// Most body bytes the ring holds at once (requests waiting to be sent); a publish that
// would go beyond is refused. 999 bodies of 8191 bytes fit, so traffic of small messages
// is held exactly as long as there are free slots.
inline constexpr size_t kMaxQueuedBodyBytes = 16 * 1024 * 1024;

// Bulk publications (rabbitmq_handler_publish_bulk): bodies larger than a message of the
// agent's own, such as a capture of the raw signal (hundreds of kilobytes), held in the
// same ring and sent in the same order, but counted apart, so that they never take slots
// or bytes from the messages above, and bounded on their own.
//
// Longest bulk body; one byte more is refused.
inline constexpr size_t kMaxBulkBodyLength = 8 * 1024 * 1024;
// Most bulk publications a ring holds at once, and most body bytes they hold together; a
// bulk publish beyond either is refused. The uplink copies' ring holds as many copies of
// them, within the same bounds of its own.
inline constexpr int kMaxQueuedBulk = 8;
inline constexpr size_t kMaxQueuedBulkBytes = 32 * 1024 * 1024;

// Queues declared with a length limit (rabbitmq_handler_limit_queue), at most.
inline constexpr int kMaxQueueLimits = 4;

// Longest virtual host name; longer names are cut.
inline constexpr size_t kMaxVhostLength = 255;

// A read-only view of a delivered message body, valid only during the callback. The
// bytes are not NUL-terminated.
struct MessageBody {
    size_t length;
    const char *bytes;
};

// Called on the broker thread for each delivery on the bound queue.
using QueueCallback = void (*)(const MessageBody *body, void *user_data);

// A copy of the handler's counters, for diagnostics and tests (rabbitmq_handler_stats).
// The publications are the agent's own; the uplink copies are counted apart.
struct RabbitmqHandlerStats {
    uint64_t accepted;          // publications queued
    uint64_t refused;           // publications refused: the ring full or its bytes spent
    uint64_t confirmed;         // publications the broker confirmed
    uint64_t resent;            // publications sent again (lost connection or channel, nack)
    uint64_t nacked;            // publications the broker nacked
    uint64_t dropped;           // publications the broker refused for good
    uint64_t copies_accepted;   // uplink copies queued
    uint64_t copies_dropped_full;  // uplink copies dropped: the copies' ring full or its bytes spent
    uint64_t copies_confirmed;  // uplink copies the broker confirmed
    uint64_t copies_resent;     // uplink copies sent again
    uint64_t copies_nacked;     // uplink copies the broker nacked
    uint64_t copies_refused;    // uplink copies the broker refused for good (dropped)
    int32_t copies_held;        // uplink copies in their ring, queued or unconfirmed
    uint64_t deliveries;
    uint64_t connections;
    uint64_t lost;
    bool blocked;
    int64_t longest_stall_ms;
    uint64_t iterations;        // broker-thread iterations completed
    bool connected;             // the connection is up
    bool retrying;              // connecting, or pausing before the next attempt
    int64_t last_callback_us;   // how long the last queue callback ran
    // Monotonic time (us, as clock_monotonic_us) until which the broker thread is in a
    // bounded step that counts as its progress: a connect attempt (each step has its
    // time-out), the pause before the next attempt, or a queue callback within the bound
    // of rabbitmq_handler_set_callback_bound. 0 while it is in none of them.
    int64_t busy_until_us;
    uint64_t keepalives;        // heartbeats sent while callbacks held the broker thread
    uint64_t repeats_skipped;   // deliveries not run again: redelivered after a lost
                                // connection, their callback had run already
};

// Heartbeat interval asked of the broker, in seconds. It is also the time-out of every
// network step: connecting, the login handshake, each request's reply and each write.
// The broker may set a shorter one (its `heartbeat` setting); the connection keeps pace
// with whatever was negotiated, also while a callback holds the broker thread.
inline constexpr int kDefaultHeartbeatSeconds = 10;

// A new handler for the broker at host:port with the login user/password (each cut to
// 255 characters), virtual host "/". Not connected yet. nullptr on failure.
[[nodiscard]] RabbitmqHandler *rabbitmq_handler_create(const char *host, int port, const char *user, const char *password);

// Sets the virtual host used by later connection attempts (cut to 255 characters). Called
// before rabbitmq_handler_start. A null handler or vhost is ignored.
void rabbitmq_handler_set_vhost(RabbitmqHandler *handler, const char *vhost);

// Sets the heartbeat interval (and with it the network time-outs) of later connections,
// in seconds, 1..600; other values are ignored, as is a null handler. Called before
// rabbitmq_handler_start (tests shorten it).
void rabbitmq_handler_set_heartbeat(RabbitmqHandler *handler, int seconds);

// Sets how long a queue callback may hold the broker thread and still count as the
// thread's progress (RabbitmqHandlerStats::busy_until_us), in milliseconds, 0..3600000;
// other values and a null handler are ignored. 0 (the default): a running callback does
// not count. Called before rabbitmq_handler_start by an owner whose callbacks have a known
// bound (a GPIO pulse's length).
void rabbitmq_handler_set_callback_bound(RabbitmqHandler *handler, int32_t milliseconds);

// The uplink copy, for a fleet whose central broker takes a copy of everything each board
// publishes (docs/fleet.md): from now on every publish and publish_fanout that is queued
// also queues a copy of the message for the durable topic exchange `exchange`, with
// routing key
// "<board_id>.<queue or exchange name>" (cut to 255 characters), the header "board" =
// board_id, the message id "<boot>:<name>:<sequence>" and the timestamp of the second it
// was queued. <boot> is a random UUID this call draws (the run's boot identity), and
// <sequence> counts the copies of one name from 1, so that a central consumer can drop
// duplicates and see gaps. The copies have a ring of their own, with the same bounds as
// the agent's (kOutboundRingSlots - 1 copies, kMaxQueuedBodyBytes of bodies), and a
// channel of their own (2), confirmed, sent again and counted apart: the agent holds as
// many of its own messages as without the uplink, a copy its ring cannot take is dropped
// (counted, and said once while it lasts) and never its message, and a copy the broker
// refuses (an exchange the user may not write, an internal one) closes only the copies'
// channel, never the one of the agent's publications, consumers and acknowledgements. A
// message its ring refuses gets no copy either. So the traffic to the agent's own queues
// and exchanges is unchanged.
//
// 0 when set; -1 (nothing changed) for a missing argument, a handler whose thread has been
// started, or an exchange name or board id that breaks the uplink's name rules
// (uplink_exchange_problem: none of the agent's own names either; uplink_board_id_ok: the
// board id is one word of a topic routing key). Called by the owner before rabbitmq_handler_start; without it no copy is made and
// nothing else changes.
[[nodiscard]] int rabbitmq_handler_set_uplink(RabbitmqHandler *handler, const char *exchange, const char *board_id);

// With the uplink copy on, copies only every `every`-th publication to a fanout exchange
// (the status reports), the first included; the others go out as always, without a copy,
// and take no number of the copies' sequence. Publications to queues are always copied.
// 0 when set; -1 for a null handler, one whose thread has been started, or every < 1.
// Called by the owner before rabbitmq_handler_start; without it each one is copied.
[[nodiscard]] int rabbitmq_handler_set_uplink_fanout_every(RabbitmqHandler *handler, int every);

// Declares queue `name` from now on with a length limit, wherever the agent declares it
// (before publishing to it or consuming it): the arguments "x-max-length" (max_messages)
// and "x-max-length-bytes" (max_bytes, body bytes), each left out when 0, so that the
// broker drops the oldest messages beyond them. For a queue that would otherwise grow
// without bound while nobody consumes it. A queue that already exists without these
// arguments is used as it is (the broker refuses the declare; see docs/protocol.md). 0 when
// set; -1 (nothing changed) for a missing argument, a negative limit, a full table
// (kMaxQueueLimits) or a handler whose thread has been started. Called by the owner
// before rabbitmq_handler_start.
[[nodiscard]] int rabbitmq_handler_limit_queue(RabbitmqHandler *handler, const char *name, int64_t max_messages, int64_t max_bytes);

// Starts the broker thread and its send guard. -1 for a null handler, else the
// thread-creation result (EBUSY when the thread already runs).
[[nodiscard]] int rabbitmq_handler_start(RabbitmqHandler *handler);

// Stops and joins the broker thread (within about 5 s, even during a connect pause; when
// connected, it first gives queued publications up to 2 s to be sent and confirmed),
// closes the connection and frees the handler. Requests still held are dropped, with a
// warning line when publications are among them. nullptr is ignored. Called by the
// handler's owner, never from a callback.
void rabbitmq_handler_destroy(RabbitmqHandler *handler);

// Ends the dispatch of deliveries: once it returns, no callback runs (one that was
// running has finished) and none will; deliveries that arrive later are neither handed to
// a callback nor acknowledged, so the broker delivers them again to the next consumer.
// Publishing goes on as before. Called by the handler's owner at shutdown, before it
// waits for work that still publishes (takes bindings_lock); never from a callback.
void rabbitmq_handler_stop_consuming(RabbitmqHandler *handler);

// Binds callback/user_data to queue `name` (a new binding also queues a subscribe request
// and wakes the broker thread). 0 when bound or rebound; -1 for a missing
// argument or a full ring; -2 when the table already holds kMaxBindings bindings. Any
// thread but the broker thread (takes bindings_lock, then ring_lock).
[[nodiscard]] int rabbitmq_handler_subscribe(RabbitmqHandler *handler, const char *name, QueueCallback callback, void *user_data);

// Queues `length` bytes of body for publication to queue `name` (default exchange) or to
// fanout exchange `name` and wakes the broker thread. The body is copied; the caller's
// buffer is not used after the call. 0 when queued, -1 otherwise (missing argument, body
// longer than kMaxBodyLength, ring full, or kMaxQueuedBodyBytes reached; refusals are
// counted and reported by the broker thread). With the uplink copy on, the message and
// its copy are queued together or refused together. Never waits for the network. Any
// thread, callbacks included (takes ring_lock only).
[[nodiscard]] int rabbitmq_handler_publish(RabbitmqHandler *handler, const char *name, const char *body, size_t length);
[[nodiscard]] int rabbitmq_handler_publish_fanout(RabbitmqHandler *handler, const char *name, const char *body, size_t length);

// Queues `length` bytes of body for publication to queue `name` as a bulk publication: as
// rabbitmq_handler_publish (same order, confirms, uplink copy), but up to
// kMaxBulkBodyLength bytes, and held within the bulk bounds (kMaxQueuedBulk,
// kMaxQueuedBulkBytes) instead of the ring's own. -1 for a missing argument, a body
// beyond kMaxBulkBodyLength, or bounds that are reached (the caller says what it dropped:
// a refused bulk publication is not counted among the ring's refusals). Any thread (takes
// ring_lock only).
[[nodiscard]] int rabbitmq_handler_publish_bulk(RabbitmqHandler *handler, const char *name, const char *body, size_t length);

// Number of requests held in the outbound ring, unconfirmed publications included (takes
// ring_lock). For tests and diagnostics; 0 for a null handler.
[[nodiscard]] int rabbitmq_handler_queued(RabbitmqHandler *handler);

// Monotonic time (ms, as clock_monotonic_now) at which the oldest publication still held
// in the outbound ring (queued, or sent and not yet confirmed) was queued; -1 when none is
// held or for a null handler. A confirmed publication leaves the ring within the broker
// thread's iteration. Takes ring_lock; any thread.
[[nodiscard]] int64_t rabbitmq_handler_oldest_queued_ms(RabbitmqHandler *handler);

// Copies the handler's counters into *stats (zeros for a null handler). Any thread.
void rabbitmq_handler_stats(RabbitmqHandler *handler, RabbitmqHandlerStats *stats);

// A Publisher (util/publisher.h) that queues on handler with rabbitmq_handler_publish, for
// the modules that publish without knowing the broker client. The handler must outlive
// every use of it.
[[nodiscard]] Publisher rabbitmq_handler_publisher(RabbitmqHandler *handler);

// The same with rabbitmq_handler_publish_bulk, for the large bodies of captures.
[[nodiscard]] Publisher rabbitmq_handler_bulk_publisher(RabbitmqHandler *handler);
