// The send guard: a second thread beside the broker thread that shuts the connection's
// socket down when one librabbitmq call of the broker thread takes longer than the network
// time-out. librabbitmq waits without limit for a socket that does not drain, so without
// it a write to a broker that stopped reading would block the broker thread for ever; a
// socket shut down makes the call fail, and the broker thread gives the connection up.
//
// Threads: the broker thread arms and disarms the guard around each call
// (send_guard_call); the guard thread sleeps on guard_cond until the armed deadline and
// fires. guard_lock guards guard_fd, guard_deadline_ms, guard_fired and guard_quit; it is
// a leaf (nothing else is taken while it is held). The socket is closed only after the
// guard is disarmed, so the guard never shuts down a reused descriptor.
#include "broker/send_guard.h"

#include <sys/socket.h>

#include <ctime>

#include "util/clock.h"
#include "util/crash_report_thread.h"

// The guard fires this long after the time-out.
static constexpr int kGuardSlackMs = 1000;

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

void send_guard_arm(RabbitmqHandler *handler) {
    int fd = handler->connection ? amqp_get_sockfd(handler->connection) : -1;
    if (fd < 0) return;
    pthread_mutex_lock(&handler->guard_lock);
    handler->guard_fd = fd;
    handler->guard_deadline_ms = clock_monotonic_ms() + broker_io_timeout_ms(handler) + kGuardSlackMs;
    handler->guard_fired = false;
    pthread_cond_signal(&handler->guard_cond);
    pthread_mutex_unlock(&handler->guard_lock);
}

// Ends the watch; a guard that fired meanwhile marks the connection as timed out. The
// socket is closed only after this, so the guard never shuts down a reused descriptor.
void send_guard_disarm(RabbitmqHandler *handler) {
    pthread_mutex_lock(&handler->guard_lock);
    handler->guard_fd = -1;
    bool fired = handler->guard_fired;
    handler->guard_fired = false;
    pthread_mutex_unlock(&handler->guard_lock);
    if (fired) handler->session.timed_out = true;
}

void send_guard_stop(RabbitmqHandler *handler) {
    if (!handler->guard_started) return;
    pthread_mutex_lock(&handler->guard_lock);
    handler->guard_quit = true;
    pthread_cond_signal(&handler->guard_cond);
    pthread_mutex_unlock(&handler->guard_lock);
    pthread_join(handler->guard_thread, nullptr);
    handler->guard_started = false;
}

int send_guard_start(RabbitmqHandler *handler) {
    handler->guard_quit = false;
    int result = pthread_create(&handler->guard_thread, nullptr, send_guard_thread, handler);
    if (result == 0) handler->guard_started = true;
    return result;
}
