// The agent's life: start-up in its fixed order, the acquisition cycle on the main
// thread, and the orderly shutdown.
#pragma once
#include "util/run_flag.h"  // the run flag `running`, which SIGINT and the reboot command clear

// The whole life of the agent; returns the exit status (0 after an orderly shutdown, 1
// when the broker client cannot be created or started).
int agent_main();
