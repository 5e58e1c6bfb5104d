// RabbitmqHandler: the agent's only link to the local AMQP 0-9-1 broker. One thread of
// its own owns the librabbitmq connection: it connects and logs in, keeps every bound
// queue consumed across reconnections, sends what other threads have queued in the
// outbound ring, and hands each delivery to the callback bound to its queue.
//
// Other threads never touch the connection: publish and subscribe only copy a request
// into the outbound ring or the binding table under short locks and return at once.
//
// Locks: bindings_lock (held by the broker thread while a callback runs, so it comes
// before everything a callback takes), ring_lock and state_lock (innermost). A callback
// must not call rabbitmq_handler_subscribe.
#pragma once
#include <amqp.h>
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

// One queued request. Moved into and out of the ring under ring_lock; the body buffer
// belongs to whoever holds the entry (the ring, then the broker thread, which frees it).
struct OutboundCommand {
    OutboundKind kind;
    char name[kMaxNameLength + 1];  // queue or exchange name, NUL-terminated
    char *body;                     // length bytes and a NUL (malloc); nullptr for subscribe
    size_t length;                  // body bytes, without the NUL
};

// One subscription: deliveries whose routing key equals `name` go to `callback`.
struct QueueBinding {
    char name[kMaxNameLength + 1];
    QueueCallback callback;
    void *user_data;
};

struct RabbitmqHandler {
    char host[256];                        // broker host, at most 255 characters
    int32_t port;
    char user[256];
    char password[256];                    // never printed
    char vhost[kMaxVhostLength + 1];       // "/" unless set before start
    amqp_connection_state_t connection;    // broker thread only (and destroy after join)
    amqp_socket_t *socket;                 // owned by `connection`
    bool connected;                        // guarded by state_lock
    pthread_t thread;
    bool thread_started;                   // `thread` is valid and not yet joined
    std::atomic<bool> stop_requested;
    OutboundCommand ring[kOutboundRingSlots];  // guarded by ring_lock
    int32_t ring_read;                     // oldest queued entry; guarded by ring_lock
    int32_t ring_write;                    // next free entry; guarded by ring_lock
    size_t ring_bytes;                     // body bytes queued; guarded by ring_lock
    pthread_mutex_t ring_lock;
    pthread_mutex_t state_lock;
    QueueBinding bindings[kMaxBindings];   // guarded by bindings_lock
    int32_t binding_count;                 // guarded by bindings_lock
    pthread_mutex_t bindings_lock;
    // The connect pause waits on stop_cond so that destroy can end it at once.
    pthread_mutex_t stop_lock;
    pthread_cond_t stop_cond;
    // An eventfd written after each queued request (and by destroy): the broker thread
    // waits for it together with the connection's socket, so a request does not sit out
    // the rest of the 100 ms consume wait.
    int wake_fd;
    std::atomic<uint32_t> wakeups;  // consume waits ended early by wake_fd (diagnostics)
};

// A new handler for the broker at host:port with the login user/password (each cut to
// 255 characters), virtual host "/". Not connected yet. nullptr on failure.
RabbitmqHandler *rabbitmq_handler_create(const char *host, int port, const char *user, const char *password);

// Sets the virtual host used by later connection attempts (cut to 255 characters). Called
// before rabbitmq_handler_start. A null handler or vhost is ignored.
void rabbitmq_handler_set_vhost(RabbitmqHandler *handler, const char *vhost);

// Starts the broker thread. -1 for a null handler, else the thread-creation result (EBUSY
// when the thread already runs).
int rabbitmq_handler_start(RabbitmqHandler *handler);

// Stops and joins the broker thread (within about 5 s, even during a connect pause),
// closes the connection and frees the handler with every request still queued. nullptr is
// ignored. Called by the handler's owner, never from a callback.
void rabbitmq_handler_destroy(RabbitmqHandler *handler);

// Binds callback/user_data to queue `name` (a new binding also queues a subscribe request
// and wakes the broker thread). 0 when bound or rebound; -1 for a missing
// argument or a full ring; -2 when the table already holds kMaxBindings bindings. Any
// thread but the broker thread (takes bindings_lock, then ring_lock).
int rabbitmq_handler_subscribe(RabbitmqHandler *handler, const char *name, QueueCallback callback,
                               void *user_data);

// Queues `length` bytes of body for publication to queue `name` (default exchange) or to
// fanout exchange `name` and wakes the broker thread. The body is copied; the caller's
// buffer is not used after the call. 0 when queued, -1 otherwise (missing argument, body longer than kMaxBodyLength,
// ring full, or kMaxQueuedBodyBytes reached). Any thread, callbacks included (takes
// ring_lock only).
int rabbitmq_handler_publish(RabbitmqHandler *handler, const char *name, const char *body, size_t length);
int rabbitmq_handler_publish_fanout(RabbitmqHandler *handler, const char *name, const char *body,
                                    size_t length);

// Number of requests waiting in the outbound ring (takes ring_lock). For tests and
// diagnostics; 0 for a null handler.
int rabbitmq_handler_queued(RabbitmqHandler *handler);
