// The acquisition cycle: the main loop on the main thread. Each cycle samples, averages
// and calibrates every enabled channel, reads every enabled input and paces itself to at
// least 250 us (core/cycle_pacer.h); every 2000 cycles it publishes a status report.
//
// Threads: runs on the main thread. Holds config_lock for each cycle's work and for each
// status report, so a configuration reload on the broker thread never releases a ring,
// record or fault table the cycle is using. Takes adc_lock for the channel sweep and
// io_lock for the inputs, one after the other. Owns the fault detection thread for the
// duration of the run (begun and ended under config_lock through fault/fault_detection.h,
// which a reload also restarts it through) and lends the broker client to fault
// notifications.
#include "core/acquisition.h"

#include <sys/prctl.h>

#include <cassert>
#include <ctime>
#include <mutex>

#include "board/board.h"
#include "core/cycle_pacer.h"
#include "core/status_report.h"
#include "fault/fault_detection.h"
#include "hw/gpio.h"
#include "hw/spi.h"
#include "signal/calib.h"
#include "signal/sample_ring.h"
#include "util/atomic_field.h"
#include "util/clock.h"
#include "util/settings.h"

void acquisition_sample_once() {
    assert(board_config.config_lock.held_by_caller());
    {
        HandoffBusyGuard guard(board_config.adc_lock);
        for (int32_t channel = 0; channel < 16; channel++) {
            AdcChannel &ch = board_config.adc_channels[channel];
            if (!ch.enabled || !ch.ring) continue;
            int reading = adc_read_channel(channel);
            if (reading < 0) continue;
            sample_ring_push(ch.ring, reading);
            float v = static_cast<float>(sample_ring_mean(ch.ring));
            float y = calib_apply(ch.calibration, v);
            atomic_store_relaxed(ch.value, y);
            atomic_store_relaxed(ch.raw_value, v);
        }
    }
    {
        HandoffBusyGuard guard(board_config.io_lock);
        for (uint8_t i = 0; i < 4; i++) {
            DigitalInput &in = board_config.digital_inputs[i];
            if (!in.enabled) continue;
            int level = gpio_read(static_cast<uint8_t>(4 + i));
            in.state = (level != 0) != (in.invert_logic != 0) ? 1 : 0;
            atomic_store_relaxed(in.value, in.state ? 1.0f : 0.0f);
        }
    }
}

// Progress of the cycle for the health and metrics threads: written by the acquisition
// thread only (a load and a store, no read-modify-write, on the hot path), read anywhere.
constinit static std::atomic<uint64_t> cycles_run{0};
constinit static std::atomic<int64_t> last_sweep_ns{0};

uint64_t acquisition_cycle_total() { return cycles_run.load(std::memory_order_relaxed); }

int64_t acquisition_last_sweep_ns() { return last_sweep_ns.load(std::memory_order_relaxed); }

void generic_board_run(std::atomic<bool> &run, RabbitmqHandler *handler) {
    // The default timer slack (50 us) would make every short pacing sleep late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    CyclePacer pacer = cycle_pacer_make(settings_cycle_wait_max_us());

    {
        std::lock_guard guard(board_config.config_lock);
        board_config.notify_broker.store(handler);
        fault_detection_begin();
    }

    while (run.load()) {
        timespec t0 = clock_monotonic_now();
        {
            HandoffBusyGuard guard(board_config.config_lock);
            acquisition_sample_once();
        }
        timespec t1 = clock_monotonic_now();
        last_sweep_ns.store(clock_to_ns(t1) - clock_to_ns(t0), std::memory_order_relaxed);
        cycle_pacer_pause(pacer, t0, t1);
        cycles_run.store(cycles_run.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);

        board_config.cycle_count++;
        if (board_config.cycle_count < kStatusPeriodCycles) continue;
        if (handler) {
            HandoffBusyGuard guard(board_config.config_lock);
            publish_status_report(handler);
        }
        board_config.cycle_count = 0;
    }

    {
        // Under config_lock, so a reload never frees the table a stopping monitor walks.
        std::lock_guard guard(board_config.config_lock);
        board_config.notify_broker.store(nullptr);
        // Whatever monitor is current: a reload may have replaced the one started at entry.
        fault_detection_end();
    }
}
