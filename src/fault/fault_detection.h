// The detection thread's life: which FaultMonitor runs (board_config.fault_monitor), when
// it starts and stops, and whether the acquisition cycle that owns it runs at all. The
// acquisition cycle begins and ends it, a configuration reload stops it (through the board
// system's cleanup) and restarts it on the reloaded table; nothing else starts or stops a
// detection thread.
//
// Locks: every function here is called with config_lock held, except at shutdown, when
// the cleanup runs after every other thread has stopped (see each function); debug builds
// assert what can be asserted. Each takes
// fault_lock briefly to read or write board_config.fault_monitor, and never holds it while
// a detection thread is started or joined.
#pragma once

// The acquisition cycle's entry: creates a monitor on the current fault table, records it
// as board_config.fault_monitor, starts its thread ("Fault detection starting") and notes
// that the cycle runs. A monitor that cannot be created is left out (no detection thread;
// the cycle runs anyway). The caller holds config_lock. Main thread.
void fault_detection_begin();

// The acquisition cycle's exit: notes that the cycle no longer runs and stops whatever
// monitor is then current (a reload may have replaced the one started at entry). The
// caller holds config_lock. Main thread.
void fault_detection_end();

// After a configuration reload has rebuilt the fault table: while the cycle runs and no
// monitor is set, starts one on the current table as fault_detection_begin does, so the
// reloaded faults are evaluated and notify. While the cycle does not run it does nothing:
// the cycle's entry starts the monitor then. The caller holds config_lock. Broker thread.
void fault_detection_restart();

// Stops the thread of the monitor board_config names (if any), then clears the reference
// and frees the monitor. Until the thread has ended the store still names it, so fault
// operations wait for its running pass instead of changing the table under it. The
// caller holds no board lock but config_lock (or runs at shutdown, when no other thread
// touches the store), and nothing else starts or replaces a monitor meanwhile.
void fault_detection_stop();

// Whether the acquisition cycle runs: true from fault_detection_begin to
// fault_detection_end. The caller holds config_lock.
[[nodiscard]] bool fault_detection_cycle_running();
