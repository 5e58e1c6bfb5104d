// Publisher: where a module hands the messages it sends, as a function and its context,
// so that the module needs no broker client of its own. The agent passes one that queues
// on the broker client (rabbitmq_handler_publisher, broker/rabbitmq_handler.h); tests and
// fuzzers pass one that records.
#pragma once
#include <cstddef>

struct Publisher {
    // Sends `length` bytes of body to the queue `queue` (the body need not be
    // NUL-terminated and is not used after the call). 0 when accepted, -1 otherwise.
    int (*publish)(void *context, const char *queue, const char *body, size_t length);
    void *context;
};

// Hands the body to the publisher; -1 without one. Any thread the publisher allows.
[[nodiscard]] inline int publisher_send(const Publisher *publisher, const char *queue, const char *body,
                                        size_t length) {
    if (!publisher || !publisher->publish) return -1;
    return publisher->publish(publisher->context, queue, body, length);
}
