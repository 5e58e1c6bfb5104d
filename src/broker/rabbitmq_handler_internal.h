// The broker client's record and the types of its parts: the outbound ring entry, the
// binding, the broker thread's session (awaited replies, consumers, passively declared
// names, the delivery being read) and the counters. For the broker's own files
// (rabbitmq_handler.cpp and the parts it is split into: send_guard, outbound_ring,
// subscriptions, broker_connection, broker_requests, broker_frames), and for tests and
// fuzzers that must look inside a handler. Everyone else uses the opaque handle of
// rabbitmq_handler.h.
//
// Which thread owns which field, and under which lock, is said at each field; the design
// of the whole (threads, lock order) at the top of rabbitmq_handler.cpp.
#pragma once
#include <amqp.h>
#include <amqp_framing.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "broker/rabbitmq_handler.h"
#include "util/boot_identity.h"
#include "util/stop_flag.h"
#include "util/uplink_names.h"

// The two lanes of outbound traffic, each with a ring of its own and a channel of its own:
// the agent's own requests (publications to its queues and exchanges, subscriptions,
// and the consumers) on channel 1, and the uplink copies on channel 2. A copy the broker
// refuses closes channel 2 only, so the originals, the consumers and their
// acknowledgements never notice; and the copies' ring has bounds of its own, so the
// agent holds as many of its own messages with the uplink on as without it.
enum class Lane : int32_t {
    own = 0,
    copies = 1,
};
inline constexpr int kLanes = 2;
inline constexpr Lane kAllLanes[kLanes] = {Lane::own, Lane::copies};
inline constexpr int lane_index(Lane lane) { return static_cast<int>(lane); }

// What a queued request asks the broker thread to do.
enum class OutboundKind : int32_t {
    publish_to_queue = 0,   // declare queue `name`, publish to it on the default exchange
    publish_to_fanout = 1,  // declare fanout exchange `name`, publish to it
    subscribe = 2,          // declare and consume queue `name`
    publish_copy = 3,       // the uplink copy of a publication to `name`, in the copies'
                            // ring (rabbitmq_handler_set_uplink): declare the topic
                            // exchange `uplink_exchange`, publish to it with key
                            // "<board>.<name>"
};

// Where a queued request stands. Set by the broker thread only, once the request is in
// the ring.
enum class OutboundState : uint8_t {
    queued = 0,     // to be sent (again) on the current channel
    in_flight = 1,  // published, waiting for the broker's confirm
    done = 2,       // confirmed, carried out (subscribe) or dropped; leaves the ring in order
};

// Entries of a ring: the lane's requests (kOutboundRingSlots - 1 at most) and the bulk
// publications beside them.
inline constexpr int kOutboundRingEntries = kOutboundRingSlots + kMaxQueuedBulk;

// One queued request. Moved into the ring under ring_lock; the body buffer belongs to the
// ring entry until the entry leaves the ring, when the broker thread frees it. A
// publication leaves the ring only once the broker has confirmed it.
struct OutboundCommand {
    OutboundKind kind;
    char name[kMaxNameLength + 1];  // queue or exchange name, NUL-terminated
    char *body;                     // length bytes and a NUL (malloc); nullptr for subscribe
    size_t length;                  // body bytes, without the NUL
    bool bulk;                      // a bulk publication (counted in the ring's bulk_count, bulk_bytes)
    // Broker thread's bookkeeping (publishers set it to queued/0/0 before queuing).
    OutboundState state;
    uint32_t sends;                 // times published so far
    uint64_t delivery_tag;          // confirm sequence number while in_flight
    int64_t not_before_ms;          // monotonic time before which it is not sent (after a nack)
    int64_t queued_ms;              // monotonic time it was queued (set by the publisher)
    int64_t created_s;              // wall-clock second it was queued: an uplink copy's timestamp
    uint64_t sequence;              // an uplink copy's number in its stream (1, 2, ...), else 0
};

// A ring of queued requests (one per lane). The entries between read and write belong to
// the broker thread (outbound_ring.cpp); the indexes, the byte count and the flag are
// guarded by ring_lock.
struct OutboundRing {
    OutboundCommand entries[kOutboundRingEntries];
    int32_t read;        // oldest entry still held
    int32_t write;       // next free entry
    size_t bytes;        // body bytes held, bulk ones aside
    int32_t bulk_count;  // bulk publications held
    size_t bulk_bytes;   // their body bytes
    bool refusing;    // the last request for this ring was refused (it was full)
};

// The numbering of one stream of uplink copies: the copies of the publications to one
// queue or exchange. A copy's message id is "<boot>:<name>:<sequence>".
struct CopyStream {
    char name[kMaxNameLength + 1];
    uint64_t last;  // number of the stream's latest copy, 0 before the first
};
// Streams numbered at most; the agent publishes to four names.
inline constexpr int kMaxCopyStreams = 16;

// One subscription: deliveries whose routing key equals `name` go to `callback`.
struct QueueBinding {
    char name[kMaxNameLength + 1];
    QueueCallback callback;
    void *user_data;
};

// A queue declared with a length limit; 0 leaves a limit out.
struct QueueLimit {
    char name[kMaxNameLength + 1];
    int64_t max_messages;  // "x-max-length"
    int64_t max_bytes;     // "x-max-length-bytes"
};

// A request sent on a lane's channel whose reply has not come yet.
struct PendingReply {
    amqp_method_number_t reply;  // the method that answers it
    int32_t slot;                // slot of the lane's ring of the publication it declares for, or -1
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

// The last delivery the broker thread dispatched, kept while the broker may not have had
// its acknowledgement: with a prefetch of one, the next delivery on the same channel
// proves it had. Should the channel be lost first, the broker delivers it again on a later
// one, marked as redelivered, and it is acknowledged without being run a second time.
struct DispatchedDelivery {
    bool held;                    // in doubt: no later delivery on its channel yet
    uint32_t channel_serial;      // the channel it came on (RabbitmqSession::channel_serial)
    char routing_key[kMaxNameLength + 1];
    size_t routing_key_length;
    size_t size;                  // body bytes
    uint64_t hash;                // of the body
};

// What the broker thread knows about one lane's channel and ring: the channel's state,
// what it sent and awaits, and how refusals of its ring were reported.
struct LaneSession {
    bool channel_open;            // the lane's channel open and in confirm mode
    int64_t reopen_at_ms;         // when the closed channel is opened again
    uint64_t next_delivery_tag;   // confirm sequence number of the next publication
    int32_t send_cursor;          // oldest ring slot that may still be queued
    size_t unconfirmed_bytes;     // body bytes of in_flight publications
    int32_t last_declared_slot;   // publication whose declare was answered last, or -1
    PendingReply replies[kMaxPendingReplies];  // a ring of requests awaiting replies
    int32_t reply_head;
    int32_t reply_count;
    bool refusals_reported;       // the "refusing" line was printed, the closing one not yet
    uint64_t refused_reported;    // refusals counted up to the start of the current episode
};

// What the broker thread knows about the current connection and its channels. Broker
// thread only (and destroy after the join).
struct RabbitmqSession {
    LaneSession lanes[kLanes];
    uint32_t channel_serial;      // own-lane channels opened so far, on every connection
    int32_t logged_heartbeat_s;   // heartbeat interval last reported, -1 before the first
    bool blocked;                 // the broker blocked publishing (connection.blocked)
    bool timed_out;               // the send guard ended a call on this connection
    const char *failure;          // why the connection is being given up (static text)
    int64_t paused_us;            // deliberate pause in the current iteration
    ConsumerEntry consumers[kMaxConsumers];  // on the own lane's channel
    int32_t consumer_count;
    uint32_t subscribe_mask;      // bindings to consume (again) on the channel
    int64_t subscribe_at_ms[kMaxBindings];  // not before this time (after a refusal)
    PassiveName passive[kMaxPassiveNames];  // kept across connections
    int32_t passive_count;
    // The delivery being read: method, then header, then body frames.
    bool delivery_open;
    bool delivery_has_header;
    bool delivery_unusable;       // its body could not be held: acknowledged unseen
    bool delivery_redelivered;    // the broker delivered it before
    uint64_t delivery_tag;
    char routing_key[kMaxNameLength + 1];
    size_t routing_key_length;
    char *delivery_body;
    size_t delivery_size;
    size_t delivery_received;
    // Copies the broker refused for good: one line when that starts, one when a copy is
    // confirmed again (not a line per copy: an exchange may refuse every one).
    bool copy_refusals_reported;  // the first line was printed, the closing one not yet
    uint64_t copy_refusals_counted;  // refused copies up to the start of the current episode
    DispatchedDelivery last_dispatched;  // kept across connections
};

// Counters of the handler, for diagnostics and tests. Relaxed atomics: each is exact on
// its own, a set of them read together is not a snapshot.
// The publications of one lane.
struct LaneCounters {
    std::atomic<uint64_t> accepted;    // publications queued
    std::atomic<uint64_t> refused;     // not queued: the lane's ring full or its byte budget spent
    std::atomic<uint64_t> confirmed;   // publications the broker confirmed
    std::atomic<uint64_t> resent;      // publications sent again (lost connection or channel, nack)
    std::atomic<uint64_t> nacked;      // publications the broker nacked
    std::atomic<uint64_t> dropped;     // publications the broker refused for good
};

struct RabbitmqCounters {
    LaneCounters lanes[kLanes];        // the agent's own publications; the uplink copies
    std::atomic<uint64_t> deliveries;  // deliveries dispatched and acknowledged
    std::atomic<uint64_t> connections; // connect sequences that succeeded
    std::atomic<uint64_t> lost;        // connections given up after an error
    std::atomic<bool> blocked;         // publishing paused by the broker
    std::atomic<int64_t> longest_stall_us;  // longest broker-thread iteration, connect pause excluded
    // Progress of the broker thread, for the agent's health watch.
    std::atomic<uint64_t> iterations;  // iterations of the broker thread completed
    std::atomic<bool> connected;       // the connection is up (broker_connection_set_up)
    std::atomic<bool> retrying;        // connecting, or pausing before the next attempt
    std::atomic<int64_t> last_callback_us;  // how long the last queue callback ran
    // Monotonic time (us) until which the thread is in a bounded step that counts as
    // progress however long it takes within its bound: a connect attempt, the pause
    // before the next one, a queue callback. 0 while it is in none (rabbitmq_busy_begin).
    std::atomic<int64_t> busy_until_us;
    std::atomic<uint64_t> keepalives;  // heartbeats the send guard sent during callbacks
    std::atomic<uint64_t> repeats_skipped;  // redeliveries of a command that had run already
};


struct RabbitmqHandler {
    char host[256];                        // broker host, at most 255 characters
    int32_t port;
    char user[256];
    char password[256];                    // never printed
    char vhost[kMaxVhostLength + 1];       // "/" unless set before start
    int32_t heartbeat_s;                   // heartbeat asked for; also every network time-out
    int32_t callback_bound_ms;             // a callback's time that counts as progress
    amqp_connection_state_t connection;    // broker thread only (and destroy after join)
    amqp_socket_t *socket;                 // owned by `connection`
    pthread_t thread;
    bool thread_started;                   // `thread` is valid and not yet joined
    std::atomic<bool> stop_requested;
    OutboundRing rings[kLanes];            // the own lane's and the copies'; ring_lock
    pthread_mutex_t ring_lock;
    QueueBinding bindings[kMaxBindings];   // guarded by bindings_lock
    int32_t binding_count;                 // guarded by bindings_lock
    bool dispatch_stopped;                 // no callback runs any more; guarded by bindings_lock
    pthread_mutex_t bindings_lock;
    // The connect pause waits on it so that destroy can end it at once (its lock and
    // condition are set up by create, as the handler is zero-filled).
    StopFlag stop;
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
    // The guard also keeps the connection's heartbeats going while a callback holds the
    // broker thread (send_guard_keepalive_begin): it writes heartbeat frames straight to
    // the socket, which the broker thread does not touch meanwhile. All under guard_lock.
    int keepalive_fd;                      // socket to keep alive, -1 when none
    int64_t keepalive_period_ms;           // half the negotiated heartbeat interval
    int64_t keepalive_next_ms;             // when the next frame is due
    uint8_t keepalive_written;             // bytes of the frame under way already written
    bool keepalive_broken;                 // a frame was left half written
    // Broker thread only: the socket is lent, since when, and what was unread then.
    bool keepalive_lent;
    int64_t keepalive_lent_us;
    int keepalive_unread;
    RabbitmqSession session;               // broker thread only
    RabbitmqCounters counters;
    // The uplink copy (rabbitmq_handler_set_uplink): set before start, read-only after;
    // an empty uplink_exchange means no copy.
    char uplink_exchange[kMaxNameLength + 1];
    char uplink_board[kBoardIdMaxLength + 1];
    char uplink_boot[kBootIdentityLength + 1];  // this run's identity, drawn by set_uplink
    int32_t uplink_fanout_every;                // copy every Nth fanout publication (0, 1: each)
    uint64_t fanout_publications;               // fanout publications queued; ring_lock
    CopyStream copy_streams[kMaxCopyStreams];    // guarded by ring_lock
    int32_t copy_stream_count;                   // guarded by ring_lock
    // Queues declared with a length limit (rabbitmq_handler_limit_queue): set before
    // start, read-only after.
    QueueLimit queue_limits[kMaxQueueLimits];
    int32_t queue_limit_count;
};

// The AMQP channel of each lane: channel 1 carries the agent's own publications, its
// consumers and their acknowledgements; channel 2 the uplink copies.
inline constexpr amqp_channel_t kBrokerChannel = 1;
inline constexpr amqp_channel_t kCopyChannel = 2;
inline constexpr amqp_channel_t lane_channel(Lane lane) { return lane == Lane::own ? kBrokerChannel : kCopyChannel; }

// The lane's ring, session and counters.
inline OutboundRing &lane_ring(RabbitmqHandler *handler, Lane lane) { return handler->rings[lane_index(lane)]; }
inline const OutboundRing &lane_ring(const RabbitmqHandler *handler, Lane lane) {
    return handler->rings[lane_index(lane)];
}
inline LaneSession &lane_session(RabbitmqHandler *handler, Lane lane) {
    return handler->session.lanes[lane_index(lane)];
}
inline LaneCounters &lane_counters(RabbitmqHandler *handler, Lane lane) {
    return handler->counters.lanes[lane_index(lane)];
}

// Whether the uplink copy is on (a lane the broker thread serves).
inline bool uplink_on(const RabbitmqHandler *handler) { return handler->uplink_exchange[0] != '\0'; }

// The network time-out of every step, in milliseconds: the heartbeat interval.
inline int broker_io_timeout_ms(const RabbitmqHandler *handler) { return handler->heartbeat_s * 1000; }

// The broker thread enters a step of at most `bound_ms` that counts as progress while it
// lasts (counters.busy_until_us, which the agent's health watch reads); rabbitmq_busy_end
// when it leaves it. Outside such steps only completed iterations are progress, so a
// thread blocked anywhere else (a log line to a stream that no longer drains) is seen as
// stuck. Broker thread.
inline void rabbitmq_busy_begin(RabbitmqHandler *handler, int64_t now_us, int64_t bound_ms) {
    handler->counters.busy_until_us.store(now_us + bound_ms * 1000, std::memory_order_relaxed);
}
inline void rabbitmq_busy_end(RabbitmqHandler *handler) {
    handler->counters.busy_until_us.store(0, std::memory_order_relaxed);
}

// Calls visit(entry, context) for every request the own lane's ring holds, oldest first,
// then empties the ring, freeing the bodies; the counters are left as they are. For a handler whose
// thread was never started (the fuzzers look at what a queue callback published this
// way). Takes ring_lock.
void rabbitmq_handler_drain(RabbitmqHandler *handler, void (*visit)(const OutboundCommand &entry, void *context),
                            void *context);
