// The fault monitor: the detection thread's passes until it is stopped, one thread per
// monitor, stop and destroy with and without a thread, and the change hook.
#include "fault/fault_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/fault_records.h"
#include "support/wait.h"
#include "util/atomic_field.h"

namespace {

// The callback receives only the fault, with no context pointer, so its counter has to be a
// global. It is atomic because the detection thread adds to it while the test reads it.
std::atomic<int> thread_calls{0};
int count_call(IoFault *) {
    thread_calls++;
    return 0;
}

// How long a change of the monitor's inputs may take to show.
constexpr std::chrono::milliseconds kWait{2500};

// With an upper threshold of 10, no hysteresis and no delay, 11 activates the fault and 5 clears
// it. The callback runs on both changes, which makes two calls.
TEST(FaultMonitorThread, DetectsChangesUntilStopped) {
    float value = 0.0f;
    FaultTable *table = fault_table_create(0);
    IoFault fault = make_fault(3, OP_GREATER_THAN, 0, 10, 0, 0, &value, count_call);
    fault_table_add(table, &fault);
    // Detection changes the entry in the table, so the test watches that one and not the local
    // record it was added from.
    IoFault *stored = &table->items[0];
    // The counter outlives a single test, so it starts from zero here.
    thread_calls = 0;

    OutputCapture out;
    FaultMonitor *monitor = fault_monitor_create();
    ASSERT_NE(monitor, nullptr);
    fault_monitor_set_table(monitor, table);
    ASSERT_EQ(fault_monitor_start(monitor), 0);
    EXPECT_EQ(fault_monitor_start(monitor), -1);  // one thread per monitor

    atomic_store_relaxed(value, 11.0f);
    EXPECT_TRUE(wait_until([&] { return atomic_load_relaxed(stored->active); }, kWait));
    atomic_store_relaxed(value, 5.0f);
    EXPECT_TRUE(wait_until([&] { return !atomic_load_relaxed(stored->active); }, kWait));
    // The flag may be visible before the callback has run, so the count gets a wait of its own.
    EXPECT_TRUE(wait_until([&] { return thread_calls.load() == 2; }, kWait));

    // Detached from the table, the thread evaluates nothing.
    fault_monitor_set_table(monitor, nullptr);
    atomic_store_relaxed(value, 11.0f);
    // That nothing happens cannot be waited for, so the thread gets time for passes in which 11
    // would have activated the fault again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    EXPECT_EQ(fault_monitor_stop(monitor), 0);
    EXPECT_FALSE(monitor->detection.started);
    EXPECT_FALSE(atomic_load_relaxed(stored->active));
    EXPECT_EQ(thread_calls.load(), 2);
    EXPECT_EQ(out.take_lines(),
              (std::vector<std::string>{"Fault detection starting", "Fault ID 3 triggered immediately"}));
    // The test frees the table itself, and only after the monitor is gone, so no pass can still be
    // reading it.
    fault_monitor_destroy(monitor);
    fault_table_free(table);
}

// Stopping a monitor that never started succeeds and still raises the stop flag. Destroying null
// and setting a table on null must both be harmless.
TEST(FaultMonitorThread, StopAndDestroyWithoutThread) {
    FaultMonitor *monitor = fault_monitor_create();
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->table, nullptr);
    EXPECT_FALSE(monitor->detection.stop.raised);
    EXPECT_EQ(fault_monitor_stop(monitor), 0);
    EXPECT_TRUE(monitor->detection.stop.raised);
    fault_monitor_destroy(monitor);
    fault_monitor_destroy(nullptr);
    fault_monitor_set_table(nullptr, nullptr);
}

// No table is set, so the thread also has to run without one.
TEST(FaultMonitorThread, DestroyStopsARunningThread) {
    FaultMonitor *monitor = fault_monitor_create();
    OutputCapture out;
    ASSERT_EQ(fault_monitor_start(monitor), 0);
    fault_monitor_destroy(monitor);  // joins; a leaked or running thread would trip the sanitizers
    EXPECT_EQ(out.take(), "Fault detection starting\n");
}

// A hook set on the monitor sees each change its passes make, and none once removed.
TEST(FaultMonitorThread, TheHookSeesEveryChange) {
    float value = 0.0f;
    FaultTable *table = fault_table_create(0);
    ASSERT_NE(table, nullptr);
    IoFault fault = make_fault(8, OP_LESS_THAN, 10, 0, 0, 0, &value, nullptr);
    fault_table_add(table, &fault);
    // The hook is a lambda without captures, so it reaches the counters through its context
    // pointer.
    std::atomic<int> activations{0}, clearings{0};
    struct Counts {
        std::atomic<int> *activations, *clearings;
    } counts{&activations, &clearings};
    const FaultChangeHook hook{[](const IoFault &, FaultChange change, uint64_t, void *context) {
                                   auto *c = static_cast<Counts *>(context);
                                   (change == FaultChange::activated ? *c->activations : *c->clearings)++;
                               },
                               &counts};

    OutputCapture out;
    FaultMonitor *monitor = fault_monitor_create();
    ASSERT_NE(monitor, nullptr);
    fault_monitor_set_table(monitor, table);
    // The value 0 is already below the threshold of 10, so the first pass activates the fault.
    // Setting the hook before the start keeps that change from being missed.
    fault_monitor_set_hook(monitor, &hook);
    ASSERT_EQ(fault_monitor_start(monitor), 0);
    EXPECT_TRUE(wait_until([&] { return activations.load() == 1; }, kWait));
    atomic_store_relaxed(value, 20.0f);
    EXPECT_TRUE(wait_until([&] { return clearings.load() == 1; }, kWait));

    fault_monitor_set_hook(monitor, nullptr);
    atomic_store_relaxed(value, 0.0f);
    // Waiting for the flag proves that a pass made another change after the hook was removed;
    // without it, unchanged counts would show nothing.
    EXPECT_TRUE(wait_until([&] { return atomic_load_relaxed(table->items[0].active); }, kWait));
    // Once the thread is stopped no late call can raise the counts, so they are compared only
    // afterwards.
    EXPECT_EQ(fault_monitor_stop(monitor), 0);
    EXPECT_EQ(activations.load(), 1);
    EXPECT_EQ(clearings.load(), 1);
    fault_monitor_destroy(monitor);
    fault_table_free(table);
}

}  // namespace
