// The board store's record, for the board's own files, the board system (system/) and
// tests that must look inside. Everything else goes through board/board.h.
//
// Locks, in the order in which they may be nested (the fault engine's lock comes before
// adc_lock and io_lock, fault/fault_engine_internal.h):
//   config_lock  -> held for a whole sweep, for a whole snapshot of the board system and
//                   for a whole configuration reload, so a reload never releases what a
//                   sweep or a snapshot is using; taken before every other lock
//   adc_lock     -> every field of every AdcChannel, ring references included
//   io_lock      -> every field of every DigitalInput and DigitalOutput
// adc_lock and io_lock are never held together. The `value` fields are also read without
// a lock by the fault detection thread, so every access that may meet it uses
// atomic_load_relaxed/atomic_store_relaxed.
//
// config_lock, adc_lock and io_lock are taken back to back by the acquisition cycle's
// sweep, so they are HandoffMutex (util/handoff_mutex.h): the sweep takes them after
// every other waiting thread, which therefore gets them within the one sweep that holds
// them when it arrives. Everyone else takes them as usual (std::lock_guard).
#pragma once
#include "board/board.h"
#include "util/handoff_mutex.h"

struct BoardConfig {
    AdcChannel adc_channels[16];          // guarded by adc_lock
    DigitalInput digital_inputs[4];       // guarded by io_lock
    DigitalOutput digital_outputs[4];     // guarded by io_lock
    HandoffMutex adc_lock;
    HandoffMutex io_lock;
    HandoffMutex config_lock;             // see the lock list above
};

// The one instance. All zero at process start; its locks need no run-time set-up.
extern BoardConfig board_config;
