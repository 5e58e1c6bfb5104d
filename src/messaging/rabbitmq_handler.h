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
#include <cstddef>
#include <cstdint>

// Outbound ring slots; the ring holds at most kOutboundRingSlots - 1 requests.
inline constexpr int kOutboundRingSlots = 1000;
// Subscriptions the handler can hold.
inline constexpr int kMaxBindings = 16;
// Longest queue or exchange name; longer names are cut.
inline constexpr size_t kMaxNameLength = 255;

// A read-only view of a delivered message body, valid only during the callback. The
// bytes are not NUL-terminated.
struct MessageBody {
    size_t length;
    const char *bytes;
};

// Called on the broker thread for each delivery on the bound queue.
using QueueCallback = void (*)(const MessageBody *body, void *user_data);

struct RabbitmqHandler;

// A new handler for the broker at host:port with the login user/password (each cut to
// 255 characters), virtual host "/". Not connected yet. nullptr on failure.
RabbitmqHandler *rabbitmq_handler_create(const char *host, int port, const char *user, const char *password);

// Sets the virtual host used by later connection attempts (cut to 255 characters). Called
// before rabbitmq_handler_start.
void rabbitmq_handler_set_vhost(RabbitmqHandler *handler, const char *vhost);

// Starts the broker thread. -1 for a null handler, else the thread-creation result.
int rabbitmq_handler_start(RabbitmqHandler *handler);

// Stops and joins the broker thread (within about 5 s, even during a connect pause),
// closes the connection and frees the handler. nullptr is ignored.
void rabbitmq_handler_destroy(RabbitmqHandler *handler);

// Binds callback/user_data to queue `name`. 0 when bound or rebound; -1 for a missing
// argument or a full ring; -2 when the table already holds kMaxBindings bindings.
int rabbitmq_handler_subscribe(RabbitmqHandler *handler, const char *name, QueueCallback callback,
                               void *user_data);

// Queues `length` bytes of body for publication to queue `name` (default exchange) or to
// fanout exchange `name`. 0 when queued, -1 otherwise (missing argument, body too long,
// ring full).
int rabbitmq_handler_publish(RabbitmqHandler *handler, const char *name, const char *body, size_t length);
int rabbitmq_handler_publish_fanout(RabbitmqHandler *handler, const char *name, const char *body,
                                    size_t length);
