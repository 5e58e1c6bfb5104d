// The periodic thread's life (see periodic_thread.h): start, name, crash set-up, the paced
// runs, and the stop that ends a wait at once.
//
// DESIGN: the thread waits on its StopFlag's condition variable until the next run is due,
// so a stop wakes it at once; its work is written before pthread_create and only read by
// the thread, so it needs no lock.
#include "util/periodic_thread.h"

#include <cerrno>
#include <cstring>

#include "util/clock.h"
#include "util/crash_report_thread.h"

namespace {

// The longest name the kernel keeps for a thread, without its NUL.
constexpr size_t kThreadNameMax = 15;

void *periodic_thread_main(void *arg) {
    crash_report_thread_init();
    PeriodicThread &self = *static_cast<PeriodicThread *>(arg);
    const PeriodicWork &work = self.work;
    if (work.name) pthread_setname_np(pthread_self(), work.name);
    int64_t due_us = clock_monotonic_us() + work.first_delay_us;
    while (!stop_flag_wait_until(self.stop, due_us)) {
        work.run(work.context);
        const int64_t after_us = clock_monotonic_us();
        if (work.pace == PeriodicPace::pause) {
            due_us = after_us + work.period_us;
            continue;
        }
        due_us += work.period_us;
        if (due_us <= after_us) due_us = after_us + work.period_us;
    }
    return nullptr;
}

}  // namespace

int periodic_thread_start(PeriodicThread &thread, const PeriodicWork &work) {
    if (thread.started) return EBUSY;
    if (!work.run || work.period_us < 1) return EINVAL;
    if (work.name && strlen(work.name) > kThreadNameMax) return ERANGE;
    thread.work = work;
    stop_flag_clear(thread.stop);
    const int rc = pthread_create(&thread.thread, nullptr, periodic_thread_main, &thread);
    if (rc == 0) thread.started = true;
    return rc;
}

int periodic_thread_stop(PeriodicThread &thread) {
    stop_flag_raise(thread.stop);
    if (!thread.started) return 0;
    const int rc = pthread_join(thread.thread, nullptr);
    thread.started = false;
    return rc;
}
