// The detection thread's life: the cycle's entry and exit, the stop of the cleanup and the
// restart after a reload, on the real store with real detection threads. Each step is
// checked by the monitor the store names, the table it watches, whether its thread runs,
// and the lines it prints.
#include "fault/fault_detection.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "fault/fault_monitor.h"
#include "fault/fault_table.h"
#include "support/capture.h"
#include "support/store_reset.h"

namespace {

FaultMonitor *current_monitor() {
    std::lock_guard guard(board_config.fault_lock);
    return board_config.fault_monitor;
}

// A fresh store with an empty fault table, and nothing left of it afterwards.
class FaultDetectionTest : public testing::Test {
  protected:
    void SetUp() override {
        test_store_reset();
        std::lock_guard guard(board_config.fault_lock);
        board_config.fault_table = fault_table_create(0);
    }
    void TearDown() override {
        {
            std::lock_guard guard(board_config.config_lock);
            if (fault_detection_cycle_running()) fault_detection_end();
            fault_detection_stop();
        }
        test_store_reset();
    }
};

TEST_F(FaultDetectionTest, TheCycleBeginsAndEndsTheDetectionThread) {
    std::lock_guard guard(board_config.config_lock);
    EXPECT_FALSE(fault_detection_cycle_running());
    OutputCapture out;
    fault_detection_begin();
    FaultMonitor *monitor = current_monitor();
    ASSERT_NE(monitor, nullptr);
    EXPECT_TRUE(fault_detection_cycle_running());
    EXPECT_TRUE(monitor->thread_started);
    {
        std::lock_guard fault_guard(board_config.fault_lock);
        EXPECT_EQ(monitor->table, board_config.fault_table);
    }
    EXPECT_EQ(out.take_lines(), std::vector<std::string>{"Fault detection starting"});

    fault_detection_end();  // joins and frees the monitor (the sanitizers see a leak or a live thread)
    EXPECT_FALSE(fault_detection_cycle_running());
    EXPECT_EQ(current_monitor(), nullptr);
    EXPECT_TRUE(out.take_lines().empty());
}

TEST_F(FaultDetectionTest, ARestartStartsAMonitorOnlyWhileTheCycleRunsWithoutOne) {
    std::lock_guard guard(board_config.config_lock);
    OutputCapture out;

    // No cycle: a reload leaves detection to the cycle's entry.
    fault_detection_restart();
    EXPECT_EQ(current_monitor(), nullptr);

    fault_detection_begin();
    FaultMonitor *first = current_monitor();
    ASSERT_NE(first, nullptr);
    // A monitor already runs: the restart keeps it.
    fault_detection_restart();
    EXPECT_EQ(current_monitor(), first);

    // The reload's cleanup stops it and the reload builds a new table; the restart then
    // starts a monitor on that table.
    fault_detection_stop();
    EXPECT_EQ(current_monitor(), nullptr);
    EXPECT_TRUE(fault_detection_cycle_running());
    FaultTable *reloaded = fault_table_create(0);
    ASSERT_NE(reloaded, nullptr);
    {
        std::lock_guard fault_guard(board_config.fault_lock);
        fault_table_free(board_config.fault_table);
        board_config.fault_table = reloaded;
    }
    fault_detection_restart();
    FaultMonitor *second = current_monitor();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->thread_started);
    {
        std::lock_guard fault_guard(board_config.fault_lock);
        EXPECT_EQ(second->table, reloaded);
    }

    fault_detection_end();
    EXPECT_EQ(current_monitor(), nullptr);
    // After the cycle's exit a reload starts nothing.
    fault_detection_restart();
    EXPECT_EQ(current_monitor(), nullptr);
    EXPECT_EQ(out.take_lines(), std::vector<std::string>(2, "Fault detection starting"));
}

TEST_F(FaultDetectionTest, StopWithoutAMonitorDoesNothing) {
    std::lock_guard guard(board_config.config_lock);
    OutputCapture out;
    fault_detection_stop();
    EXPECT_EQ(current_monitor(), nullptr);
    EXPECT_FALSE(fault_detection_cycle_running());
    EXPECT_TRUE(out.take_lines().empty());
}

}  // namespace
