// StopFlag: a flag that ends a background thread's timed waits at once when it is
// raised, for the threads that do something every so often (the health watch, the
// metrics writer, the broker client's connect pause). Constant-initialised (`constinit
// StopFlag flag;`); one inside zero-filled memory has its lock and wake set up with
// pthread_mutex_init and pthread_cond_init.
#pragma once
#include <pthread.h>

#include <cstdint>

struct StopFlag {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards raised; a leaf
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    bool raised = false;
};

// Waits until monotonic time deadline_us (microseconds, as clock_monotonic_now) or until
// the flag is raised; true when it is raised. The waiting thread.
bool stop_flag_wait_until(StopFlag &flag, int64_t deadline_us);

// Raises the flag and wakes every waiter; stop_flag_clear lowers it again (before the
// next thread starts). The owner's thread.
void stop_flag_raise(StopFlag &flag);
void stop_flag_clear(StopFlag &flag);
