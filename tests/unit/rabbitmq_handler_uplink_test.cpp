// The broker client's uplink copy (rabbitmq_handler_set_uplink): which names it takes,
// how a publication and its copy share the ring, and, in-process against the real broker
// on 127.0.0.1:5672 (names unique to the test), that the agent's own traffic stays as it
// is while every message also reaches the uplink's topic exchange marked with the board.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/rabbitmq_handler.h"
#include "broker/rabbitmq_handler_internal.h"
#include "support/broker_client.h"
#include "support/broker_names.h"
#include "support/broker_scenario.h"
#include "support/capture.h"
#include "support/tcp_forwarder.h"

namespace {

using std::chrono::milliseconds;

constexpr const char *kBoard = "board-7";

int publish(RabbitmqHandler *handler, const std::string &name, const std::string &body) {
    return rabbitmq_handler_publish(handler, name.c_str(), body.data(), body.size());
}

int publish_fanout(RabbitmqHandler *handler, const std::string &name, const std::string &body) {
    return rabbitmq_handler_publish_fanout(handler, name.c_str(), body.data(), body.size());
}

// ---- The setting, with the broker thread not started ---------------------------------

TEST(RabbitmqHandlerUplink, TakesOnlyNamesTheBrokerAndATopicKeyCanUse) {
    const std::string longest_exchange(kMaxNameLength, 'x');
    const std::string longest_board(kBoardIdMaxLength, 'b');
    const std::string too_long_exchange = longest_exchange + "x";
    const std::string too_long_board = longest_board + "b";
    const struct {
        const char *what;
        const char *exchange;
        const char *board;
        int result;
    } cases[] = {
        {"plain names", "talvik.uplink", "board-7", 0},
        {"exchange of letters, digits and -_.:", "Fleet_1.up-link:a", "B_9-x", 0},
        {"longest exchange", longest_exchange.c_str(), "b", 0},
        {"longest board", "x", longest_board.c_str(), 0},
        {"exchange too long", too_long_exchange.c_str(), "b", -1},
        {"board too long", "x", too_long_board.c_str(), -1},
        {"empty exchange", "", "b", -1},
        {"empty board", "x", "", -1},
        {"reserved exchange", "amq.topic", "b", -1},
        {"exchange with a space", "talvik uplink", "b", -1},
        {"exchange with a slash", "talvik/uplink", "b", -1},
        {"board with a dot (a word of the routing key)", "x", "board.7", -1},
        {"board with a wildcard", "x", "board*", -1},
        {"board with a non-ASCII byte", "x", "b\xc3\xa4r", -1},
        {"missing exchange", nullptr, "b", -1},
        {"missing board", "x", nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HandlerPtr handler = make_handler();
        ASSERT_TRUE(handler);
        EXPECT_EQ(rabbitmq_handler_set_uplink(handler.get(), c.exchange, c.board), c.result);
        EXPECT_EQ(std::string(handler->uplink_exchange), c.result == 0 ? c.exchange : "");
        EXPECT_EQ(std::string(handler->uplink_board), c.result == 0 ? c.board : "");
    }
    EXPECT_EQ(rabbitmq_handler_set_uplink(nullptr, "x", "b"), -1);
}

// Each handler set up for the uplink draws a boot identity of its own, a random UUID, that
// the copies' message ids begin with.
TEST(RabbitmqHandlerUplink, DrawsABootIdentityOfItsOwn) {
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> drawn;
    for (int i = 0; i < 8; i++) {
        HandlerPtr handler = make_handler();
        ASSERT_TRUE(handler);
        EXPECT_STREQ(handler->uplink_boot, "");
        ASSERT_EQ(rabbitmq_handler_set_uplink(handler.get(), "talvik.uplink", kBoard), 0);
        EXPECT_TRUE(std::regex_match(handler->uplink_boot, uuid4)) << handler->uplink_boot;
        drawn.insert(handler->uplink_boot);
    }
    EXPECT_EQ(drawn.size(), 8u);
}

TEST(RabbitmqHandlerUplink, IsSetBeforeStartOnly) {
    HandlerPtr handler = make_handler(free_loopback_port());
    ASSERT_TRUE(handler);
    OutputCapture out;  // the connection attempts to a port where nothing listens
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    EXPECT_EQ(rabbitmq_handler_set_uplink(handler.get(), "talvik.uplink", kBoard), -1);
    EXPECT_STREQ(handler->uplink_exchange, "");
}

// ---- The ring -----------------------------------------------------------------------

TEST(RabbitmqHandlerUplink, EachPublicationEntersTheRingWithItsCopyBehindIt) {
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    ASSERT_EQ(rabbitmq_handler_set_uplink(handler.get(), "talvik.uplink", kBoard), 0);
    ASSERT_EQ(publish(handler.get(), "agent_fault", "{\"n\":1}"), 0);
    ASSERT_EQ(publish_fanout(handler.get(), "agent_data", "{\"n\":2}"), 0);
    ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), "gpio_command", [](const MessageBody *, void *) {}, nullptr), 0);

    const struct {
        OutboundKind kind;
        const char *name;
        const char *body;
    } expected[] = {
        {OutboundKind::publish_to_queue, "agent_fault", "{\"n\":1}"},
        {OutboundKind::publish_copy, "agent_fault", "{\"n\":1}"},
        {OutboundKind::publish_to_fanout, "agent_data", "{\"n\":2}"},
        {OutboundKind::publish_copy, "agent_data", "{\"n\":2}"},
        {OutboundKind::subscribe, "gpio_command", nullptr},  // a subscription has no copy
    };
    ASSERT_EQ(rabbitmq_handler_queued(handler.get()), 5);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        const OutboundCommand &entry = handler->ring[i];
        EXPECT_EQ(entry.kind, expected[i].kind);
        EXPECT_STREQ(entry.name, expected[i].name);
        if (expected[i].body) {
            ASSERT_NE(entry.body, nullptr);
            EXPECT_EQ(std::string(entry.body, entry.length), expected[i].body);
        } else {
            EXPECT_EQ(entry.body, nullptr);
        }
    }
    // The copy's body is a buffer of its own: each entry frees its own.
    EXPECT_NE(handler->ring[0].body, handler->ring[1].body);
    RabbitmqHandlerStats stats{};
    rabbitmq_handler_stats(handler.get(), &stats);
    EXPECT_EQ(stats.accepted, 4u);
}

// A message and its copy are queued together or refused together: no copy is ever
// queued without its message, and no message the ring took lacks its copy.
TEST(RabbitmqHandlerUplink, AMessageAndItsCopyAreRefusedTogether) {
    const std::string largest(kMaxBodyLength, 'L');
    const int largest_pairs = static_cast<int>(kMaxQueuedBodyBytes / kMaxBodyLength / 2);
    const struct {
        const char *what;
        int small_pairs;    // small messages queued first
        int largest_pairs;  // messages of kMaxBodyLength queued first
        const std::string *body;
        int result;
        int queued_after;
    } cases[] = {
        {"499th message: slots 997 and 998", 498, 0, nullptr, 0, 998},
        {"500th message: one slot left, refused whole", 499, 0, nullptr, -1, 998},
        {"bodies at the byte bound", 0, largest_pairs - 1, &largest, 0, 2 * largest_pairs},
        {"bodies beyond the byte bound", 0, largest_pairs, &largest, -1, 2 * largest_pairs},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HandlerPtr handler = make_handler();
        ASSERT_TRUE(handler);
        ASSERT_EQ(rabbitmq_handler_set_uplink(handler.get(), "talvik.uplink", kBoard), 0);
        for (int i = 0; i < c.small_pairs; i++) ASSERT_EQ(publish(handler.get(), "q", "{}"), 0) << i;
        for (int i = 0; i < c.largest_pairs; i++) ASSERT_EQ(publish(handler.get(), "q", largest), 0) << i;
        EXPECT_EQ(publish(handler.get(), "q", c.body ? *c.body : "{}"), c.result);
        EXPECT_EQ(rabbitmq_handler_queued(handler.get()), c.queued_after);
        int32_t end = handler->ring_write;
        for (int32_t slot = 0; slot < end; slot += 2) {
            ASSERT_EQ(handler->ring[slot].kind, OutboundKind::publish_to_queue) << slot;
            ASSERT_EQ(handler->ring[slot + 1].kind, OutboundKind::publish_copy) << slot;
        }
        RabbitmqHandlerStats stats{};
        rabbitmq_handler_stats(handler.get(), &stats);
        EXPECT_EQ(stats.refused, c.result == 0 ? 0u : 1u);
    }
    // A subscription needs one slot, so it still fits where a message and copy do not.
    HandlerPtr handler = make_handler();
    ASSERT_EQ(rabbitmq_handler_set_uplink(handler.get(), "talvik.uplink", kBoard), 0);
    for (int i = 0; i < 499; i++) ASSERT_EQ(publish(handler.get(), "q", "{}"), 0) << i;
    EXPECT_EQ(rabbitmq_handler_subscribe(handler.get(), "s", [](const MessageBody *, void *) {}, nullptr), 0);
    EXPECT_EQ(rabbitmq_handler_queued(handler.get()), 999);
}

// ---- Against the broker ---------------------------------------------------------------

class RabbitmqHandlerUplinkBroker : public BrokerNamesTest {
  protected:
    // The uplink exchange as the agent declares it (durable topic) and a queue that takes
    // every copy from it, bounded to max_length messages when that is above 0.
    std::string uplink_queue(const std::string &uplink, int max_length = 0) {
        std::string copies = queue("copies");
        EXPECT_TRUE(client.declare_exchange(uplink, "topic", true)) << client.error();
        EXPECT_TRUE(client.declare_queue_with(copies, false, max_length)) << client.error();
        EXPECT_TRUE(client.bind_queue(copies, uplink, "#")) << client.error();
        return copies;
    }
    // Waits until the handler holds nothing any more.
    void wait_until_sent(RabbitmqHandler *handler) {
        for (int i = 0; i < 500 && rabbitmq_handler_queued(handler) > 0; i++) std::this_thread::sleep_for(milliseconds(20));
    }
};

// The agent's own traffic is what it is without the copy (the same bodies, routing keys
// and properties, no headers, in order); the copies arrive on the uplink exchange in the
// order of the messages, keyed "<board>.<name>" and carrying the board in a header.
TEST_F(RabbitmqHandlerUplinkBroker, CopiesReachTheUplinkExchangeMarkedWithTheBoard) {
    const std::string q = queue("fault"), x = exchange("report"), uplink = exchange("uplink");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    const std::string reports = client.bind_private_queue(x);
    ASSERT_FALSE(reports.empty()) << client.error();
    const std::string copies = uplink_queue(uplink);

    std::vector<std::string> bodies;
    for (int i = 0; i < 6; i++) bodies.push_back("{\"n\":" + std::to_string(i) + "}");
    bodies.push_back(std::string(130000, 'r'));  // a status report of a board with 256 faults
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    ASSERT_EQ(rabbitmq_handler_set_uplink(handler.get(), uplink.c_str(), kBoard), 0);
    const std::string boot = handler->uplink_boot;
    LineLog log;
    const uint64_t queued_from = static_cast<uint64_t>(time(nullptr));
    for (const std::string &body : bodies) {
        ASSERT_EQ(publish(handler.get(), q, body), 0);
        ASSERT_EQ(publish_fanout(handler.get(), x, body), 0);
    }
    const uint64_t queued_until = static_cast<uint64_t>(time(nullptr));
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);

    for (size_t i = 0; i < bodies.size(); i++) {
        SCOPED_TRACE(i);
        for (const std::string &from : {q, reports}) {
            std::optional<BrokerMessage> m = client.receive(from, 5000);
            ASSERT_TRUE(m) << client.error();
            EXPECT_TRUE(m->body == bodies[i]);
            EXPECT_EQ(m->exchange, from == q ? "" : x);
            EXPECT_EQ(m->routing_key, from == q ? q : "");
            EXPECT_EQ(m->content_type, "text/plain");
            EXPECT_EQ(m->delivery_mode, 2);
            // Exactly the two properties of every publication of the agent, as without a copy.
            EXPECT_EQ(m->property_flags, static_cast<uint32_t>(AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG));
        }
        for (const std::string &name : {q, x}) {
            std::optional<BrokerMessage> copy = client.receive(copies, 5000);
            ASSERT_TRUE(copy) << client.error();
            EXPECT_TRUE(copy->body == bodies[i]);
            EXPECT_EQ(copy->exchange, uplink);
            EXPECT_EQ(copy->routing_key, std::string(kBoard) + "." + name);
            EXPECT_EQ(copy->content_type, "text/plain");
            EXPECT_EQ(copy->delivery_mode, 2);
            EXPECT_EQ(copy->headers, (std::map<std::string, std::string>{{"board", kBoard}}));
            // Numbered from 1 in the stream of each name.
            EXPECT_EQ(copy->message_id, boot + ":" + name + ":" + std::to_string(i + 1));
            EXPECT_GE(copy->timestamp, queued_from);
            EXPECT_LE(copy->timestamp, queued_until);
        }
    }
    EXPECT_FALSE(client.receive(copies, 200));
    EXPECT_FALSE(client.receive(q, 0));
    wait_until_sent(handler.get());
    RabbitmqHandlerStats stats{};
    rabbitmq_handler_stats(handler.get(), &stats);
    EXPECT_EQ(stats.accepted, 4 * bodies.size());
    EXPECT_EQ(stats.confirmed, 4 * bodies.size());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Connected to RabbitMQ server"});
}

// The queue behind the uplink refuses copies beyond one message (nacks): the refused
// copies are sent again until there is room, and their messages go out once each.
TEST_F(RabbitmqHandlerUplinkBroker, ANackedCopyIsSentAgainWithoutItsMessage) {
    const std::string q = queue("fault"), uplink = exchange("uplink");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    const std::string copies = uplink_queue(uplink, 1);
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    ASSERT_EQ(rabbitmq_handler_set_uplink(handler.get(), uplink.c_str(), kBoard), 0);
    LineLog log;
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    const int kMessages = 4;
    for (int i = 0; i < kMessages; i++) ASSERT_EQ(publish(handler.get(), q, "{\"n\":" + std::to_string(i) + "}"), 0);

    // Every message once, in order, before any copy beyond the first found room.
    for (int i = 0; i < kMessages; i++) {
        std::optional<BrokerMessage> m = client.receive(q, 5000);
        ASSERT_TRUE(m) << client.error();
        EXPECT_EQ(m->body, "{\"n\":" + std::to_string(i) + "}");
    }
    RabbitmqHandlerStats stats{};
    for (int i = 0; i < 300 && stats.nacked < kMessages - 1; i++) {
        std::this_thread::sleep_for(milliseconds(10));
        rabbitmq_handler_stats(handler.get(), &stats);
    }
    EXPECT_GE(stats.nacked, static_cast<uint64_t>(kMessages - 1));
    // Taking the copies makes room: each arrives (a nacked one is sent again a second later).
    std::set<std::string> copied;
    while (copied.size() < kMessages) {
        std::optional<BrokerMessage> copy = client.receive(copies, 5000);
        ASSERT_TRUE(copy) << "copies so far: " << copied.size();
        copied.insert(copy->body);
    }
    wait_until_sent(handler.get());
    EXPECT_EQ(rabbitmq_handler_queued(handler.get()), 0);
    EXPECT_FALSE(client.receive(q, 300)) << "a message went out again with its copy";
    rabbitmq_handler_stats(handler.get(), &stats);
    EXPECT_EQ(stats.confirmed, 2u * kMessages);
    EXPECT_EQ(stats.dropped, 0u);
}

// An uplink exchange that exists with other attributes (not durable) is used as it is: the
// broker refuses the first declare once and the copies still arrive.
TEST_F(RabbitmqHandlerUplinkBroker, AnUplinkExchangeWithOtherAttributesIsUsedAsItIs) {
    const std::string q = queue("fault"), uplink = exchange("uplink"), copies = queue("copies");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    ASSERT_TRUE(client.declare_exchange(uplink, "topic", false)) << client.error();
    ASSERT_TRUE(client.declare_queue(copies)) << client.error();
    ASSERT_TRUE(client.bind_queue(copies, uplink, "#")) << client.error();
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    ASSERT_EQ(rabbitmq_handler_set_uplink(handler.get(), uplink.c_str(), kBoard), 0);
    std::optional<LineLog> log(std::in_place);
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    for (int i = 0; i < 3; i++) ASSERT_EQ(publish(handler.get(), q, "{\"n\":" + std::to_string(i) + "}"), 0);
    // The refused declare ends the channel: what was sent on it but not yet confirmed is
    // sent again, so a message may come twice; counting first copies, all come in order.
    std::vector<std::string> messages, copied;
    while (std::optional<BrokerMessage> m = client.receive(q, messages.size() < 3 ? 5000 : 300)) {
        if (std::find(messages.begin(), messages.end(), m->body) == messages.end()) messages.push_back(m->body);
    }
    while (copied.size() < 3) {
        std::optional<BrokerMessage> copy = client.receive(copies, 5000);
        ASSERT_TRUE(copy) << "copies so far: " << copied.size();
        if (std::find(copied.begin(), copied.end(), copy->body) == copied.end()) copied.push_back(copy->body);
    }
    wait_until_sent(handler.get());
    handler.reset();
    std::vector<std::string> lines = log->lines();
    log.reset();

    EXPECT_EQ(messages, (std::vector<std::string>{"{\"n\":0}", "{\"n\":1}", "{\"n\":2}"}));
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, messages);
    ASSERT_GE(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) {
                                return line.rfind("Warning: RabbitMQ channel closed by broker: 406 PRECONDITION_FAILED", 0) == 0;
                            }),
              1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) { return line.find("dropped") != std::string::npos; }),
              0);
}

}  // namespace
