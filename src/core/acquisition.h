// The acquisition cycle: the agent's main loop on the main thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "board/board.h"

struct RabbitmqHandler;

// Runs the acquisition cycle until `run` is found false at the top of a cycle: sweeps the
// board once per cycle (board_sweep: samples, averages and calibrates every enabled
// channel, reads every enabled input), paces each cycle to at least 250 us, and publishes
// a status report every 2000 cycles. Owns the fault detection thread for the duration of
// the run and lends the broker client to fault notifications.
void generic_board_run(std::atomic<bool> &run, RabbitmqHandler *handler);

// A consumer of every sweep's raw readings (a recorder of the raw signal, say): called on
// the acquisition thread right after each sweep, with what the sweep read and when it
// began. It must be short: its time counts as the cycle's work, before the pause.
struct SweepHook {
    void (*swept)(const BoardSweep &sweep, void *context);
    void *context;
};

// Sets the sweep consumer (nullptr: none); it must stay valid until it is replaced or
// removed. Any thread; the cycle picks it up at its next sweep. Without one the sweep
// records nothing beyond the store.
void acquisition_set_sweep_hook(const SweepHook *hook);

// Cycles run since the process started, and how long the last cycle's work took (its
// sweep and input reads, waiting for the store's locks included, and the sweep hook), in
// nanoseconds. Written
// by the acquisition cycle once per cycle, read by the health and metrics threads. Any
// thread.
uint64_t acquisition_cycle_total();
int64_t acquisition_last_sweep_ns();
