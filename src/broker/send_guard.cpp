// The send guard: a second thread beside the broker thread that shuts the connection's
// socket down when one librabbitmq call of the broker thread takes longer than the network
// time-out (or two heartbeat intervals, when those are shorter). librabbitmq waits
// without limit for a socket that does not drain, so without it a write to a broker that
// stopped reading would block the broker thread for ever; a socket shut down makes the
// call fail, and the broker thread gives the connection up. A guarded call is a bounded
// step, so the agent's health watch counts the thread as working while it lasts.
//
// The same thread keeps the connection alive while a queue callback holds the broker
// thread (a GPIO pulse, up to 10 s): the broker gives up a connection that stays silent
// for two or three of the negotiated heartbeat intervals, which may be as short as a
// second. So from the callback's start to its end the guard writes a heartbeat frame at
// once and then every half interval. It writes the frame's eight bytes straight to the
// socket (a plain TCP socket) without blocking and never calls librabbitmq, which stays
// the broker thread's alone: between two of its calls the stream is at a frame boundary,
// and the broker thread takes the socket back (send_guard_keepalive_end) only once no
// frame is under way. A frame the socket takes only in part is finished in small steps;
// one still unfinished at the callback's end leaves the stream unusable, so the socket is
// shut down and the connection given up (its delivery, not acknowledged, comes again).
// The broker, for its part, sends its own heartbeats: a callback of two intervals or more
// during which not a byte came from it means the broker is gone, and the connection is
// given up at once rather than after writes that would block on it.
//
// Threads: the broker thread arms and disarms the guard around each call
// (send_guard_call) and lends it the socket around each callback; the guard thread sleeps
// on guard_cond until the armed deadline or the next heartbeat. guard_lock guards the
// guard_* and keepalive_* fields; it is a leaf (nothing else is taken while it is held).
// The socket is closed only after the guard is disarmed and the keep-alive ended, so the
// guard never touches a reused descriptor.
#include "broker/send_guard.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "util/clock.h"
#include "util/crash_report_thread.h"

// The guard fires this long after the time-out.
static constexpr int kGuardSlackMs = 1000;
// A heartbeat frame: type 8, channel 0, no payload, the frame end.
static constexpr unsigned char kHeartbeatFrame[8] = {AMQP_FRAME_HEARTBEAT, 0, 0, 0, 0, 0, 0, AMQP_FRAME_END};
static constexpr int64_t kHeartbeatSize = sizeof kHeartbeatFrame;
// After a heartbeat frame written in part, the rest is tried again this soon.
static constexpr int64_t kKeepaliveRetryMs = 10;

// Writes the heartbeat frame due (or the rest of one under way) without blocking and sets
// the time of the next. A socket that takes nothing (the broker stopped reading) is tried
// again at the next beat; one that fails is left alone, for the broker thread to find out
// at its next call. guard_lock held.
static void keepalive_write(RabbitmqHandler *handler, int64_t now_ms) {
    int64_t written = handler->keepalive_written;
    ssize_t n = send(handler->keepalive_fd, kHeartbeatFrame + written, static_cast<size_t>(kHeartbeatSize - written),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        handler->keepalive_broken = written > 0;
        handler->keepalive_fd = -1;
        return;
    }
    if (n > 0) written += n;
    if (written == kHeartbeatSize) {
        written = 0;
        handler->counters.keepalives.fetch_add(1, std::memory_order_relaxed);
    }
    handler->keepalive_written = static_cast<uint8_t>(written);
    handler->keepalive_next_ms = now_ms + (written > 0 ? kKeepaliveRetryMs : handler->keepalive_period_ms);
}

// Watches the socket of the broker thread's current library call: when the call is still
// running at its deadline the socket is shut down, so the call returns with an error.
// Between calls, while a callback runs, it writes the connection's heartbeats.
static void *send_guard_thread(void *arg) {
    crash_report_thread_init();
    pthread_setname_np(pthread_self(), "talvik-brkguard");
    RabbitmqHandler *handler = static_cast<RabbitmqHandler *>(arg);
    pthread_mutex_lock(&handler->guard_lock);
    while (!handler->guard_quit) {
        int64_t now_ms = clock_monotonic_ms();
        if (handler->guard_fd >= 0 && now_ms >= handler->guard_deadline_ms) {
            shutdown(handler->guard_fd, SHUT_RDWR);
            handler->guard_fired = true;
            handler->guard_fd = -1;
            continue;
        }
        if (handler->keepalive_fd >= 0 && now_ms >= handler->keepalive_next_ms) {
            keepalive_write(handler, now_ms);
            continue;
        }
        int64_t wake_ms = INT64_MAX;
        if (handler->guard_fd >= 0) wake_ms = handler->guard_deadline_ms;
        if (handler->keepalive_fd >= 0 && handler->keepalive_next_ms < wake_ms) wake_ms = handler->keepalive_next_ms;
        if (wake_ms == INT64_MAX) {
            pthread_cond_wait(&handler->guard_cond, &handler->guard_lock);
            continue;
        }
        timespec deadline{static_cast<time_t>(wake_ms / 1000), static_cast<long>(wake_ms % 1000) * 1000000L};
        pthread_cond_clockwait(&handler->guard_cond, &handler->guard_lock, CLOCK_MONOTONIC, &deadline);
    }
    pthread_mutex_unlock(&handler->guard_lock);
    return nullptr;
}

// Bytes the broker sent that nobody has read yet.
static int unread_bytes(int fd) {
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

void send_guard_keepalive_begin(RabbitmqHandler *handler) {
    handler->keepalive_lent = false;
    if (!handler->connection) return;
    int heartbeat_s = amqp_get_heartbeat(handler->connection);
    int fd = amqp_get_sockfd(handler->connection);
    if (heartbeat_s <= 0 || fd < 0) return;  // no heartbeats: silence costs nothing
    handler->keepalive_lent = true;
    handler->keepalive_lent_us = clock_monotonic_us();
    handler->keepalive_unread = unread_bytes(fd);
    pthread_mutex_lock(&handler->guard_lock);
    handler->keepalive_fd = fd;
    handler->keepalive_period_ms = static_cast<int64_t>(heartbeat_s) * 1000 / 2;
    handler->keepalive_next_ms = clock_monotonic_ms();  // the first at once
    handler->keepalive_written = 0;
    handler->keepalive_broken = false;
    pthread_cond_signal(&handler->guard_cond);
    pthread_mutex_unlock(&handler->guard_lock);
}

bool send_guard_keepalive_end(RabbitmqHandler *handler) {
    if (!handler->keepalive_lent) return true;
    handler->keepalive_lent = false;
    pthread_mutex_lock(&handler->guard_lock);
    bool broken = handler->keepalive_broken || (handler->keepalive_fd >= 0 && handler->keepalive_written > 0);
    handler->keepalive_fd = -1;
    handler->keepalive_written = 0;
    handler->keepalive_broken = false;
    pthread_mutex_unlock(&handler->guard_lock);
    int fd = amqp_get_sockfd(handler->connection);
    if (broken) {
        // Half a frame went out: nothing more may follow it on this connection.
        shutdown(fd, SHUT_RDWR);
        handler->session.timed_out = true;
        return true;
    }
    int64_t lent_us = clock_monotonic_us() - handler->keepalive_lent_us;
    int64_t two_intervals_us = 2 * 1000000LL * amqp_get_heartbeat(handler->connection);
    return lent_us < two_intervals_us || unread_bytes(fd) > handler->keepalive_unread;
}

// How long one library call may take: the network time-out, and on a connection with
// heartbeats no more than two of their intervals (a broker that does not take our frames
// for that long is as gone as one that sends none). Broker thread.
static int64_t send_guard_timeout_ms(RabbitmqHandler *handler) {
    int64_t timeout_ms = broker_io_timeout_ms(handler);
    int heartbeat_s = handler->connection ? amqp_get_heartbeat(handler->connection) : 0;
    if (heartbeat_s > 0 && 2 * 1000 * static_cast<int64_t>(heartbeat_s) < timeout_ms)
        timeout_ms = 2 * 1000 * static_cast<int64_t>(heartbeat_s);
    return timeout_ms;
}

bool send_guard_arm(RabbitmqHandler *handler) {
    int fd = handler->connection ? amqp_get_sockfd(handler->connection) : -1;
    if (fd < 0) return false;
    int64_t now_us = clock_monotonic_us();
    int64_t limit_ms = send_guard_timeout_ms(handler) + kGuardSlackMs;
    bool began_step = handler->counters.busy_until_us.load(std::memory_order_relaxed) == 0;
    if (began_step) rabbitmq_busy_begin(handler, now_us, limit_ms);
    pthread_mutex_lock(&handler->guard_lock);
    handler->guard_fd = fd;
    handler->guard_deadline_ms = now_us / 1000 + limit_ms;
    handler->guard_fired = false;
    pthread_cond_signal(&handler->guard_cond);
    pthread_mutex_unlock(&handler->guard_lock);
    return began_step;
}

// Ends the watch; a guard that fired meanwhile marks the connection as timed out. The
// socket is closed only after this, so the guard never shuts down a reused descriptor.
void send_guard_disarm(RabbitmqHandler *handler, bool began_step) {
    pthread_mutex_lock(&handler->guard_lock);
    handler->guard_fd = -1;
    bool fired = handler->guard_fired;
    handler->guard_fired = false;
    pthread_mutex_unlock(&handler->guard_lock);
    if (began_step) rabbitmq_busy_end(handler);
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
