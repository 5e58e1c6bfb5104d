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
// order, so a peer may see a message twice (docs/protocol.md). The broker thread never
// waits on the network longer than a bounded time: heartbeats, a time-out on every
// request and reply, and a send guard for writes.
//
// Locks: bindings_lock (held by the broker thread while a callback runs, so it comes
// before everything a callback takes), ring_lock and state_lock (innermost); guard_lock
// and stop_lock are leaves of their own. A callback must not call
// rabbitmq_handler_subscribe.
#pragma once
#include <amqp.h>
#include <amqp_framing.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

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

// What a queued request asks the broker thread to do.
enum class OutboundKind : int32_t {
    publish_to_queue = 0,   // declare queue `name`, publish to it on the default exchange
    publish_to_fanout = 1,  // declare fanout exchange `name`, publish to it
    subscribe = 2,          // declare and consume queue `name`
};

// Where a queued request stands. Set by the broker thread only, once the request is in
// the ring.
enum class OutboundState : uint8_t {
    queued = 0,     // to be sent (again) on the current channel
    in_flight = 1,  // published, waiting for the broker's confirm
    done = 2,       // confirmed, carried out (subscribe) or dropped; leaves the ring in order
};

// One queued request. Moved into the ring under ring_lock; the body buffer belongs to the
// ring entry until the entry leaves the ring, when the broker thread frees it. A
// publication leaves the ring only once the broker has confirmed it.
struct OutboundCommand {
    OutboundKind kind;
    char name[kMaxNameLength + 1];  // queue or exchange name, NUL-terminated
    char *body;                     // length bytes and a NUL (malloc); nullptr for subscribe
    size_t length;                  // body bytes, without the NUL
    // Broker thread's bookkeeping (publishers set it to queued/0/0 before queuing).
    OutboundState state;
    uint32_t sends;                 // times published so far
    uint64_t delivery_tag;          // confirm sequence number while in_flight
    int64_t not_before_ms;          // monotonic time before which it is not sent (after a nack)
};

// One subscription: deliveries whose routing key equals `name` go to `callback`.
struct QueueBinding {
    char name[kMaxNameLength + 1];
    QueueCallback callback;
    void *user_data;
};

// A request sent on channel 1 whose reply has not come yet.
struct PendingReply {
    amqp_method_number_t reply;  // the method that answers it
    int32_t slot;                // ring slot of the publication it declares for, or -1
    int32_t binding;             // binding index of the subscription it belongs to, or -1
    bool passive;                // a passive declare
    int64_t sent_ms;             // monotonic time it was sent (or publishing resumed)
};
inline constexpr int kMaxPendingReplies = 2048;

// A queue or exchange that exists with other attributes than the agent's declare asks
// for (the broker refused that declare): it is declared passively from then on.
struct PassiveName {
    bool exchange;
    char name[kMaxNameLength + 1];
};
inline constexpr int kMaxPassiveNames = 32;

// A consumer on channel 1: the broker's consumer tag and the binding it consumes for.
struct ConsumerEntry {
    char tag[kMaxNameLength + 1];
    int32_t binding;
};
inline constexpr int kMaxConsumers = 3 * kMaxBindings;

// What the broker thread knows about the current connection and channel. Broker thread
// only (and destroy after the join).
struct RabbitmqSession {
    bool channel_open;            // channel 1 open and in confirm mode
    int64_t reopen_at_ms;         // when a closed channel is opened again
    bool blocked;                 // the broker blocked publishing (connection.blocked)
    bool timed_out;               // the send guard ended a call on this connection
    const char *failure;          // why the connection is being given up (static text)
    int64_t paused_us;            // deliberate pause in the current iteration
    uint64_t next_delivery_tag;   // confirm sequence number of the next publication
    int32_t send_cursor;          // oldest ring slot that may still be queued
    size_t unconfirmed_bytes;     // body bytes of in_flight publications
    int32_t last_declared_slot;   // publication whose declare was answered last, or -1
    PendingReply replies[kMaxPendingReplies];  // a ring of requests awaiting replies
    int32_t reply_head;
    int32_t reply_count;
    ConsumerEntry consumers[kMaxConsumers];
    int32_t consumer_count;
    uint32_t subscribe_mask;      // bindings to consume (again) on the channel
    int64_t subscribe_at_ms[kMaxBindings];  // not before this time (after a refusal)
    PassiveName passive[kMaxPassiveNames];  // kept across connections
    int32_t passive_count;
    // The delivery being read: method, then header, then body frames.
    bool delivery_open;
    bool delivery_has_header;
    bool delivery_unusable;       // its body could not be held: acknowledged unseen
    uint64_t delivery_tag;
    char routing_key[kMaxNameLength + 1];
    size_t routing_key_length;
    char *delivery_body;
    size_t delivery_size;
    size_t delivery_received;
    // Refusal reporting.
    bool refusals_reported;       // the "refusing" line was printed, the closing one not yet
    uint64_t refused_reported;    // refusals counted up to the start of the current episode
};

// Counters of the handler, for diagnostics and tests. Relaxed atomics: each is exact on
// its own, a set of them read together is not a snapshot.
struct RabbitmqCounters {
    std::atomic<uint64_t> accepted;    // publications queued
    std::atomic<uint64_t> refused;     // publications refused: ring full or byte budget spent
    std::atomic<uint64_t> confirmed;   // publications the broker confirmed
    std::atomic<uint64_t> resent;      // publications sent again (lost connection or channel, nack)
    std::atomic<uint64_t> nacked;      // publications the broker nacked
    std::atomic<uint64_t> dropped;     // publications the broker refused for good
    std::atomic<uint64_t> deliveries;  // deliveries dispatched and acknowledged
    std::atomic<uint64_t> connections; // connect sequences that succeeded
    std::atomic<uint64_t> lost;        // connections given up after an error
    std::atomic<bool> blocked;         // publishing paused by the broker
    std::atomic<int64_t> longest_stall_us;  // longest broker-thread iteration, connect pause excluded
};

// A copy of the counters.
struct RabbitmqHandlerStats {
    uint64_t accepted;
    uint64_t refused;
    uint64_t confirmed;
    uint64_t resent;
    uint64_t nacked;
    uint64_t dropped;
    uint64_t deliveries;
    uint64_t connections;
    uint64_t lost;
    bool blocked;
    int64_t longest_stall_ms;
};

struct RabbitmqHandler {
    char host[256];                        // broker host, at most 255 characters
    int32_t port;
    char user[256];
    char password[256];                    // never printed
    char vhost[kMaxVhostLength + 1];       // "/" unless set before start
    int32_t heartbeat_s;                   // heartbeat asked for; also every network time-out
    amqp_connection_state_t connection;    // broker thread only (and destroy after join)
    amqp_socket_t *socket;                 // owned by `connection`
    bool connected;                        // guarded by state_lock
    pthread_t thread;
    bool thread_started;                   // `thread` is valid and not yet joined
    std::atomic<bool> stop_requested;
    OutboundCommand ring[kOutboundRingSlots];  // guarded by ring_lock (see the .cpp)
    int32_t ring_read;                     // oldest entry still held; guarded by ring_lock
    int32_t ring_write;                    // next free entry; guarded by ring_lock
    size_t ring_bytes;                     // body bytes held; guarded by ring_lock
    bool refusing;                         // the last publish was refused; guarded by ring_lock
    pthread_mutex_t ring_lock;
    pthread_mutex_t state_lock;
    QueueBinding bindings[kMaxBindings];   // guarded by bindings_lock
    int32_t binding_count;                 // guarded by bindings_lock
    bool dispatch_stopped;                 // no callback runs any more; guarded by bindings_lock
    pthread_mutex_t bindings_lock;
    // The connect pause waits on stop_cond so that destroy can end it at once.
    pthread_mutex_t stop_lock;
    pthread_cond_t stop_cond;
    // An eventfd written after each queued request (and by destroy): the broker thread
    // waits for it together with the connection's socket, so a request does not sit out
    // the rest of the 100 ms wait.
    int wake_fd;
    std::atomic<uint32_t> wakeups;  // waits ended early by wake_fd (diagnostics)
    // The send guard: a second thread that shuts the socket down when one library call
    // of the broker thread takes longer than the network time-out, so that a write to a
    // broker that stopped reading cannot block the broker thread for ever.
    pthread_t guard_thread;
    bool guard_started;
    pthread_mutex_t guard_lock;
    pthread_cond_t guard_cond;
    int guard_fd;                          // socket under watch, -1 when none; guard_lock
    int64_t guard_deadline_ms;             // guard_lock
    bool guard_fired;                      // guard_lock
    bool guard_quit;                       // guard_lock
    RabbitmqSession session;               // broker thread only
    RabbitmqCounters counters;
};

// Heartbeat interval asked of the broker, in seconds. It is also the time-out of every
// network step: connecting, the login handshake, each request's reply and each write.
inline constexpr int kDefaultHeartbeatSeconds = 10;

// A new handler for the broker at host:port with the login user/password (each cut to
// 255 characters), virtual host "/". Not connected yet. nullptr on failure.
RabbitmqHandler *rabbitmq_handler_create(const char *host, int port, const char *user, const char *password);

// Sets the virtual host used by later connection attempts (cut to 255 characters). Called
// before rabbitmq_handler_start. A null handler or vhost is ignored.
void rabbitmq_handler_set_vhost(RabbitmqHandler *handler, const char *vhost);

// Sets the heartbeat interval (and with it the network time-outs) of later connections,
// in seconds, 1..600; other values are ignored, as is a null handler. Called before
// rabbitmq_handler_start (tests shorten it).
void rabbitmq_handler_set_heartbeat(RabbitmqHandler *handler, int seconds);

// Starts the broker thread and its send guard. -1 for a null handler, else the
// thread-creation result (EBUSY when the thread already runs).
int rabbitmq_handler_start(RabbitmqHandler *handler);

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
int rabbitmq_handler_subscribe(RabbitmqHandler *handler, const char *name, QueueCallback callback,
                               void *user_data);

// Queues `length` bytes of body for publication to queue `name` (default exchange) or to
// fanout exchange `name` and wakes the broker thread. The body is copied; the caller's
// buffer is not used after the call. 0 when queued, -1 otherwise (missing argument, body
// longer than kMaxBodyLength, ring full, or kMaxQueuedBodyBytes reached; refusals are
// counted and reported by the broker thread). Never waits for the network. Any thread,
// callbacks included (takes ring_lock only).
int rabbitmq_handler_publish(RabbitmqHandler *handler, const char *name, const char *body, size_t length);
int rabbitmq_handler_publish_fanout(RabbitmqHandler *handler, const char *name, const char *body,
                                    size_t length);

// Number of requests held in the outbound ring, unconfirmed publications included (takes
// ring_lock). For tests and diagnostics; 0 for a null handler.
int rabbitmq_handler_queued(RabbitmqHandler *handler);

// Copies the handler's counters into *stats (zeros for a null handler). Any thread.
void rabbitmq_handler_stats(RabbitmqHandler *handler, RabbitmqHandlerStats *stats);
