// The broker client: one thread that owns the AMQP connection, an outbound ring that any
// thread may fill, and a table of queue bindings whose callbacks the thread runs.
//
// DESIGN
// The broker thread (rabbitmq_handler_thread) is the only caller of librabbitmq while it
// runs. Each iteration it (re)connects when needed, sends what the ring holds, waits up
// to 100 ms for input (or for wake_fd, an eventfd every queued request writes) and reads
// the frames that arrived, dispatching at most one delivery to the callback whose queue
// name equals the delivery's routing key and acknowledging it after the callback.
//
// Nothing on the connection is waited for synchronously once it is up: declares and
// consumes are sent without waiting for their replies, which come back in order on
// channel 1 and are matched against `session.replies`. So the thread keeps reading (and
// dispatching commands) while the broker holds back a reply, as it does for a connection
// it has blocked for a memory or disk alarm. The waits that remain are bounded:
//   - connect, login handshake, channel open and confirm.select time out after the
//     heartbeat interval (10 s);
//   - the broker's heartbeats are checked by librabbitmq each time the thread reads, at
//     least every 100 ms, and ours are sent from there too; a silent broker is given up
//     after two intervals;
//   - a reply that has not come within the interval (publishing not blocked) ends the
//     connection;
//   - writes go through librabbitmq, which waits without limit for a socket that does not
//     drain; the send guard (a second thread) shuts the socket down when one call takes
//     longer than the interval, which makes the call fail.
// After an error the connection is destroyed without a closing handshake.
//
// Publications are confirmed (confirm.select on channel 1). A ring entry moves queued ->
// in_flight (published, delivery tag noted) -> done (basic.ack), and the ring's read index
// passes only done entries, so an entry leaves the ring once the broker holds it. A nack
// puts the entry back to queued (sent again after 1 s); a lost connection or channel puts
// every in_flight entry back, and they are sent again in ring order.
//
// Threads and locks:
// - Publishers (main thread, fault detection, firmware worker, callbacks on the broker
//   thread) copy the body into a heap buffer outside any lock and move the entry into the
//   ring at ring_write under ring_lock. Entries between ring_read and ring_write belong to
//   the broker thread, which reads ring_write under ring_lock and then works on those
//   entries without the lock; only it advances ring_read (under ring_lock), after freeing
//   the bodies of the done entries it passes.
// - rabbitmq_handler_subscribe (owner's thread) adds to the table under bindings_lock and
//   releases it before it queues the subscribe request under ring_lock. The broker thread
//   takes bindings_lock to copy a binding's name and for the whole dispatch of one
//   delivery, callback included: bindings_lock comes before ring_lock and before
//   everything a callback takes.
// - state_lock guards `connected`; ring_lock and state_lock are innermost.
// - guard_lock guards the send guard's fields (the broker thread arms and disarms it, the
//   guard thread fires it); nothing else is taken under it.
// - stop_requested is atomic; the connect pause waits on stop_cond so destroy ends it.
// - wake_fd is written by any thread after it queued a request (outside every lock) and
//   read only by the broker thread.
// - `session` is the broker thread's alone; `counters` are relaxed atomics any thread reads.
#include "broker/rabbitmq_handler.h"

#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/clock.h"
#include "util/crash_report_thread.h"
#include "util/text.h"

// Timings of the broker thread.
static constexpr int kConnectRetryPauseMs = 5000;   // after a failed connect sequence
static constexpr int kWaitMs = 100;                 // longest wait for input in one iteration
static constexpr int kIterationPauseMs = 1;         // after a delivery or a lost connection
static constexpr int kNackRetryMs = 1000;           // a nacked publication is sent again after this
static constexpr int kSubscribeRetryMs = 5000;      // a queue the broker would not let us consume
static constexpr int kChannelReopenPauseMs = 1000;  // after a channel close no request explains
static constexpr int kGuardSlackMs = 1000;          // the guard fires this long after the time-out
static constexpr int kStopFlushMs = 2000;           // at stop: time to send and confirm what is held
static constexpr int kStopWaitMs = 50;              // wait for input while flushing at stop
static constexpr int kCloseTimeoutS = 1;            // reply time-out of the closing handshake at stop

// Limits of the broker thread.
static constexpr size_t kMaxUnconfirmedBytes = 1024 * 1024;  // body bytes published, not yet confirmed
static constexpr int kMaxFramesPerRead = 256;                // frames read in one iteration at most

// Connection parameters of the login.
static constexpr amqp_channel_t kChannel = 1;
static constexpr int kChannelMax = 0;
static constexpr int kFrameMax = 131072;
static constexpr const char *kConnectionName = "talvik-agent";

// AMQP reply codes the channel handling tells apart.
static constexpr uint16_t kReplyNotFound = 404;
static constexpr uint16_t kReplyPreconditionFailed = 406;

// Lines of the broker thread (standard output). The first two are the connection's
// normal life; the rest report what it recovered from (docs/protocol.md lists them).
static constexpr const char *kLineConnected = "Connected to RabbitMQ server\n";
static constexpr const char *kLineFailed = "Failed to connect to RabbitMQ server\n";
static constexpr const char *kLineLost = "Warning: RabbitMQ connection lost: %s\n";
static constexpr const char *kLineConnectionClosed = "Warning: RabbitMQ connection closed by broker: %u %.*s\n";
static constexpr const char *kLineChannelClosed = "Warning: RabbitMQ channel closed by broker: %u %.*s\n";
static constexpr const char *kLineDropped = "Warning: RabbitMQ message to %s dropped: refused by broker\n";
static constexpr const char *kLineNotConsumed = "Warning: RabbitMQ queue %s not consumed; trying again in 5 s\n";
static constexpr const char *kLineCancelled = "Warning: RabbitMQ consumer of %s cancelled by broker; consuming again\n";
static constexpr const char *kLineBlocked = "Warning: RabbitMQ publishing blocked by broker: %.*s\n";
static constexpr const char *kLineUnblocked = "RabbitMQ publishing resumed\n";
static constexpr const char *kLineRefusing = "Warning: RabbitMQ outbound queue full; refusing messages\n";
static constexpr const char *kLineAccepting = "RabbitMQ outbound queue accepting messages again; %llu refused\n";
static constexpr const char *kLineUnsent = "Warning: RabbitMQ client stopped with %d messages not confirmed\n";

// Reasons of kLineLost besides librabbitmq's own error texts.
static constexpr const char *kReasonSendTimeout = "send timed out";
static constexpr const char *kReasonNoReply = "no reply from broker";
static constexpr const char *kReasonUnexpected = "unexpected frame from broker";
static constexpr const char *kReasonChannel = "channel could not be opened";

static int io_timeout_ms(const RabbitmqHandler *handler) { return handler->heartbeat_s * 1000; }

// Sleeps up to `ms` milliseconds, returning early once stop_requested is set. The time
// is counted as a pause, not as a stall of the thread.
static void pause_unless_stopped(RabbitmqHandler *handler, int ms) {
    timespec start = clock_monotonic_now();
    timespec deadline = start;
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&handler->stop_lock);
    while (!handler->stop_requested.load()) {
        if (pthread_cond_clockwait(&handler->stop_cond, &handler->stop_lock, CLOCK_MONOTONIC, &deadline) ==
            ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&handler->stop_lock);
    handler->session.paused_us += clock_elapsed_us(start, clock_monotonic_now());
}

static bool is_connected(RabbitmqHandler *handler) {
    pthread_mutex_lock(&handler->state_lock);
    bool connected = handler->connected;
    pthread_mutex_unlock(&handler->state_lock);
    return connected;
}

static void set_connected(RabbitmqHandler *handler, bool connected) {
    pthread_mutex_lock(&handler->state_lock);
    handler->connected = connected;
    pthread_mutex_unlock(&handler->state_lock);
}

// --- The send guard -------------------------------------------------------------------

// Watches the socket of the broker thread's current library call: when the call is still
// running at its deadline the socket is shut down, so the call returns with an error.
static void *send_guard_thread(void *arg) {
    crash_report_thread_init();
    pthread_setname_np(pthread_self(), "talvik-brkguard");
    RabbitmqHandler *handler = static_cast<RabbitmqHandler *>(arg);
    pthread_mutex_lock(&handler->guard_lock);
    while (!handler->guard_quit) {
        if (handler->guard_fd < 0) {
            pthread_cond_wait(&handler->guard_cond, &handler->guard_lock);
            continue;
        }
        int64_t deadline_ms = handler->guard_deadline_ms;
        if (clock_monotonic_ms() >= deadline_ms) {
            shutdown(handler->guard_fd, SHUT_RDWR);
            handler->guard_fired = true;
            handler->guard_fd = -1;
            continue;
        }
        timespec deadline{static_cast<time_t>(deadline_ms / 1000), static_cast<long>(deadline_ms % 1000) * 1000000L};
        pthread_cond_clockwait(&handler->guard_cond, &handler->guard_lock, CLOCK_MONOTONIC, &deadline);
    }
    pthread_mutex_unlock(&handler->guard_lock);
    return nullptr;
}

static void guard_arm(RabbitmqHandler *handler) {
    int fd = handler->connection ? amqp_get_sockfd(handler->connection) : -1;
    if (fd < 0) return;
    pthread_mutex_lock(&handler->guard_lock);
    handler->guard_fd = fd;
    handler->guard_deadline_ms = clock_monotonic_ms() + io_timeout_ms(handler) + kGuardSlackMs;
    handler->guard_fired = false;
    pthread_cond_signal(&handler->guard_cond);
    pthread_mutex_unlock(&handler->guard_lock);
}

// Ends the watch; a guard that fired meanwhile marks the connection as timed out. The
// socket is closed only after this, so the guard never shuts down a reused descriptor.
static void guard_disarm(RabbitmqHandler *handler) {
    pthread_mutex_lock(&handler->guard_lock);
    handler->guard_fd = -1;
    bool fired = handler->guard_fired;
    handler->guard_fired = false;
    pthread_mutex_unlock(&handler->guard_lock);
    if (fired) handler->session.timed_out = true;
}

// Runs one librabbitmq call under the send guard.
template <typename Call> static auto guarded(RabbitmqHandler *handler, Call call) {
    guard_arm(handler);
    auto result = call();
    guard_disarm(handler);
    return result;
}

// Notes why the connection is given up (the first reason counts) and returns false.
static bool fail(RabbitmqHandler *handler, const char *reason) {
    RabbitmqSession &session = handler->session;
    if (!session.failure) session.failure = session.timed_out ? kReasonSendTimeout : reason;
    return false;
}

static bool fail_status(RabbitmqHandler *handler, int status) {
    return fail(handler, amqp_error_string2(status));
}

// --- The outbound ring ----------------------------------------------------------------

static int32_t next_slot(int32_t slot) { return (slot + 1) % kOutboundRingSlots; }

// Position of `slot` counted from the oldest held entry (broker thread).
static int32_t ring_offset(const RabbitmqHandler *handler, int32_t slot) {
    return (slot - handler->ring_read + kOutboundRingSlots) % kOutboundRingSlots;
}

// The end of the entries the broker thread may work on.
static int32_t ring_end(RabbitmqHandler *handler) {
    pthread_mutex_lock(&handler->ring_lock);
    int32_t end = handler->ring_write;
    pthread_mutex_unlock(&handler->ring_lock);
    return end;
}

static void count_refusal_locked(RabbitmqHandler *handler) {
    handler->counters.refused.fetch_add(1, std::memory_order_relaxed);
    handler->refusing = true;
}

// Moves *entry into the ring. false (entry untouched) when the ring is full or its body
// would take the held bytes beyond kMaxQueuedBodyBytes; a refused publication is counted.
static bool ring_push(RabbitmqHandler *handler, const OutboundCommand &entry) {
    bool publication = entry.kind != OutboundKind::subscribe;
    pthread_mutex_lock(&handler->ring_lock);
    bool full = (handler->ring_write + 1) % kOutboundRingSlots == handler->ring_read;
    bool too_many_bytes = entry.length > kMaxQueuedBodyBytes - handler->ring_bytes;
    if (full || too_many_bytes) {
        if (publication) count_refusal_locked(handler);
        pthread_mutex_unlock(&handler->ring_lock);
        return false;
    }
    handler->ring[handler->ring_write] = entry;
    handler->ring_write = (handler->ring_write + 1) % kOutboundRingSlots;
    handler->ring_bytes += entry.length;
    if (publication) {
        handler->counters.accepted.fetch_add(1, std::memory_order_relaxed);
        handler->refusing = false;
    }
    pthread_mutex_unlock(&handler->ring_lock);
    return true;
}

// Ends the broker thread's wait for input (or makes its next one return at once).
static void wake_broker_thread(RabbitmqHandler *handler) {
    uint64_t one = 1;
    // Only a counter at its maximum refuses the write, and that wakes the thread anyway.
    if (write(handler->wake_fd, &one, sizeof one) < 0) {
    }
}

// Builds a request outside any lock and queues it. 0 when queued, -1 otherwise (nothing
// is kept of a refused request).
static int queue_request(RabbitmqHandler *handler, OutboundKind kind, const char *name, const char *body,
                         size_t length) {
    OutboundCommand entry{};
    entry.kind = kind;
    text_copy(entry.name, name);
    entry.state = OutboundState::queued;
    if (kind != OutboundKind::subscribe) {
        entry.body = static_cast<char *>(malloc(length + 1));
        if (!entry.body) {
            pthread_mutex_lock(&handler->ring_lock);
            count_refusal_locked(handler);
            pthread_mutex_unlock(&handler->ring_lock);
            return -1;
        }
        memcpy(entry.body, body, length);
        entry.body[length] = '\0';
        entry.length = length;
    }
    if (!ring_push(handler, entry)) {
        free(entry.body);
        return -1;
    }
    wake_broker_thread(handler);
    return 0;
}

static int publish(RabbitmqHandler *handler, OutboundKind kind, const char *name, const char *body,
                   size_t length) {
    if (!handler || !name || !body || length > kMaxBodyLength) return -1;
    return queue_request(handler, kind, name, body, length);
}

int rabbitmq_handler_publish(RabbitmqHandler *handler, const char *name, const char *body, size_t length) {
    return publish(handler, OutboundKind::publish_to_queue, name, body, length);
}

int rabbitmq_handler_publish_fanout(RabbitmqHandler *handler, const char *name, const char *body,
                                    size_t length) {
    return publish(handler, OutboundKind::publish_to_fanout, name, body, length);
}

int rabbitmq_handler_queued(RabbitmqHandler *handler) {
    if (!handler) return 0;
    pthread_mutex_lock(&handler->ring_lock);
    int queued = (handler->ring_write - handler->ring_read + kOutboundRingSlots) % kOutboundRingSlots;
    pthread_mutex_unlock(&handler->ring_lock);
    return queued;
}

// Frees the bodies of the done entries at the front of the ring and lets the ring's read
// index pass them (broker thread).
static void release_done(RabbitmqHandler *handler) {
    int32_t end = ring_end(handler);
    int32_t slot = handler->ring_read;
    size_t bytes = 0;
    while (slot != end && handler->ring[slot].state == OutboundState::done) {
        OutboundCommand &entry = handler->ring[slot];
        free(entry.body);
        entry.body = nullptr;
        bytes += entry.length;
        entry.length = 0;
        if (handler->session.send_cursor == slot) handler->session.send_cursor = next_slot(slot);
        slot = next_slot(slot);
    }
    if (slot == handler->ring_read) return;
    pthread_mutex_lock(&handler->ring_lock);
    handler->ring_read = slot;
    handler->ring_bytes -= bytes;
    pthread_mutex_unlock(&handler->ring_lock);
}

// Every publication sent but not confirmed goes back to queued, to be sent again in ring
// order on the next channel.
static void requeue_in_flight(RabbitmqHandler *handler) {
    int32_t end = ring_end(handler);
    for (int32_t slot = handler->ring_read; slot != end; slot = next_slot(slot)) {
        OutboundCommand &entry = handler->ring[slot];
        if (entry.state == OutboundState::in_flight) entry.state = OutboundState::queued;
    }
    handler->session.send_cursor = handler->ring_read;
    handler->session.unconfirmed_bytes = 0;
}

// A publication the broker refused for good: it leaves the ring, with a line.
static void drop_publication(RabbitmqHandler *handler, int32_t slot) {
    OutboundCommand &entry = handler->ring[slot];
    if (entry.state == OutboundState::done) return;
    if (entry.state == OutboundState::in_flight) handler->session.unconfirmed_bytes -= entry.length;
    entry.state = OutboundState::done;
    handler->counters.dropped.fetch_add(1, std::memory_order_relaxed);
    printf(kLineDropped, entry.name);
}

// basic.ack / basic.nack from the broker for publication `tag` (and every earlier one
// when `multiple`).
static void on_confirm(RabbitmqHandler *handler, uint64_t tag, bool multiple, bool ack) {
    RabbitmqSession &session = handler->session;
    int32_t end = ring_end(handler);
    int64_t retry_at = clock_monotonic_ms() + kNackRetryMs;
    for (int32_t slot = handler->ring_read; slot != end; slot = next_slot(slot)) {
        OutboundCommand &entry = handler->ring[slot];
        if (entry.state != OutboundState::in_flight) continue;
        bool matches = multiple ? (tag == 0 || entry.delivery_tag <= tag) : entry.delivery_tag == tag;
        if (!matches) continue;
        session.unconfirmed_bytes -= entry.length;
        if (ack) {
            entry.state = OutboundState::done;
            handler->counters.confirmed.fetch_add(1, std::memory_order_relaxed);
        } else {
            entry.state = OutboundState::queued;
            entry.not_before_ms = retry_at;
            handler->counters.nacked.fetch_add(1, std::memory_order_relaxed);
            if (ring_offset(handler, slot) < ring_offset(handler, session.send_cursor)) session.send_cursor = slot;
        }
        if (!multiple) break;
    }
}

// Prints a line when publications start being refused and one when the ring takes them
// again, with the number refused in between (broker thread, once per iteration).
static void report_refusals(RabbitmqHandler *handler) {
    RabbitmqSession &session = handler->session;
    pthread_mutex_lock(&handler->ring_lock);
    uint64_t refused = handler->counters.refused.load(std::memory_order_relaxed);
    bool refusing = handler->refusing;
    pthread_mutex_unlock(&handler->ring_lock);
    if (!session.refusals_reported && refused > session.refused_reported) {
        printf("%s", kLineRefusing);
        session.refusals_reported = true;
    }
    if (session.refusals_reported && !refusing) {
        printf(kLineAccepting, static_cast<unsigned long long>(refused - session.refused_reported));
        session.refused_reported = refused;
        session.refusals_reported = false;
    }
}

// --- Subscriptions --------------------------------------------------------------------

int rabbitmq_handler_subscribe(RabbitmqHandler *handler, const char *name, QueueCallback callback,
                               void *user_data) {
    if (!handler || !name || !callback) return -1;

    pthread_mutex_lock(&handler->bindings_lock);
    // The count comes first: with a full table even a bound queue is refused.
    if (handler->binding_count >= kMaxBindings) {
        pthread_mutex_unlock(&handler->bindings_lock);
        return -2;
    }
    for (int i = 0; i < handler->binding_count; i++) {
        QueueBinding &binding = handler->bindings[i];
        if (strcmp(binding.name, name) == 0) {
            printf("Queue already bound; updating callback\n");
            binding.callback = callback;
            binding.user_data = user_data;
            pthread_mutex_unlock(&handler->bindings_lock);
            return 0;
        }
    }
    QueueBinding &binding = handler->bindings[handler->binding_count];
    text_copy(binding.name, name);
    binding.callback = callback;
    binding.user_data = user_data;
    handler->binding_count++;
    pthread_mutex_unlock(&handler->bindings_lock);

    // A full ring leaves the binding in the table; the next connect sequence consumes it.
    return queue_request(handler, OutboundKind::subscribe, name, nullptr, 0);
}

void rabbitmq_handler_stop_consuming(RabbitmqHandler *handler) {
    if (!handler) return;
    // Taking the lock waits for a callback that is running.
    pthread_mutex_lock(&handler->bindings_lock);
    handler->dispatch_stopped = true;
    pthread_mutex_unlock(&handler->bindings_lock);
}

// Copies the name of binding `index` into out (256 bytes). false when there is no such
// binding.
static bool binding_name(RabbitmqHandler *handler, int32_t index, char *out) {
    pthread_mutex_lock(&handler->bindings_lock);
    bool exists = index >= 0 && index < handler->binding_count;
    if (exists) text_copy(out, kMaxNameLength + 1, handler->bindings[index].name);
    pthread_mutex_unlock(&handler->bindings_lock);
    return exists;
}

static int32_t binding_index(RabbitmqHandler *handler, const char *name) {
    pthread_mutex_lock(&handler->bindings_lock);
    int32_t found = -1;
    for (int32_t i = 0; i < handler->binding_count && found < 0; i++)
        if (strcmp(handler->bindings[i].name, name) == 0) found = i;
    pthread_mutex_unlock(&handler->bindings_lock);
    return found;
}

// --- Names declared passively ---------------------------------------------------------

static int32_t passive_index(const RabbitmqSession &session, bool exchange, const char *name) {
    for (int32_t i = 0; i < session.passive_count; i++)
        if (session.passive[i].exchange == exchange && strcmp(session.passive[i].name, name) == 0) return i;
    return -1;
}

// false when the table is full.
static bool passive_add(RabbitmqSession &session, bool exchange, const char *name) {
    if (passive_index(session, exchange, name) >= 0) return true;
    if (session.passive_count >= kMaxPassiveNames) return false;
    PassiveName &entry = session.passive[session.passive_count++];
    entry.exchange = exchange;
    text_copy(entry.name, name);
    return true;
}

static void passive_remove(RabbitmqSession &session, bool exchange, const char *name) {
    int32_t index = passive_index(session, exchange, name);
    if (index < 0) return;
    session.passive[index] = session.passive[--session.passive_count];
}

// --- Requests on channel 1 --------------------------------------------------------------

static bool replies_have_room(const RabbitmqSession &session, int32_t needed) {
    return session.reply_count + needed <= kMaxPendingReplies;
}

static void push_reply(RabbitmqSession &session, amqp_method_number_t reply, int32_t slot, int32_t binding,
                       bool passive) {
    PendingReply &entry = session.replies[(session.reply_head + session.reply_count) % kMaxPendingReplies];
    entry = PendingReply{reply, slot, binding, passive, clock_monotonic_ms()};
    session.reply_count++;
}

static PendingReply *front_reply(RabbitmqSession &session) {
    return session.reply_count > 0 ? &session.replies[session.reply_head] : nullptr;
}

static PendingReply &reply_at(RabbitmqSession &session, int32_t position) {
    return session.replies[(session.reply_head + position) % kMaxPendingReplies];
}

// Position of the oldest awaited request answered by `reply`, or -1. Replies of one kind
// come in the order of their requests, but RabbitMQ may answer a consume after requests
// sent later, so a reply is matched to the oldest request of its own kind.
static int32_t find_reply(RabbitmqSession &session, amqp_method_number_t reply) {
    for (int32_t position = 0; position < session.reply_count; position++)
        if (reply_at(session, position).reply == reply) return position;
    return -1;
}

// Removes the awaited request at `position`, keeping the order of the others.
static void remove_reply(RabbitmqSession &session, int32_t position) {
    for (int32_t i = position; i > 0; i--) reply_at(session, i) = reply_at(session, i - 1);
    session.reply_head = (session.reply_head + 1) % kMaxPendingReplies;
    session.reply_count--;
}

static bool send_method(RabbitmqHandler *handler, amqp_channel_t channel, amqp_method_number_t method,
                        void *decoded) {
    int status = guarded(handler, [&] { return amqp_send_method(handler->connection, channel, method, decoded); });
    return status == AMQP_STATUS_OK || fail_status(handler, status);
}

// Sends the declare of queue or fanout exchange `name` (passively for a name that exists
// with other attributes) and notes its reply as awaited.
static bool send_declare(RabbitmqHandler *handler, bool exchange, const char *name, int32_t slot,
                         int32_t binding) {
    RabbitmqSession &session = handler->session;
    bool passive = passive_index(session, exchange, name) >= 0;
    bool sent;
    if (exchange) {
        amqp_exchange_declare_t declare{};
        declare.exchange = amqp_cstring_bytes(name);
        declare.type = amqp_cstring_bytes("fanout");
        declare.passive = passive;
        declare.arguments = amqp_empty_table;
        sent = send_method(handler, kChannel, AMQP_EXCHANGE_DECLARE_METHOD, &declare);
    } else {
        amqp_queue_declare_t declare{};
        declare.queue = amqp_cstring_bytes(name);
        declare.passive = passive;
        declare.arguments = amqp_empty_table;
        sent = send_method(handler, kChannel, AMQP_QUEUE_DECLARE_METHOD, &declare);
    }
    if (sent)
        push_reply(session, exchange ? AMQP_EXCHANGE_DECLARE_OK_METHOD : AMQP_QUEUE_DECLARE_OK_METHOD, slot, binding,
                   passive);
    return sent;
}

// Declares and consumes the queue of binding `index` (explicit acknowledgements, the
// broker chooses the consumer tag).
static bool send_subscription(RabbitmqHandler *handler, int32_t index) {
    char name[kMaxNameLength + 1];
    if (!binding_name(handler, index, name)) return true;
    if (!send_declare(handler, false, name, -1, index)) return false;
    amqp_basic_consume_t consume{};
    consume.queue = amqp_cstring_bytes(name);
    consume.consumer_tag = amqp_empty_bytes;
    consume.arguments = amqp_empty_table;
    if (!send_method(handler, kChannel, AMQP_BASIC_CONSUME_METHOD, &consume)) return false;
    push_reply(handler->session, AMQP_BASIC_CONSUME_OK_METHOD, -1, index, false);
    return true;
}

// Sends the subscriptions marked in subscribe_mask whose time has come, in table order.
static bool send_due_subscriptions(RabbitmqHandler *handler) {
    RabbitmqSession &session = handler->session;
    if (session.subscribe_mask == 0) return true;
    int64_t now = clock_monotonic_ms();
    for (int32_t index = 0; index < kMaxBindings; index++) {
        uint32_t bit = 1u << index;
        if (!(session.subscribe_mask & bit) || session.subscribe_at_ms[index] > now) continue;
        if (!replies_have_room(session, 2)) break;
        session.subscribe_mask &= ~bit;
        if (!send_subscription(handler, index)) return false;
    }
    return true;
}

// Publishes the entry in `slot`: the declare of its queue or exchange, then basic.publish.
static bool send_publication(RabbitmqHandler *handler, int32_t slot) {
    RabbitmqSession &session = handler->session;
    OutboundCommand &entry = handler->ring[slot];
    bool fanout = entry.kind == OutboundKind::publish_to_fanout;
    if (!send_declare(handler, fanout, entry.name, slot, -1)) return false;
    amqp_bytes_t name = amqp_cstring_bytes(entry.name);
    amqp_bytes_t exchange = fanout ? name : amqp_empty_bytes;
    amqp_bytes_t routing_key = fanout ? amqp_empty_bytes : name;
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;  // 0x9000
    properties.content_type = amqp_cstring_bytes("text/plain");
    properties.delivery_mode = 2;  // persistent
    amqp_bytes_t body{entry.length, entry.body};
    int status = guarded(handler, [&] {
        return amqp_basic_publish(handler->connection, kChannel, exchange, routing_key, 0, 0, &properties, body);
    });
    if (status != AMQP_STATUS_OK) return fail_status(handler, status);
    entry.state = OutboundState::in_flight;
    entry.delivery_tag = session.next_delivery_tag++;
    if (entry.sends++ > 0) handler->counters.resent.fetch_add(1, std::memory_order_relaxed);
    session.unconfirmed_bytes += entry.length;
    return true;
}

// Whether the entry may be sent now: replies can be noted, and a publication fits the
// window of unconfirmed bytes (one always may, when none is unconfirmed).
static bool room_to_send(const RabbitmqSession &session, const OutboundCommand &entry) {
    if (!replies_have_room(session, 2)) return false;
    if (entry.kind == OutboundKind::subscribe || session.unconfirmed_bytes == 0) return true;
    return session.unconfirmed_bytes + entry.length <= kMaxUnconfirmedBytes;
}

// Sends the queued entries in ring order as far as the window allows. false when the
// connection failed.
static bool send_queued(RabbitmqHandler *handler) {
    RabbitmqSession &session = handler->session;
    int32_t end = ring_end(handler);
    int64_t now = clock_monotonic_ms();
    int32_t first_left = -1;  // the oldest entry still queued after this pass
    for (int32_t slot = session.send_cursor; slot != end; slot = next_slot(slot)) {
        OutboundCommand &entry = handler->ring[slot];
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
            int32_t index = binding_index(handler, entry.name);
            entry.state = OutboundState::done;
            if (index >= 0 && !send_subscription(handler, index)) return false;
        } else if (!send_publication(handler, slot)) {
            return false;
        }
    }
    session.send_cursor = first_left >= 0 ? first_left : end;
    return true;
}

// --- The channel and the connection (broker thread only) --------------------------------

// Forgets everything that belonged to channel 1: awaited replies, consumers, a delivery
// read in part. Unconfirmed publications are queued again.
static void forget_channel(RabbitmqHandler *handler) {
    RabbitmqSession &session = handler->session;
    session.channel_open = false;
    session.reply_head = 0;
    session.reply_count = 0;
    session.consumer_count = 0;
    session.subscribe_mask = 0;
    session.last_declared_slot = -1;
    free(session.delivery_body);
    session.delivery_body = nullptr;
    session.delivery_open = false;
    requeue_in_flight(handler);
}

// Channel 1 is open and in confirm mode: number publications from 1 and consume every
// binding (those the broker refused lately when their retry time comes).
static void channel_opened(RabbitmqHandler *handler) {
    RabbitmqSession &session = handler->session;
    session.channel_open = true;
    session.next_delivery_tag = 1;
    session.subscribe_mask = (1u << kMaxBindings) - 1;
}

// Destroys the connection without a closing handshake and forgets its state. Prints the
// reason when one is given.
static void drop_connection(RabbitmqHandler *handler, const char *reason) {
    RabbitmqSession &session = handler->session;
    if (is_connected(handler)) {
        if (reason) printf(kLineLost, reason);
        handler->counters.lost.fetch_add(1, std::memory_order_relaxed);
    }
    set_connected(handler, false);
    if (handler->connection) {
        amqp_destroy_connection(handler->connection);  // releases the socket object too
        handler->connection = nullptr;
        handler->socket = nullptr;
    }
    forget_channel(handler);
    session.blocked = false;
    handler->counters.blocked.store(false, std::memory_order_relaxed);
    session.timed_out = false;
    session.failure = nullptr;
    for (int64_t &at : session.subscribe_at_ms) at = 0;
}

static bool rpc_ok(RabbitmqHandler *handler) {
    amqp_rpc_reply_t reply = guarded(handler, [&] { return amqp_get_rpc_reply(handler->connection); });
    return reply.reply_type == AMQP_RESPONSE_NORMAL;
}

// Opens channel 1 and puts it in confirm mode (two requests whose replies are awaited,
// each within the reply time-out).
static bool open_channel(RabbitmqHandler *handler) {
    guarded(handler, [&] { return amqp_channel_open(handler->connection, kChannel); });
    if (!rpc_ok(handler)) return false;
    guarded(handler, [&] { return amqp_confirm_select(handler->connection, kChannel); });
    if (!rpc_ok(handler)) return false;
    channel_opened(handler);
    return true;
}

static amqp_rpc_reply_t login(RabbitmqHandler *handler) {
    // The broker tells us when it cancels a consumer and when it blocks publishing.
    amqp_table_entry_t capabilities[2];
    capabilities[0].key = amqp_cstring_bytes("consumer_cancel_notify");
    capabilities[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capabilities[0].value.value.boolean = 1;
    capabilities[1].key = amqp_cstring_bytes("connection.blocked");
    capabilities[1].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capabilities[1].value.value.boolean = 1;
    amqp_table_entry_t properties[2];
    properties[0].key = amqp_cstring_bytes("capabilities");
    properties[0].value.kind = AMQP_FIELD_KIND_TABLE;
    properties[0].value.value.table = amqp_table_t{2, capabilities};
    properties[1].key = amqp_cstring_bytes("connection_name");
    properties[1].value.kind = AMQP_FIELD_KIND_UTF8;
    properties[1].value.value.bytes = amqp_cstring_bytes(kConnectionName);
    amqp_table_t client_properties{2, properties};
    return guarded(handler, [&] {
        return amqp_login_with_properties(handler->connection, handler->vhost, kChannelMax, kFrameMax,
                                          handler->heartbeat_s, &client_properties, AMQP_SASL_METHOD_PLAIN,
                                          handler->user, handler->password);
    });
}

// Opens the socket, logs in and opens the channel in confirm mode, each step within the
// network time-out. On failure the half-made connection is destroyed without close calls
// and false is returned.
static bool connect_to_broker(RabbitmqHandler *handler) {
    if (handler->connection) drop_connection(handler, nullptr);

    timeval timeout{handler->heartbeat_s, 0};
    handler->connection = amqp_new_connection();
    bool ok = handler->connection != nullptr;
    if (ok) {
        handler->socket = amqp_tcp_socket_new(handler->connection);
        ok = handler->socket != nullptr;
    }
    if (ok) ok = amqp_socket_open_noblock(handler->socket, handler->host, handler->port, &timeout) == AMQP_STATUS_OK;
    if (ok) {
        amqp_set_handshake_timeout(handler->connection, &timeout);
        amqp_set_rpc_timeout(handler->connection, &timeout);
        ok = login(handler).reply_type == AMQP_RESPONSE_NORMAL;
    }
    if (ok) ok = open_channel(handler);
    if (!ok && handler->connection) {
        amqp_destroy_connection(handler->connection);
        handler->connection = nullptr;
        handler->socket = nullptr;
        handler->session.timed_out = false;
    }
    return ok;
}

// --- Frames from the broker -----------------------------------------------------------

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

// Time the thread spent in a callback (a GPIO pulse holds it up to 10 s) does not count
// against the replies it awaits: it read nothing meanwhile, so a reply that came in the
// meantime is still unread. Their time runs on from where it stood when the callback
// began, and a broker that really is silent is noticed one time-out after it ended.
static void excuse_replies(RabbitmqSession &session, int64_t callback_ms) {
    if (callback_ms <= 0) return;
    for (int32_t i = 0; i < session.reply_count; i++)
        session.replies[(session.reply_head + i) % kMaxPendingReplies].sent_ms += callback_ms;
}

// Whether deliveries may still be handed to callbacks.
static bool dispatching(RabbitmqHandler *handler) {
    pthread_mutex_lock(&handler->bindings_lock);
    bool stopped = handler->dispatch_stopped;
    pthread_mutex_unlock(&handler->bindings_lock);
    return !stopped;
}

// Runs the callback bound to the delivery's routing key (if any) under bindings_lock,
// then acknowledges the delivery. Not dispatched (while stopping, or once the owner has
// stopped the dispatch) it is not acknowledged either: the broker delivers it again later.
// The dispatch cannot be stopped between the check and the callback: the owner stops it
// under bindings_lock, which the callback runs under.
static FrameResult finish_delivery(RabbitmqHandler *handler, bool dispatch) {
    RabbitmqSession &session = handler->session;
    if (!dispatch || !dispatching(handler)) {
        close_delivery(session);
        return FrameResult::more;
    }
    if (!session.delivery_unusable) {
        // A callback may hold the thread for up to 10 s (a GPIO pulse), reading and
        // sending nothing. A heartbeat now starts the broker's count of our silence here,
        // so the callback alone is that silence, well within the two heartbeat intervals
        // after which the broker gives a connection up. Should it fail, the connection is
        // lost and the delivery, not acknowledged, comes again on the next one.
        amqp_frame_t heartbeat{};
        heartbeat.frame_type = AMQP_FRAME_HEARTBEAT;
        heartbeat.channel = 0;
        int sent = guarded(handler, [&] { return amqp_send_frame(handler->connection, &heartbeat); });
        if (sent != AMQP_STATUS_OK) {
            close_delivery(session);
            fail_status(handler, sent);
            return FrameResult::failed;
        }
        size_t key_length = session.routing_key_length;
        pthread_mutex_lock(&handler->bindings_lock);
        if (handler->dispatch_stopped) {
            pthread_mutex_unlock(&handler->bindings_lock);
            close_delivery(session);
            return FrameResult::more;
        }
        if (handler->binding_count > 0 && key_length > 0) {
            for (int i = 0; i < handler->binding_count; i++) {
                const QueueBinding &binding = handler->bindings[i];
                if (strlen(binding.name) == key_length && memcmp(binding.name, session.routing_key, key_length) == 0) {
                    MessageBody body{session.delivery_size, session.delivery_body ? session.delivery_body : ""};
                    int64_t start = clock_monotonic_ms();
                    binding.callback(&body, binding.user_data);
                    excuse_replies(session, clock_monotonic_ms() - start);
                    break;
                }
            }
        }
        pthread_mutex_unlock(&handler->bindings_lock);
    }
    uint64_t tag = session.delivery_tag;
    close_delivery(session);
    handler->counters.deliveries.fetch_add(1, std::memory_order_relaxed);
    int status = guarded(handler, [&] { return amqp_basic_ack(handler->connection, kChannel, tag, 0); });
    if (status != AMQP_STATUS_OK) {
        fail_status(handler, status);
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
            fail(handler, kReasonUnexpected);
            return FrameResult::failed;
        }
        if (session.delivery_body) memcpy(session.delivery_body + session.delivery_received, fragment.bytes, fragment.len);
        session.delivery_received += fragment.len;
    } else {
        fail(handler, kReasonUnexpected);
        return FrameResult::failed;
    }
    if (session.delivery_received < session.delivery_size) return FrameResult::more;
    if (session.delivery_tag == 0) {  // a returned message: nothing to dispatch or acknowledge
        close_delivery(session);
        return FrameResult::more;
    }
    return finish_delivery(handler, dispatch);
}

static void open_delivery(RabbitmqSession &session, uint64_t tag, amqp_bytes_t routing_key) {
    session.delivery_open = true;
    session.delivery_has_header = false;
    session.delivery_unusable = false;
    session.delivery_tag = tag;
    session.routing_key_length = routing_key.len < kMaxNameLength ? routing_key.len : kMaxNameLength;
    memcpy(session.routing_key, routing_key.bytes, session.routing_key_length);
    session.delivery_body = nullptr;
    session.delivery_size = 0;
    session.delivery_received = 0;
}

// channel.close from the broker: answer it, find the request that caused it, and open the
// channel again (at once when the cause is known and dealt with, else after a pause).
static FrameResult on_channel_close(RabbitmqHandler *handler, const amqp_channel_close_t &close) {
    RabbitmqSession &session = handler->session;
    printf(kLineChannelClosed, close.reply_code, static_cast<int>(close.reply_text.len),
           static_cast<const char *>(close.reply_text.bytes));
    amqp_channel_close_ok_t close_ok{};
    if (!send_method(handler, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok)) return FrameResult::failed;

    int64_t now = clock_monotonic_ms();
    int64_t reopen_at = now + kChannelReopenPauseMs;
    // The reply method of the requests handled here is the request's method + 1.
    amqp_method_number_t request = (static_cast<uint32_t>(close.class_id) << 16) | close.method_id;
    int32_t position = find_reply(session, request + 1);
    PendingReply *front = position >= 0 ? &reply_at(session, position) : nullptr;
    if (front) {
        // The oldest awaited request of that kind failed (those before it were answered).
        bool declare = front->reply == AMQP_QUEUE_DECLARE_OK_METHOD || front->reply == AMQP_EXCHANGE_DECLARE_OK_METHOD;
        bool exchange = front->reply == AMQP_EXCHANGE_DECLARE_OK_METHOD;
        char name[kMaxNameLength + 1] = "";
        if (front->slot >= 0)
            text_copy(name, handler->ring[front->slot].name);
        else
            binding_name(handler, front->binding, name);
        bool handled = false;
        if (declare && close.reply_code == kReplyPreconditionFailed && !front->passive) {
            // It exists with other attributes: declare it passively and go on using it.
            handled = passive_add(session, exchange, name);
        } else if (declare && close.reply_code == kReplyNotFound && front->passive) {
            passive_remove(session, exchange, name);  // gone meanwhile: declare it anew
            handled = true;
        }
        if (!handled) {
            if (front->slot >= 0) {
                drop_publication(handler, front->slot);
            } else if (front->binding >= 0) {
                session.subscribe_at_ms[front->binding] = now + kSubscribeRetryMs;
                printf(kLineNotConsumed, name);
            }
        }
        reopen_at = now;
    } else if (request == AMQP_BASIC_PUBLISH_METHOD && session.last_declared_slot >= 0 &&
               handler->ring[session.last_declared_slot].state == OutboundState::in_flight) {
        // A publication whose declare went through was refused.
        drop_publication(handler, session.last_declared_slot);
        reopen_at = now;
    }
    forget_channel(handler);
    session.reopen_at_ms = reopen_at;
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
        if (binding_name(handler, index, name)) {
            printf(kLineCancelled, name);
            session.subscribe_mask |= 1u << index;
            session.subscribe_at_ms[index] = 0;
        }
        break;
    }
    if (cancel.nowait) return FrameResult::more;
    amqp_basic_cancel_ok_t cancel_ok{cancel.consumer_tag};
    return send_method(handler, kChannel, AMQP_BASIC_CANCEL_OK_METHOD, &cancel_ok) ? FrameResult::more
                                                                                    : FrameResult::failed;
}

// declare-ok and consume-ok: each answers the oldest awaited request of its kind.
static FrameResult on_reply(RabbitmqHandler *handler, const amqp_method_t &method) {
    RabbitmqSession &session = handler->session;
    int32_t position = find_reply(session, method.id);
    if (position < 0) {
        fail(handler, kReasonUnexpected);
        return FrameResult::failed;
    }
    const PendingReply &request = reply_at(session, position);
    if (method.id != AMQP_BASIC_CONSUME_OK_METHOD) {
        if (request.slot >= 0) session.last_declared_slot = request.slot;
    } else if (session.consumer_count < kMaxConsumers) {
        const amqp_bytes_t &tag = static_cast<const amqp_basic_consume_ok_t *>(method.decoded)->consumer_tag;
        ConsumerEntry &consumer = session.consumers[session.consumer_count++];
        text_copy_n(consumer.tag, sizeof consumer.tag, static_cast<const char *>(tag.bytes), tag.len);
        consumer.binding = request.binding;
    }
    remove_reply(session, position);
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
        printf(kLineConnectionClosed, close->reply_code, static_cast<int>(close->reply_text.len),
               static_cast<const char *>(close->reply_text.bytes));
        amqp_connection_close_ok_t close_ok{};
        guarded(handler, [&] {
            return amqp_send_method(handler->connection, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
        });
        return FrameResult::failed;  // already said why
    }
    case AMQP_CONNECTION_BLOCKED_METHOD: {
        const auto *blocked = static_cast<const amqp_connection_blocked_t *>(method.decoded);
        if (!session.blocked)
            printf(kLineBlocked, static_cast<int>(blocked->reason.len), static_cast<const char *>(blocked->reason.bytes));
        session.blocked = true;
        handler->counters.blocked.store(true, std::memory_order_relaxed);
        return FrameResult::more;
    }
    case AMQP_CONNECTION_UNBLOCKED_METHOD: {
        if (session.blocked) printf("%s", kLineUnblocked);
        session.blocked = false;
        handler->counters.blocked.store(false, std::memory_order_relaxed);
        // Replies held back while blocked get their full time from now on.
        int64_t now = clock_monotonic_ms();
        for (int32_t i = 0; i < session.reply_count; i++)
            session.replies[(session.reply_head + i) % kMaxPendingReplies].sent_ms = now;
        return FrameResult::more;
    }
    default:
        return FrameResult::more;
    }
}

static FrameResult handle_frame(RabbitmqHandler *handler, const amqp_frame_t &frame, bool dispatch) {
    RabbitmqSession &session = handler->session;
    if (frame.channel == 0) return on_connection_frame(handler, frame);
    if (frame.channel != kChannel || !session.channel_open) return FrameResult::more;
    if (session.delivery_open) return on_content(handler, frame, dispatch);
    if (frame.frame_type != AMQP_FRAME_METHOD) {
        fail(handler, kReasonUnexpected);
        return FrameResult::failed;
    }
    const amqp_method_t &method = frame.payload.method;
    switch (method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
        const auto *deliver = static_cast<const amqp_basic_deliver_t *>(method.decoded);
        // Tag 0 never names a delivery; it marks a returned message below.
        open_delivery(session, deliver->delivery_tag, deliver->routing_key);
        return FrameResult::more;
    }
    case AMQP_BASIC_RETURN_METHOD:
        open_delivery(session, 0, amqp_empty_bytes);  // its content is read past
        return FrameResult::more;
    case AMQP_BASIC_ACK_METHOD: {
        const auto *ack = static_cast<const amqp_basic_ack_t *>(method.decoded);
        on_confirm(handler, ack->delivery_tag, ack->multiple, true);
        return FrameResult::more;
    }
    case AMQP_BASIC_NACK_METHOD: {
        const auto *nack = static_cast<const amqp_basic_nack_t *>(method.decoded);
        on_confirm(handler, nack->delivery_tag, nack->multiple, false);
        return FrameResult::more;
    }
    case AMQP_BASIC_CANCEL_METHOD:
        return on_cancel(handler, *static_cast<const amqp_basic_cancel_t *>(method.decoded));
    case AMQP_QUEUE_DECLARE_OK_METHOD:
    case AMQP_EXCHANGE_DECLARE_OK_METHOD:
    case AMQP_BASIC_CONSUME_OK_METHOD:
        return on_reply(handler, method);
    case AMQP_CHANNEL_CLOSE_METHOD:
        return on_channel_close(handler, *static_cast<const amqp_channel_close_t *>(method.decoded));
    default:
        return FrameResult::more;
    }
}

enum class ReadResult { idle, delivered, failed };

// Reads what has arrived, without waiting: librabbitmq also sends our heartbeat when one
// is due and notices a broker silent for two heartbeat intervals. Ends after one
// dispatched delivery.
static ReadResult read_frames(RabbitmqHandler *handler, bool dispatch) {
    ReadResult result = ReadResult::idle;
    for (int n = 0; n < kMaxFramesPerRead && result == ReadResult::idle; n++) {
        amqp_frame_t frame;
        timeval no_wait{0, 0};
        int status = guarded(handler, [&] {
            return amqp_simple_wait_frame_noblock(handler->connection, &frame, &no_wait);
        });
        if (status == AMQP_STATUS_TIMEOUT) break;
        if (status != AMQP_STATUS_OK) {
            fail_status(handler, status);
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
static void wait_for_input(RabbitmqHandler *handler, int timeout) {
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

// A reply the broker owes for longer than the time-out, while it does not block us, ends
// the connection.
static bool replies_in_time(RabbitmqHandler *handler) {
    RabbitmqSession &session = handler->session;
    PendingReply *front = front_reply(session);
    if (!front || session.blocked || clock_monotonic_ms() - front->sent_ms <= io_timeout_ms(handler)) return true;
    return fail(handler, kReasonNoReply);
}

// One iteration of the broker thread.
static void run_iteration(RabbitmqHandler *handler) {
    report_refusals(handler);
    if (!is_connected(handler)) {
        if (!connect_to_broker(handler)) {
            printf("%s", kLineFailed);
            pause_unless_stopped(handler, kConnectRetryPauseMs);
            return;
        }
        printf("%s", kLineConnected);
        set_connected(handler, true);
        handler->counters.connections.fetch_add(1, std::memory_order_relaxed);
    }

    RabbitmqSession &session = handler->session;
    bool ok = true;
    if (!session.channel_open && !session.blocked && clock_monotonic_ms() >= session.reopen_at_ms)
        ok = open_channel(handler) || fail(handler, kReasonChannel);
    if (ok) ok = replies_in_time(handler);
    if (ok && session.channel_open) ok = send_due_subscriptions(handler);
    if (ok && session.channel_open && !session.blocked) ok = send_queued(handler);
    ReadResult read = ReadResult::failed;
    if (ok) {
        wait_for_input(handler, kWaitMs);
        read = read_frames(handler, true);
    }
    if (read == ReadResult::failed) {
        drop_connection(handler, session.failure);
        sleep_ms(kIterationPauseMs);
        return;
    }
    release_done(handler);
    if (read == ReadResult::delivered) {
        // What the callback queued (a GPIO command's answer) goes out before the pause
        // rather than a millisecond later.
        if (session.channel_open && !session.blocked && !send_queued(handler)) {
            drop_connection(handler, session.failure);
        }
        sleep_ms(kIterationPauseMs);
    }
}

// Publications still held (queued or unconfirmed).
static int held_publications(RabbitmqHandler *handler) {
    int32_t end = ring_end(handler);
    int held = 0;
    for (int32_t slot = handler->ring_read; slot != end; slot = next_slot(slot)) {
        const OutboundCommand &entry = handler->ring[slot];
        if (entry.kind != OutboundKind::subscribe && entry.state != OutboundState::done) held++;
    }
    return held;
}

// At stop: gives what is held a short time to be sent and confirmed (deliveries that
// arrive meanwhile are left unacknowledged for the broker to deliver again), then closes
// channel and connection with a short reply time-out.
static void finish(RabbitmqHandler *handler) {
    RabbitmqSession &session = handler->session;
    if (!handler->connection) return;
    bool ok = true;
    int64_t deadline = clock_monotonic_ms() + kStopFlushMs;
    while (ok && session.channel_open && !session.blocked && held_publications(handler) > 0 && clock_monotonic_ms() < deadline) {
        ok = send_queued(handler);
        if (ok) {
            wait_for_input(handler, kStopWaitMs);
            ok = read_frames(handler, false) != ReadResult::failed;
        }
        release_done(handler);
    }
    if (ok) {
        timeval close_timeout{kCloseTimeoutS, 0};
        amqp_set_rpc_timeout(handler->connection, &close_timeout);
        if (session.channel_open)
            guarded(handler, [&] { return amqp_channel_close(handler->connection, kChannel, AMQP_REPLY_SUCCESS); });
        guarded(handler, [&] { return amqp_connection_close(handler->connection, AMQP_REPLY_SUCCESS); });
    }
    drop_connection(handler, nullptr);
}

static void *rabbitmq_handler_thread(void *arg) {
    crash_report_thread_init();
    pthread_setname_np(pthread_self(), "talvik-broker");
    RabbitmqHandler *handler = static_cast<RabbitmqHandler *>(arg);
    timespec last = clock_monotonic_now();
    while (!handler->stop_requested.load()) {
        handler->session.paused_us = 0;
        run_iteration(handler);
        timespec now = clock_monotonic_now();
        int64_t busy_us = clock_elapsed_us(last, now) - handler->session.paused_us;
        if (busy_us > handler->counters.longest_stall_us.load(std::memory_order_relaxed))
            handler->counters.longest_stall_us.store(busy_us, std::memory_order_relaxed);
        last = now;
    }
    finish(handler);
    return nullptr;
}

// --- Life cycle -----------------------------------------------------------------------

RabbitmqHandler *rabbitmq_handler_create(const char *host, int port, const char *user, const char *password) {
    // Zero-filled: empty ring and table, no connection, every lock all-zero until set up.
    RabbitmqHandler *handler = static_cast<RabbitmqHandler *>(calloc(1, sizeof(RabbitmqHandler)));
    if (!handler) return nullptr;
    text_copy(handler->host, host);
    handler->port = port;
    text_copy(handler->user, user);
    text_copy(handler->password, password);
    text_copy(handler->vhost, "/");
    handler->heartbeat_s = kDefaultHeartbeatSeconds;
    handler->guard_fd = -1;
    handler->session.last_declared_slot = -1;

    // Undo a partial set-up in one place.
    int made = 0;
    pthread_mutex_t *mutexes[] = {&handler->ring_lock, &handler->state_lock, &handler->bindings_lock,
                                  &handler->stop_lock, &handler->guard_lock};
    constexpr int kMutexes = sizeof mutexes / sizeof mutexes[0];
    for (pthread_mutex_t *mutex : mutexes) {
        if (pthread_mutex_init(mutex, nullptr) != 0) break;
        made++;
    }
    int conds = 0;
    if (made == kMutexes && pthread_cond_init(&handler->stop_cond, nullptr) == 0) conds++;
    if (conds == 1 && pthread_cond_init(&handler->guard_cond, nullptr) == 0) conds++;
    handler->wake_fd = conds == 2 ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (handler->wake_fd < 0) {
        if (conds == 2) pthread_cond_destroy(&handler->guard_cond);
        if (conds >= 1) pthread_cond_destroy(&handler->stop_cond);
        for (int i = 0; i < made; i++) pthread_mutex_destroy(mutexes[i]);
        explicit_bzero(handler->password, sizeof handler->password);
        free(handler);
        return nullptr;
    }
    return handler;
}

void rabbitmq_handler_set_vhost(RabbitmqHandler *handler, const char *vhost) {
    if (!handler || !vhost) return;
    text_copy(handler->vhost, vhost);
}

void rabbitmq_handler_set_heartbeat(RabbitmqHandler *handler, int seconds) {
    if (!handler || seconds < 1 || seconds > 600) return;
    handler->heartbeat_s = seconds;
}

static void stop_guard(RabbitmqHandler *handler) {
    if (!handler->guard_started) return;
    pthread_mutex_lock(&handler->guard_lock);
    handler->guard_quit = true;
    pthread_cond_signal(&handler->guard_cond);
    pthread_mutex_unlock(&handler->guard_lock);
    pthread_join(handler->guard_thread, nullptr);
    handler->guard_started = false;
}

int rabbitmq_handler_start(RabbitmqHandler *handler) {
    if (!handler) return -1;
    if (handler->thread_started) return EBUSY;
    handler->stop_requested.store(false);
    handler->guard_quit = false;
    int result = pthread_create(&handler->guard_thread, nullptr, send_guard_thread, handler);
    if (result != 0) return result;
    handler->guard_started = true;
    result = pthread_create(&handler->thread, nullptr, rabbitmq_handler_thread, handler);
    if (result != 0) {
        stop_guard(handler);
        return result;
    }
    handler->thread_started = true;
    return 0;
}

void rabbitmq_handler_destroy(RabbitmqHandler *handler) {
    if (!handler) return;
    pthread_mutex_lock(&handler->stop_lock);
    handler->stop_requested.store(true);
    pthread_cond_broadcast(&handler->stop_cond);
    pthread_mutex_unlock(&handler->stop_lock);
    wake_broker_thread(handler);  // ends a wait for input
    if (handler->thread_started) {
        pthread_join(handler->thread, nullptr);  // the thread closes its connection
        handler->thread_started = false;
        int unsent = held_publications(handler);
        if (unsent > 0) printf(kLineUnsent, unsent);
    }
    stop_guard(handler);
    if (handler->connection) drop_connection(handler, nullptr);

    int32_t end = ring_end(handler);
    for (int32_t slot = handler->ring_read; slot != end; slot = next_slot(slot)) free(handler->ring[slot].body);
    free(handler->session.delivery_body);

    close(handler->wake_fd);
    pthread_cond_destroy(&handler->guard_cond);
    pthread_cond_destroy(&handler->stop_cond);
    pthread_mutex_destroy(&handler->guard_lock);
    pthread_mutex_destroy(&handler->stop_lock);
    pthread_mutex_destroy(&handler->bindings_lock);
    pthread_mutex_destroy(&handler->state_lock);
    pthread_mutex_destroy(&handler->ring_lock);
    explicit_bzero(handler->password, sizeof handler->password);
    free(handler);
}

void rabbitmq_handler_stats(RabbitmqHandler *handler, RabbitmqHandlerStats *stats) {
    if (!stats) return;
    *stats = RabbitmqHandlerStats{};
    if (!handler) return;
    const RabbitmqCounters &counters = handler->counters;
    auto get = [](const std::atomic<uint64_t> &counter) { return counter.load(std::memory_order_relaxed); };
    stats->accepted = get(counters.accepted);
    stats->refused = get(counters.refused);
    stats->confirmed = get(counters.confirmed);
    stats->resent = get(counters.resent);
    stats->nacked = get(counters.nacked);
    stats->dropped = get(counters.dropped);
    stats->deliveries = get(counters.deliveries);
    stats->connections = get(counters.connections);
    stats->lost = get(counters.lost);
    stats->blocked = counters.blocked.load(std::memory_order_relaxed);
    stats->longest_stall_ms = counters.longest_stall_us.load(std::memory_order_relaxed) / 1000;
}
