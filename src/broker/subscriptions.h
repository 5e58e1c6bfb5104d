// The broker client's subscriptions (see subscriptions.cpp): the binding table that the
// owner fills and the broker thread reads and dispatches from. The public operations
// rabbitmq_handler_subscribe and rabbitmq_handler_stop_consuming are defined here too.
#pragma once
#include <cstddef>
#include <cstdint>

#include "broker/rabbitmq_handler_internal.h"

// Copies the name of binding `index` into out (kMaxNameLength + 1 bytes). false when there
// is no such binding. Broker thread (takes bindings_lock).
[[nodiscard]] bool subscriptions_name(RabbitmqHandler *handler, int32_t index, char *out);

// The index of the binding of queue `name`, or -1. Broker thread (takes bindings_lock).
[[nodiscard]] int32_t subscriptions_index(RabbitmqHandler *handler, const char *name);

// Whether deliveries may still be handed to callbacks (takes bindings_lock).
[[nodiscard]] bool subscriptions_dispatching(RabbitmqHandler *handler);

// Runs the callback of the first binding whose name has exactly the routing key's
// key_length bytes (if any, and if the key has bytes) with `body`, under bindings_lock.
// false, running nothing, once the owner has stopped the dispatch: the dispatch cannot be
// stopped between this check and the callback, since the owner stops it under the same
// lock. *callback_ms is the time the callback took (0 when none ran). Broker thread.
[[nodiscard]] bool subscriptions_dispatch(RabbitmqHandler *handler, const char *routing_key, size_t key_length,
                                          const MessageBody &body, int64_t *callback_ms);
