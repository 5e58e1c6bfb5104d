// The counters the health watch and the metrics read, each kept by its own module: the
// acquisition cycle's cycles and sweep time and the reports it queues, the detection
// threads' passes and what the last pass found, the notification callback's counts and
// duration, and the broker client's progress (iterations, connected, retrying), the
// duration of its last queue callback and the age of its oldest held publication.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "board/board.h"
#include "board/db.h"
#include "broker/rabbitmq_handler.h"
#include "core/acquisition.h"
#include "core/status_report.h"
#include "fault/fault_engine.h"
#include "fault/fault_monitor.h"
#include "fault/fault_notify.h"
#include "fault/fault_table.h"
#include "hw/hardware.h"
#include "support/broker_client.h"
#include "support/capture.h"
#include "support/sim_board.h"
#include "support/store_reset.h"
#include "support/tcp_forwarder.h"
#include "support/wait.h"
#include "system/generic_board.h"
#include "util/clock.h"
#include "util/settings.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int64_t now_ms() { return clock_monotonic_ms(); }

RabbitmqHandlerStats stats_of(RabbitmqHandler *handler) {
    RabbitmqHandlerStats stats;
    rabbitmq_handler_stats(handler, &stats);
    return stats;
}

TEST(ProgressCounters, AcquisitionCycleCountsCyclesSweepsAndReports) {
    SimBoard sim;
    ASSERT_TRUE(sim.ok());
    RabbitmqHandler *handler = rabbitmq_handler_create("127.0.0.1", free_loopback_port(), "guest", "guest");
    ASSERT_NE(handler, nullptr);  // not started: reports stay in its ring
    {
        OutputCapture quiet;
        hardware_init();
        test_store_reset();
        generic_board_init(nullptr);
    }
    AdcChannel channel{};
    channel.enabled = 1;
    channel.avg_samples = 4;
    board_set_adc_channel(0, &channel);

    const uint64_t cycles_before = acquisition_cycle_total();
    const uint64_t reports_before = status_report_sent_total();
    std::atomic<bool> run{true};
    {
        OutputCapture quiet;
        std::thread cycle([&] { generic_board_run(run, handler); });
        // A report comes every 2000 cycles, about every half second.
        wait_until([&] { return status_report_sent_total() > reports_before; }, 10s);
        run.store(false);
        cycle.join();
    }
    EXPECT_GE(acquisition_cycle_total() - cycles_before, 2000u);
    // Each report counted is one the ring holds.
    const uint64_t reports = status_report_sent_total() - reports_before;
    EXPECT_GE(reports, 1u);
    EXPECT_EQ(rabbitmq_handler_queued(handler), static_cast<int>(reports));
    // A sweep of one channel on the simulator's instant bus: more than nothing, far less
    // than the cycle.
    EXPECT_GT(acquisition_last_sweep_ns(), 0);
    EXPECT_LT(acquisition_last_sweep_ns(), 250000);

    rabbitmq_handler_destroy(handler);
    OutputCapture quiet;
    generic_board_cleanup();
    hardware_cleanup();
    test_store_reset();
}

TEST(ProgressCounters, DetectionPassesAndWhatTheLastPassFound) {
    float hot = 90.0f, cold = 10.0f;
    FaultTable *table = fault_table_create(0);
    ASSERT_NE(table, nullptr);
    for (uint16_t id : {1, 2}) {
        IoFault fault{};
        fault.id = id;
        fault.condition_operator = OP_GREATER_THAN;
        fault.threshold_max = 50.0f;
        fault.monitored_value = id == 1 ? &hot : &cold;
        fault_table_add(table, &fault);
    }
    FaultMonitor *monitor = fault_monitor_create();
    ASSERT_NE(monitor, nullptr);
    fault_monitor_set_table(monitor, table);

    FaultMonitorActivity before{}, after{};
    fault_monitor_activity(&before);
    {
        OutputCapture quiet;
        ASSERT_EQ(fault_monitor_start(monitor), 0);
        EXPECT_TRUE(wait_until(
            [&] {
                fault_monitor_activity(&after);
                return after.passes >= before.passes + 5;
            },
            10s));
        fault_monitor_stop(monitor);
    }
    fault_monitor_activity(&after);
    EXPECT_GE(after.passes, before.passes + 5);
    EXPECT_EQ(after.evaluated, 2u);
    EXPECT_EQ(after.active, 1u);

    // With no monitor running the count stands.
    FaultMonitorActivity idle{};
    std::this_thread::sleep_for(50ms);
    fault_monitor_activity(&idle);
    EXPECT_EQ(idle.passes, after.passes);
    fault_monitor_destroy(monitor);
    fault_table_free(table);
}

TEST(ProgressCounters, NotificationCallbackCountsWhatItQueuedAndRefused) {
    RabbitmqHandler *handler = rabbitmq_handler_create("127.0.0.1", free_loopback_port(), "guest", "guest");
    ASSERT_NE(handler, nullptr);  // not started: its ring fills
    float value = 90.0f;
    IoFault fault{};
    fault.id = 3;
    fault.condition_operator = OP_GREATER_THAN;
    fault.monitored_value = &value;
    fault.active = true;
    const Publisher publisher = rabbitmq_handler_publisher(handler);
    fault_engine_set_publisher(&publisher);

    FaultNotificationStats before{}, after{};
    fault_notification_stats(&before);
    {
        OutputCapture quiet;
        fault_notification_callback(&fault);
    }
    fault_notification_stats(&after);
    EXPECT_EQ(after.sent, before.sent + 1);
    EXPECT_EQ(after.failed, before.failed);
    EXPECT_GT(after.last_callback_ns, 0);

    // A full ring refuses the next one.
    while (rabbitmq_handler_publish(handler, "filler", "x", 1) == 0) {
    }
    {
        OutputCapture quiet;
        fault_notification_callback(&fault);
    }
    fault_notification_stats(&after);
    EXPECT_EQ(after.sent, before.sent + 1);
    EXPECT_EQ(after.failed, before.failed + 1);

    fault_engine_set_publisher(nullptr);
    OutputCapture quiet;
    rabbitmq_handler_destroy(handler);
}

// What the ring holds is read without the broker thread: the oldest publication's time,
// subscriptions aside.
TEST(ProgressCounters, OldestHeldPublication) {
    RabbitmqHandler *handler = rabbitmq_handler_create("127.0.0.1", free_loopback_port(), "guest", "guest");
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(rabbitmq_handler_oldest_queued_ms(nullptr), -1);
    EXPECT_EQ(rabbitmq_handler_oldest_queued_ms(handler), -1);
    auto ignore = [](const MessageBody *, void *) {};
    ASSERT_EQ(rabbitmq_handler_subscribe(handler, "commands", ignore, nullptr), 0);
    EXPECT_EQ(rabbitmq_handler_oldest_queued_ms(handler), -1) << "a subscription is no publication";

    int64_t before = now_ms();
    ASSERT_EQ(rabbitmq_handler_publish(handler, "first", "1", 1), 0);
    int64_t after = now_ms();
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(rabbitmq_handler_publish_fanout(handler, "second", "2", 1), 0);
    int64_t oldest = rabbitmq_handler_oldest_queued_ms(handler);
    EXPECT_GE(oldest, before);
    EXPECT_LE(oldest, after);
    OutputCapture quiet;
    rabbitmq_handler_destroy(handler);
}

// Against the real broker: connected, iterating, and the time its last callback took.
TEST(ProgressCounters, BrokerThreadIteratesAndTimesItsCallbacks) {
    const std::string queue = unique_name("progress");
    BrokerClient client;
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(client.declare_queue(queue));

    RabbitmqHandler *handler = rabbitmq_handler_create("127.0.0.1", kBrokerPort, "guest", "guest");
    ASSERT_NE(handler, nullptr);
    std::atomic<int> calls{0};
    auto slow = [](const MessageBody *, void *user_data) {
        std::this_thread::sleep_for(30ms);
        static_cast<std::atomic<int> *>(user_data)->fetch_add(1);
    };
    ASSERT_EQ(rabbitmq_handler_subscribe(handler, queue.c_str(), slow, &calls), 0);
    {
        OutputCapture quiet;
        ASSERT_EQ(rabbitmq_handler_start(handler), 0);
        EXPECT_TRUE(wait_until([&] { return stats_of(handler).connected; }, 10s));
        uint64_t iterations = stats_of(handler).iterations;
        // An idle connected thread goes round at least every 100 ms.
        EXPECT_TRUE(wait_until([&] { return stats_of(handler).iterations >= iterations + 3; }, 5s));
        EXPECT_TRUE(client.publish(queue, "{}"));
        EXPECT_TRUE(wait_until([&] { return calls.load() == 1 && stats_of(handler).deliveries == 1; }, 10s));
    }
    RabbitmqHandlerStats stats = stats_of(handler);
    EXPECT_TRUE(stats.connected);
    EXPECT_FALSE(stats.retrying);
    EXPECT_GE(stats.last_callback_us, 30000);
    EXPECT_LT(stats.last_callback_us, 10000000);
    {
        OutputCapture quiet;
        rabbitmq_handler_destroy(handler);
    }
    client.delete_queue(queue);
}

// A broker nobody answers for: not connected, and retrying from the first attempt on.
TEST(ProgressCounters, BrokerThreadRetryingItsConnection) {
    RabbitmqHandler *handler = rabbitmq_handler_create("127.0.0.1", free_loopback_port(), "guest", "guest");
    ASSERT_NE(handler, nullptr);
    EXPECT_FALSE(stats_of(handler).retrying);
    OutputCapture quiet;
    ASSERT_EQ(rabbitmq_handler_start(handler), 0);
    EXPECT_TRUE(wait_until([&] { return stats_of(handler).retrying; }, 5s));
    EXPECT_FALSE(stats_of(handler).connected);
    rabbitmq_handler_destroy(handler);
}

}  // namespace
