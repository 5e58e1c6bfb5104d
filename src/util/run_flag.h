// The process-wide run flag. It lives down here, beside the other leaves, because it is
// cleared from two places in different layers (the SIGINT handler of the agent core and
// the reboot command's queue callback) and read by the acquisition cycle.
#pragma once
#include <atomic>

// True at process start; cleared by handle_sigint and by handle_reboot, and by nothing
// else. The acquisition cycle tests it once per cycle. Lock-free, so a signal handler
// may store to it.
extern std::atomic<bool> running;
