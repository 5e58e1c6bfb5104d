// The broker client with several threads at once, against the real broker on
// 127.0.0.1:5672 (names unique to the test). Also run under ThreadSanitizer.
#include "broker/rabbitmq_handler.h"
#include "broker/rabbitmq_handler_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/broker_client.h"
#include "support/broker_scenario.h"
#include "support/capture.h"
#include "support/tcp_forwarder.h"
#include "support/wait.h"

namespace {

// Four threads share one handler and one queue. Messages of different threads may interleave in
// whatever way; what has to hold is that the numbers of one thread arrive rising by one, so the
// order is checked per thread.
TEST(RabbitmqHandlerConcurrency, PublishersOnManyThreadsKeepTheirOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    BrokerClient client;
    ASSERT_TRUE(client.ok()) << client.error();
    const std::string q = unique_name("many");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();

    HandlerPtr handler(rabbitmq_handler_create("127.0.0.1", 5672, "guest", "guest"));
    ASSERT_TRUE(handler);
    {
        OutputCapture out;
        ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
        std::vector<std::thread> publishers;
        for (int t = 0; t < kThreads; t++) {
            // t is captured by value because the loop goes on changing it. The rest is captured by
            // reference, which holds only because the threads are joined before this block ends.
            publishers.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; i++) {
                    char body[32];
                    // The longest body here is "3:199", so the buffer is never cut short and n is
                    // the exact length, without the terminating zero.
                    int n = snprintf(body, sizeof body, "%d:%d", t, i);
                    // The ring may be full for a moment; a refused message is offered again.
                    while (rabbitmq_handler_publish(handler.get(), q.c_str(), body, static_cast<size_t>(n)) != 0)
                        std::this_thread::yield();
                }
            });
        }
        // After the joins the handler has accepted 800 messages, but some may still be on their
        // way; the receive loop below waits for them.
        for (std::thread &publisher : publishers) publisher.join();
    }

    // next[t] is the number expected next from thread t: after "2:7" arrives, next[2] is 8.
    std::vector<int> next(kThreads, 0);
    int received = 0;
    while (received < kThreads * kPerThread) {
        // The 5 s limit applies to each message, not to the whole loop, so a slow run passes as
        // long as messages keep coming.
        std::optional<BrokerMessage> m = client.receive(q, 5000);
        ASSERT_TRUE(m) << "after " << received << " messages: " << client.error();
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(m->body.c_str(), "%d:%d", &t, &i), 2) << m->body;
        // The range is asserted before t indexes next; a body with a wrong thread number would
        // otherwise read outside the vector.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]) << "thread " << t;
        // Taking up from the number that came, not from the expected one, reports a gap once: if 5
        // is missing, 6 fails against 5, and 7 is then expected and matches.
        next[t] = i + 1;
        received++;
    }
    // The loop stops at the expected count, so a message sent twice would be left over and show up
    // here.
    EXPECT_FALSE(client.receive(q, 100));
    handler.reset();
    client.delete_queue(q);
}

// With the uplink copy on, publishers on several threads: the copies go out in exactly the
// order of their messages (each copy is queued with its message, under one lock), numbered
// 1, 2, ... in that order, and every message and copy arrives once.
TEST(RabbitmqHandlerConcurrency, CopiesFollowTheOrderOfTheirMessagesAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 150;
    BrokerClient client;
    ASSERT_TRUE(client.ok()) << client.error();
    const std::string q = unique_name("many"), uplink = unique_name("uplink"), copies = unique_name("copies");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    ASSERT_TRUE(client.declare_exchange(uplink, "topic", true)) << client.error();
    ASSERT_TRUE(client.declare_queue(copies)) << client.error();
    // In a topic exchange "#" matches any routing key, so the copies queue gets each copy whatever
    // key it is sent with.
    ASSERT_TRUE(client.bind_queue(copies, uplink, "#")) << client.error();

    HandlerPtr handler(rabbitmq_handler_create("127.0.0.1", 5672, "guest", "guest"));
    ASSERT_TRUE(handler);
    ASSERT_EQ(rabbitmq_handler_set_uplink(handler.get(), uplink.c_str(), "board-1"), 0);
    // Taken from the handler's internal state while the handler still exists; it is the first part
    // of the message ids checked below.
    const std::string boot = handler->uplink_boot;
    {
        OutputCapture out;
        ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
        std::vector<std::thread> publishers;
        for (int t = 0; t < kThreads; t++) {
            publishers.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; i++) {
                    std::string body = std::to_string(t) + ":" + std::to_string(i);
                    // An attempt that is refused must not use up a copy number, since the ids
                    // checked below have to run from 1 to 600 without a gap.
                    while (rabbitmq_handler_publish(handler.get(), q.c_str(), body.data(), body.size()) != 0)
                        std::this_thread::yield();
                }
            });
        }
        for (std::thread &publisher : publishers) publisher.join();
    }
    std::vector<std::string> messages, copied;
    while (messages.size() < kThreads * kPerThread) {
        std::optional<BrokerMessage> m = client.receive(q, 5000);
        ASSERT_TRUE(m) << "after " << messages.size() << " messages: " << client.error();
        messages.push_back(m->body);
    }
    while (copied.size() < kThreads * kPerThread) {
        std::optional<BrokerMessage> copy = client.receive(copies, 5000);
        ASSERT_TRUE(copy) << "after " << copied.size() << " copies: " << client.error();
        copied.push_back(copy->body);
        // The copy is already in the vector, so the size is its own number: the first copy must
        // end in ":1".
        ASSERT_EQ(copy->message_id, boot + ":" + q + ":" + std::to_string(copied.size()));
    }
    EXPECT_FALSE(client.receive(q, 100));
    EXPECT_FALSE(client.receive(copies, 100));
    handler.reset();
    client.delete_queue(q);
    client.delete_queue(copies);
    client.delete_exchange(uplink);

    // The interleaving of the threads differs from run to run, so the order in which the messages
    // themselves arrived is the reference. Comparing the whole sequences is stricter than checking
    // each thread alone.
    EXPECT_EQ(copied, messages);
}

// A request queued while the broker thread sits in its consume wait ends that wait: the
// message reaches a consumer within a few milliseconds instead of after the rest of the
// 100 ms wait (on average 50 ms later).
TEST(RabbitmqHandlerConcurrency, QueuedRequestEndsTheConsumeWait) {
    constexpr int kTrials = 20;
    BrokerClient client;
    ASSERT_TRUE(client.ok()) << client.error();
    const std::string q = unique_name("prompt");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    HandlerPtr handler(rabbitmq_handler_create("127.0.0.1", 5672, "guest", "guest"));
    ASSERT_TRUE(handler);
    std::vector<double> latencies_ms;
    uint32_t wakeups_before = 0, wakeups_after = 0;
    {
        OutputCapture out;
        ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
        // Sent and received before measuring, so that connecting and the first use of the queue do
        // not count in the latencies. 7 is the length of the text.
        ASSERT_EQ(rabbitmq_handler_publish(handler.get(), q.c_str(), "warm-up", 7), 0);
        ASSERT_TRUE(client.receive(q, 5000)) << client.error();
        std::mt19937 random(12345);
        std::uniform_int_distribution<int> idle_ms(20, 90);  // lands anywhere in a wait
        // Longer than one 100 ms wait, so the thread is idle again before the wake-up counter is
        // first read.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        wakeups_before = handler->wakeups.load();
        for (int i = 0; i < kTrials; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms(random)));
            std::string body = "trial " + std::to_string(i);
            auto sent = std::chrono::steady_clock::now();
            ASSERT_EQ(rabbitmq_handler_publish(handler.get(), q.c_str(), body.data(), body.size()), 0);
            // Each trial is received before the next is published, so a latency never includes
            // waiting behind an earlier trial. It does include the way through the broker to this
            // client.
            std::optional<BrokerMessage> m = client.receive(q, 5000);
            auto arrived = std::chrono::steady_clock::now();
            ASSERT_TRUE(m) << client.error();
            ASSERT_EQ(m->body, body);
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(arrived - sent).count());
        }
        wakeups_after = handler->wakeups.load();
    }
    handler.reset();
    client.delete_queue(q);

    // Each publish found the thread waiting and ended its wait.
    EXPECT_GE(wakeups_after - wakeups_before, static_cast<uint32_t>(kTrials));
    std::sort(latencies_ms.begin(), latencies_ms.end());
    // With 20 sorted values this is the eleventh smallest. A median lets a few slow trials pass,
    // while waits that ran to their end, about 50 ms on average, would exceed the limit.
    double median = latencies_ms[kTrials / 2];
    EXPECT_LT(median, 20.0) << "median " << median << " slowest " << latencies_ms.back() << " ms";
}

// Ten dropped links (the forwarder kills the relayed connection) while a thread publishes
// numbered messages about every 2 ms and another consumes them: every message the handler
// accepted arrives; what was sent but not confirmed when a link dropped is sent again, so
// some arrive twice (counted).
TEST(RabbitmqHandlerConcurrency, TenLinkDropsLoseNothingAccepted) {
    constexpr int kDrops = 10;
    BrokerClient client;
    ASSERT_TRUE(client.ok()) << client.error();
    const std::string q = unique_name("drops");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    // Only the handler connects through the forwarder; the test's own clients do not, so a drop
    // hits the handler alone.
    TcpForwarder forwarder;
    ASSERT_TRUE(forwarder.start());
    HandlerPtr handler = make_handler(forwarder.port());
    ASSERT_TRUE(handler);
    NumberedTally tally(unique_name("drops"));
    // Optional so that it can be ended before the figures are printed, and created before the
    // start so that the first connection line is in it.
    std::optional<LineLog> log(std::in_place);
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    ASSERT_TRUE(log->wait_for("Connected to RabbitMQ server", 1, std::chrono::seconds(5)));

    std::atomic<bool> publishing{true}, consuming{true};
    std::thread publisher([&] {
        for (int i = 0; publishing.load(); i++) {
            std::string body = tally.body(i);
            // Only accepted numbers enter the tally, so a refused one leaves a gap in the
            // numbering without counting as lost.
            if (rabbitmq_handler_publish(handler.get(), q.c_str(), body.data(), body.size()) == 0) tally.accept(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread consumer([&] {
        // The thread has a connection of its own instead of sharing client with the main thread.
        BrokerClient reader;
        // Once consuming is false, the loop goes on until the accepted messages are in. If one
        // never comes, 3 s of silence end it, so a loss shows as a failed check and not as a hang.
        while (consuming.load() || tally.delivered() < tally.accepted()) {
            std::optional<BrokerMessage> m = reader.receive(q, 3000);
            if (m)
                tally.receive(m->body);
            else if (!consuming.load())
                break;
        }
    });
    int reconnected = 0;
    for (int drop = 1; drop <= kDrops; drop++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        forwarder.drop_connections();
        // Occurrences count from the start of the log, and the first connection is one of them:
        // after drop 1 the second line is awaited.
        if (log->wait_for("Connected to RabbitMQ server", drop + 1, std::chrono::seconds(10))) reconnected++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The order matters: the publisher is joined first so that the accepted count is final, then
    // the ring gets time to empty, and only then is the consumer told to finish.
    publishing.store(false);
    publisher.join();
    wait_until([&] { return rabbitmq_handler_queued(handler.get()) == 0; }, std::chrono::seconds(10),
               std::chrono::milliseconds(20));
    int queued = rabbitmq_handler_queued(handler.get());
    consuming.store(false);
    consumer.join();
    RabbitmqHandlerStats stats;
    rabbitmq_handler_stats(handler.get(), &stats);
    ScenarioFigures figures = figures_of("10 link drops", tally, handler.get());
    handler.reset();
    // Counted after the handler is gone but before the log ends, so lines written during its
    // shutdown are included.
    int lost_lines = log->occurrences_of_prefix("Warning: RabbitMQ connection lost: ");
    log.reset();
    client.delete_queue(q);
    print_figures(figures);
    fprintf(stderr, "figures: 10 link drops: %llu sent again, %llu reordered\n",
            static_cast<unsigned long long>(stats.resent), static_cast<unsigned long long>(tally.reordered()));

    EXPECT_EQ(reconnected, kDrops);
    EXPECT_EQ(lost_lines, kDrops);
    EXPECT_EQ(queued, 0);
    // Eleven pauses of 300 ms make 3.3 s, at most about 1650 messages at 2 ms each; 500 leaves
    // room for a slow machine and still shows that publishing went on across the drops.
    EXPECT_GT(figures.accepted, 500u);
    EXPECT_EQ(figures.lost, 0u);
    EXPECT_EQ(figures.refused, 0u);
    // The first connection and one for each drop, 11 in all; more would mean a link was lost that
    // the test did not drop.
    EXPECT_EQ(stats.connections, static_cast<uint64_t>(kDrops + 1));
    EXPECT_LT(figures.longest_stall_ms, 2000);
}

}  // namespace
