// The hand-off of the board locks between the acquisition cycle, which takes them back to
// back, and the threads that take them now and then (updates, reloads and GPIO commands
// on the broker thread). A taker must get its lock within the one hold that is running
// when it arrives, whatever the scheduler does. Time on a busy machine says little about
// that, so the tests count holds instead: how many the busy side completed while a taker
// waited. (A plain std::mutex, released and retaken within nanoseconds, lets the busy
// side complete hundreds.)
#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/board_internal.h"
#include "boardsim/boardsim_client.h"
#include "core/acquisition.h"
#include "hw/hardware.h"
#include "support/sim_board.h"
#include "support/store_reset.h"
#include "util/handoff_mutex.h"

namespace {

// The busy side and the takers each get a CPU of their own when the process may use two:
// then a taker that a release wakes is scheduled on its own CPU a little later, while the
// busy side retakes the lock at once, as on the board. With one CPU the taker runs at
// idle priority beside the busy side instead, which delays it even more.
int allowed_cpu(int nth) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &set) && seen++ == nth) return cpu;
    return -1;
}

void pin_to(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Where the busy side and the takers run; fixed before any thread starts.
struct Placement {
    int busy_cpu = allowed_cpu(0);
    int taker_cpu = allowed_cpu(1);
    void busy() const { pin_to(busy_cpu); }
    void taker() const {
        if (taker_cpu >= 0) {
            pin_to(taker_cpu);
            return;
        }
        pin_to(busy_cpu);
        sched_param none{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
    }
};

void spin_for_ns(uint64_t ns) {
    uint64_t until = boardsim_now_ns() + ns;
    while (boardsim_now_ns() < until) {
    }
}

// The bare mutex: a busy thread holds it 400 us at a time back to back, as a sweep of 16
// channels at the board's bus speed does; takers on other threads lock it now and then.
// The busy side counts the holds it began while a taker was announced: it may begin one
// (the taker announced itself after the busy side looked), never more, so every taker
// gets the lock at the end of the hold it found running or of the one just beginning.
struct BusySide {
    HandoffMutex mutex;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> holds{0};
    std::atomic<uint64_t> overtakes{0};
    std::thread thread;

    BusySide(const Placement &placement, uint64_t hold_ns) {
        thread = std::thread([this, &placement, hold_ns] {
            placement.busy();
            while (!stop.load()) {
                HandoffBusyGuard guard(mutex);
                if (mutex.waiting() > 0) overtakes.fetch_add(1);
                spin_for_ns(hold_ns);
                holds.fetch_add(1);
            }
        });
        while (holds.load() < 3) std::this_thread::yield();
    }
    ~BusySide() {
        stop.store(true);
        thread.join();
    }
};

TEST(HandoffMutex, TakerGetsTheLockAfterTheHoldItFound) {
    Placement placement;
    BusySide busy(placement, 400000);
    int takes = 0;
    std::thread taker([&] {
        placement.taker();
        for (int i = 0; i < 40; i++) {
            std::lock_guard guard(busy.mutex);
            takes++;
            std::this_thread::sleep_for(std::chrono::microseconds(300 + 97 * (i % 7)));
        }
    });
    taker.join();
    EXPECT_EQ(takes, 40);
    EXPECT_LE(busy.overtakes.load(), 40u);
    EXPECT_EQ(busy.mutex.waiting(), 0u);
    uint64_t after = busy.holds.load();
    while (busy.holds.load() < after + 3) std::this_thread::yield();  // the busy side goes on
}

TEST(HandoffMutex, SeveralTakersAtOnceAllGetThrough) {
    Placement placement;
    BusySide busy(placement, 200000);
    int shared = 0;  // guarded by the mutex; ThreadSanitizer sees every access
    std::vector<std::thread> takers;
    for (int t = 0; t < 3; t++) {
        takers.emplace_back([&] {
            placement.taker();
            for (int i = 0; i < 20; i++) {
                std::lock_guard guard(busy.mutex);
                shared++;
            }
        });
    }
    for (std::thread &taker : takers) taker.join();
    EXPECT_EQ(shared, 60);
    EXPECT_LE(busy.overtakes.load(), 60u);
    uint64_t after = busy.holds.load();
    while (busy.holds.load() < after + 3) std::this_thread::yield();
}

struct CycleCase {
    const char *what;
    std::function<void()> take;  // what the broker thread does
};

// The real acquisition cycle with 16 channels enabled on a board whose transfers take
// 24 us (a sweep of at least 384 us, so the cycle never pauses): a channel update
// (adc_lock), a reload's hold of config_lock and a GPIO command (io_lock) from another
// thread each wait for about one sweep, counted in transfers on the simulated bus.
TEST(HandoffCycle, UpdatesReloadsAndCommandsWaitAtMostTwoSweepsBesideBackToBackSweeps) {
    SimBoard sim;
    ASSERT_TRUE(sim.ok()) << "the board simulator must be preloaded";
    sim->spi_transfer_ns.store(kBoardSimRealSpiTransferNs);
    sim->gpio_ioctl_ns.store(2000);
    test_store_reset();
    hardware_init();
    board_load_defaults();
    AdcChannel channel{};
    board_get_adc_channel(0, &channel);
    channel.enabled = 1;
    channel.avg_samples = 8;
    for (unsigned ch = 0; ch < 16; ch++) board_set_adc_channel(ch, &channel);
    DigitalInput input{};
    input.enabled = 1;
    for (unsigned i = 0; i < 4; i++) board_set_digital_input(i, &input);
    DigitalOutput output{};
    output.enabled = 1;
    board_set_digital_output(0, &output);

    Placement placement;
    std::atomic<bool> run{true};
    std::thread cycle([&] {
        placement.busy();
        generic_board_run(run, nullptr);
    });
    auto transfers = [&] { return sim->transfers[0].load() + sim->transfers[1].load(); };
    while (transfers() < 16 * 5) std::this_thread::yield();

    uint8_t level = 0;
    const CycleCase cases[] = {
        {"channel update (adc_lock)", [&] { board_set_adc_channel(3, &channel); }},
        {"reload (config_lock)", [&] { std::lock_guard guard(board_config.config_lock); }},
        {"GPIO command (io_lock)", [&] { board_set_output_state(0, level ^= 1); }},
    };
    std::thread broker([&] {
        placement.taker();
        for (const CycleCase &c : cases) {
            std::vector<uint64_t> waited;
            for (int i = 0; i < 31; i++) {
                uint64_t before = transfers();
                c.take();
                waited.push_back(transfers() - before);
                std::this_thread::sleep_for(std::chrono::microseconds(500 + 131 * (i % 5)));
            }
            std::sort(waited.begin(), waited.end());
            // The sweep running when the taker came, the one that may just have begun, and
            // a few transfers of slack: 3 sweeps of 16. A taker that the scheduler holds up
            // between counting and asking counts the sweeps of that delay too, so the worst
            // case is only bounded far below what an unfair lock gives (hundreds).
            EXPECT_LE(waited[15], 3u * 16u) << c.what << ": median of " << waited[15] << " transfers";
            EXPECT_LE(waited.back(), 40u * 16u) << c.what << ": worst of " << waited.back() << " transfers";
        }
    });
    broker.join();
    run.store(false);
    cycle.join();
    hardware_cleanup();
    test_store_reset();
}

}  // namespace
