// The board configuration store: the one static BoardConfig with its records and locks,
// the default configuration, the record operations (the fault subsystem's enabling of a
// watched source and the release of rings and outputs at cleanup included), the
// acquisition cycle's sweep and the snapshot of every record.
//
// DESIGN: all state lives in the constant-initialised board_config; nothing allocates it.
// Channels own their SampleRing (allocated with sample_ring_new). adc_lock guards the
// channels, io_lock the inputs and outputs; config_lock keeps a reload apart from the
// sweep and from a snapshot of the board system. The detection thread reads channel and
// input `value` fields without those locks, so every write of a `value` goes through
// atomic_store_relaxed.
#include "board/board.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board/board_internal.h"
#include "hw/gpio.h"
#include "hw/spi.h"
#include "util/atomic_field.h"
#include "util/log.h"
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
    log_line(LOG_INFO, "Loading default configuration");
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
    assert(!board_config.adc_lock.held_by_caller());
    if (channel > 15) return nullptr;
    std::lock_guard guard(board_config.adc_lock);
    AdcChannel &ch = board_config.adc_channels[channel];
    ch.enabled = 1;
    if (!ch.ring) ch.ring = sample_ring_new(ch.avg_samples);
    return &ch.value;
}

const float *board_enable_digital_input(uint8_t input) {
    assert(!board_config.io_lock.held_by_caller());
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

void board_sweep(BoardSweep *out) {
    HandoffBusyGuard config_guard(board_config.config_lock);
    {
        HandoffBusyGuard guard(board_config.adc_lock);
        for (int32_t channel = 0; channel < 16; channel++) {
            AdcChannel &ch = board_config.adc_channels[channel];
            int reading = ch.enabled && ch.ring ? adc_read_channel(channel) : -1;
            if (out) out->raw[channel] = static_cast<int16_t>(reading < 0 ? -1 : reading);
            if (reading < 0) continue;
            sample_ring_push(ch.ring, reading);
            float v = static_cast<float>(sample_ring_mean(ch.ring));
            float y = calib_apply(ch.calibration, v);
            atomic_store_relaxed(ch.value, y);
            atomic_store_relaxed(ch.raw_value, v);
        }
    }
    HandoffBusyGuard guard(board_config.io_lock);
    uint8_t read = 0;
    for (uint8_t i = 0; i < 4; i++) {
        DigitalInput &in = board_config.digital_inputs[i];
        if (!in.enabled) continue;
        // An input that cannot be read counts as low, as it always has; the read has
        // said so in its two lines, on every sweep until it reads again.
        int level = gpio_read(static_cast<uint8_t>(4 + i));
        if (level == kGpioReadFailed) level = 0;
        in.state = (level != 0) != (in.invert_logic != 0) ? 1 : 0;
        atomic_store_relaxed(in.value, in.state ? 1.0f : 0.0f);
        read |= static_cast<uint8_t>(1u << i);
        if (out) out->input_state[i] = in.state;
    }
    if (out) {
        out->inputs_read = read;
        for (uint8_t i = 0; i < 4; i++)
            if (!(read & (1u << i))) out->input_state[i] = 0;
    }
}

void board_snapshot(BoardSnapshot *out) {
    {
        std::lock_guard guard(board_config.adc_lock);
        for (int i = 0; i < 16; i++) {
            AdcChannel &copy = out->channels[i];
            copy = board_config.adc_channels[i];
            copy.ring = nullptr;
            copy.value = atomic_load_relaxed(board_config.adc_channels[i].value);
            copy.raw_value = atomic_load_relaxed(board_config.adc_channels[i].raw_value);
        }
    }
    std::lock_guard guard(board_config.io_lock);
    for (int i = 0; i < 4; i++) {
        out->inputs[i] = board_config.digital_inputs[i];
        out->inputs[i].value = atomic_load_relaxed(board_config.digital_inputs[i].value);
        out->outputs[i] = board_config.digital_outputs[i];
    }
}

// Copies a record's name into out under the lock that guards the record; the empty text
// for a number outside the board (no record).
static void copy_name(HandoffMutex &lock, const char *name, char *out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    if (!name) return;
    std::lock_guard guard(lock);
    text_copy(out, size, name);
}

void board_channel_name(uint8_t channel, char *out, size_t size) {
    copy_name(board_config.adc_lock, channel <= 15 ? board_config.adc_channels[channel].name : nullptr, out, size);
}

void board_input_name(uint8_t input, char *out, size_t size) {
    copy_name(board_config.io_lock, input <= 3 ? board_config.digital_inputs[input].name : nullptr, out, size);
}
