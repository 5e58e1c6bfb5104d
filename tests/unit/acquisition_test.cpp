// The acquisition cycle's sweep hook: the running cycle hands every sweep's readings and
// start time to the consumer set, on the board simulator, and stops when it is removed.
#include "core/acquisition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "hw/hardware.h"
#include "support/capture.h"
#include "support/sim_board.h"
#include "support/store_reset.h"
#include "support/wait.h"
#include "system/generic_board.h"
#include "util/clock.h"

namespace {

// What the hook was handed, up to a limit.
struct Recorder {
    std::mutex lock;
    std::vector<BoardSweep> sweeps;  // guarded by lock
    std::atomic<int> calls{0};
};

void record(const BoardSweep &sweep, void *context) {
    auto *recorder = static_cast<Recorder *>(context);
    recorder->calls++;
    std::lock_guard guard(recorder->lock);
    if (recorder->sweeps.size() < 50) recorder->sweeps.push_back(sweep);
}

TEST(AcquisitionSweepHook, TheCycleHandsEverySweepToTheHook) {
    SimBoard sim;
    ASSERT_TRUE(sim.ok()) << "the board simulator must be preloaded";
    OutputCapture quiet;
    hardware_init();
    test_store_reset();
    generic_board_init(nullptr);
    AdcChannel channel{};
    board_get_adc_channel(6, &channel);
    channel.enabled = 1;
    board_set_adc_channel(6, &channel);
    DigitalInput input{};
    input.enabled = 1;
    board_set_digital_input(3, &input);
    sim->readings[6].store(700);
    sim->inputs[3].store(1);

    Recorder recorder;
    const SweepHook hook{record, &recorder};
    acquisition_set_sweep_hook(&hook);
    std::atomic<bool> run{true};
    const timespec started = clock_monotonic_now();
    std::thread cycle([&] { generic_board_run(run, nullptr); });
    EXPECT_TRUE(wait_until([&] { return recorder.calls.load() >= 50; }, std::chrono::seconds(5)));

    // Once removed, the hook is called no more (the sweep in progress may still call it).
    acquisition_set_sweep_hook(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int calls = recorder.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(recorder.calls.load(), calls);
    run.store(false);
    cycle.join();

    std::lock_guard guard(recorder.lock);
    ASSERT_EQ(recorder.sweeps.size(), 50u);
    for (size_t i = 0; i < recorder.sweeps.size(); i++) {
        SCOPED_TRACE(i);
        const BoardSweep &sweep = recorder.sweeps[i];
        for (int c = 0; c < 16; c++) EXPECT_EQ(sweep.raw[c], c == 6 ? 700 : -1) << "channel " << c;
        EXPECT_EQ(sweep.inputs_read, 0b1000);
        EXPECT_EQ(sweep.input_state[3], 1);
        // Each sweep begins a cycle, and a cycle lasts at least 250 us.
        if (i == 0)
            EXPECT_GE(clock_to_ns(sweep.time), clock_to_ns(started));
        else
            EXPECT_GE(clock_to_ns(sweep.time) - clock_to_ns(recorder.sweeps[i - 1].time), 250000);
    }
    generic_board_cleanup();
    hardware_cleanup();
    test_store_reset();
}

}  // namespace
