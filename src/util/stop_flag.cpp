// Timed waits that a stop request ends at once (see stop_flag.h).
#include "util/stop_flag.h"

#include <cerrno>
#include <ctime>

bool stop_flag_wait_until(StopFlag &flag, int64_t deadline_us) {
    // For example, 2500000 us becomes 2 s and 500000000 ns.
    timespec deadline{static_cast<time_t>(deadline_us / 1000000), static_cast<long>(deadline_us % 1000000) * 1000};
    pthread_mutex_lock(&flag.lock);
    while (!flag.raised) {
        // The deadline is absolute, so a spurious wake-up loops without lengthening the wait.
        if (pthread_cond_clockwait(&flag.wake, &flag.lock, CLOCK_MONOTONIC, &deadline) == ETIMEDOUT) break;
    }
    bool raised = flag.raised;
    pthread_mutex_unlock(&flag.lock);
    return raised;
}

void stop_flag_raise(StopFlag &flag) {
    pthread_mutex_lock(&flag.lock);
    // Set under the lock, so a waiter between its check and its sleep cannot miss the broadcast.
    flag.raised = true;
    pthread_cond_broadcast(&flag.wake);
    pthread_mutex_unlock(&flag.lock);
}

void stop_flag_clear(StopFlag &flag) {
    pthread_mutex_lock(&flag.lock);
    // Needs no broadcast, as waiters wait only for true.
    flag.raised = false;
    pthread_mutex_unlock(&flag.lock);
}
