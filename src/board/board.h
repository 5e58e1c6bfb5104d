// The board store: the one process-wide, in-memory model of the board's I/O (16 analogue
// channels, 4 digital inputs, 4 digital outputs) behind its operations. The records are
// the store's (board_internal.h, for the board's own files and the board system); other
// floors replace and read them through the operations below, sweep them once per
// acquisition cycle with board_sweep, and read them whole with board_snapshot.
//
// Locks: the store's own (board_internal.h), taken inside each operation as it says; no
// operation here is called with one of them held. The fault engine's lock may be held
// while an operation takes adc_lock or io_lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "signal/calib.h"
#include "signal/sample_ring.h"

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

// What one sweep read, for a consumer of the raw signal beside the store's own averages.
struct BoardSweep {
    timespec time;          // when the sweep began (monotonic; filled by the caller)
    int16_t raw[16];        // each channel's converter reading 0-1023, -1 when not read
    uint8_t input_state[4]; // each input's logical state as read (0 when not read)
    uint8_t inputs_read;    // bit i: input i was read this sweep
};

// Every record of the store at one time (rings left out: `ring` is nullptr in the copies).
struct BoardSnapshot {
    AdcChannel channels[16];
    DigitalInput inputs[4];
    DigitalOutput outputs[4];
};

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
// the fault lock held, not the monitor lock.
[[nodiscard]] const float *board_enable_adc_channel(uint8_t channel);

// Enables digital input `input` (> 3: none) and returns the address of its `value` for a
// fault to watch; nullptr for a number outside the board. Takes io_lock.
[[nodiscard]] const float *board_enable_digital_input(uint8_t input);

// Releases every channel's ring (adc_lock) and switches every enabled output to logical 0
// (io_lock, one output at a time). Records otherwise survive. Part of the board system's
// cleanup (system/generic_board.h).
void board_release_io();

// One acquisition cycle's work on the store, as one step for a configuration reload (it
// holds config_lock throughout, taken after every waiting thread): under adc_lock, reads
// every enabled channel that has a ring, pushes the reading into its ring and stores the
// ring's mean as raw_value and its calibration as value (a failed reading leaves the
// channel as it was); then under io_lock reads every enabled input and stores its logical
// state and value. When `out` is given, the readings and input states go into it as well
// (its `time` is left to the caller). The acquisition thread only.
void board_sweep(BoardSweep *out);

// Copies every record into *out, channels under adc_lock and then inputs and outputs
// under io_lock. The caller holds the board system's lock (system/generic_board.h takes
// it for a whole snapshot) or runs alone.
void board_snapshot(BoardSnapshot *out);

// The name of ADC channel `channel` / digital input `input`, copied into out (at most
// size - 1 characters) under adc_lock / io_lock; the empty text for a number outside the
// board. size 0 writes nothing.
void board_channel_name(uint8_t channel, char *out, size_t size);
void board_input_name(uint8_t input, char *out, size_t size);
