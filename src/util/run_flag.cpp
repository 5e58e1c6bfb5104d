// The process-wide run flag (see run_flag.h). Stored from a signal handler and from the
// broker thread, read by the main thread: a lock-free atomic, no lock.
#include "util/run_flag.h"

std::atomic<bool> running{true};
static_assert(std::atomic<bool>::is_always_lock_free, "the run flag is stored from a signal handler");
