// The broker client with several threads at once, against the real broker on
// 127.0.0.1:5672 (names unique to the test). Also run under ThreadSanitizer.
#include "messaging/rabbitmq_handler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/broker_client.h"
#include "support/capture.h"

namespace {

struct HandlerDeleter {
    void operator()(RabbitmqHandler *handler) const { rabbitmq_handler_destroy(handler); }
};
using HandlerPtr = std::unique_ptr<RabbitmqHandler, HandlerDeleter>;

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
            publishers.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; i++) {
                    char body[32];
                    int n = snprintf(body, sizeof body, "%d:%d", t, i);
                    // The ring may be full for a moment; a refused message is offered again.
                    while (rabbitmq_handler_publish(handler.get(), q.c_str(), body, static_cast<size_t>(n)) != 0)
                        std::this_thread::yield();
                }
            });
        }
        for (std::thread &publisher : publishers) publisher.join();
    }

    std::vector<int> next(kThreads, 0);
    int received = 0;
    while (received < kThreads * kPerThread) {
        std::optional<BrokerMessage> m = client.receive(q, 5000);
        ASSERT_TRUE(m) << "after " << received << " messages: " << client.error();
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(m->body.c_str(), "%d:%d", &t, &i), 2) << m->body;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
        received++;
    }
    EXPECT_FALSE(client.receive(q, 100));
    handler.reset();
    client.delete_queue(q);
}

}  // namespace
