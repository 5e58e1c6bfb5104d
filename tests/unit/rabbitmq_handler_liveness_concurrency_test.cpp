// The broker client's liveness while a queue callback holds its thread (as a 10 s GPIO
// pulse does), in-process against the real broker on 127.0.0.1:5672 (queues unique to
// the test), with a short heartbeat asked of the broker:
//   - the connection's heartbeats keep pace with the interval negotiated from the
//     callback's first moment to its last (a wire tap measures the silences the broker
//     sees), and the connection survives a callback five times the interval;
//   - a callback within its owner's bound counts as the thread's progress, beyond it not;
//   - a broker that freezes while long commands wait is noticed one callback and two
//     heartbeat intervals later, not after every waiting command has run;
//   - a command whose connection was lost under it before its acknowledgement reached the
//     broker is not run again when the broker delivers it a second time, while the same
//     command sent anew runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/rabbitmq_handler.h"
#include "core/health.h"
#include "support/body_recorder.h"
#include "support/broker_names.h"
#include "support/broker_scenario.h"
#include "support/tcp_forwarder.h"
#include "support/wait.h"
#include "support/wire_tap.h"
#include "util/clock.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kConnected = "Connected to RabbitMQ server";
const std::string kLost = "Warning: RabbitMQ connection lost: ";

// A callback that holds the broker thread as a pulse does: it notes the body and when it
// began, then sleeps `hold`.
struct SlowCommand {
    milliseconds hold{0};
    Recorder recorder;
    std::atomic<int> started{0};
    std::atomic<int64_t> began_us{0};
};

void run_slowly(const MessageBody *body, void *user_data) {
    auto *command = static_cast<SlowCommand *>(user_data);
    command->began_us.store(clock_monotonic_us());
    command->started.fetch_add(1);
    command->recorder.add(body);
    std::this_thread::sleep_for(command->hold);
}

RabbitmqHandlerStats stats_of(RabbitmqHandler *handler) {
    RabbitmqHandlerStats stats;
    rabbitmq_handler_stats(handler, &stats);
    return stats;
}

using RabbitmqHandlerLiveness = BrokerNamesTest;

// The agent asks for a 2 s heartbeat; a callback holds the thread 10 s. Before the
// command comes the connection has been quiet for well over half the interval, so the
// broker counts that silence too: a heartbeat must go out as the callback begins, and
// then often enough that the broker never waits a whole interval for a frame.
TEST_F(RabbitmqHandlerLiveness, HeartbeatsKeepPaceWhileACallbackHoldsTheThread) {
    constexpr int kHeartbeatS = 2;
    const std::string q = queue("slow");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    WireTap tap;
    ASSERT_TRUE(tap.start());
    SlowCommand command;
    command.hold = milliseconds(10000);
    HandlerPtr handler = make_handler(tap.port());
    ASSERT_TRUE(handler);
    rabbitmq_handler_set_heartbeat(handler.get(), kHeartbeatS);
    std::optional<LineLog> log(std::in_place);
    ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), q.c_str(), run_slowly, &command), 0);
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    ASSERT_TRUE(log->wait_for("RabbitMQ heartbeat negotiated: 2 s", 1, milliseconds(10000)));

    // Idle, the connection carries only heartbeats, one per interval: wait for 1.2 s of
    // silence, then send the command.
    ASSERT_TRUE(wait_until([&] { return Clock::now() - tap.last_client_bytes() >= milliseconds(1200); },
                           milliseconds(10000)));
    Clock::time_point quiet_from = tap.last_client_bytes();
    ASSERT_TRUE(client.publish(q, "pulse")) << client.error();
    ASSERT_TRUE(wait_until([&] { return command.started.load() == 1; }, milliseconds(5000)));
    ASSERT_TRUE(wait_until([&] { return stats_of(handler.get()).deliveries == 1; }, milliseconds(15000)));
    Clock::time_point acknowledged = Clock::now();
    std::this_thread::sleep_for(milliseconds(500));

    milliseconds silence = tap.longest_client_silence(quiet_from, acknowledged);
    RabbitmqHandlerStats stats = stats_of(handler.get());
    std::vector<std::string> lines = log->lines();
    log.reset();
    handler.reset();
    fprintf(stderr, "figures: 10 s callback, heartbeat 2 s: longest silence %lld ms, %llu heartbeats sent by the guard\n",
            static_cast<long long>(silence.count()), static_cast<unsigned long long>(stats.keepalives));

    EXPECT_LT(silence, milliseconds(kHeartbeatS * 1000)) << "the broker waited a whole interval for a frame";
    EXPECT_GE(stats.keepalives, 10u);  // at once, then every second
    EXPECT_EQ(stats.lost, 0u) << testing::PrintToString(lines);
    EXPECT_EQ(stats.connections, 1u);
    EXPECT_EQ(command.recorder.seen(), std::vector<std::string>{"pulse"});
    for (const std::string &line : lines) EXPECT_EQ(line.rfind(kLost, 0), std::string::npos) << line;
}

// A callback counts as the thread's progress while it stays within the bound its owner
// gave; beyond the bound it is a stalled thread. Before and after, no step is under way.
TEST_F(RabbitmqHandlerLiveness, ACallbackCountsAsProgressWithinItsBoundOnly) {
    const std::string q = queue("bounded");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    SlowCommand command;
    command.hold = milliseconds(3000);
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    rabbitmq_handler_set_callback_bound(handler.get(), 1500);
    std::optional<LineLog> log(std::in_place);
    ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), q.c_str(), run_slowly, &command), 0);
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    ASSERT_TRUE(log->wait_for(kConnected, 1, milliseconds(10000)));
    ASSERT_TRUE(wait_until([&] { return stats_of(handler.get()).busy_until_us == 0; }, milliseconds(5000)));

    ASSERT_TRUE(client.publish(q, "long")) << client.error();
    ASSERT_TRUE(wait_until([&] { return command.started.load() == 1; }, milliseconds(5000)));
    std::this_thread::sleep_for(milliseconds(500));
    RabbitmqHandlerStats within = stats_of(handler.get());
    int64_t within_at = clock_monotonic_us();
    std::this_thread::sleep_for(milliseconds(1500));  // 2 s into the callback
    RabbitmqHandlerStats beyond = stats_of(handler.get());
    int64_t beyond_at = clock_monotonic_us();
    ASSERT_TRUE(wait_until([&] { return stats_of(handler.get()).deliveries == 1; }, milliseconds(5000)));
    // The delivery is counted before its acknowledgement, itself a bounded step: the
    // thread is back to no step under way once that is written.
    const bool settled = wait_until([&] { return stats_of(handler.get()).busy_until_us == 0; }, milliseconds(2000));
    RabbitmqHandlerStats after = stats_of(handler.get());
    log.reset();
    handler.reset();

    const int64_t began = command.began_us.load();
    EXPECT_TRUE(health_broker_busy(within, within_at));
    // The bound counts from the callback's start (taken just before it began).
    EXPECT_GE(within.busy_until_us, began + 1500 * 1000 - 250000);
    EXPECT_LE(within.busy_until_us, began + 1500 * 1000 + 1000);
    EXPECT_EQ(within.iterations, beyond.iterations);  // the thread did nothing else meanwhile
    EXPECT_FALSE(health_broker_busy(beyond, beyond_at));
    EXPECT_TRUE(settled) << "still busy until " << after.busy_until_us;
}

// Three commands of 3 s each wait in the queue; the broker freezes while the first runs.
// The channel takes one delivery at a time, so after the first callback nothing is left
// to run: the silence of the broker is noticed within two heartbeat intervals (1 s each)
// of the callback's end, not after all three.
TEST_F(RabbitmqHandlerLiveness, AFrozenBrokerIsNoticedAfterTheRunningCallbackWhateverWaits) {
    const std::string q = queue("queued");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    for (int i = 0; i < 3; i++) ASSERT_TRUE(client.publish(q, "long " + std::to_string(i))) << client.error();
    TcpForwarder forwarder;
    ASSERT_TRUE(forwarder.start());
    SlowCommand command;
    command.hold = milliseconds(3000);
    HandlerPtr handler = make_handler(forwarder.port());
    ASSERT_TRUE(handler);
    rabbitmq_handler_set_heartbeat(handler.get(), 1);
    std::optional<LineLog> log(std::in_place);
    ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), q.c_str(), run_slowly, &command), 0);
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    ASSERT_TRUE(wait_until([&] { return command.started.load() == 1; }, milliseconds(10000)));
    // Let every delivery the broker would push reach the agent's socket, then freeze.
    std::this_thread::sleep_for(milliseconds(300));
    forwarder.freeze();
    Clock::time_point frozen = Clock::now();
    bool noticed = log->wait_for_prefix(kLost, 1, milliseconds(20000));
    double noticed_s = std::chrono::duration<double>(Clock::now() - frozen).count();
    int started = command.started.load();
    forwarder.thaw();
    forwarder.stop();
    log.reset();
    handler.reset();
    fprintf(stderr, "figures: broker frozen with 3 commands of 3 s queued (heartbeat 1 s): noticed after %.1f s, "
                    "%d callbacks run\n", noticed_s, started);

    ASSERT_TRUE(noticed);
    EXPECT_EQ(started, 1);
    EXPECT_LT(noticed_s, 3.0 + 2 * 1.0 + 1.5);  // the callback's rest, two intervals, a margin
}

// The connection is lost while a command runs: its acknowledgement never reaches the
// broker, which delivers it again, marked as redelivered, on the next connection. It ran
// already and is acknowledged without running again. The same command sent anew is a
// command of its own and runs.
TEST_F(RabbitmqHandlerLiveness, ACommandLostUnderItsCallbackIsNotRunTwice) {
    const std::string q = queue("once");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    TcpForwarder forwarder;
    ASSERT_TRUE(forwarder.start());
    SlowCommand command;
    command.hold = milliseconds(1000);
    HandlerPtr handler = make_handler(forwarder.port());
    ASSERT_TRUE(handler);
    std::optional<LineLog> log(std::in_place);
    ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), q.c_str(), run_slowly, &command), 0);
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    ASSERT_TRUE(log->wait_for(kConnected, 1, milliseconds(10000)));

    ASSERT_TRUE(client.publish(q, "open valve")) << client.error();
    ASSERT_TRUE(wait_until([&] { return command.started.load() == 1; }, milliseconds(5000)));
    EXPECT_EQ(forwarder.drop_connections(), 1);  // the link goes while the command runs
    bool reconnected = log->wait_for(kConnected, 2, milliseconds(10000));
    const std::string repeat = "Warning: RabbitMQ command on " + q + " delivered again after a lost connection; it ran already";
    bool skipped = log->wait_for(repeat, 1, milliseconds(5000));
    ASSERT_TRUE(client.publish(q, "open valve")) << client.error();
    // Three deliveries: the first, its redelivery, the one sent anew.
    ASSERT_TRUE(wait_until([&] { return stats_of(handler.get()).deliveries >= 3; }, milliseconds(10000)));
    std::this_thread::sleep_for(milliseconds(300));
    std::vector<std::string> seen = command.recorder.seen();
    RabbitmqHandlerStats stats = stats_of(handler.get());
    log.reset();
    handler.reset();

    EXPECT_TRUE(reconnected);
    EXPECT_TRUE(skipped);
    EXPECT_EQ(stats.repeats_skipped, 1u);
    EXPECT_EQ(seen, (std::vector<std::string>{"open valve", "open valve"}));  // the first, and the one sent anew
    BrokerClient counter;
    EXPECT_EQ(counter.message_count(q), 0);  // both acknowledged
}

}  // namespace
