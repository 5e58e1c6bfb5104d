// The broker client: one thread that owns the AMQP connection, an outbound ring that any
// thread may fill, and a table of queue bindings whose callbacks the thread runs.
//
// DESIGN
// The broker thread (rabbitmq_handler_thread) is the only caller of librabbitmq while it
// runs. Each iteration it (re)connects when needed, drains the outbound ring, waits up to
// 100 ms for one delivery and hands it to the callback whose queue name equals the
// delivery's routing key, then acknowledges it. The wait polls the connection's socket
// together with wake_fd, an eventfd that every queued request writes, so a request queued
// while the thread is idle goes out at once instead of after the rest of the wait.
//
// Threads and locks:
// - Publishers (main thread, fault detection, firmware worker, callbacks on the broker
//   thread) copy the body into a heap buffer outside any lock and move the entry into the
//   ring under ring_lock. The broker thread moves the oldest entry out under ring_lock and
//   does the network work on its own copy, so publishers never wait for the network.
// - rabbitmq_handler_subscribe (owner's thread) adds to the table under bindings_lock and
//   releases it before it queues the subscribe request under ring_lock. The broker thread
//   holds bindings_lock for the whole subscription pass of a connect sequence and for the
//   whole dispatch of one delivery, callback included: bindings_lock comes before ring_lock
//   and before everything a callback takes.
// - state_lock guards `connected`; ring_lock and state_lock are innermost.
// - stop_requested is atomic; the connect pause waits on stop_cond so destroy ends it.
// - wake_fd is written by any thread after it queued a request (outside every lock) and
//   read only by the broker thread.
#include "messaging/rabbitmq_handler.h"

#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/text.h"

// Timings of the broker thread.
static constexpr int kConnectRetryPauseMs = 5000;  // after a failed connect sequence
static constexpr int kConsumeWaitUs = 100000;      // longest wait for one delivery
static constexpr int kIterationPauseMs = 1;        // after a delivery, teardown or failed publish

// Connection parameters of the login.
static constexpr amqp_channel_t kChannel = 1;
static constexpr int kChannelMax = 0;
static constexpr int kFrameMax = 131072;
static constexpr int kHeartbeat = 0;

static void sleep_for_ms(int ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Sleeps up to `ms` milliseconds, returning early once stop_requested is set.
static void pause_unless_stopped(RabbitmqHandler *handler, int ms) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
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

// --- The outbound ring --------------------------------------------------------------

// Moves *entry into the ring. false (entry untouched) when the ring is full or its body
// would take the queued bytes beyond kMaxQueuedBodyBytes.
static bool ring_push(RabbitmqHandler *handler, const OutboundCommand &entry) {
    pthread_mutex_lock(&handler->ring_lock);
    bool full = (handler->ring_write + 1) % kOutboundRingSlots == handler->ring_read;
    bool too_many_bytes = entry.length > kMaxQueuedBodyBytes - handler->ring_bytes;
    if (full || too_many_bytes) {
        pthread_mutex_unlock(&handler->ring_lock);
        return false;
    }
    handler->ring[handler->ring_write] = entry;
    handler->ring_write = (handler->ring_write + 1) % kOutboundRingSlots;
    handler->ring_bytes += entry.length;
    pthread_mutex_unlock(&handler->ring_lock);
    return true;
}

// Moves the oldest entry out of the ring into *out; the caller then owns its body. false
// when the ring is empty.
static bool ring_pop(RabbitmqHandler *handler, OutboundCommand *out) {
    pthread_mutex_lock(&handler->ring_lock);
    if (handler->ring_read == handler->ring_write) {
        pthread_mutex_unlock(&handler->ring_lock);
        return false;
    }
    OutboundCommand &slot = handler->ring[handler->ring_read];
    *out = slot;
    slot.body = nullptr;
    slot.length = 0;
    handler->ring_read = (handler->ring_read + 1) % kOutboundRingSlots;
    handler->ring_bytes -= out->length;
    pthread_mutex_unlock(&handler->ring_lock);
    return true;
}

// Ends the broker thread's consume wait (or makes its next one return at once).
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
    OutboundCommand entry;
    entry.kind = kind;
    text_copy(entry.name, name);
    entry.body = nullptr;
    entry.length = 0;
    if (kind != OutboundKind::subscribe) {
        entry.body = static_cast<char *>(malloc(length + 1));
        if (!entry.body) return -1;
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

// --- Subscriptions ------------------------------------------------------------------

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

// --- The connection (broker thread only) ------------------------------------------------

static bool rpc_ok(amqp_connection_state_t connection) {
    return amqp_get_rpc_reply(connection).reply_type == AMQP_RESPONSE_NORMAL;
}

// Declares queue `name` and starts consuming it with explicit acknowledgements.
static bool subscribe_on_connection(amqp_connection_state_t connection, const char *name) {
    amqp_queue_declare(connection, kChannel, amqp_cstring_bytes(name), 0, 0, 0, 0, amqp_empty_table);
    if (!rpc_ok(connection)) return false;
    amqp_basic_consume(connection, kChannel, amqp_cstring_bytes(name), amqp_empty_bytes, 0, 0, 0,
                       amqp_empty_table);
    return rpc_ok(connection);
}

// Clears `connected` and closes and destroys the connection, ignoring every result.
static void teardown(RabbitmqHandler *handler) {
    set_connected(handler, false);
    if (handler->connection) {
        amqp_channel_close(handler->connection, kChannel, AMQP_REPLY_SUCCESS);
        amqp_connection_close(handler->connection, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(handler->connection);
        handler->connection = nullptr;
        handler->socket = nullptr;
    }
}

// Opens the socket, logs in and opens the channel. On failure the half-made connection
// is destroyed without close calls and false is returned.
static bool connect_to_broker(RabbitmqHandler *handler) {
    if (handler->connection) teardown(handler);  // given up after a failed subscription

    handler->connection = amqp_new_connection();
    bool ok = handler->connection != nullptr;
    if (ok) {
        handler->socket = amqp_tcp_socket_new(handler->connection);
        ok = handler->socket != nullptr;
    }
    if (ok) ok = amqp_socket_open(handler->socket, handler->host, handler->port) == 0;
    if (ok) {
        amqp_rpc_reply_t reply = amqp_login(handler->connection, handler->vhost, kChannelMax, kFrameMax,
                                            kHeartbeat, AMQP_SASL_METHOD_PLAIN, handler->user, handler->password);
        ok = reply.reply_type == AMQP_RESPONSE_NORMAL;
    }
    if (ok) {
        amqp_channel_open(handler->connection, kChannel);
        ok = rpc_ok(handler->connection);
    }
    if (!ok && handler->connection) {
        amqp_destroy_connection(handler->connection);  // releases the socket object too
        handler->connection = nullptr;
        handler->socket = nullptr;
    }
    return ok;
}

// Consumes every bound queue in table order; stops at the first failure and clears
// `connected` (the connection is torn down at the next connect sequence).
static void subscribe_bindings(RabbitmqHandler *handler) {
    pthread_mutex_lock(&handler->bindings_lock);
    bool ok = true;
    for (int i = 0; i < handler->binding_count && ok; i++)
        ok = subscribe_on_connection(handler->connection, handler->bindings[i].name);
    pthread_mutex_unlock(&handler->bindings_lock);
    if (!ok) set_connected(handler, false);
}

// Publishes one entry; the result of amqp_basic_publish (0 when the frames were sent).
// The declare that makes sure the queue or exchange exists is not checked.
static int send_publication(RabbitmqHandler *handler, const OutboundCommand &entry) {
    amqp_connection_state_t connection = handler->connection;
    amqp_bytes_t name = amqp_cstring_bytes(entry.name);
    amqp_bytes_t exchange = amqp_empty_bytes;
    amqp_bytes_t routing_key = amqp_empty_bytes;
    if (entry.kind == OutboundKind::publish_to_queue) {
        amqp_queue_declare(connection, kChannel, name, 0, 0, 0, 0, amqp_empty_table);
        routing_key = name;
    } else {
        amqp_exchange_declare(connection, kChannel, name, amqp_cstring_bytes("fanout"), 0, 0, 0, 0,
                              amqp_empty_table);
        exchange = name;
    }
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;  // 0x9000
    properties.content_type = amqp_cstring_bytes("text/plain");
    properties.delivery_mode = 2;  // persistent
    amqp_bytes_t body{entry.length, entry.body};
    return amqp_basic_publish(connection, kChannel, exchange, routing_key, 0, 0, &properties, body);
}

// Carries out every queued request in order. false when a publish failed: the connection
// has then been torn down, that entry dropped and the rest left queued.
static bool drain_ring(RabbitmqHandler *handler) {
    OutboundCommand entry;
    while (ring_pop(handler, &entry)) {
        if (entry.kind == OutboundKind::subscribe) {
            if (!subscribe_on_connection(handler->connection, entry.name)) set_connected(handler, false);
            continue;
        }
        int status = send_publication(handler, entry);
        free(entry.body);
        if (status != AMQP_STATUS_OK) {
            teardown(handler);
            return false;
        }
    }
    return true;
}

// Runs the callback bound to the delivery's routing key (if any) under bindings_lock,
// then acknowledges the delivery.
static void dispatch(RabbitmqHandler *handler, amqp_envelope_t &envelope) {
    const amqp_bytes_t &key = envelope.routing_key;
    pthread_mutex_lock(&handler->bindings_lock);
    if (handler->binding_count > 0 && key.len > 0) {
        for (int i = 0; i < handler->binding_count; i++) {
            const QueueBinding &binding = handler->bindings[i];
            if (strlen(binding.name) == key.len && memcmp(binding.name, key.bytes, key.len) == 0) {
                MessageBody body{envelope.message.body.len, static_cast<const char *>(envelope.message.body.bytes)};
                binding.callback(&body, binding.user_data);
                break;
            }
        }
    }
    pthread_mutex_unlock(&handler->bindings_lock);
    amqp_basic_ack(handler->connection, kChannel, envelope.delivery_tag, 0);
}

// Waits up to kConsumeWaitUs for something to read on the connection or for a wake-up.
// true when the connection has something to read (or failed: the read then tells);
// false after a time-out or a wake-up, which end the iteration like a consume time-out.
static bool wait_for_input(RabbitmqHandler *handler) {
    amqp_connection_state_t connection = handler->connection;
    // Frames librabbitmq has already read are not seen by poll.
    if (amqp_frames_enqueued(connection) || amqp_data_in_buffer(connection)) return true;
    pollfd fds[2] = {{amqp_get_sockfd(connection), POLLIN, 0}, {handler->wake_fd, POLLIN, 0}};
    int ready = poll(fds, 2, kConsumeWaitUs / 1000);
    if (ready < 0) return errno != EINTR;  // a broken socket shows itself in the read
    if (fds[1].revents & POLLIN) {
        uint64_t count;
        if (read(handler->wake_fd, &count, sizeof count) == sizeof count) handler->wakeups.fetch_add(1);
    }
    return fds[0].revents != 0;
}

// One iteration of the broker thread.
static void run_iteration(RabbitmqHandler *handler) {
    if (!is_connected(handler)) {
        if (!connect_to_broker(handler)) {
            printf("Failed to connect to RabbitMQ server\n");
            pause_unless_stopped(handler, kConnectRetryPauseMs);
            return;
        }
        printf("Connected to RabbitMQ server\n");
        set_connected(handler, true);
        subscribe_bindings(handler);
    }

    if (!drain_ring(handler)) {
        sleep_for_ms(kIterationPauseMs);
        return;
    }

    amqp_maybe_release_buffers(handler->connection);
    if (!wait_for_input(handler)) return;  // nothing arrived, or a request to carry out
    amqp_envelope_t envelope{};
    timeval wait{0, kConsumeWaitUs};
    amqp_rpc_reply_t reply = amqp_consume_message(handler->connection, &envelope, &wait, 0);
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT)
        return;  // nothing arrived
    bool delivered = reply.reply_type == AMQP_RESPONSE_NORMAL;
    if (delivered) dispatch(handler, envelope);
    // Also frees what a delivery read only in part had allocated.
    amqp_destroy_envelope(&envelope);
    if (!delivered) teardown(handler);
    sleep_for_ms(kIterationPauseMs);
}

static void *rabbitmq_handler_thread(void *arg) {
    RabbitmqHandler *handler = static_cast<RabbitmqHandler *>(arg);
    while (!handler->stop_requested.load()) run_iteration(handler);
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

    // Undo a partial set-up in one place.
    int made = 0;
    pthread_mutex_t *mutexes[] = {&handler->ring_lock, &handler->state_lock, &handler->bindings_lock,
                                  &handler->stop_lock};
    for (pthread_mutex_t *mutex : mutexes) {
        if (pthread_mutex_init(mutex, nullptr) != 0) break;
        made++;
    }
    bool cond_made = made == 4 && pthread_cond_init(&handler->stop_cond, nullptr) == 0;
    handler->wake_fd = cond_made ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (handler->wake_fd < 0) {
        if (cond_made) pthread_cond_destroy(&handler->stop_cond);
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

int rabbitmq_handler_start(RabbitmqHandler *handler) {
    if (!handler) return -1;
    if (handler->thread_started) return EBUSY;
    handler->stop_requested.store(false);
    int result = pthread_create(&handler->thread, nullptr, rabbitmq_handler_thread, handler);
    if (result == 0) handler->thread_started = true;
    return result;
}

void rabbitmq_handler_destroy(RabbitmqHandler *handler) {
    if (!handler) return;
    pthread_mutex_lock(&handler->stop_lock);
    handler->stop_requested.store(true);
    pthread_cond_broadcast(&handler->stop_cond);
    pthread_mutex_unlock(&handler->stop_lock);
    wake_broker_thread(handler);  // ends a consume wait
    if (handler->thread_started) {
        pthread_join(handler->thread, nullptr);
        handler->thread_started = false;
    }

    if (handler->connection) {
        amqp_channel_close(handler->connection, kChannel, AMQP_REPLY_SUCCESS);
        amqp_connection_close(handler->connection, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(handler->connection);
        handler->connection = nullptr;
    }

    OutboundCommand entry;
    while (ring_pop(handler, &entry)) free(entry.body);

    close(handler->wake_fd);
    pthread_cond_destroy(&handler->stop_cond);
    pthread_mutex_destroy(&handler->stop_lock);
    pthread_mutex_destroy(&handler->bindings_lock);
    pthread_mutex_destroy(&handler->state_lock);
    pthread_mutex_destroy(&handler->ring_lock);
    explicit_bzero(handler->password, sizeof handler->password);
    free(handler);
}
