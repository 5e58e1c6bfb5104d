// The acquisition cycle: the agent's main loop on the main thread.
#pragma once
#include <atomic>

struct RabbitmqHandler;

// Runs the acquisition cycle until `run` is found false at the top of a cycle: samples,
// averages and calibrates every enabled channel, reads every enabled input, paces each
// cycle to at least 250 us, and publishes a status report every 2000 cycles. Owns the
// fault detection thread and sets notify_broker while it runs.
void generic_board_run(std::atomic<bool> &run, RabbitmqHandler *handler);

// Called by a configuration reload after it has rebuilt the fault table, with config_lock
// held: while the acquisition cycle runs (and no monitor is set), creates a new fault
// monitor on the current fault table, starts it and records it as fault_monitor, so the
// reloaded faults are evaluated and notify. While the cycle does not run it does nothing:
// the cycle's entry starts the monitor then. Runs on the broker thread.
void acquisition_restart_fault_monitor();

// One cycle's work without pacing or reporting (the channel sweep and the input reads),
// for tests and benchmarks. The caller holds config_lock.
void acquisition_sample_once();
