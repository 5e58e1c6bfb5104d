// The broker client's uplink copy (rabbitmq_handler_set_uplink): which names it takes,
// how a publication and its copy fill their two rings, and, in-process against the real
// broker on 127.0.0.1:5672 (names unique to the test; outages and dropped links through
// a forwarder), that the agent's own traffic stays as it is while every message also
// reaches the uplink's topic exchange marked with the board and numbered, whatever the
// broker does to the copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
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
#include "support/wait.h"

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
        {"the agent's own fanout exchange", "agent_data", "b", -1},
        {"a queue of the agent's own", "gpio_command", "b", -1},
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
    EXPECT_EQ(rabbitmq_handler_set_uplink_fanout_every(handler.get(), 2), -1);
    EXPECT_EQ(handler->uplink_fanout_every, 0);
}

// ---- The rings ----------------------------------------------------------------------

// The entries of a lane's ring, oldest first (the broker thread not started).
std::vector<const OutboundCommand *> entries_of(RabbitmqHandler *handler, Lane lane) {
    std::vector<const OutboundCommand *> entries;
    const OutboundRing &ring = lane_ring(handler, lane);
    for (int32_t slot = ring.read; slot != ring.write; slot = (slot + 1) % kOutboundRingSlots)
        entries.push_back(&ring.entries[slot]);
    return entries;
}

// The originals and the subscription stay in the agent's own ring as without a copy; each
// publication's copy enters the copies' ring, numbered in the stream of its name.
TEST(RabbitmqHandlerUplink, EachPublicationGetsItsCopyInTheCopiesRing) {
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    ASSERT_EQ(rabbitmq_handler_set_uplink(handler.get(), "talvik.uplink", kBoard), 0);
    ASSERT_EQ(publish(handler.get(), "agent_fault", "{\"n\":1}"), 0);
    ASSERT_EQ(publish_fanout(handler.get(), "agent_data", "{\"n\":2}"), 0);
    ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), "gpio_command", [](const MessageBody *, void *) {}, nullptr), 0);
    ASSERT_EQ(publish(handler.get(), "agent_fault", "{\"n\":3}"), 0);

    const struct {
        OutboundKind kind;
        const char *name;
        const char *body;
        uint64_t sequence;
    } own[] = {
        {OutboundKind::publish_to_queue, "agent_fault", "{\"n\":1}", 0},
        {OutboundKind::publish_to_fanout, "agent_data", "{\"n\":2}", 0},
        {OutboundKind::subscribe, "gpio_command", nullptr, 0},  // a subscription has no copy
        {OutboundKind::publish_to_queue, "agent_fault", "{\"n\":3}", 0},
    },
      copies[] = {
          {OutboundKind::publish_copy, "agent_fault", "{\"n\":1}", 1},
          {OutboundKind::publish_copy, "agent_data", "{\"n\":2}", 1},
          {OutboundKind::publish_copy, "agent_fault", "{\"n\":3}", 2},
      };
    for (Lane lane : kAllLanes) {
        SCOPED_TRACE(lane_index(lane));
        std::vector<const OutboundCommand *> entries = entries_of(handler.get(), lane);
        const auto *expected = lane == Lane::own ? own : copies;
        size_t count = lane == Lane::own ? std::size(own) : std::size(copies);
        ASSERT_EQ(entries.size(), count);
        for (size_t i = 0; i < count; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(entries[i]->kind, expected[i].kind);
            EXPECT_STREQ(entries[i]->name, expected[i].name);
            EXPECT_EQ(entries[i]->sequence, expected[i].sequence);
            if (expected[i].body) {
                ASSERT_NE(entries[i]->body, nullptr);
                EXPECT_EQ(std::string(entries[i]->body, entries[i]->length), expected[i].body);
            } else {
                EXPECT_EQ(entries[i]->body, nullptr);
            }
        }
    }
    // The copy's body is a buffer of its own: each entry frees its own.
    EXPECT_NE(entries_of(handler.get(), Lane::own)[0]->body, entries_of(handler.get(), Lane::copies)[0]->body);
    EXPECT_EQ(rabbitmq_handler_queued(handler.get()), 4);
    RabbitmqHandlerStats stats{};
    rabbitmq_handler_stats(handler.get(), &stats);
    EXPECT_EQ(stats.accepted, 3u);
    EXPECT_EQ(stats.copies_accepted, 3u);
    EXPECT_EQ(stats.copies_held, 3);
}

// With the uplink on, the agent's own ring holds as much as without it (999 messages,
// kMaxQueuedBodyBytes of bodies); the copies have the same bounds in their own ring. A
// message its ring refuses gets no copy; a copy its ring cannot take is dropped alone,
// counted, and its number is used up (a gap the central side sees).
TEST(RabbitmqHandlerUplink, TheAgentsMessagesKeepTheWholeRingAndCopiesHaveTheirOwnBound) {
    const std::string largest(kMaxBodyLength, 'L');
    const int largest_fit = static_cast<int>(kMaxQueuedBodyBytes / kMaxBodyLength);
    const struct {
        const char *what;
        int small;              // small messages queued first
        int largest;            // messages of kMaxBodyLength queued first
        bool drain_own;         // the own ring emptied (sent) before the last publish
        const std::string *body;
        int result;
        int queued_after;       // in the own ring
        int copies_after;       // in the copies' ring
        uint64_t refused;
        uint64_t copies_dropped;
    } cases[] = {
        {"999th message and its copy", 998, 0, false, nullptr, 0, 999, 999, 0, 0},
        {"1000th message refused, no copy made", 999, 0, false, nullptr, -1, 999, 999, 1, 0},
        {"bodies at the byte bound", 0, largest_fit - 1, false, &largest, 0, largest_fit, largest_fit, 0, 0},
        {"bodies beyond the byte bound", 0, largest_fit, false, &largest, -1, largest_fit, largest_fit, 1, 0},
        {"copies' ring full: the message goes, its copy is dropped", 999, 0, true, nullptr, 0, 1, 999, 0, 1},
        {"copies' bytes spent: the message goes, its copy is dropped", 0, largest_fit, true, &largest, 0, 1,
         largest_fit, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HandlerPtr handler = make_handler();
        ASSERT_TRUE(handler);
        ASSERT_EQ(rabbitmq_handler_set_uplink(handler.get(), "talvik.uplink", kBoard), 0);
        for (int i = 0; i < c.small; i++) ASSERT_EQ(publish(handler.get(), "q", "{}"), 0) << i;
        for (int i = 0; i < c.largest; i++) ASSERT_EQ(publish(handler.get(), "q", largest), 0) << i;
        if (c.drain_own) rabbitmq_handler_drain(handler.get(), [](const OutboundCommand &, void *) {}, nullptr);
        EXPECT_EQ(publish(handler.get(), "q", c.body ? *c.body : "{}"), c.result);
        EXPECT_EQ(rabbitmq_handler_queued(handler.get()), c.queued_after);
        RabbitmqHandlerStats stats{};
        rabbitmq_handler_stats(handler.get(), &stats);
        EXPECT_EQ(stats.copies_held, c.copies_after);
        EXPECT_EQ(stats.refused, c.refused);
        EXPECT_EQ(stats.copies_dropped_full, c.copies_dropped);
        // A dropped copy used up its number; a refused message made none.
        EXPECT_EQ(handler->copy_streams[0].last,
                  static_cast<uint64_t>(c.copies_after) + c.copies_dropped);
    }
}

// Only every Nth publication to a fanout exchange (the status reports) is copied, the first
// included, numbered without gaps; publications to queues are always copied.
TEST(RabbitmqHandlerUplink, CopiesEveryNthReportAndEveryOtherMessage) {
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    EXPECT_EQ(rabbitmq_handler_set_uplink_fanout_every(handler.get(), 0), -1);
    EXPECT_EQ(rabbitmq_handler_set_uplink_fanout_every(nullptr, 3), -1);
    ASSERT_EQ(rabbitmq_handler_set_uplink(handler.get(), "talvik.uplink", kBoard), 0);
    ASSERT_EQ(rabbitmq_handler_set_uplink_fanout_every(handler.get(), 3), 0);
    for (int i = 1; i <= 7; i++) {
        ASSERT_EQ(publish_fanout(handler.get(), "agent_data", "{\"report\":" + std::to_string(i) + "}"), 0);
        if (i % 2 == 0) {
            ASSERT_EQ(publish(handler.get(), "agent_fault", "{\"fault\":" + std::to_string(i) + "}"), 0);
        }
    }
    EXPECT_EQ(rabbitmq_handler_queued(handler.get()), 10);  // every report goes out locally
    std::vector<std::string> copied;
    for (const OutboundCommand *entry : entries_of(handler.get(), Lane::copies))
        copied.push_back(std::string(entry->name) + ":" + std::to_string(entry->sequence) + " " + entry->body);
    EXPECT_EQ(copied, (std::vector<std::string>{
                          "agent_data:1 {\"report\":1}", "agent_fault:1 {\"fault\":2}", "agent_data:2 {\"report\":4}",
                          "agent_fault:2 {\"fault\":4}", "agent_fault:3 {\"fault\":6}", "agent_data:3 {\"report\":7}"}));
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
    // Waits until the handler holds nothing any more, copies included.
    void wait_until_sent(RabbitmqHandler *handler) {
        RabbitmqHandlerStats stats{};
        for (int i = 0; i < 500; i++) {
            rabbitmq_handler_stats(handler, &stats);
            if (rabbitmq_handler_queued(handler) == 0 && stats.copies_held == 0) return;
            std::this_thread::sleep_for(milliseconds(20));
        }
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
    EXPECT_EQ(stats.accepted, 2 * bodies.size());
    EXPECT_EQ(stats.confirmed, 2 * bodies.size());
    EXPECT_EQ(stats.copies_accepted, 2 * bodies.size());
    EXPECT_EQ(stats.copies_confirmed, 2 * bodies.size());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Connected to RabbitMQ server", "RabbitMQ heartbeat negotiated: 10 s"}));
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
    wait_until(
        [&] {
            rabbitmq_handler_stats(handler.get(), &stats);
            return stats.copies_nacked >= kMessages - 1;
        },
        std::chrono::seconds(3), std::chrono::milliseconds(10));
    EXPECT_GE(stats.copies_nacked, static_cast<uint64_t>(kMessages - 1));
    EXPECT_EQ(stats.nacked, 0u);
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
    EXPECT_EQ(stats.confirmed, static_cast<uint64_t>(kMessages));
    EXPECT_EQ(stats.copies_confirmed, static_cast<uint64_t>(kMessages));
    EXPECT_EQ(stats.dropped + stats.copies_refused, 0u);
}

// What a copy the broker refuses does to the agent's own traffic: nothing. The uplink
// exchange exists with other attributes (its declare refused: used as it is from then
// on), or is internal (every copy refused). Meanwhile messages and reports go out and
// commands come in, each answered by a callback that takes a while (as a GPIO pulse
// does) and publishes its answer: every message, report and answer arrives once, in
// order, every command is carried out once, the connection is never lost, and the
// channel of the agent's publications and consumers is never closed.
TEST_F(RabbitmqHandlerUplinkBroker, ACopyTheBrokerRefusesLeavesTheAgentsOwnTrafficAlone) {
    constexpr int kRounds = 20;
    const struct {
        const char *what;
        bool internal;
        bool copies_arrive;
        std::vector<std::string> lines;  // besides the connection's two lines, prefixes
    } cases[] = {
        {"exchange with other attributes (not durable)", false, true,
         {"Warning: RabbitMQ uplink channel closed by broker: 406 PRECONDITION_FAILED"}},
        {"internal exchange", true, false,
         {"Warning: RabbitMQ uplink channel closed by broker: 406 PRECONDITION_FAILED",
          "Warning: RabbitMQ uplink copy refused by broker: 403 ACCESS_REFUSED"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string q = queue("fault"), answers = queue("answers"), commands = queue("commands");
        const std::string x = exchange("report"), uplink = exchange("uplink"), copies = queue("copies");
        for (const std::string &name : {q, answers, commands}) ASSERT_TRUE(client.declare_queue(name)) << client.error();
        const std::string reports = client.bind_private_queue(x);
        ASSERT_TRUE(client.declare_exchange(uplink, "topic", false, c.internal)) << client.error();
        ASSERT_TRUE(client.declare_queue(copies)) << client.error();
        ASSERT_TRUE(client.bind_queue(copies, uplink, "#")) << client.error();

        struct Commands {
            RabbitmqHandler *handler;
            std::string answers;
            std::mutex lock;
            std::vector<std::string> handled;
        } handled;
        HandlerPtr handler = make_handler();
        ASSERT_TRUE(handler);
        handled.handler = handler.get();
        handled.answers = answers;
        ASSERT_EQ(rabbitmq_handler_set_uplink(handler.get(), uplink.c_str(), kBoard), 0);
        std::optional<LineLog> log(std::in_place);
        ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
        ASSERT_EQ(rabbitmq_handler_subscribe(
                      handler.get(), commands.c_str(),
                      [](const MessageBody *body, void *data) {
                          auto *state = static_cast<Commands *>(data);
                          std::string command(body->bytes, body->length);
                          std::this_thread::sleep_for(milliseconds(30));
                          publish(state->handler, state->answers, "done " + command);
                          std::lock_guard<std::mutex> hold(state->lock);
                          state->handled.push_back(command);
                      },
                      &handled),
                  0);
        ASSERT_TRUE(log->wait_for("Connected to RabbitMQ server", 1, milliseconds(5000)));

        std::vector<std::string> sent;
        for (int i = 0; i < kRounds; i++) {
            sent.push_back("{\"n\":" + std::to_string(i) + "}");
            ASSERT_EQ(publish(handler.get(), q, sent.back()), 0);
            ASSERT_EQ(publish_fanout(handler.get(), x, sent.back()), 0);
            ASSERT_TRUE(client.publish(commands, sent.back())) << client.error();
            std::this_thread::sleep_for(milliseconds(20));
        }
        std::vector<std::string> got_messages, got_reports, got_answers;
        for (auto [from, got] : {std::pair{q, &got_messages}, {reports, &got_reports}, {answers, &got_answers}}) {
            while (std::optional<BrokerMessage> m = client.receive(from, got->size() < kRounds ? 10000 : 500))
                got->push_back(m->body);
        }
        std::set<std::string> copy_ids;
        if (c.copies_arrive) {
            while (std::optional<BrokerMessage> copy = client.receive(copies, copy_ids.size() < 3 * kRounds ? 5000 : 300))
                copy_ids.insert(copy->message_id);
        }
        wait_until_sent(handler.get());
        RabbitmqHandlerStats stats{};
        rabbitmq_handler_stats(handler.get(), &stats);
        handler.reset();
        std::vector<std::string> lines = log->lines();
        log.reset();

        std::vector<std::string> done;
        for (const std::string &body : sent) done.push_back("done " + body);
        EXPECT_EQ(got_messages, sent);
        EXPECT_EQ(got_reports, sent);
        EXPECT_EQ(got_answers, done);
        EXPECT_EQ(handled.handled, sent);  // each command carried out once
        EXPECT_EQ(stats.connections, 1u);
        EXPECT_EQ(stats.lost, 0u);
        EXPECT_EQ(stats.resent, 0u);
        EXPECT_EQ(stats.dropped, 0u);
        EXPECT_EQ(stats.confirmed, 3u * kRounds);
        EXPECT_EQ(stats.copies_accepted, 3u * kRounds);
        EXPECT_EQ(stats.copies_confirmed, c.copies_arrive ? 3u * kRounds : 0u);
        EXPECT_EQ(stats.copies_refused, c.copies_arrive ? 0u : 3u * kRounds);
        EXPECT_EQ(copy_ids.size(), c.copies_arrive ? 3u * kRounds : 0u);
        std::vector<std::string> expected{"Connected to RabbitMQ server", "RabbitMQ heartbeat negotiated: 10 s"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        ASSERT_EQ(lines.size(), expected.size()) << testing::PrintToString(lines);
        for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
    }
}

// Copies that cannot go (the queue behind the uplink is full and nacks them) pile up to
// their bound while the messages flow: the copy beyond the bound is dropped, its message
// is not, and the agent says so once; once the copies can go again (that queue is
// gone: unroutable copies are confirmed) and one is held again, it says how many went.
TEST_F(RabbitmqHandlerUplinkBroker, CopiesBeyondTheirBoundAreDroppedNotTheirMessages) {
    const std::string q = queue("fault"), uplink = exchange("uplink");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    const std::string copies = uplink_queue(uplink, 1);
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    ASSERT_EQ(rabbitmq_handler_set_uplink(handler.get(), uplink.c_str(), kBoard), 0);
    std::optional<LineLog> log(std::in_place);
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    ASSERT_TRUE(log->wait_for("Connected to RabbitMQ server", 1, milliseconds(5000)));

    // The first copy fills the queue; the next 999 are held; the one after is dropped.
    // The messages go in batches the agent's own ring takes whole.
    std::vector<std::string> sent;
    RabbitmqHandlerStats stats{};
    for (int batch = 0; batch < 11; batch++) {
        for (int i = 0; i < (batch < 10 ? 100 : 1); i++) {
            sent.push_back("{\"n\":" + std::to_string(sent.size()) + "}");
            ASSERT_EQ(publish(handler.get(), q, sent.back()), 0) << sent.size();
        }
        wait_until([&] { return rabbitmq_handler_queued(handler.get()) == 0; }, std::chrono::seconds(5),
                   std::chrono::milliseconds(10));
    }
    rabbitmq_handler_stats(handler.get(), &stats);
    EXPECT_EQ(stats.copies_held, 999);
    EXPECT_EQ(stats.copies_dropped_full, 1u);
    EXPECT_TRUE(log->wait_for("Warning: RabbitMQ uplink copies full; dropping copies, not messages", 1,
                              milliseconds(2000)));

    ASSERT_TRUE(client.delete_queue(copies)) << client.error();
    wait_until(
        [&] {
            rabbitmq_handler_stats(handler.get(), &stats);
            return stats.copies_held <= 0;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    EXPECT_EQ(stats.copies_held, 0);
    sent.push_back("{\"n\":" + std::to_string(sent.size()) + "}");
    ASSERT_EQ(publish(handler.get(), q, sent.back()), 0);
    EXPECT_TRUE(log->wait_for("RabbitMQ uplink copies accepted again; 1 dropped", 1, milliseconds(2000)));
    std::vector<std::string> received;
    while (std::optional<BrokerMessage> m = client.receive(q, received.size() < sent.size() ? 5000 : 300))
        received.push_back(m->body);
    wait_until_sent(handler.get());
    rabbitmq_handler_stats(handler.get(), &stats);
    handler.reset();
    std::vector<std::string> lines = log->lines();
    log.reset();

    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size();
    EXPECT_EQ(stats.refused, 0u);
    EXPECT_EQ(stats.copies_accepted, 1001u);
    EXPECT_EQ(stats.copies_confirmed, 1001u);
    EXPECT_EQ(stats.copies_dropped_full, 1u);
    EXPECT_EQ(lines, (std::vector<std::string>{"Connected to RabbitMQ server", "RabbitMQ heartbeat negotiated: 10 s",
                                               "Warning: RabbitMQ uplink copies full; dropping copies, not messages",
                                               "RabbitMQ uplink copies accepted again; 1 dropped"}));
}

// With the uplink on and the broker away, the agent holds 999 of its own messages (one
// of them a big report) and their copies; the 1000th is refused. When the broker comes,
// every message arrives once and in order, and so does every copy.
TEST_F(RabbitmqHandlerUplinkBroker, WithTheBrokerAwayTheAgentHolds999OfItsOwnMessages) {
    const std::string q = queue("held"), uplink = exchange("uplink");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    const std::string copies = uplink_queue(uplink);
    TcpForwarder forwarder;
    HandlerPtr handler = make_handler(forwarder.port());
    ASSERT_TRUE(handler);
    ASSERT_EQ(rabbitmq_handler_set_uplink(handler.get(), uplink.c_str(), kBoard), 0);
    std::optional<LineLog> log(std::in_place);
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    ASSERT_TRUE(log->wait_for("Failed to connect to RabbitMQ server", 1, milliseconds(2000)));
    std::vector<std::string> sent;
    for (int i = 0; i < 999; i++) {
        sent.push_back(i == 500 ? std::string(130000, 'r') : "{\"n\":" + std::to_string(i) + "}");
        ASSERT_EQ(publish(handler.get(), q, sent.back()), 0) << i;
    }
    EXPECT_EQ(publish(handler.get(), q, "one too many"), -1);
    EXPECT_EQ(rabbitmq_handler_queued(handler.get()), 999);
    ASSERT_TRUE(forwarder.start());

    std::vector<std::string> received, copied;
    while (received.size() < sent.size()) {
        std::optional<BrokerMessage> m = client.receive(q, 10000);
        if (!m) break;
        received.push_back(m->body);
    }
    while (copied.size() < sent.size()) {
        std::optional<BrokerMessage> copy = client.receive(copies, 10000);
        if (!copy) break;
        copied.push_back(copy->body);
        EXPECT_EQ(copy->message_id, std::string(handler->uplink_boot) + ":" + q + ":" + std::to_string(copied.size()));
    }
    wait_until_sent(handler.get());
    RabbitmqHandlerStats stats{};
    rabbitmq_handler_stats(handler.get(), &stats);
    handler.reset();
    log.reset();

    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    EXPECT_TRUE(copied == sent);
    EXPECT_FALSE(client.receive(q, 200));
    EXPECT_EQ(stats.accepted, 999u);
    EXPECT_EQ(stats.refused, 1u);
    EXPECT_EQ(stats.copies_accepted, 999u);
    EXPECT_EQ(stats.copies_dropped_full, 0u);
}

// Copies sent but not yet confirmed when the TCP connection drops are sent again on the
// next connection: the link freezes (no confirm comes back), copies go out into it, the
// link is cut, and every copy still arrives, with its number.
TEST_F(RabbitmqHandlerUplinkBroker, CopiesUnconfirmedWhenTheConnectionDropsAreSentAgain) {
    constexpr int kMessages = 20;
    const std::string q = queue("fault"), uplink = exchange("uplink");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    const std::string copies = uplink_queue(uplink);
    TcpForwarder forwarder;
    ASSERT_TRUE(forwarder.start());
    HandlerPtr handler = make_handler(forwarder.port());
    ASSERT_TRUE(handler);
    ASSERT_EQ(rabbitmq_handler_set_uplink(handler.get(), uplink.c_str(), kBoard), 0);
    const std::string boot = handler->uplink_boot;
    std::optional<LineLog> log(std::in_place);
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    ASSERT_TRUE(log->wait_for("Connected to RabbitMQ server", 1, milliseconds(5000)));
    // The copies' channel is open once a first copy is confirmed.
    ASSERT_EQ(publish(handler.get(), q, "{\"n\":0}"), 0);
    wait_until_sent(handler.get());

    forwarder.freeze();
    for (int i = 1; i <= kMessages; i++) ASSERT_EQ(publish(handler.get(), q, "{\"n\":" + std::to_string(i) + "}"), 0);
    std::this_thread::sleep_for(milliseconds(300));  // sent into the frozen link, unconfirmed
    RabbitmqHandlerStats before{};
    rabbitmq_handler_stats(handler.get(), &before);
    EXPECT_GE(forwarder.drop_connections(), 1);
    forwarder.thaw();
    ASSERT_TRUE(log->wait_for("Connected to RabbitMQ server", 2, milliseconds(10000)));

    std::set<std::string> copy_ids;
    while (copy_ids.size() < kMessages + 1) {
        std::optional<BrokerMessage> copy = client.receive(copies, 10000);
        if (!copy) break;
        copy_ids.insert(copy->message_id);
    }
    wait_until_sent(handler.get());
    RabbitmqHandlerStats after{};
    rabbitmq_handler_stats(handler.get(), &after);
    handler.reset();
    log.reset();

    EXPECT_EQ(before.copies_confirmed, 1u);  // nothing came back through the frozen link
    std::set<std::string> expected;
    for (int n = 1; n <= kMessages + 1; n++) expected.insert(boot + ":" + q + ":" + std::to_string(n));
    EXPECT_EQ(copy_ids, expected);
    EXPECT_GE(after.copies_resent, static_cast<uint64_t>(kMessages));
    EXPECT_EQ(after.copies_confirmed, static_cast<uint64_t>(kMessages + 1));
    EXPECT_EQ(after.copies_held, 0);
}

}  // namespace
