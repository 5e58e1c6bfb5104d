// The acquisition cycle: the agent's main loop on the main thread.
#pragma once
#include <atomic>
#include <cstdint>

struct RabbitmqHandler;

// Runs the acquisition cycle until `run` is found false at the top of a cycle: samples,
// averages and calibrates every enabled channel, reads every enabled input, paces each
// cycle to at least 250 us, and publishes a status report every 2000 cycles. Owns the
// fault detection thread and sets notify_broker while it runs.
void generic_board_run(std::atomic<bool> &run, RabbitmqHandler *handler);

// One cycle's work without pacing or reporting (the channel sweep and the input reads),
// for tests and benchmarks. The caller holds config_lock (asserted in debug builds).
void acquisition_sample_once();

// Cycles run since the process started, and how long the last cycle's work took (its
// sweep and input reads, waiting for config_lock included), in nanoseconds. Written by
// the acquisition cycle once per cycle, read by the health and metrics threads. Any
// thread.
uint64_t acquisition_cycle_total();
int64_t acquisition_last_sweep_ns();
