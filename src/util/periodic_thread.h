// PeriodicThread: the life of a background thread that does one thing every so often (the
// health watch, the metrics writer, fault detection), written once. The thread gives
// itself an alternate signal stack (crash_report_thread.h) and its name, runs its body
// after a first delay and then once per period until a stop is asked for, and ends at once
// when it is: a stop never waits out the rest of a period.
//
// A PeriodicThread lives in static storage or inside its owner's record (constant-
// initialised: `constinit PeriodicThread thread;`, or value-initialised with the record)
// and must outlive the thread. periodic_thread_start and periodic_thread_stop run on the
// owner's thread; the body runs on the periodic thread, one run at a time.
#pragma once
#include <pthread.h>

#include <cstdint>

#include "util/stop_flag.h"

// When the next run is due.
enum class PeriodicPace {
    beat,   // a period after the last run was due; after a run that overran, a period from its end
    pause,  // a period after the last run ended
};

// What a periodic thread does and how often.
struct PeriodicWork {
    const char *name;            // the thread's name (at most 15 characters); nullptr: the one it inherits
    int64_t first_delay_us;      // from the start to the first run; 0: at once
    int64_t period_us;
    PeriodicPace pace;
    void (*run)(void *context);  // one run of the body
    void *context;
};

struct PeriodicThread {
    StopFlag stop;             // raised by periodic_thread_stop; cleared by the next start
    PeriodicWork work;         // set before the thread starts, read-only while it runs
    pthread_t thread;
    bool started;              // `thread` runs or has not been joined yet; the owner's thread only
};

// Starts the thread doing `work`. 0 when it runs; EBUSY when this one already runs, ERANGE
// for a name longer than 15 characters, EINVAL without a body or with a period below 1 us,
// and pthread_create's error number when the thread cannot be created. On an error no
// thread runs and the body never does.
[[nodiscard]] int periodic_thread_start(PeriodicThread &thread, const PeriodicWork &work);

// Raises the stop flag, which ends the wait in progress at once, and joins the thread: a
// run in progress finishes first, and none follows. Returns pthread_join's result, 0 when
// no thread ran.
int periodic_thread_stop(PeriodicThread &thread);
