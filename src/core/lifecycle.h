// The agent's life: start-up in its fixed order, the acquisition cycle on the main
// thread, and the orderly shutdown.
#pragma once
#include <atomic>

// The process-wide run flag: true at start, cleared by SIGINT and by the reboot command.
extern std::atomic<bool> running;

// SIGINT handler: clears `running` and nothing else.
void handle_sigint(int signal_number);

// The whole life of the agent; returns the exit status (0 after an orderly shutdown, 1
// when the broker client cannot be created or started).
int agent_main();
