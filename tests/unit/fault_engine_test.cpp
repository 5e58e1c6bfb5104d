// The fault engine's detection life: the cycle's entry and exit, the stop of the cleanup
// and the restart after a reload, with real detection threads. Each step is checked by
// the monitor the engine names, the table it watches, whether its thread runs, and the
// lines it prints.
#include "fault/fault_engine.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fault/fault_engine_internal.h"
#include "fault/fault_monitor.h"
#include "fault/fault_table.h"
#include "support/capture.h"
#include "support/store_reset.h"

namespace {

FaultMonitor *current_monitor() {
    std::lock_guard guard(fault_engine.lock);
    return fault_engine.monitor;
}

// A fresh store with an empty fault table, and nothing left of it afterwards.
class FaultEngineDetection : public testing::Test {
  protected:
    void SetUp() override {
        test_store_reset();
        std::lock_guard guard(fault_engine.lock);
        fault_engine.table = fault_table_create(0);
    }
    void TearDown() override {
        if (fault_engine_detection_wanted()) fault_engine_end_detection();
        fault_engine_stop_detection();
        test_store_reset();
    }
};

TEST_F(FaultEngineDetection, TheCycleBeginsAndEndsTheDetectionThread) {
    EXPECT_FALSE(fault_engine_detection_wanted());
    OutputCapture out;
    fault_engine_begin_detection();
    FaultMonitor *monitor = current_monitor();
    ASSERT_NE(monitor, nullptr);
    EXPECT_TRUE(fault_engine_detection_wanted());
    EXPECT_TRUE(monitor->detection.started);
    {
        std::lock_guard fault_guard(fault_engine.lock);
        EXPECT_EQ(monitor->table, fault_engine.table);
    }
    EXPECT_EQ(out.take_lines(), std::vector<std::string>{"Fault detection starting"});

    fault_engine_end_detection();  // joins and frees the monitor (the sanitizers see a leak or a live thread)
    EXPECT_FALSE(fault_engine_detection_wanted());
    EXPECT_EQ(current_monitor(), nullptr);
    EXPECT_TRUE(out.take_lines().empty());
}

TEST_F(FaultEngineDetection, ARestartStartsAMonitorOnlyWhileTheCycleRunsWithoutOne) {
    OutputCapture out;

    // No cycle: a reload leaves detection to the cycle's entry.
    fault_engine_restart_detection();
    EXPECT_EQ(current_monitor(), nullptr);

    fault_engine_begin_detection();
    FaultMonitor *first = current_monitor();
    ASSERT_NE(first, nullptr);
    // A monitor already runs: the restart keeps it.
    fault_engine_restart_detection();
    EXPECT_EQ(current_monitor(), first);

    // The reload's cleanup stops it and the reload builds a new table; the restart then
    // starts a monitor on that table.
    fault_engine_stop_detection();
    EXPECT_EQ(current_monitor(), nullptr);
    EXPECT_TRUE(fault_engine_detection_wanted());
    FaultTable *reloaded = fault_table_create(0);
    ASSERT_NE(reloaded, nullptr);
    {
        std::lock_guard fault_guard(fault_engine.lock);
        fault_table_free(fault_engine.table);
        fault_engine.table = reloaded;
    }
    fault_engine_restart_detection();
    FaultMonitor *second = current_monitor();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->detection.started);
    {
        std::lock_guard fault_guard(fault_engine.lock);
        EXPECT_EQ(second->table, reloaded);
    }

    fault_engine_end_detection();
    EXPECT_EQ(current_monitor(), nullptr);
    // After the cycle's exit a reload starts nothing.
    fault_engine_restart_detection();
    EXPECT_EQ(current_monitor(), nullptr);
    EXPECT_EQ(out.take_lines(), std::vector<std::string>(2, "Fault detection starting"));
}

// The change hook goes to the running monitor and to every monitor started later; removed,
// it leaves them all.
TEST_F(FaultEngineDetection, TheChangeHookGoesToEveryMonitor) {
    const FaultChangeHook hook{[](const IoFault &, FaultChange, uint64_t, void *) {}, nullptr};
    OutputCapture out;
    fault_engine_begin_detection();
    ASSERT_NE(current_monitor(), nullptr);
    fault_engine_set_change_hook(&hook);
    EXPECT_EQ(current_monitor()->hook, &hook);

    fault_engine_stop_detection();  // as a reload's cleanup does
    fault_engine_restart_detection();
    ASSERT_NE(current_monitor(), nullptr);
    EXPECT_EQ(current_monitor()->hook, &hook);

    fault_engine_set_change_hook(nullptr);
    EXPECT_EQ(current_monitor()->hook, nullptr);
    fault_engine_end_detection();
}

TEST_F(FaultEngineDetection, StopWithoutAMonitorDoesNothing) {
    OutputCapture out;
    fault_engine_stop_detection();
    EXPECT_EQ(current_monitor(), nullptr);
    EXPECT_FALSE(fault_engine_detection_wanted());
    EXPECT_TRUE(out.take_lines().empty());
}

}  // namespace
