// The acquisition cycle's own work, side by side with its straightforward form:
//
//   BM_RingPushMean/<form>/<window>  one push and one mean on a full ring
//   BM_CycleWork/<form>              one cycle's channel sweep: 16 enabled channels with
//                                    full windows of 2000, linear calibration, converter
//                                    reads excluded (see adc_read_channel below)
//   BM_CaptureCycleWork/capture:<c>  the same cycle as the acquisition loop runs it, with
//                                    the capture ring off (c 0: no sweep hook) and on
//                                    (c 1: the sweep's readings go into the pre-trigger
//                                    ring through the hook, the capture thread beside it)
//   BM_HandOff/form:<f>/op:<o>       an update (o 0) or a reload (o 1) on another thread
//                                    beside back-to-back sweeps on the board's bus, with
//                                    plain locks (f 0) and the agent's hand-off (f 1)
//   BM_PacedCycle/slack_ns:<n>/wait_us:<w>/fifo:<f>  an empty cycle paced to 250 us
//                                    by the agent's pacer (core/cycle_pacer.h) with the
//                                    thread's timer slack at n ns; w 0 is the plain
//                                    relative sleep, w 50 the agent's sleep less the
//                                    learned wake-up delay and a wait on the clock (at
//                                    real-time priority when f is 1)
//
// <form> "readding" recomputes the mean by adding up the whole window in double
// precision on every call, oldest sample first; "running_total" is the agent's own code
// (sample_ring_mean, and the store's board_sweep itself for the cycle).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/board_internal.h"
#include "capture/capture.h"
#include "core/acquisition.h"
#include "core/cycle_pacer.h"
#include "signal/calib.h"
#include "signal/sample_ring.h"
#include "util/atomic_field.h"
#include "util/clock.h"
#include "util/settings.h"

// The converter as seen by the cycle, without the converter: this definition takes the
// place of the agent's spidev transfer at link time (the benchmark links nothing else
// from src/hw/spi.cpp, so the linker never pulls that file in; a clash would fail the
// link). It returns a cheap pseudo-random 10-bit reading, so the measured time is the
// agent's own work per channel plus a few instructions for the reading.
static uint32_t reading_state = 2463534242u;
// Bus time of one transfer in ns (BM_HandOff): spent in a busy wait, as the board's
// spidev transfer holds its caller. 0 for the other benchmarks.
static std::atomic<int64_t> bus_ns{0};
static std::atomic<uint64_t> bus_transfers{0};  // transfers with bus time
int adc_read_channel(int32_t channel) {
    if (channel < 0 || channel > 15) return -1;
    if (int64_t hold = bus_ns.load(std::memory_order_relaxed)) {
        bus_transfers.fetch_add(1, std::memory_order_relaxed);
        int64_t until = clock_to_ns(clock_monotonic_now()) + hold;
        while (clock_to_ns(clock_monotonic_now()) < until) {
        }
    }
    reading_state ^= reading_state << 13;
    reading_state ^= reading_state >> 17;
    reading_state ^= reading_state << 5;
    return static_cast<int>(reading_state & 1023u);
}

namespace {

// The straightforward mean: copies the ring's fields under its lock, then re-adds every
// held sample, oldest first, each as a double.
double mean_by_readding(SampleRing *ring) {
    pthread_mutex_lock(&ring->lock);
    uint32_t count = ring->count;
    uint32_t head = ring->head;
    uint32_t capacity = ring->capacity;
    const int32_t *items = ring->items;
    pthread_mutex_unlock(&ring->lock);
    if (count == 0) return 0.0;
    double sum = 0.0;
    for (uint32_t i = 0; i < count; i++) sum += static_cast<double>(items[(head + i) % capacity]);
    return sum / static_cast<double>(count);
}

// board_sweep's channel sweep with the re-adding mean (inputs are disabled in
// these benchmarks, so its input loop is left out of both forms' work).
void sample_once_readding() {
    std::lock_guard guard(board_config.adc_lock);
    for (int32_t channel = 0; channel < 16; channel++) {
        AdcChannel &ch = board_config.adc_channels[channel];
        if (!ch.enabled || !ch.ring) continue;
        int reading = adc_read_channel(channel);
        if (reading < 0) continue;
        sample_ring_push(ch.ring, reading);
        float v = static_cast<float>(mean_by_readding(ch.ring));
        float y = calib_apply(ch.calibration, v);
        atomic_store_relaxed(ch.value, y);
        atomic_store_relaxed(ch.raw_value, v);
    }
}

enum Form { readding, running_total };

void fill(SampleRing *ring) {
    for (uint32_t i = 0; i < ring->capacity; i++) sample_ring_push(ring, adc_read_channel(0));
}

void BM_RingPushMean(benchmark::State &state, Form form) {
    SampleRing ring;
    if (sample_ring_init(&ring, static_cast<uint32_t>(state.range(0))) != 0) {
        state.SkipWithError("the ring's lock could not be made");
        return;
    }
    fill(&ring);
    for (auto _ : state) {
        sample_ring_push(&ring, adc_read_channel(0));
        double mean = form == readding ? mean_by_readding(&ring) : sample_ring_mean(&ring);
        benchmark::DoNotOptimize(mean);
    }
    sample_ring_destroy(&ring);
}
BENCHMARK_CAPTURE(BM_RingPushMean, readding, readding)->ArgName("window")->Arg(4)->Arg(2000)->Arg(65535);
BENCHMARK_CAPTURE(BM_RingPushMean, running_total, running_total)->ArgName("window")->Arg(4)->Arg(2000)->Arg(65535);

// The default configuration (2000-sample windows, linear calibration) with all 16
// channels enabled and every window already full, as after the first half second.
void set_up_board() {
    static bool done = false;
    if (done) return;
    done = true;
    board_load_defaults();
    std::lock_guard guard(board_config.adc_lock);
    for (AdcChannel &ch : board_config.adc_channels) {
        ch.enabled = 1;
        fill(ch.ring);
    }
}

void BM_CycleWork(benchmark::State &state, Form form) {
    set_up_board();
    for (auto _ : state) {
        if (form == readding) {
            // The agent's sweep holds config_lock around each cycle's work.
            std::lock_guard guard(board_config.config_lock);
            sample_once_readding();
        } else {
            board_sweep(nullptr);
        }
    }
    benchmark::DoNotOptimize(board_config.adc_channels[15].raw_value);
}
BENCHMARK_CAPTURE(BM_CycleWork, readding, readding)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CycleWork, running_total, running_total)->Unit(benchmark::kMicrosecond);

// Takes whatever it is handed (the capture thread publishes nothing without a trigger).
int publish_nothing(void *, const char *, const char *, size_t) { return 0; }

// The cycle's work as generic_board_run does it, from its sweep hook's point of view: the
// hook read once per cycle, the sweep filling in its readings only when a hook is set, and
// the hook called with them. With the capture on, the hook is the agent's own, writing
// into the pre-trigger ring of the default window (2 s), and the capture thread runs
// beside it as in the agent (idle without triggers).
void BM_CaptureCycleWork(benchmark::State &state) {
    set_up_board();
    const bool on = state.range(0) != 0;
    static const Publisher nothing{publish_nothing, nullptr};
    static const SweepHook hook{capture_record_sweep, nullptr};
    if (on) {
        const CaptureSettings settings{true, kCapturePreMsDefault, kCapturePostMsDefault, 0};
        if (capture_start(settings, "bench", &nothing, &nothing) != 0) {
            state.SkipWithError("capture could not start");
            return;
        }
    }
    std::atomic<const SweepHook *> current{on ? &hook : nullptr};
    BoardSweep sweep{};
    const timespec t0 = clock_monotonic_now();  // read by the loop in either form
    for (auto _ : state) {
        const SweepHook *h = current.load(std::memory_order_acquire);
        board_sweep(h ? &sweep : nullptr);
        if (h) {
            sweep.time = t0;
            h->swept(sweep, h->context);
        }
    }
    benchmark::DoNotOptimize(board_config.adc_channels[15].raw_value);
    if (on) capture_stop();
}
BENCHMARK(BM_CaptureCycleWork)->ArgName("capture")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One empty cycle as generic_board_run paces it: read the clock, (no work), read it again,
// pause the rest of 250 us with the pacer. Reports cycles per second, the shortest cycle
// and (as the benchmark's CPU time) what a cycle costs the processor, the wait on the
// clock included. With fifo:1 the thread runs at real-time priority (SCHED_FIFO 10), so
// that it does not wait for a core that other processes hold: what remains is how late
// the machine itself ends a sleep (a diagnostic; the agent runs at normal priority).
void BM_PacedCycle(benchmark::State &state) {
    unsigned long slack = static_cast<unsigned long>(state.range(0));
    CyclePacer pacer = cycle_pacer_make(state.range(1));
    bool fifo = state.range(2) != 0;
    int saved_policy = sched_getscheduler(0);
    sched_param saved_param{};
    sched_getparam(0, &saved_param);
    if (fifo) {
        sched_param param{};
        param.sched_priority = 10;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
            state.SkipWithError("cannot switch to SCHED_FIFO (needs CAP_SYS_NICE)");
            return;
        }
    }
    unsigned long saved = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL));
    prctl(PR_SET_TIMERSLACK, slack, 0UL, 0UL, 0UL);
    // The next cycle starts where this one ends, as in the agent's loop.
    int64_t shortest_ns = INT64_MAX;
    timespec t0 = clock_monotonic_now();
    for (auto _ : state) {
        timespec t1 = clock_monotonic_now();
        cycle_pacer_pause(pacer, t0, t1);
        timespec end = clock_monotonic_now();
        shortest_ns = std::min(shortest_ns, clock_to_ns(end) - clock_to_ns(t0));
        t0 = end;
    }
    prctl(PR_SET_TIMERSLACK, saved, 0UL, 0UL, 0UL);
    sched_setscheduler(0, saved_policy, &saved_param);
    state.counters["cycles_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
    state.counters["shortest_cycle_us"] = static_cast<double>(shortest_ns) / 1000.0;
    state.counters["margin_us"] = static_cast<double>(pacer.margin_ns) / 1000.0;
}
BENCHMARK(BM_PacedCycle)
    ->ArgNames({"slack_ns", "wait_us", "fifo"})
    ->Args({50000, 0, 0})
    ->Args({1, 0, 0})
    ->Args({1, kCycleWaitMaxDefaultUs, 0})
    ->Args({1, 0, 1})
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

// An update or a reload beside back-to-back sweeps on the board's bus: 16 enabled
// channels whose transfers take 24 us each, so a sweep takes at least 384 us and the
// cycle never pauses. Another thread does what the broker thread does for
//   op:0  adc_channel_update: read the channel's record, replace it (adc_lock twice)
//   op:1  reload_config: hold config_lock while all 16 channels are replaced
// 200 times, at random moments, and each time's span from the call to its end is
// measured, the cycle and this thread each on a core of their own. form:0 is the cycle with plain locks (the loop of generic_board_run taking
// every lock as any thread does: a std::mutex); form:1 is the agent's own loop, which
// hands its locks to a waiting thread. own_us is the operation's own work, measured the
// same way with no cycle running; sweep_us is one sweep's length.
void replace_channel(unsigned channel) {
    AdcChannel record{};
    board_get_adc_channel(channel, &record);
    board_set_adc_channel(channel, &record);
}

void run_operation(int op) {
    if (op == 0) {
        replace_channel(3);
        return;
    }
    std::lock_guard guard(board_config.config_lock);
    for (unsigned channel = 0; channel < 16; channel++) replace_channel(channel);
}

// generic_board_run's loop with every lock taken as a plain mutex: no pacing needed, a
// sweep on the bus is longer than the cycle's 250 us.
void plain_cycle(const std::atomic<bool> &run) {
    while (run.load()) {
        std::lock_guard config(board_config.config_lock);
        std::lock_guard adc(board_config.adc_lock);
        for (int32_t channel = 0; channel < 16; channel++) {
            AdcChannel &ch = board_config.adc_channels[channel];
            if (!ch.enabled || !ch.ring) continue;
            int reading = adc_read_channel(channel);
            sample_ring_push(ch.ring, reading);
            float v = static_cast<float>(sample_ring_mean(ch.ring));
            atomic_store_relaxed(ch.value, calib_apply(ch.calibration, v));
            atomic_store_relaxed(ch.raw_value, v);
        }
    }
}

// Puts the calling thread on the nth CPU the process may use (if there is one), so the
// cycle and the other thread each have a core, as the agent's threads have on the board.
void pin_to_nth_cpu(int nth) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &allowed) || seen++ != nth) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        return;
    }
}

double op_span_us(int op) {
    timespec t0 = clock_monotonic_now();
    run_operation(op);
    return static_cast<double>(clock_to_ns(clock_monotonic_now()) - clock_to_ns(t0)) / 1000.0;
}

double nth(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::max<size_t>(rank, 1) - 1];
}

void BM_HandOff(benchmark::State &state) {
    const bool handoff = state.range(0) != 0;
    const int op = static_cast<int>(state.range(1));
    set_up_board();
    std::vector<double> own;
    for (int i = 0; i < 50; i++) own.push_back(op_span_us(op));
    bus_ns.store(24000);
    for (auto _ : state) {
        std::atomic<bool> run{true};
        std::thread cycle([&] {
            pin_to_nth_cpu(0);
            if (handoff)
                generic_board_run(run, nullptr);
            else
                plain_cycle(run);
        });
        cpu_set_t saved;
        sched_getaffinity(0, sizeof saved, &saved);
        pin_to_nth_cpu(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::mt19937 random(4545);
        std::uniform_int_distribution<int> pause_us(500, 2500);
        std::vector<double> spans;
        timespec begin = clock_monotonic_now();
        uint64_t transfers_before = bus_transfers.load();
        for (int i = 0; i < 200; i++) {
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
            spans.push_back(op_span_us(op));
        }
        double elapsed_us = static_cast<double>(clock_to_ns(clock_monotonic_now()) - clock_to_ns(begin)) / 1e3;
        double sweeps = static_cast<double>(bus_transfers.load() - transfers_before) / 16.0;
        run.store(false);
        cycle.join();
        pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
        // A sweep's length as the cycle ran: the time over the sweeps done (the cycle
        // waiting for an operation counts in, so it is a little long).
        double sweep_us = elapsed_us / sweeps;
        state.counters["p50_us"] = nth(spans, 50);
        state.counters["p99_us"] = nth(spans, 99);
        state.counters["max_us"] = nth(spans, 100);
        state.counters["own_us"] = nth(own, 50);
        state.counters["sweep_us"] = sweep_us;
        state.counters["p99_sweeps"] = (nth(spans, 99) - nth(own, 50)) / sweep_us;
    }
    bus_ns.store(0);
}
BENCHMARK(BM_HandOff)
    ->ArgNames({"form", "op"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
