// The send guard of the broker client (see send_guard.cpp): a thread that ends a
// librabbitmq call of the broker thread which outlasts the network time-out, by shutting
// the connection's socket down.
#pragma once
#include "broker/rabbitmq_handler_internal.h"

// Starts the guard thread. 0 when started, else the thread-creation error number. Called
// by rabbitmq_handler_start before the broker thread starts.
[[nodiscard]] int send_guard_start(RabbitmqHandler *handler);

// Ends and joins the guard thread, if it runs. Called by the handler's owner after the
// broker thread has ended (or failed to start).
void send_guard_stop(RabbitmqHandler *handler);

// Watches the connection's socket from now until send_guard_disarm, for at most the
// network time-out and a slack second. Nothing to watch without a connection. Broker
// thread (takes guard_lock).
void send_guard_arm(RabbitmqHandler *handler);

// Ends the watch; a guard that fired meanwhile marks the connection as timed out
// (session.timed_out). Broker thread (takes guard_lock).
void send_guard_disarm(RabbitmqHandler *handler);

// Runs one librabbitmq call under the send guard and returns its result. Broker thread.
template <typename Call> auto send_guard_call(RabbitmqHandler *handler, Call call) {
    send_guard_arm(handler);
    auto result = call();
    send_guard_disarm(handler);
    return result;
}
