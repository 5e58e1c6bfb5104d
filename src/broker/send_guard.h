// The send guard of the broker client (see send_guard.cpp): a thread that ends a
// librabbitmq call of the broker thread which outlasts the network time-out, by shutting
// the connection's socket down, and keeps the connection's heartbeats going while a queue
// callback holds the broker thread.
#pragma once
#include "broker/rabbitmq_handler_internal.h"

// Starts the guard thread. 0 when started, else the thread-creation error number. Called
// by rabbitmq_handler_start before the broker thread starts.
[[nodiscard]] int send_guard_start(RabbitmqHandler *handler);

// Ends and joins the guard thread, if it runs. Called by the handler's owner after the
// broker thread has ended (or failed to start).
void send_guard_stop(RabbitmqHandler *handler);

// Watches the connection's socket from now until send_guard_disarm, for at most the
// call's time-out (the network time-out, or two heartbeat intervals) and a slack second. Nothing to watch without a
// connection. Unless the thread is in a bounded step already, the call is one, for the
// health watch (rabbitmq_busy_begin): true when this arm began it. Broker thread (takes
// guard_lock).
[[nodiscard]] bool send_guard_arm(RabbitmqHandler *handler);

// Ends the watch (and the bounded step when `began_step`); a guard that fired meanwhile
// marks the connection as timed out (session.timed_out). Broker thread (takes
// guard_lock).
void send_guard_disarm(RabbitmqHandler *handler, bool began_step);

// Lends the guard the connection's socket while a queue callback holds the broker
// thread: it writes a heartbeat frame at once and then every half of the negotiated
// heartbeat interval, until send_guard_keepalive_end. Nothing without a connection or
// with heartbeats off. The broker thread calls no librabbitmq function in between. Broker
// thread (takes guard_lock).
void send_guard_keepalive_begin(RabbitmqHandler *handler);

// Takes the socket back: once it returns the guard writes nothing more. A heartbeat frame
// left written in part shuts the socket down and marks the connection as timed out
// (session.timed_out), so it is given up at the next call. false when the socket was
// lent for two heartbeat intervals or more and not a byte came from the broker
// meanwhile: the broker is gone, as librabbitmq would find at its next read, only that
// the writes that come first could block on it until then. Broker thread (takes
// guard_lock).
[[nodiscard]] bool send_guard_keepalive_end(RabbitmqHandler *handler);

// Runs one librabbitmq call under the send guard and returns its result. Broker thread.
template <typename Call> auto send_guard_call(RabbitmqHandler *handler, Call call) {
    bool began_step = send_guard_arm(handler);
    auto result = call();
    send_guard_disarm(handler, began_step);
    return result;
}
