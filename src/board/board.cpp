// The board configuration store: the one static BoardConfig with its records, locks and
// references, the default configuration, and the record operations (the fault subsystem's
// enabling of a watched source and the release of rings and outputs at cleanup included).
// The store holds the fault table and monitor only as references; what they are is the
// fault subsystem's business, and the board system (system/generic_board) sets them up
// and releases them.
//
// DESIGN: all state lives in the constant-initialised board_config; nothing allocates it.
// Channels own their SampleRing (allocated with sample_ring_new). adc_lock guards the
// channels, io_lock the inputs and outputs, fault_lock the fault table and monitor
// references; config_lock keeps a reload apart from the acquisition cycle and report.
// The detection thread reads channel and input `value` fields without those locks, so
// every write of a `value` goes through atomic_store_relaxed.
#include "board/board.h"

#include <cstdio>
#include <cstring>

#include "hw/gpio.h"
#include "util/atomic_field.h"
#include "util/text.h"

constinit BoardConfig board_config{};

// Copies a channel record field by field: `value` and `raw_value` are stored atomically
// because the detection thread may be reading them; the ring reference is not copied.
static void copy_channel(AdcChannel &dst, const AdcChannel &src) {
    dst.enabled = src.enabled;
    memcpy(dst.name, src.name, sizeof dst.name);
    dst.name[sizeof dst.name - 1] = '\0';
    memcpy(dst.units, src.units, sizeof dst.units);
    dst.units[sizeof dst.units - 1] = '\0';
    dst.avg_samples = src.avg_samples;
    atomic_store_relaxed(dst.value, src.value);
    atomic_store_relaxed(dst.raw_value, src.raw_value);
    dst.calibration = src.calibration;
}

template <typename Io> static void copy_io(Io &dst, const Io &src) {
    dst.enabled = src.enabled;
    memcpy(dst.name, src.name, sizeof dst.name);
    dst.name[sizeof dst.name - 1] = '\0';
    dst.invert_logic = src.invert_logic;
    dst.state = src.state;
    atomic_store_relaxed(dst.value, src.value);
}

// The default records of the inputs or of the outputs: disabled, named by `format` with
// their index, not inverted, state 0.
template <typename Io> static void io_defaults(Io (&records)[4], const char *format) {
    for (int i = 0; i < 4; i++) {
        Io &io = records[i];
        io.enabled = 0;
        snprintf(io.name, sizeof io.name, format, i);
        io.invert_logic = 0;
        io.state = 0;
    }
}

void board_load_defaults() {
    printf("Loading default configuration\n");
    for (int i = 0; i < 16; i++) {
        AdcChannel &ch = board_config.adc_channels[i];
        ch.enabled = 0;
        snprintf(ch.name, sizeof ch.name, "ADC_CH_%d", i);
        text_copy(ch.units, "Raw");
        ch.avg_samples = 2000;
        atomic_store_relaxed(ch.value, 0.0f);
        atomic_store_relaxed(ch.raw_value, 0.0f);
        calib_set_neutral(&ch.calibration);
        ch.ring = sample_ring_new(ch.avg_samples);
    }
    io_defaults(board_config.digital_inputs, "INPUT_%d");
    io_defaults(board_config.digital_outputs, "OUTPUT_%d");
    // An input's value is left to the next reading; an output's is 0.0 as loaded.
    for (DigitalOutput &out : board_config.digital_outputs) out.value = 0.0f;
}

void board_set_adc_channel(unsigned channel, const AdcChannel *record) {
    channel &= 0xFF;
    if (!record || channel > 15) return;
    std::lock_guard guard(board_config.adc_lock);
    AdcChannel &ch = board_config.adc_channels[channel];
    sample_ring_free(ch.ring);
    ch.ring = nullptr;
    copy_channel(ch, *record);
    ch.ring = sample_ring_new(ch.avg_samples);
}

void board_get_adc_channel(unsigned channel, AdcChannel *out) {
    channel &= 0xFF;
    if (!out || channel > 15) return;
    std::lock_guard guard(board_config.adc_lock);
    *out = board_config.adc_channels[channel];
}

void board_set_digital_input(unsigned index, const DigitalInput *record) {
    index &= 0xFF;
    if (!record || index > 3) return;
    std::lock_guard guard(board_config.io_lock);
    copy_io(board_config.digital_inputs[index], *record);
}

void board_set_digital_output(unsigned index, const DigitalOutput *record) {
    index &= 0xFF;
    if (!record || index > 3) return;
    std::lock_guard guard(board_config.io_lock);
    copy_io(board_config.digital_outputs[index], *record);
}

void board_set_output_state(unsigned output, uint8_t state) {
    output &= 0xFF;
    if (output > 3) return;
    std::lock_guard guard(board_config.io_lock);
    DigitalOutput &out = board_config.digital_outputs[output];
    if (!out.enabled) return;
    gpio_write(static_cast<uint8_t>(output), (state != 0) != (out.invert_logic != 0) ? 1 : 0);
    out.state = state;
}

const float *board_enable_adc_channel(uint8_t channel) {
    if (channel > 15) return nullptr;
    std::lock_guard guard(board_config.adc_lock);
    AdcChannel &ch = board_config.adc_channels[channel];
    ch.enabled = 1;
    if (!ch.ring) ch.ring = sample_ring_new(ch.avg_samples);
    return &ch.value;
}

const float *board_enable_digital_input(uint8_t input) {
    if (input > 3) return nullptr;
    std::lock_guard guard(board_config.io_lock);
    DigitalInput &in = board_config.digital_inputs[input];
    in.enabled = 1;
    return &in.value;
}

void board_release_io() {
    {
        std::lock_guard guard(board_config.adc_lock);
        for (AdcChannel &ch : board_config.adc_channels) {
            sample_ring_free(ch.ring);
            ch.ring = nullptr;
        }
    }

    for (uint8_t i = 0; i < 4; i++) {
        std::lock_guard guard(board_config.io_lock);
        DigitalOutput &out = board_config.digital_outputs[i];
        if (!out.enabled) continue;
        gpio_write(i, out.invert_logic ? 1 : 0);
        out.state = 0;
    }
}
