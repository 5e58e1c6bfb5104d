// BoardConfig: the one process-wide, in-memory model of the board's I/O (16 analogue
// channels, 4 digital inputs, 4 digital outputs), the references that tie it to the fault
// subsystem and the broker client, and the locks that guard it.
//
// Locks, in the order in which they may be nested (see also fault/ and broker/):
//   config_lock  -> held for a whole acquisition cycle (with its status report) and for a
//                   whole configuration reload, so a reload never releases what a cycle or
//                   report is using; taken before every other board lock
//   fault_lock   -> fault_table, its records, fault_sources, fault_monitor
//   adc_lock     -> every field of every AdcChannel, ring references included
//   io_lock      -> every field of every DigitalInput and DigitalOutput
// fault_lock comes before adc_lock or io_lock; adc_lock and io_lock are never held
// together. The `value` fields are also read without a lock by the fault detection
// thread, so every access that may meet it uses atomic_load_relaxed/atomic_store_relaxed.
//
// config_lock, adc_lock and io_lock are taken back to back by the acquisition cycle, so
// they are HandoffMutex (util/handoff_mutex.h): the cycle takes them after every other
// waiting thread, which therefore gets them within the one sweep that holds them when it
// arrives. Everyone else takes them as usual (std::lock_guard).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "signal/calib.h"
#include "signal/sample_ring.h"
#include "util/handoff_mutex.h"
#include "util/lock_owner.h"

struct FaultTable;
struct FaultMonitor;
struct RabbitmqHandler;

struct AdcChannel {
    uint8_t enabled;          // sampled only when non-zero
    char name[32];            // display name, at most 31 characters
    char units[16];           // engineering units, at most 15 characters
    uint16_t avg_samples;     // moving-average window = ring capacity (4 x avg_count)
    SampleRing *ring;         // owned by the channel; nullptr when it has none
    float value;              // latest calibrated value (read by fault detection)
    float raw_value;          // latest moving average of raw readings
    Calibration calibration;  // held inline
};

struct DigitalInput {
    uint8_t enabled;       // read only when non-zero
    char name[32];         // at most 31 characters
    uint8_t invert_logic;  // logical state is the inverse of the line level
    uint8_t state;         // logical state after inversion (last reading)
    float value;           // 1.0 when state is set, else 0.0 (read by fault detection)
};

struct DigitalOutput {
    uint8_t enabled;       // driven only when non-zero
    char name[32];         // at most 31 characters
    uint8_t invert_logic;  // line level is the inverse of the logical state
    uint8_t state;         // last logical state commanded
    float value;           // 0.0 when loaded; not changed by the output operations
};

struct BoardConfig {
    AdcChannel adc_channels[16];          // guarded by adc_lock
    DigitalInput digital_inputs[4];       // guarded by io_lock
    DigitalOutput digital_outputs[4];     // guarded by io_lock
    // Broker client for fault notifications: set by the acquisition cycle while it runs,
    // read by the detection thread. Borrowed; main owns the client.
    std::atomic<RabbitmqHandler *> notify_broker;
    FaultTable *fault_table;              // guarded by fault_lock; owned
    CheckedMutex fault_lock;
    HandoffMutex adc_lock;
    HandoffMutex io_lock;
    FaultMonitor *fault_monitor;          // guarded by fault_lock; owned
    int32_t cycle_count;                  // acquisition thread only
    HandoffMutex config_lock;             // see the lock list above
};

// The one instance. All zero at process start; its locks need no run-time set-up.
extern BoardConfig board_config;

// Fills the store with the default configuration, printing "Loading default
// configuration": every channel ADC_CH_n, "Raw", 2000-sample ring, neutral calibration,
// disabled; inputs INPUT_n and outputs OUTPUT_n disabled. Takes no lock; called only when
// no channel holds a ring and no other thread touches the records.
void board_load_defaults();

// Replaces channel `channel` (low 8 bits; > 15 ignored) with a copy of *record, releasing
// its old ring and giving it a new, empty ring of record->avg_samples. The record's own
// ring reference is ignored. A null record is ignored. Takes adc_lock.
void board_set_adc_channel(unsigned channel, const AdcChannel *record);

// Copies channel `channel` into *out under adc_lock; out of range or a null out leaves
// *out untouched. The copy's ring still belongs to the store.
void board_get_adc_channel(unsigned channel, AdcChannel *out);

// Replace input / output `index` (low 8 bits; > 3 ignored) with *record under io_lock.
// Setting an output record drives nothing.
void board_set_digital_input(unsigned index, const DigitalInput *record);
void board_set_digital_output(unsigned index, const DigitalOutput *record);

// Drives an enabled output (low 8 bits of `output`; > 3 ignored) to logical `state`: writes
// the level state XOR invert_logic and records state. A disabled output is neither written
// nor updated. Takes io_lock across the line write.
void board_set_output_state(unsigned output, uint8_t state);

// Enables ADC channel `channel` (> 15: none) so that the acquisition cycle keeps its
// value current, giving it a ring of avg_samples when it has none (none if that
// allocation fails), and returns the address of its `value` for a fault to watch; nullptr
// for a number outside the board. Takes adc_lock. The fault operations call it with
// fault_lock held, not the monitor lock.
[[nodiscard]] const float *board_enable_adc_channel(uint8_t channel);

// Enables digital input `input` (> 3: none) and returns the address of its `value` for a
// fault to watch; nullptr for a number outside the board. Takes io_lock.
[[nodiscard]] const float *board_enable_digital_input(uint8_t input);

// Releases every channel's ring (adc_lock) and switches every enabled output to logical 0
// (io_lock, one output at a time). Records otherwise survive. Part of the board system's
// cleanup (system/generic_board.h).
void board_release_io();
