// The broker client: its limits with the thread not started, then in-process against the
// real broker on 127.0.0.1:5672 (queues and exchanges with names unique to the test), and
// broker outages simulated by a forwarder that the test starts and kills
// (RabbitmqHandlerBroker.Outage*, about 5-6 s each: they wait out the connect pause;
// `ctest -R Outage` runs them alone, `ctest -E Outage` skips them).
#include "broker/rabbitmq_handler.h"
#include "broker/rabbitmq_handler_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/body_recorder.h"
#include "support/broker_client.h"
#include "support/broker_names.h"
#include "support/broker_scenario.h"
#include "support/broker_vhost.h"
#include "support/capture.h"
#include "support/tcp_forwarder.h"
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A second callback, so that rebinding can be told apart from the first.
void record_again(const MessageBody *body, void *user_data) { static_cast<Recorder *>(user_data)->add(body); }
// Stands in where a subscribe needs a callback that is not null but will not run: the tests that
// use it leave the broker thread unstarted, so nothing is delivered.
void ignore(const MessageBody *, void *) {}

// A body of n printable bytes that differs from position to position.
std::string patterned_body(size_t n) {
    // The bytes stay within '!' to '~', so a body holds no NUL and no space. The i / 89 term
    // breaks the period of 94 that i * 7 has by itself: byte 0 is '!', and byte 94 gives (658 + 1)
    // % 94 = 1, so '"' instead of '!' again. A chunk lost, repeated or moved in transit therefore
    // shows up as a difference.
    std::string body(n, ' ');
    for (size_t i = 0; i < n; i++) body[i] = static_cast<char>('!' + (i * 7 + i / 89) % 94);
    return body;
}

// The length travels beside the pointer, so an empty string is a valid body of 0 bytes. That
// differs from a null body, which the handler must refuse; the limit tests check both.
int publish(RabbitmqHandler *handler, const std::string &name, const std::string &body) {
    return rabbitmq_handler_publish(handler, name.c_str(), body.data(), body.size());
}

// ---- Limits, with the broker thread not started ------------------------------------

struct LimitCase {
    // Names the row in the trace of a failure, since all rows share the same assertions.
    const char *what;
    int prefill;  // small requests queued first
    // Enough of these fill the byte bound long before the ring runs out of slots. After that a
    // one-byte body must be refused while an empty one, which needs no bytes, still gets its slot.
    int prefill_largest;  // bodies of kMaxBodyLength queued first
    // The one call under test, made after the prefill. It takes the handler as an argument because
    // each row runs against a handler of its own.
    std::function<int(RabbitmqHandler *)> request;
    int result;
    // Counts the prefill too. A refused request must leave this equal to the prefill, so a request
    // that returns -1 but still takes a slot fails the row.
    int queued_after;
};

// With no broker thread running, nothing drains the ring, so the counts are exact: 998 small
// requests plus one make 999, and the next is refused with the count still at 999. The rows cover
// the limit on requests, on one body, on the sum of queued bytes, and null arguments, each of
// which must give -1 and queue nothing.
TEST(RabbitmqHandlerLimits, RingBodiesAndArguments) {
    const std::string small = "{}";
    const std::string name = "q";
    const LimitCase cases[] = {
        {"999th request accepted", 998, 0, [&](RabbitmqHandler *h) { return publish(h, name, small); }, 0, 999},
        {"1000th request refused", 999, 0, [&](RabbitmqHandler *h) { return publish(h, name, small); }, -1, 999},
        {"1000th fanout refused", 999, 0,
         [&](RabbitmqHandler *h) { return rabbitmq_handler_publish_fanout(h, "x", "{}", 2); }, -1, 999},
        {"subscribe with a full ring", 999, 0, [](RabbitmqHandler *h) { return rabbitmq_handler_subscribe(h, "s", ignore, nullptr); },
         -1, 999},
        {"body of 8191 bytes", 0, 0, [&](RabbitmqHandler *h) { return publish(h, name, patterned_body(8191)); }, 0, 1},
        {"body of 8192 bytes", 0, 0, [&](RabbitmqHandler *h) { return publish(h, name, patterned_body(8192)); }, 0, 1},
        {"status report of 256 faults", 0, 0, [&](RabbitmqHandler *h) { return publish(h, name, patterned_body(130000)); },
         0, 1},
        {"body at the limit", 0, 0, [&](RabbitmqHandler *h) { return publish(h, name, patterned_body(kMaxBodyLength)); }, 0,
         1},
        {"body one byte over the limit", 0, 0,
         [&](RabbitmqHandler *h) { return publish(h, name, patterned_body(kMaxBodyLength + 1)); }, -1, 0},
        {"fanout body one byte over the limit", 0, 0,
         [&](RabbitmqHandler *h) {
             // Held in a variable because the pointer and the length must come from the same
             // string, and it must live until the call returns.
             std::string body = patterned_body(kMaxBodyLength + 1);
             return rabbitmq_handler_publish_fanout(h, "x", body.data(), body.size());
         },
         -1, 0},
        {"queued bytes at their bound", 0, static_cast<int>(kMaxQueuedBodyBytes / kMaxBodyLength),
         [&](RabbitmqHandler *h) { return publish(h, name, "x"); }, -1,
         static_cast<int>(kMaxQueuedBodyBytes / kMaxBodyLength)},
        {"empty body beside the byte bound", 0, static_cast<int>(kMaxQueuedBodyBytes / kMaxBodyLength),
         [&](RabbitmqHandler *h) { return publish(h, name, ""); }, 0,
         static_cast<int>(kMaxQueuedBodyBytes / kMaxBodyLength) + 1},
        {"999 bodies of 8191 bytes fit", 998, 0,
         [&](RabbitmqHandler *h) { return publish(h, name, patterned_body(8191)); }, 0, 999},
        {"publish without handler", 0, 0, [](RabbitmqHandler *) { return rabbitmq_handler_publish(nullptr, "q", "{}", 2); },
         -1, 0},
        {"publish without name", 0, 0, [](RabbitmqHandler *h) { return rabbitmq_handler_publish(h, nullptr, "{}", 2); }, -1,
         0},
        {"publish without body", 0, 0, [](RabbitmqHandler *h) { return rabbitmq_handler_publish(h, "q", nullptr, 0); }, -1,
         0},
        {"fanout without handler", 0, 0,
         [](RabbitmqHandler *) { return rabbitmq_handler_publish_fanout(nullptr, "x", "{}", 2); }, -1, 0},
        {"fanout without name", 0, 0, [](RabbitmqHandler *h) { return rabbitmq_handler_publish_fanout(h, nullptr, "{}", 2); },
         -1, 0},
        {"fanout without body", 0, 0, [](RabbitmqHandler *h) { return rabbitmq_handler_publish_fanout(h, "x", nullptr, 2); },
         -1, 0},
        {"subscribe without handler", 0, 0,
         [](RabbitmqHandler *) { return rabbitmq_handler_subscribe(nullptr, "s", ignore, nullptr); }, -1, 0},
        {"subscribe without name", 0, 0, [](RabbitmqHandler *h) { return rabbitmq_handler_subscribe(h, nullptr, ignore, nullptr); },
         -1, 0},
        {"subscribe without callback", 0, 0, [](RabbitmqHandler *h) { return rabbitmq_handler_subscribe(h, "s", nullptr, nullptr); },
         -1, 0},
        {"start without handler", 0, 0, [](RabbitmqHandler *) { return rabbitmq_handler_start(nullptr); }, -1, 0},
    };
    // Built once and shared by the rows that fill the byte bound, as a body at the limit is costly
    // to build for each publication.
    const std::string largest = patterned_body(kMaxBodyLength);
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new handler for each row keeps one row's queued requests from counting against the
        // next row's limits.
        HandlerPtr handler = make_handler();
        ASSERT_TRUE(handler);
        // The prefill is asserted, not just expected: if one of its requests were refused, the
        // row's own request would no longer meet the limit it is meant to test, and its result
        // would say nothing.
        for (int i = 0; i < c.prefill; i++) ASSERT_EQ(publish(handler.get(), name, small), 0) << i;
        for (int i = 0; i < c.prefill_largest; i++) ASSERT_EQ(publish(handler.get(), name, largest), 0) << i;
        // The request must run before the count below is read, since the count shows whether it
        // was queued.
        EXPECT_EQ(c.request(handler.get()), c.result);
        EXPECT_EQ(rabbitmq_handler_queued(handler.get()), c.queued_after);
    }
}

int publish_bulk(RabbitmqHandler *handler, const std::string &name, const std::string &body) {
    return rabbitmq_handler_publish_bulk(handler, name.c_str(), body.data(), body.size());
}

// Bulk publications are bounded on their own and take nothing from the agent's own
// messages: a full ring still takes them, and they leave the ring's slots and bytes free.
TEST(RabbitmqHandlerLimits, BulkPublicationsHaveBoundsOfTheirOwn) {
    // A row queues its own messages first, then its bulk bodies, then makes its request. The
    // expected count is the sum of both kinds: 999 own messages and one bulk body give 1000, which
    // a shared limit of 999 would not allow.
    struct BulkCase {
        const char *what;
        int own;        // small messages of the agent's own queued first
        int bulk;       // bulk bodies of `bulk_size` queued first
        size_t bulk_size;
        bool uplink;    // with the uplink copy, each bulk publication's copy in the copies' ring
        std::function<int(RabbitmqHandler *)> request;
        int result;
        int queued_after;
    };
    const std::string q = "q";
    // Four bodies of this size use up the bulk byte bound exactly when it divides by four, so one
    // more bulk byte is refused with the count at 4, while an own message of the largest size is
    // still taken and makes it 5.
    const size_t quarter = kMaxQueuedBulkBytes / 4;
    // The pairs of rows check the two directions of independence: a full ring of own messages does
    // not stop a bulk publication, and a full set of bulk publications, by number or by bytes,
    // does not stop an own message.
    const BulkCase cases[] = {
        {"bulk body at its limit", 0, 0, 0, false,
         [&](RabbitmqHandler *h) { return publish_bulk(h, q, patterned_body(kMaxBulkBodyLength)); }, 0, 1},
        {"bulk body one byte over", 0, 0, 0, false,
         [&](RabbitmqHandler *h) { return publish_bulk(h, q, patterned_body(kMaxBulkBodyLength + 1)); }, -1, 0},
        {"bulk beside a full ring", 999, 0, 0, false, [&](RabbitmqHandler *h) { return publish_bulk(h, q, "{}"); }, 0,
         1000},
        {"own messages beside every bulk one", 998, kMaxQueuedBulk, 2, false,
         [&](RabbitmqHandler *h) { return publish(h, q, "{}"); }, 0, 999 + kMaxQueuedBulk},
        {"own bytes beside bulk bytes", 0, 4, quarter, false,
         [&](RabbitmqHandler *h) { return publish(h, q, patterned_body(kMaxBodyLength)); }, 0, 5},
        {"one bulk publication too many", 0, kMaxQueuedBulk, 2, false,
         [&](RabbitmqHandler *h) { return publish_bulk(h, q, "{}"); }, -1, kMaxQueuedBulk},
        {"bulk bytes at their bound", 0, 4, quarter, false, [&](RabbitmqHandler *h) { return publish_bulk(h, q, "x"); }, -1, 4},
        {"with the uplink, the last bulk publication and its copy", 0, kMaxQueuedBulk - 1, 2, true,
         [&](RabbitmqHandler *h) { return publish_bulk(h, q, "{}"); }, 0, kMaxQueuedBulk},
        {"with the uplink, one bulk publication too many", 0, kMaxQueuedBulk, 2, true,
         [&](RabbitmqHandler *h) { return publish_bulk(h, q, "{}"); }, -1, kMaxQueuedBulk},
        {"bulk without name", 0, 0, 0, false,
         [](RabbitmqHandler *h) { return rabbitmq_handler_publish_bulk(h, nullptr, "{}", 2); }, -1, 0},
        {"bulk without handler", 0, 0, 0, false,
         [](RabbitmqHandler *) { return rabbitmq_handler_publish_bulk(nullptr, "q", "{}", 2); }, -1, 0},
    };
    for (const BulkCase &c : cases) {
        SCOPED_TRACE(c.what);
        HandlerPtr handler = make_handler();
        ASSERT_TRUE(handler);
        if (c.uplink) {
            // Set before anything is queued, so that every publication of the row, prefill
            // included, gets its copy and the copies can be compared with the total further down.
            ASSERT_EQ(rabbitmq_handler_set_uplink(handler.get(), "fleet", "b1"), 0);
        }
        // Rows without a bulk prefill give a size of 0; the empty body made here then goes unused.
        const std::string body = patterned_body(c.bulk_size);
        for (int i = 0; i < c.own; i++) ASSERT_EQ(publish(handler.get(), q, "{}"), 0) << i;
        for (int i = 0; i < c.bulk; i++) ASSERT_EQ(publish_bulk(handler.get(), q, body), 0) << i;
        EXPECT_EQ(c.request(handler.get()), c.result);
        EXPECT_EQ(rabbitmq_handler_queued(handler.get()), c.queued_after);
        // A refused bulk publication is the caller's to report, not one of the ring's
        // refusals (whose lines speak of the agent's own messages).
        RabbitmqHandlerStats stats;
        rabbitmq_handler_stats(handler.get(), &stats);
        // Holds for the refused rows as well as the accepted ones, so a bulk refusal shows in the
        // return value and not in this counter.
        EXPECT_EQ(stats.refused, 0u);
        // The copies' ring holds a copy of each, within its own bulk bounds.
        if (c.uplink) {
            // The comparison with the whole queued count works because the rows with the uplink
            // queue no own messages. It also shows that rabbitmq_handler_queued leaves the copies
            // out: with kMaxQueuedBulk publications queued, each with a copy, it still reports
            // kMaxQueuedBulk.
            EXPECT_EQ(stats.copies_held, c.queued_after);
        }
    }
}

// Limits are kept by queue name. Setting one again overwrites its entry instead of taking another,
// and a negative limit or a null argument is refused without touching the table.
TEST(RabbitmqHandlerLimits, QueueLimitTable) {
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    EXPECT_EQ(rabbitmq_handler_limit_queue(handler.get(), "a", 20, 1 << 20), 0);
    // A byte limit of 0 is accepted beside a message limit. The earlier limit of 1 << 20 bytes
    // must be gone afterwards, which shows that the entry is replaced whole and not merged.
    EXPECT_EQ(rabbitmq_handler_limit_queue(handler.get(), "a", 5, 0), 0);  // replaces the first
    EXPECT_EQ(rabbitmq_handler_limit_queue(handler.get(), "a", -1, 0), -1);
    EXPECT_EQ(rabbitmq_handler_limit_queue(handler.get(), nullptr, 1, 1), -1);
    EXPECT_EQ(rabbitmq_handler_limit_queue(nullptr, "a", 1, 1), -1);
    // Starts at 1 because "a" already holds one entry, so the loop fills exactly the entries that
    // remain.
    for (int i = 1; i < kMaxQueueLimits; i++)
        EXPECT_EQ(rabbitmq_handler_limit_queue(handler.get(), ("q" + std::to_string(i)).c_str(), 1, 0), 0);
    // A new name finds no free entry and is refused; the count checked next must not have moved
    // past the table's size.
    EXPECT_EQ(rabbitmq_handler_limit_queue(handler.get(), "one more", 1, 0), -1);
    ASSERT_EQ(handler->queue_limit_count, kMaxQueueLimits);
    EXPECT_STREQ(handler->queue_limits[0].name, "a");
    // Still 5, so neither the refused call with -1 nor the refused extra name wrote into the first
    // entry.
    EXPECT_EQ(handler->queue_limits[0].max_messages, 5);
    EXPECT_EQ(handler->queue_limits[0].max_bytes, 0);
}

// Checks ownership: once a request returns, the handler relies on none of the caller's memory. The
// test looks into the ring itself, which is possible because the thread is not started and the
// entries stay where they were put.
TEST(RabbitmqHandlerLimits, RequestsAreCopiedInWithNamesCut) {
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    std::string long_name(300, 'n');
    long_name[254] = 'e';  // the last character kept
    std::string body = patterned_body(20000);
    // A separate copy, so that overwriting it later leaves `body` intact as the expected value.
    std::string caller_buffer = body;
    ASSERT_EQ(publish(handler.get(), long_name, caller_buffer), 0);
    ASSERT_EQ(rabbitmq_handler_publish_fanout(handler.get(), long_name.c_str(), "{}", 2), 0);
    ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), long_name.c_str(), ignore, nullptr), 0);
    // Comes after the requests are queued and before they are inspected. An entry that merely
    // pointed at this buffer would now read as a run of 'X'.
    std::fill(caller_buffer.begin(), caller_buffer.end(), 'X');  // the caller reuses its buffer

    const std::string cut = long_name.substr(0, kMaxNameLength);
    const struct {
        OutboundKind kind;
        std::string body;
    } expected[] = {{OutboundKind::publish_to_queue, body},
                    {OutboundKind::publish_to_fanout, "{}"},
                    {OutboundKind::subscribe, ""}};
    // Asserted before the loop, so that the loop does not read entries that were never filled.
    ASSERT_EQ(rabbitmq_handler_queued(handler.get()), 3);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // A new handler's first request lies in entry 0 of the own lane, so the index follows the
        // order of the calls above: queue, fanout, subscribe.
        const OutboundCommand &entry = lane_ring(handler.get(), Lane::own).entries[i];
        EXPECT_EQ(entry.kind, expected[i].kind);
        EXPECT_EQ(std::string(entry.name), cut);
        if (entry.kind == OutboundKind::subscribe) {
            // A subscribe request carries just a name; its callback and user data live in the
            // binding table, not in the ring.
            EXPECT_EQ(entry.body, nullptr);
        } else {
            ASSERT_NE(entry.body, nullptr);
            EXPECT_EQ(std::string(entry.body, entry.length), expected[i].body);
            // The terminator lies one past the counted length, so the stored body can also be read
            // as a C string although `length` does not include it.
            EXPECT_EQ(entry.body[entry.length], '\0');
        }
    }
    // The binding must be cut at the same place as the queued request, or the two would name
    // different queues.
    EXPECT_EQ(std::string(handler->bindings[0].name), cut);
}

// The table has kMaxBindings places. Binding a new name takes a place and queues one subscribe
// request; binding a known name changes the place it has; once the table is full both kinds of
// call give -2, unlike the -1 for a bad argument.
TEST(RabbitmqHandlerLimits, BindingTable) {
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    Recorder first, second;
    OutputCapture out;
    ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), "q0", record, &first), 0);
    // Re-subscribing a bound queue replaces callback and user data and queues nothing.
    int rebound = rabbitmq_handler_subscribe(handler.get(), "q0", record_again, &second);
    // Read at once, before the later subscribes add requests of their own and hide whether the
    // rebind queued one.
    int queued_after_rebind = rabbitmq_handler_queued(handler.get());
    // Taking the lines also empties the capture, so the list taken at the end holds just what was
    // printed after this point.
    std::vector<std::string> rebind_lines = out.take_lines();
    // A name is bound by whole-string equality: a prefix is another queue.
    int prefix = rabbitmq_handler_subscribe(handler.get(), "q", ignore, nullptr);
    std::vector<int> more;
    // "q0" and "q" hold two places, so starting at 2 makes kMaxBindings - 2 calls, and the last of
    // them takes the last place.
    for (int i = 2; i < kMaxBindings; i++)
        more.push_back(rabbitmq_handler_subscribe(handler.get(), ("q" + std::to_string(i)).c_str(), ignore, nullptr));
    int seventeenth = rabbitmq_handler_subscribe(handler.get(), "q16", ignore, nullptr);
    // "q0" is bound already, yet this is refused as well: a full table is reported before the name
    // is looked up, so callers cannot swap a callback once every place is taken.
    int rebind_when_full = rabbitmq_handler_subscribe(handler.get(), "q0", record, &first);
    std::vector<std::string> full_lines = out.take_lines();

    EXPECT_EQ(rebound, 0);
    EXPECT_EQ(queued_after_rebind, 1);
    EXPECT_EQ(rebind_lines, std::vector<std::string>{"Queue already bound; updating callback"});
    EXPECT_EQ(handler->bindings[0].callback, record_again);
    EXPECT_EQ(handler->bindings[0].user_data, &second);
    EXPECT_EQ(prefix, 0);
    EXPECT_EQ(more, std::vector<int>(kMaxBindings - 2, 0));
    EXPECT_EQ(seventeenth, -2);
    EXPECT_EQ(rebind_when_full, -2);
    EXPECT_TRUE(full_lines.empty());
    EXPECT_EQ(handler->binding_count, kMaxBindings);
    // One request for each distinct name. The rebind and the two refused calls added none.
    EXPECT_EQ(rabbitmq_handler_queued(handler.get()), kMaxBindings);
    EXPECT_EQ(handler->bindings[0].callback, record_again);  // the refused rebind changed nothing
}

// Each text setting is stored in the handler and cut to 255 characters, so 400 become 255. The
// virtual host starts as "/" and is replaced through its own setter.
TEST(RabbitmqHandlerLimits, CreateCopiesSettingsAndCutsThem) {
    std::string long_text(400, 'h');
    // Calls the create function directly, since the test needs a host and password longer than the
    // handler keeps. Nothing connects, so the host need not exist.
    HandlerPtr handler(rabbitmq_handler_create(long_text.c_str(), 5673, "user", long_text.c_str()));
    ASSERT_TRUE(handler);
    EXPECT_EQ(std::string(handler->host), long_text.substr(0, 255));
    EXPECT_EQ(std::string(handler->password), long_text.substr(0, 255));
    EXPECT_EQ(std::string(handler->user), "user");
    EXPECT_EQ(handler->port, 5673);
    EXPECT_EQ(std::string(handler->vhost), "/");
    rabbitmq_handler_set_vhost(handler.get(), long_text.c_str());
    EXPECT_EQ(std::string(handler->vhost), long_text.substr(0, 255));
    // Null leaves the virtual host as it was and does not bring back the default.
    rabbitmq_handler_set_vhost(handler.get(), nullptr);
    EXPECT_EQ(std::string(handler->vhost), long_text.substr(0, 255));
    rabbitmq_handler_destroy(nullptr);  // ignored
}

// ---- Against the broker ---------------------------------------------------------------

// A broker client for the test's own checks, and the queues and exchanges to remove after.
class RabbitmqHandlerBroker : public BrokerNamesTest {
  protected:
    // Messages left in `name` once the handler has gone (unacknowledged ones are requeued).
    int64_t left_in(const std::string &name) {
        // Opens a client of its own for the count. Call this after the handler is destroyed:
        // before that, a message delivered but not acknowledged may be missing from the count and
        // a lost acknowledgement would pass unseen.
        BrokerClient counter;
        return counter.message_count(name);
    }
};

// Ten bodies go to a queue and to a fanout exchange in turn, all queued before the start, so the
// ring holds 20 requests when the thread connects. Each destination must receive its ten in the
// order queued, with the big body fourth and the empty one last.
TEST_F(RabbitmqHandlerBroker, PublishesInOrderToQueuesAndFanoutExchanges) {
    const std::string q = queue("out"), x = exchange("report");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    // The binding has to exist before the handler starts, because a fanout exchange drops what it
    // receives while no queue is bound to it.
    const std::string reports = client.bind_private_queue(x);
    ASSERT_FALSE(reports.empty()) << client.error();

    std::vector<std::string> bodies;
    for (int i = 0; i < 8; i++) bodies.push_back("{\"n\":" + std::to_string(i) + "}");
    bodies.insert(bodies.begin() + 3, patterned_body(130000));  // a status report of a big board
    bodies.push_back("");
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    {
        OutputCapture out;
        for (const std::string &body : bodies) {
            ASSERT_EQ(publish(handler.get(), q, body), 0);
            ASSERT_EQ(rabbitmq_handler_publish_fanout(handler.get(), x.c_str(), body.data(), body.size()), 0);
        }
        ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
        // A second start must be refused with EBUSY and leave the running thread alone; the
        // messages checked below still arrive once each.
        EXPECT_EQ(rabbitmq_handler_start(handler.get()), EBUSY);
        // Received while the output is still being captured: a message that has arrived proves the
        // connection is up, so both connection lines must have been printed by then.
        std::optional<BrokerMessage> first = client.receive(q, 5000);
        EXPECT_EQ(out.take_lines(), (std::vector<std::string>{"Connected to RabbitMQ server",
                                                              "RabbitMQ heartbeat negotiated: 10 s"}));
        ASSERT_TRUE(first) << client.error();
        EXPECT_EQ(first->body, bodies[0]);
    }
    for (size_t i = 1; i < bodies.size(); i++) {
        SCOPED_TRACE(i);
        std::optional<BrokerMessage> m = client.receive(q, 5000);
        ASSERT_TRUE(m) << client.error();
        EXPECT_EQ(m->body.size(), bodies[i].size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print a body of 130000 bytes;
        // the size check above already narrows down a failure.
        EXPECT_TRUE(m->body == bodies[i]);
        // The default exchange has an empty name and routes by queue name, which is why the
        // routing key here equals the queue.
        EXPECT_EQ(m->exchange, "");
        EXPECT_EQ(m->routing_key, q);
        EXPECT_EQ(m->content_type, "text/plain");
        // Delivery mode 2 marks a message as persistent in AMQP.
        EXPECT_EQ(m->delivery_mode, 2);
    }
    for (size_t i = 0; i < bodies.size(); i++) {
        SCOPED_TRACE(i);
        std::optional<BrokerMessage> m = client.receive(reports, 5000);
        ASSERT_TRUE(m) << client.error();
        EXPECT_TRUE(m->body == bodies[i]);
        EXPECT_EQ(m->exchange, x);
        EXPECT_EQ(m->routing_key, "");
        EXPECT_EQ(m->content_type, "text/plain");
        EXPECT_EQ(m->delivery_mode, 2);
    }
    // Nothing may follow the last body, so a message sent twice would be caught here.
    EXPECT_FALSE(client.receive(q, 200));
    EXPECT_EQ(rabbitmq_handler_queued(handler.get()), 0);
}

// A queue with a length limit is declared with it, so that the broker keeps only the
// newest messages while nobody consumes them; bulk bodies of megabytes go out whole.
TEST_F(RabbitmqHandlerBroker, LimitedQueueKeepsTheNewestBulkPublications) {
    // The test does not declare this queue itself. The handler has to do so with the limit, and
    // RabbitMQ refuses to declare an existing queue again with different arguments.
    const std::string q = queue("limited");
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    // Set before the start, so the limit is known by the time the handler declares the queue.
    ASSERT_EQ(rabbitmq_handler_limit_queue(handler.get(), q.c_str(), 3, 0), 0);
    std::vector<std::string> bodies;
    // Each body starts with its number and is one byte longer than the one before: body 2 has 1 +
    // 1500002 = 1500003 bytes. A mix-up therefore shows in the size as well as the content.
    for (int i = 0; i < 5; i++) bodies.push_back(std::to_string(i) + patterned_body(1500000 + i));
    for (const std::string &body : bodies) ASSERT_EQ(publish_bulk(handler.get(), q, body), 0);
    {
        OutputCapture out;
        ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        // Polls until the ring is empty, with a deadline so that a stuck handler fails the check
        // below instead of hanging the test.
        while (rabbitmq_handler_queued(handler.get()) > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(20));
        EXPECT_EQ(rabbitmq_handler_queued(handler.get()), 0);
    }
    // Five were sent to a queue limited to three, so the broker dropped 0 and 1, the oldest, and
    // the loop below starts at 2.
    EXPECT_EQ(client.message_count(q), 3);
    for (int i = 2; i < 5; i++) {
        std::optional<BrokerMessage> m = client.receive(q, 5000);
        ASSERT_TRUE(m) << client.error();
        EXPECT_TRUE(m->body == bodies[i]) << "message " << i << " of " << m->body.size() << " bytes";
    }
}

// Covers messages that wait in the queue before the start and one published while the handler
// consumes. The recorder shows each arriving once and in order; the empty queue at the end shows
// that each was acknowledged.
TEST_F(RabbitmqHandlerBroker, EachDeliveryReachesItsCallbackOnceAndIsAcknowledged) {
    const std::string q = queue("in");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    std::vector<std::string> sent;
    for (int i = 0; i < 5; i++) {
        sent.push_back("{\"command\":" + std::to_string(i) + "}");
        ASSERT_TRUE(client.publish(q, sent.back())) << client.error();
    }
    // Declared before the handler, so it is destroyed after it and outlives the callbacks that
    // write to it.
    Recorder recorder;
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    // Bound before the first connection: consumed by the connect sequence and again by the
    // queued subscribe request; the routing key still picks one callback per delivery.
    ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), q.c_str(), record, &recorder), 0);
    {
        OutputCapture out;
        ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
        recorder.wait_for(sent.size());
        ASSERT_TRUE(client.publish(q, "late")) << client.error();
        recorder.wait_for(sent.size() + 1);
        std::this_thread::sleep_for(milliseconds(300));  // room for a second, wrong delivery
    }
    // Closing the connection makes the broker requeue whatever was not acknowledged, so the count
    // at the end can see it.
    handler.reset();
    sent.push_back("late");
    EXPECT_EQ(recorder.seen(), sent);
    EXPECT_EQ(left_in(q), 0);
}

// The handler picks a callback by the delivery's routing key, not by the queue it came from. The
// direct exchange puts a message into `q` under a key that no binding has; it must be
// acknowledged, or it would return to the queue when the handler goes.
TEST_F(RabbitmqHandlerBroker, DeliveryForAnUnboundRoutingKeyIsAcknowledgedWithoutCallback) {
    const std::string q = queue("in"), side = exchange("side");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    ASSERT_TRUE(client.declare_exchange(side, "direct")) << client.error();
    ASSERT_TRUE(client.bind_queue(q, side, "not-a-queue")) << client.error();
    Recorder recorder;
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    {
        OutputCapture out;
        ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
        // Subscribes after the start, so the running thread has to pick the request up from the
        // ring, unlike the tests that bind beforehand.
        ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), q.c_str(), record, &recorder), 0);
        ASSERT_TRUE(client.publish_to_exchange(side, "not-a-queue", "stray")) << client.error();
        ASSERT_TRUE(client.publish(q, "marker")) << client.error();  // arrives after the stray one
        // The queue keeps its order, so once the marker has been recorded the stray message has
        // been dealt with too.
        recorder.wait_for(1);
        // Gives the marker's acknowledgement, which follows the callback, time to reach the
        // broker.
        std::this_thread::sleep_for(milliseconds(100));
    }
    handler.reset();
    EXPECT_EQ(recorder.seen(), std::vector<std::string>{"marker"});
    // Two messages went in and one callback ran, so a count of 0 shows that the stray one was
    // acknowledged.
    EXPECT_EQ(left_in(q), 0);
}

TEST_F(RabbitmqHandlerBroker, RebindingSwitchesLaterDeliveriesToTheNewCallback) {
    const std::string q = queue("in");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    Recorder before, after;
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    std::vector<std::string> lines;
    {
        OutputCapture out;
        ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), q.c_str(), record, &before), 0);
        ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
        ASSERT_TRUE(client.publish(q, "one")) << client.error();
        // Must come before the rebind: otherwise "one" could still be on its way and reach the new
        // callback.
        before.wait_for(1);
        ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), q.c_str(), record_again, &after), 0);
        ASSERT_TRUE(client.publish(q, "two")) << client.error();
        after.wait_for(1);
        lines = out.take_lines();
    }
    EXPECT_EQ(before.seen(), std::vector<std::string>{"one"});
    EXPECT_EQ(after.seen(), std::vector<std::string>{"two"});
    // A single connection and a single rebind line: switching the callback neither reconnects nor
    // reports anything else.
    EXPECT_EQ(lines, (std::vector<std::string>{"Connected to RabbitMQ server", "RabbitMQ heartbeat negotiated: 10 s",
                                               "Queue already bound; updating callback"}));
}

// Guards the locking: publishing from inside a callback must not block on a lock that the broker
// thread already holds. A deadlock would show as no reply within 5 s.
TEST_F(RabbitmqHandlerBroker, CallbacksMayPublish) {
    // A callback runs under bindings_lock and publishes under ring_lock: the answer goes
    // out on the next iteration.
    const std::string in = queue("in"), answers = queue("answers");
    ASSERT_TRUE(client.declare_queue(in)) << client.error();
    ASSERT_TRUE(client.declare_queue(answers)) << client.error();
    struct Echo {
        RabbitmqHandler *handler;
        std::string to;
    };
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    Echo echo{handler.get(), answers};
    // The lambda captures nothing, so it converts to the plain function pointer that subscribe
    // takes. The handler and the reply queue reach it through `user_data`.
    auto answer = [](const MessageBody *body, void *user_data) {
        auto *e = static_cast<Echo *>(user_data);
        std::string reply = "re:" + std::string(body->bytes, body->length);
        EXPECT_EQ(rabbitmq_handler_publish(e->handler, e->to.c_str(), reply.data(), reply.size()), 0);
    };
    OutputCapture out;
    ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), in.c_str(), answer, &echo), 0);
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    ASSERT_TRUE(client.publish(in, "ping")) << client.error();
    std::optional<BrokerMessage> reply = client.receive(answers, 5000);
    ASSERT_TRUE(reply) << client.error();
    EXPECT_EQ(reply->body, "re:ping");
}

TEST_F(RabbitmqHandlerBroker, UsesTheVirtualHostItIsGiven) {
    BrokerVhost vhost;
    ASSERT_TRUE(vhost.ok()) << vhost.error();
    BrokerClient inside(vhost.name());
    ASSERT_TRUE(inside.ok()) << inside.error();
    // Uses unique_name and not queue(), because this queue lives in another virtual host than the
    // fixture's client; the test deletes it itself at the end.
    const std::string q = unique_name("in-vhost");
    ASSERT_TRUE(inside.declare_queue(q)) << inside.error();
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    // Set before the start, since the virtual host is chosen when the connection is opened.
    rabbitmq_handler_set_vhost(handler.get(), vhost.name().c_str());
    OutputCapture out;
    ASSERT_EQ(publish(handler.get(), q, "hello"), 0);
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    std::optional<BrokerMessage> m = inside.receive(q, 5000);
    ASSERT_TRUE(m) << inside.error();
    EXPECT_EQ(m->body, "hello");
    // -1 means that the queue does not exist there, unlike 0, which would mean an empty one.
    EXPECT_EQ(left_in(q), -1);  // nothing of it in the default virtual host
    EXPECT_TRUE(inside.delete_queue(q)) << inside.error();
}

// ---- Broker outages through a forwarder the test controls ---------------------------

const std::string kConnected = "Connected to RabbitMQ server";
const std::string kFailed = "Failed to connect to RabbitMQ server";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The first attempt fails at about 0 s and the next at about 5 s. The test looks at 4.5 s, when
// there must still be a single failure, then waits up to 1.5 s more for the second, and destroys
// the handler just as the next pause begins.
TEST_F(RabbitmqHandlerBroker, OutageRetriesEveryFiveSecondsAndDestroyEndsThePause) {
    TcpForwarder down;  // never started: nothing listens on its port
    HandlerPtr handler = make_handler(down.port());
    ASSERT_TRUE(handler);
    // Held in an optional so that the log can be ended before the assertions, while the lines
    // already copied out remain.
    std::optional<LineLog> log(std::in_place);
    Clock::time_point start = Clock::now();
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    bool first = log->wait_for(kFailed, 1, milliseconds(1000));
    std::this_thread::sleep_for(milliseconds(4500));
    int by_4_5s = log->occurrences(kFailed);
    bool second = log->wait_for(kFailed, 2, milliseconds(1500));
    double second_at = seconds_since(start);
    Clock::time_point destroy_start = Clock::now();
    handler.reset();  // in the middle of the second pause
    double destroy_took = seconds_since(destroy_start);
    // Taken after the handler is gone, so a line printed during its destruction would be seen too.
    std::vector<std::string> lines = log->lines();
    log.reset();

    EXPECT_TRUE(first);
    EXPECT_EQ(by_4_5s, 1);
    EXPECT_TRUE(second);
    EXPECT_GT(second_at, 4.9);
    EXPECT_LT(second_at, 6.5);
    // The pause had almost 5 s left, so finishing within 1 s shows that destroying the handler
    // wakes the thread instead of waiting the pause out.
    EXPECT_LT(destroy_took, 1.0);
    EXPECT_EQ(lines, (std::vector<std::string>{kFailed, kFailed}));
}

// Broker down at start: 999 messages are held while the connect attempts fail, the
// 1000th is refused (one line when refusals start, one with their number once a message
// is taken again), and when the broker comes the held ones arrive in order, none lost.
TEST_F(RabbitmqHandlerBroker, OutageHoldsMessagesAndSendsThemInOrderWhenTheBrokerComesUp) {
    const std::string q = queue("held");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    // Its port is known before it is started, so the handler can be aimed at an address that
    // refuses connections now and accepts them later.
    TcpForwarder forwarder;
    HandlerPtr handler = make_handler(forwarder.port());
    ASSERT_TRUE(handler);
    std::optional<LineLog> log(std::in_place);
    NumberedTally tally(unique_name("down"));
    std::vector<std::string> sent;
    Clock::time_point start = Clock::now();
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    // Once the first attempt has failed, the handler is in its 5 s pause, which leaves time to
    // fill the ring before it can connect.
    ASSERT_TRUE(log->wait_for(kFailed, 1, milliseconds(1000)));
    for (int i = 0; i < 999; i++) {
        // One big body among the numbered ones checks that size does not disturb the order. The
        // tally still counts it as number 500, and the receiving loop maps it back.
        sent.push_back(i == 500 ? patterned_body(130000) : tally.body(i));
        ASSERT_EQ(publish(handler.get(), q, sent.back()), 0) << i;
        tally.accept(i);
    }
    EXPECT_EQ(publish(handler.get(), q, "one too many"), -1);
    ASSERT_TRUE(forwarder.start());
    std::vector<std::string> received;
    // The wait of 8 s covers what is left of the connect pause and the connect itself.
    std::optional<BrokerMessage> m = client.receive(q, 8000);
    double first_at = seconds_since(start);
    while (m) {
        received.push_back(m->body);
        // Message 500 is a big report instead of its number.
        if (!tally.receive(m->body) && m->body == sent[500]) tally.receive(tally.body(500));
        // Stops at the full count, so the loop does not spend another 5 s waiting for a message
        // that should not come. A lost message ends it through that timeout instead.
        if (received.size() == sent.size()) break;
        m = client.receive(q, 5000);
    }
    // The ring empties as the confirms come; then a message is taken again.
    wait_until([&] { return rabbitmq_handler_queued(handler.get()) == 0; }, std::chrono::seconds(5),
               std::chrono::milliseconds(20));
    EXPECT_EQ(rabbitmq_handler_queued(handler.get()), 0);
    // The first message taken after the refusal. It triggers the line with the number refused, so
    // it has to be sent before that line is awaited.
    ASSERT_EQ(publish(handler.get(), q, tally.body(999)), 0);
    tally.accept(999);
    bool accepting = log->wait_for("RabbitMQ outbound queue accepting messages again; 1 refused", 1, milliseconds(2000));
    std::optional<BrokerMessage> last = client.receive(q, 5000);
    // A missing message is not asserted here; it stays open in the tally and shows up as lost in
    // the figures.
    if (last) tally.receive(last->body);
    wait_until([&] { return rabbitmq_handler_queued(handler.get()) == 0; }, std::chrono::seconds(5),
               std::chrono::milliseconds(20));
    // Needs the live handler, so the figures and the stats are both read before it is destroyed.
    ScenarioFigures figures = figures_of("broker down at start (999 held)", tally, handler.get());
    RabbitmqHandlerStats stats;
    rabbitmq_handler_stats(handler.get(), &stats);
    handler.reset();
    std::vector<std::string> lines = log->lines();
    log.reset();
    print_figures(figures);

    EXPECT_GT(first_at, 4.5);  // the retry waited for its pause
    EXPECT_LT(first_at, 9.0);  // and then no longer than a connect takes on a busy machine
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    EXPECT_TRUE(accepting);
    EXPECT_EQ(figures.lost, 0u);
    EXPECT_EQ(figures.duplicated, 0u);
    // 999 held during the outage and one sent after it; the refused one is counted apart and not
    // among these.
    EXPECT_EQ(stats.accepted, 1000u);
    EXPECT_EQ(stats.refused, 1u);
    EXPECT_EQ(stats.confirmed, 1000u);
    EXPECT_LT(figures.longest_stall_ms, 2000);
    // The refusal is reported by one line when it starts and one when it ends, with the connection
    // lines in between, because no message is taken again until the broker is back.
    EXPECT_EQ(lines, (std::vector<std::string>{kFailed, "Warning: RabbitMQ outbound queue full; refusing messages",
                                               kConnected, "RabbitMQ heartbeat negotiated: 10 s",
                                               "RabbitMQ outbound queue accepting messages again; 1 refused"}));
}

// The handler connects through the forwarder while the test's client talks to the broker directly,
// so stopping the forwarder cuts off the handler alone. After the reconnect the handler must
// consume its bound queue again without a new subscribe call.
TEST_F(RabbitmqHandlerBroker, OutageReconnectsAndConsumesBoundQueuesAgain) {
    const std::string q = queue("in");
    ASSERT_TRUE(client.declare_queue(q)) << client.error();
    TcpForwarder forwarder;
    ASSERT_TRUE(forwarder.start());
    Recorder recorder;
    HandlerPtr handler = make_handler(forwarder.port());
    ASSERT_TRUE(handler);
    std::optional<LineLog> log(std::in_place);
    ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), q.c_str(), record, &recorder), 0);
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    ASSERT_TRUE(client.publish(q, "before")) << client.error();
    recorder.wait_for(1);
    // The acknowledgement follows the callback; let it reach the broker, or the broker
    // rightly delivers "before" again after the outage.
    std::this_thread::sleep_for(milliseconds(300));

    forwarder.stop();  // the broker goes away under an open connection
    // The limit of 3 s is shorter than the 5 s pause, so the first attempt after a loss has to
    // come without waiting the pause out.
    bool failed = log->wait_for(kFailed, 1, milliseconds(3000));
    // Goes straight to the broker and waits in the queue until the handler consumes again.
    ASSERT_TRUE(client.publish(q, "while down")) << client.error();
    ASSERT_TRUE(forwarder.start());
    // Allows for the pause of 5 s after the failed attempt, plus the connect.
    bool reconnected = log->wait_for(kConnected, 2, milliseconds(7000));
    std::vector<std::string> seen = recorder.wait_for(2);
    ASSERT_TRUE(client.publish(q, "after")) << client.error();
    seen = recorder.wait_for(3);
    std::vector<std::string> lines = log->lines();
    log.reset();
    handler.reset();

    EXPECT_TRUE(failed);
    EXPECT_TRUE(reconnected);
    // Each message once and in order: none lost in the outage, and "before" not delivered again
    // because its acknowledgement had arrived.
    EXPECT_EQ(seen, (std::vector<std::string>{"before", "while down", "after"}));
    // The heartbeat agreed on is reported once: the second connection agreed on the same.
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], kConnected);
    EXPECT_EQ(lines[1], "RabbitMQ heartbeat negotiated: 10 s");
    // Compares just the start of the line, because the reason that follows depends on how the
    // connection broke. rfind with position 0 gives 0 when the line begins with the text.
    EXPECT_EQ(lines[2].rfind("Warning: RabbitMQ connection lost: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], kFailed);
    EXPECT_EQ(lines[4], kConnected);
    EXPECT_EQ(left_in(q), 0);
}

}  // namespace
