// The broker client: one thread that owns the AMQP connection, an outbound ring that any
// thread may fill, and a table of queue bindings whose callbacks the thread runs. This
// file holds the client's life cycle (create, start, destroy, counters) and the broker
// thread's loop; the parts it drives are files of their own:
//   send_guard         a second thread that ends a library call outlasting the time-out
//   outbound_ring      requests queued by any thread, sent in order, confirmed by the broker
//   subscriptions      the binding table and the dispatch of a delivery to its callback
//   broker_connection  connect, login, channel 1 in confirm mode, giving a connection up
//   broker_requests    declares, consumes and publications on channel 1 and their replies
//   broker_frames      reading what the broker sends: deliveries, confirms, replies, closes
// The record they share is rabbitmq_handler_internal.h; callers see only the opaque
// handle of rabbitmq_handler.h.
//
// DESIGN
// The broker thread (rabbitmq_handler_thread) is the only caller of librabbitmq while it
// runs. Each iteration it (re)connects when needed, sends what the ring holds, waits up
// to 100 ms for input (or for wake_fd, an eventfd every queued request writes) and reads
// the frames that arrived, dispatching at most one delivery to the callback whose queue
// name equals the delivery's routing key and acknowledging it after the callback.
//
// Nothing on the connection is waited for synchronously once it is up (broker_requests):
// the thread keeps reading, and dispatching commands, while the broker holds back a reply.
// The waits that remain are bounded:
//   - connect, login handshake, channel open and confirm.select time out after the
//     heartbeat interval (10 s);
//   - the broker's heartbeats are checked by librabbitmq each time the thread reads, at
//     least every 100 ms, and ours are sent from there too, at the interval negotiated
//     (the broker may ask for a shorter one than ours); while a callback holds the thread
//     the send guard sends them (send_guard_keepalive_begin); a silent broker is given up
//     after two intervals;
//   - the channel takes one unacknowledged delivery at a time (broker_connection), so a
//     broker that froze is noticed right after the callback that runs, whatever else waits
//     in its queues;
//   - a reply that has not come within the interval (publishing not blocked) ends the
//     connection;
//   - writes go through librabbitmq, which waits without limit for a socket that does not
//     drain; the send guard shuts the socket down when one call takes longer than the
//     interval, which makes the call fail.
// After an error the connection is destroyed without a closing handshake.
//
// Publications are confirmed (confirm.select on their channel) and leave their ring only
// once the broker has confirmed them; what was sent but not confirmed when a connection or
// channel ends is sent again, in ring order (outbound_ring).
//
// The traffic runs in two lanes, each with a ring and a channel of its own: the agent's
// own publications, subscriptions and consumers on channel 1, and, with the uplink copy on
// (rabbitmq_handler_set_uplink), the copies on channel 2. A copy enters the copies' ring
// when its publication enters the own ring, and from there on it is confirmed, sent again
// and dropped on its own channel: a copy the broker refuses closes channel 2 only, and a
// full copies' ring drops the copy, never its original.
//
// Threads and locks (the order: bindings_lock, then ring_lock innermost;
// guard_lock and the stop flag's lock are leaves of their own):
// - Publishers (main thread, fault detection, firmware worker, callbacks on the broker
//   thread) take ring_lock only, briefly (outbound_ring).
// - The owner's subscribe takes bindings_lock, then ring_lock; the broker thread holds
//   bindings_lock for the whole dispatch of one delivery, callback included, so it comes
//   before everything a callback takes (subscriptions).
// - guard_lock guards the send guard's fields (send_guard).
// - stop_requested is atomic; the connect pause waits on the stop flag, so destroy ends
//   it at once.
// - counters.busy_until_us tells the agent's health watch that the thread is in a bounded
//   step (a connect attempt, the pause after it, a callback within its owner's bound);
//   elsewhere only completed iterations count as its progress.
// - wake_fd is written by any thread after it queued a request (outside every lock) and
//   read only by the broker thread.
// - `session` is the broker thread's alone; `counters` are relaxed atomics any thread reads.
#include "broker/rabbitmq_handler.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "broker/broker_connection.h"
#include "broker/broker_frames.h"
#include "broker/broker_requests.h"
#include "broker/outbound_ring.h"
#include "broker/rabbitmq_handler_internal.h"
#include "broker/send_guard.h"
#include "broker/subscriptions.h"
#include "util/boot_identity.h"
#include "util/clock.h"
#include "util/crash_report_thread.h"
#include "util/log.h"
#include "util/text.h"
#include "util/uplink_names.h"

// Timings of the broker thread.
static constexpr int kConnectRetryPauseMs = 5000;   // after a failed connect sequence
static constexpr int kWaitMs = 100;                 // longest wait for input in one iteration
static constexpr int kIterationPauseMs = 1;         // after a delivery or a lost connection
static constexpr int kStopFlushMs = 2000;           // at stop: time to send and confirm what is held
static constexpr int kStopWaitMs = 50;              // wait for input while flushing at stop
static constexpr int kCloseTimeoutS = 1;            // reply time-out of the closing handshake at stop
static constexpr int kConnectSteps = 5;             // socket, login, channel, confirm mode, prefetch
static constexpr int kStepSlackMs = 1000;           // beyond a step's time-out (the send guard's slack)
static constexpr int32_t kMaxCallbackBoundMs = 3600 * 1000;

// Lines of the broker thread (standard output): the connection's normal life, and what
// destroy dropped (docs/protocol.md lists them).
static constexpr const char *kLineConnected = "Connected to RabbitMQ server";
static constexpr const char *kLineFailed = "Failed to connect to RabbitMQ server";
static constexpr const char *kLineUnsent = "Warning: RabbitMQ client stopped with %d messages not confirmed";
static constexpr const char *kLineUnsentCopies = "Warning: RabbitMQ client stopped with %d uplink copies not confirmed";
static constexpr const char *kLineHeartbeat = "RabbitMQ heartbeat negotiated: %d s";
static constexpr const char *kLineNoHeartbeat = "RabbitMQ heartbeat negotiated: none";

// Sleeps up to `ms` milliseconds, returning early once stop_requested is set. The time
// is counted as a pause, not as a stall of the thread.
static void pause_unless_stopped(RabbitmqHandler *handler, int ms) {
    int64_t start_us = clock_monotonic_us();
    rabbitmq_busy_begin(handler, start_us, ms + kStepSlackMs);
    stop_flag_wait_until(handler->stop, start_us + static_cast<int64_t>(ms) * 1000);
    rabbitmq_busy_end(handler);
    handler->session.paused_us += clock_monotonic_us() - start_us;
}

// A connect attempt: each of its steps ends within the network time-out (and the send
// guard's slack), so the attempt as a whole counts as progress for that long.
static bool connect_attempt(RabbitmqHandler *handler) {
    rabbitmq_busy_begin(handler, clock_monotonic_us(), kConnectSteps * (broker_io_timeout_ms(handler) + kStepSlackMs));
    bool connected = broker_connection_open(handler);
    rabbitmq_busy_end(handler);
    return connected;
}

// The heartbeat interval the broker and the agent agreed on (the shorter of the two
// asked for, or the agent's when the broker asks for none), once, and again should
// another connection agree on another one.
static void report_heartbeat(RabbitmqHandler *handler) {
    int heartbeat_s = amqp_get_heartbeat(handler->connection);
    if (heartbeat_s == handler->session.logged_heartbeat_s) return;
    handler->session.logged_heartbeat_s = heartbeat_s;
    if (heartbeat_s > 0)
        log_line(LOG_INFO, kLineHeartbeat, heartbeat_s);
    else
        log_line(LOG_INFO, "%s", kLineNoHeartbeat);
}

// A reply the broker owes on either channel for longer than the time-out, while it does
// not block us, ends the connection.
static bool replies_in_time(RabbitmqHandler *handler) {
    if (handler->session.blocked) return true;
    int64_t now = clock_monotonic_ms();
    for (Lane lane : kAllLanes) {
        PendingReply *front = broker_requests_front(lane_session(handler, lane));
        if (front && now - front->sent_ms > broker_io_timeout_ms(handler))
            return broker_connection_fail(handler, kReasonNoReply);
    }
    return true;
}

// Opens the lanes' channels that are closed and due (the copies' only with the uplink on).
static bool open_due_channels(RabbitmqHandler *handler) {
    int64_t now = clock_monotonic_ms();
    for (Lane lane : kAllLanes) {
        if (lane == Lane::copies && !uplink_on(handler)) continue;
        LaneSession &channel = lane_session(handler, lane);
        if (channel.channel_open || handler->session.blocked || now < channel.reopen_at_ms) continue;
        if (!broker_connection_open_channel(handler, lane)) return broker_connection_fail(handler, kReasonChannel);
    }
    return true;
}

// Sends what the lanes hold, as far as their windows allow (nothing while the broker
// blocks publishing). false when the connection failed.
static bool send_lanes(RabbitmqHandler *handler) {
    if (handler->session.blocked) return true;
    for (Lane lane : kAllLanes)
        if (lane_session(handler, lane).channel_open && !broker_requests_send_queued(handler, lane)) return false;
    return true;
}

static void release_lanes(RabbitmqHandler *handler) {
    for (Lane lane : kAllLanes) outbound_ring_release_done(handler, lane);
}

// Publications still held in the lanes whose channel is open (and can send them).
static int held_sendable(RabbitmqHandler *handler) {
    int held = 0;
    for (Lane lane : kAllLanes)
        if (lane_session(handler, lane).channel_open) held += outbound_ring_held_publications(handler, lane);
    return held;
}

// One iteration of the broker thread.
static void run_iteration(RabbitmqHandler *handler) {
    outbound_ring_report_refusals(handler);
    if (!broker_connection_is_up(handler)) {
        handler->counters.retrying.store(true, std::memory_order_relaxed);
        if (!connect_attempt(handler)) {
            log_line(LOG_INFO, "%s", kLineFailed);
            pause_unless_stopped(handler, kConnectRetryPauseMs);
            return;
        }
        log_line(LOG_INFO, "%s", kLineConnected);
        report_heartbeat(handler);
        broker_connection_set_up(handler, true);
        handler->counters.retrying.store(false, std::memory_order_relaxed);
        handler->counters.connections.fetch_add(1, std::memory_order_relaxed);
    }

    RabbitmqSession &session = handler->session;
    bool ok = open_due_channels(handler);
    if (ok) ok = replies_in_time(handler);
    if (ok && lane_session(handler, Lane::own).channel_open) ok = broker_requests_send_due_subscriptions(handler);
    if (ok) ok = send_lanes(handler);
    ReadResult read = ReadResult::failed;
    if (ok) {
        broker_frames_wait(handler, kWaitMs);
        read = broker_frames_read(handler, true);
    }
    if (read == ReadResult::failed) {
        broker_connection_drop(handler, session.failure);
        sleep_ms(kIterationPauseMs);
        return;
    }
    release_lanes(handler);
    if (read == ReadResult::delivered) {
        // What the callback queued (a GPIO command's answer) goes out before the pause
        // rather than a millisecond later.
        if (!send_lanes(handler)) broker_connection_drop(handler, session.failure);
        sleep_ms(kIterationPauseMs);
    }
}

// At stop: gives what is held a short time to be sent and confirmed (deliveries that
// arrive meanwhile are left unacknowledged for the broker to deliver again), then closes
// channel and connection with a short reply time-out.
static void finish(RabbitmqHandler *handler) {
    RabbitmqSession &session = handler->session;
    if (!handler->connection) return;
    bool ok = true;
    int64_t deadline = clock_monotonic_ms() + kStopFlushMs;
    while (ok && !session.blocked && held_sendable(handler) > 0 && clock_monotonic_ms() < deadline) {
        ok = send_lanes(handler);
        if (ok) {
            broker_frames_wait(handler, kStopWaitMs);
            ok = broker_frames_read(handler, false) != ReadResult::failed;
        }
        release_lanes(handler);
    }
    if (ok) {
        timeval close_timeout{kCloseTimeoutS, 0};
        amqp_set_rpc_timeout(handler->connection, &close_timeout);
        for (Lane lane : {Lane::copies, Lane::own}) {
            if (!lane_session(handler, lane).channel_open) continue;
            send_guard_call(handler, [&] {
                return amqp_channel_close(handler->connection, lane_channel(lane), AMQP_REPLY_SUCCESS);
            });
        }
        send_guard_call(handler, [&] { return amqp_connection_close(handler->connection, AMQP_REPLY_SUCCESS); });
    }
    broker_connection_drop(handler, nullptr);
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
        handler->counters.iterations.fetch_add(1, std::memory_order_relaxed);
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
    for (Lane lane : kAllLanes) lane_session(handler, lane).last_declared_slot = -1;
    handler->keepalive_fd = -1;
    handler->session.logged_heartbeat_s = -1;

    // Undo a partial set-up in one place.
    int made = 0;
    pthread_mutex_t *mutexes[] = {&handler->ring_lock, &handler->bindings_lock, &handler->stop.lock,
                                  &handler->guard_lock};
    constexpr int kMutexes = sizeof mutexes / sizeof mutexes[0];
    for (pthread_mutex_t *mutex : mutexes) {
        if (pthread_mutex_init(mutex, nullptr) != 0) break;
        made++;
    }
    int conds = 0;
    if (made == kMutexes && pthread_cond_init(&handler->stop.wake, nullptr) == 0) conds++;
    if (conds == 1 && pthread_cond_init(&handler->guard_cond, nullptr) == 0) conds++;
    handler->wake_fd = conds == 2 ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (handler->wake_fd < 0) {
        if (conds == 2) pthread_cond_destroy(&handler->guard_cond);
        if (conds >= 1) pthread_cond_destroy(&handler->stop.wake);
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

void rabbitmq_handler_set_callback_bound(RabbitmqHandler *handler, int32_t milliseconds) {
    if (!handler || milliseconds < 0 || milliseconds > kMaxCallbackBoundMs) return;
    handler->callback_bound_ms = milliseconds;
}

int rabbitmq_handler_set_uplink(RabbitmqHandler *handler, const char *exchange, const char *board_id) {
    if (!handler || !exchange || !board_id || handler->thread_started) return -1;
    if (uplink_exchange_problem(exchange) != nullptr || !uplink_board_id_ok(board_id)) return -1;
    text_copy(handler->uplink_exchange, exchange);
    text_copy(handler->uplink_board, board_id);
    boot_identity_new(handler->uplink_boot);
    return 0;
}

int rabbitmq_handler_set_uplink_fanout_every(RabbitmqHandler *handler, int every) {
    if (!handler || handler->thread_started || every < 1) return -1;
    handler->uplink_fanout_every = every;
    return 0;
}

int rabbitmq_handler_limit_queue(RabbitmqHandler *handler, const char *name, int64_t max_messages, int64_t max_bytes) {
    if (!handler || !name || max_messages < 0 || max_bytes < 0 || handler->thread_started) return -1;
    QueueLimit *limit = nullptr;
    for (int32_t i = 0; i < handler->queue_limit_count && !limit; i++)
        if (strncmp(handler->queue_limits[i].name, name, kMaxNameLength) == 0) limit = &handler->queue_limits[i];
    if (!limit) {
        if (handler->queue_limit_count >= kMaxQueueLimits) return -1;
        limit = &handler->queue_limits[handler->queue_limit_count++];
        text_copy(limit->name, name);
    }
    limit->max_messages = max_messages;
    limit->max_bytes = max_bytes;
    return 0;
}

int rabbitmq_handler_start(RabbitmqHandler *handler) {
    if (!handler) return -1;
    if (handler->thread_started) return EBUSY;
    handler->stop_requested.store(false);
    int result = send_guard_start(handler);
    if (result != 0) return result;
    result = pthread_create(&handler->thread, nullptr, rabbitmq_handler_thread, handler);
    if (result != 0) {
        send_guard_stop(handler);
        return result;
    }
    handler->thread_started = true;
    return 0;
}

void rabbitmq_handler_destroy(RabbitmqHandler *handler) {
    if (!handler) return;
    handler->stop_requested.store(true);
    stop_flag_raise(handler->stop);
    outbound_ring_wake(handler);  // ends a wait for input
    if (handler->thread_started) {
        pthread_join(handler->thread, nullptr);  // the thread closes its connection
        handler->thread_started = false;
        int unsent = outbound_ring_held_publications(handler, Lane::own);
        if (unsent > 0) log_line(LOG_INFO, kLineUnsent, unsent);
        int unsent_copies = outbound_ring_held_publications(handler, Lane::copies);
        if (unsent_copies > 0) log_line(LOG_INFO, kLineUnsentCopies, unsent_copies);
    }
    send_guard_stop(handler);
    if (handler->connection) broker_connection_drop(handler, nullptr);

    outbound_ring_free_all(handler);
    free(handler->session.delivery_body);

    close(handler->wake_fd);
    pthread_cond_destroy(&handler->guard_cond);
    pthread_cond_destroy(&handler->stop.wake);
    pthread_mutex_destroy(&handler->guard_lock);
    pthread_mutex_destroy(&handler->stop.lock);
    pthread_mutex_destroy(&handler->bindings_lock);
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
    const LaneCounters &own = counters.lanes[lane_index(Lane::own)];
    stats->accepted = get(own.accepted);
    stats->refused = get(own.refused);
    stats->confirmed = get(own.confirmed);
    stats->resent = get(own.resent);
    stats->nacked = get(own.nacked);
    stats->dropped = get(own.dropped);
    const LaneCounters &copies = counters.lanes[lane_index(Lane::copies)];
    stats->copies_accepted = get(copies.accepted);
    stats->copies_dropped_full = get(copies.refused);
    stats->copies_confirmed = get(copies.confirmed);
    stats->copies_resent = get(copies.resent);
    stats->copies_nacked = get(copies.nacked);
    stats->copies_refused = get(copies.dropped);
    pthread_mutex_lock(&handler->ring_lock);
    const OutboundRing &copy_ring = lane_ring(handler, Lane::copies);
    stats->copies_held = (copy_ring.write - copy_ring.read + kOutboundRingEntries) % kOutboundRingEntries;
    pthread_mutex_unlock(&handler->ring_lock);
    stats->deliveries = get(counters.deliveries);
    stats->connections = get(counters.connections);
    stats->lost = get(counters.lost);
    stats->blocked = counters.blocked.load(std::memory_order_relaxed);
    stats->longest_stall_ms = counters.longest_stall_us.load(std::memory_order_relaxed) / 1000;
    stats->iterations = get(counters.iterations);
    stats->connected = counters.connected.load(std::memory_order_relaxed);
    stats->retrying = counters.retrying.load(std::memory_order_relaxed);
    stats->last_callback_us = counters.last_callback_us.load(std::memory_order_relaxed);
    stats->busy_until_us = counters.busy_until_us.load(std::memory_order_relaxed);
    stats->keepalives = get(counters.keepalives);
    stats->repeats_skipped = get(counters.repeats_skipped);
}

static int publish_to_queue(void *handler, const char *queue, const char *body, size_t length) {
    return rabbitmq_handler_publish(static_cast<RabbitmqHandler *>(handler), queue, body, length);
}

Publisher rabbitmq_handler_publisher(RabbitmqHandler *handler) { return Publisher{publish_to_queue, handler}; }

static int publish_bulk_to_queue(void *handler, const char *queue, const char *body, size_t length) {
    return rabbitmq_handler_publish_bulk(static_cast<RabbitmqHandler *>(handler), queue, body, length);
}

Publisher rabbitmq_handler_bulk_publisher(RabbitmqHandler *handler) { return Publisher{publish_bulk_to_queue, handler}; }
