// The broker client's subscriptions: the table of queue bindings (a queue name, its
// callback and the callback's user data), the owner's subscribe and stop of the dispatch,
// and the dispatch of one delivery to the callback bound to its routing key.
//
// Threads and locks: rabbitmq_handler_subscribe (the owner's thread) adds to the table
// under bindings_lock and releases it before it queues the subscribe request under
// ring_lock. The broker thread takes bindings_lock to copy a binding's name and for the
// whole dispatch of one delivery, callback included: bindings_lock comes before ring_lock
// and before everything a callback takes. dispatch_stopped is set by the owner under
// bindings_lock, so once it is set no callback runs and none is running.
#include "broker/subscriptions.h"

#include <cstring>

#include "broker/outbound_ring.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/text.h"

int rabbitmq_handler_subscribe(RabbitmqHandler *handler, const char *name, QueueCallback callback, void *user_data) {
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
            log_line(LOG_INFO, "Queue already bound; updating callback");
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
    return outbound_ring_queue(handler, OutboundKind::subscribe, name, nullptr, 0);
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
bool subscriptions_name(RabbitmqHandler *handler, int32_t index, char *out) {
    pthread_mutex_lock(&handler->bindings_lock);
    bool exists = index >= 0 && index < handler->binding_count;
    if (exists) text_copy(out, kMaxNameLength + 1, handler->bindings[index].name);
    pthread_mutex_unlock(&handler->bindings_lock);
    return exists;
}

int32_t subscriptions_index(RabbitmqHandler *handler, const char *name) {
    pthread_mutex_lock(&handler->bindings_lock);
    int32_t found = -1;
    for (int32_t i = 0; i < handler->binding_count && found < 0; i++)
        if (strcmp(handler->bindings[i].name, name) == 0) found = i;
    pthread_mutex_unlock(&handler->bindings_lock);
    return found;
}

// Whether deliveries may still be handed to callbacks.
bool subscriptions_dispatching(RabbitmqHandler *handler) {
    pthread_mutex_lock(&handler->bindings_lock);
    bool stopped = handler->dispatch_stopped;
    pthread_mutex_unlock(&handler->bindings_lock);
    return !stopped;
}

bool subscriptions_dispatch(RabbitmqHandler *handler, const char *routing_key, size_t key_length,
                            const MessageBody &body, int64_t *callback_ms) {
    *callback_ms = 0;
    pthread_mutex_lock(&handler->bindings_lock);
    if (handler->dispatch_stopped) {
        pthread_mutex_unlock(&handler->bindings_lock);
        return false;
    }
    if (handler->binding_count > 0 && key_length > 0) {
        for (int i = 0; i < handler->binding_count; i++) {
            const QueueBinding &binding = handler->bindings[i];
            if (strlen(binding.name) == key_length && memcmp(binding.name, routing_key, key_length) == 0) {
                timespec began = clock_monotonic_now();
                // Within its owner's bound the callback is the thread's work, not a stall.
                if (handler->callback_bound_ms > 0)
                    rabbitmq_busy_begin(handler, clock_to_ns(began) / 1000, handler->callback_bound_ms);
                binding.callback(&body, binding.user_data);
                rabbitmq_busy_end(handler);
                timespec ended = clock_monotonic_now();
                // In the millisecond steps of clock_monotonic_ms, which time the awaited replies.
                *callback_ms = clock_to_ns(ended) / 1000000 - clock_to_ns(began) / 1000000;
                handler->counters.last_callback_us.store(clock_elapsed_us(began, ended), std::memory_order_relaxed);
                break;
            }
        }
    }
    pthread_mutex_unlock(&handler->bindings_lock);
    return true;
}
