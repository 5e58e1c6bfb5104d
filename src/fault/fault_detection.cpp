// The detection thread's life (see fault_detection.h): one place that starts, stops and
// restarts the FaultMonitor the store names, for the acquisition cycle, the board
// system's cleanup and the configuration reload.
//
// DESIGN: whether the cycle runs is the flag cycle_running, guarded by config_lock: the
// cycle's entry sets it and starts the first monitor, its exit clears it and stops
// whatever monitor is then current, both under config_lock, and a reload (broker thread,
// config_lock held) stops the monitor with the old table and starts a new one only while
// the flag is set. So a reload either starts its monitor while the cycle runs (and the
// exit stops it) or not at all, and no monitor outlives the cycle.
//
// board_config.fault_monitor is guarded by fault_lock, which is taken only around reading
// or writing the reference: a detection thread never takes fault_lock, but a fault
// operation holds it while it waits for a running pass, so it must not be held while a
// thread is joined.
#include "fault/fault_detection.h"

#include <cassert>
#include <mutex>

#include "board/board.h"
#include "fault/fault_monitor.h"

// True between the entry and the exit of the acquisition cycle. Guarded by config_lock.
constinit static bool cycle_running = false;

// Starts a detection thread for the current fault table and records it as fault_monitor.
static void start_monitor() {
    FaultMonitor *monitor = fault_monitor_create();
    if (!monitor) return;
    {
        std::lock_guard guard(board_config.fault_lock);
        board_config.fault_monitor = monitor;
        fault_monitor_set_table(monitor, board_config.fault_table);
    }
    fault_monitor_start(monitor);
}

void fault_detection_begin() {
    assert(board_config.config_lock.held_by_caller());
    start_monitor();
    cycle_running = true;
}

void fault_detection_end() {
    assert(board_config.config_lock.held_by_caller());
    cycle_running = false;
    fault_detection_stop();
}

void fault_detection_restart() {
    assert(board_config.config_lock.held_by_caller());
    if (!cycle_running) return;
    {
        std::lock_guard guard(board_config.fault_lock);
        if (board_config.fault_monitor) return;
    }
    start_monitor();
}

void fault_detection_stop() {
    // A fault operation holding fault_lock may be waiting for the pass being stopped.
    assert(!board_config.fault_lock.held_by_caller());
    FaultMonitor *monitor = nullptr;
    {
        std::lock_guard guard(board_config.fault_lock);
        monitor = board_config.fault_monitor;
    }
    if (!monitor) return;
    // Stopped while the store still names it: until the thread has ended, a fault
    // operation takes the monitor lock and so waits for a running pass instead of
    // changing the table under it. The thread never takes fault_lock, so the operation
    // holding it while it waits cannot hold up the stop.
    fault_monitor_stop(monitor);
    {
        std::lock_guard guard(board_config.fault_lock);
        board_config.fault_monitor = nullptr;
    }
    fault_monitor_destroy(monitor);
}

bool fault_detection_cycle_running() {
    assert(board_config.config_lock.held_by_caller());
    return cycle_running;
}
