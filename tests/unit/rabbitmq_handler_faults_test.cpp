// The broker client against what a broker does to its clients, in-process against the
// real broker on 127.0.0.1:5672 (names unique to the test): declares refused because a
// queue or exchange exists with other attributes (channel.close), a consumed queue
// deleted (basic.cancel), the connection closed by the broker (connection.close, through
// rabbitmqctl for this handler's own connection only), publications nacked by a full
// queue, and a broker that stops reading (a frozen forwarder with small buffers, where
// the send guard has to end a blocked write). Each scenario with numbered messages
// prints its figures (accepted, delivered, lost, duplicated, refused, longest stall).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/rabbitmq_handler.h"
#include "support/agent_launcher.h"
#include "support/body_recorder.h"
#include "support/broker_client.h"
#include "support/broker_names.h"
#include "support/broker_scenario.h"
#include "support/broker_vhost.h"
#include "support/tcp_forwarder.h"
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kConnected = "Connected to RabbitMQ server";
const std::string kFailed = "Failed to connect to RabbitMQ server";
const std::string kLost = "Warning: RabbitMQ connection lost: ";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Receives from `queue` into the tally until `count` distinct messages came or nothing
// arrives for `quiet`.
void receive_into(BrokerClient &client, const std::string &queue, NumberedTally &tally, uint64_t count,
                  milliseconds quiet = milliseconds(5000)) {
    while (tally.delivered() < count) {
        std::optional<BrokerMessage> m = client.receive(queue, static_cast<int>(quiet.count()));
        if (!m) return;
        tally.receive(m->body);
    }
    // Duplicates that follow the last new message.
    while (std::optional<BrokerMessage> m = client.receive(queue, 300)) tally.receive(m->body);
}

// Queues and exchanges of the test's own on the shared broker, removed when it ends.
using RabbitmqHandlerFaults = BrokerNamesTest;

// A queue and an exchange the agent publishes to, and a queue it consumes, exist with
// other attributes (durable; a direct exchange): the broker refuses the agent's declare
// by closing the channel. The handler answers, declares those names passively from then
// on, and every message still gets through, each refusal reported once.
TEST_F(RabbitmqHandlerFaults, DeclaresRefusedForOtherAttributesDoNotLoseMessages) {
    const std::string out = queue("durable-out"), in = queue("durable-in"), reports = queue("reports");
    const std::string direct = exchange("direct");
    ASSERT_TRUE(client.declare_queue_with(out, true)) << client.error();
    ASSERT_TRUE(client.declare_queue_with(in, true)) << client.error();
    ASSERT_TRUE(client.declare_exchange(direct, "direct")) << client.error();
    ASSERT_TRUE(client.declare_queue(reports)) << client.error();
    ASSERT_TRUE(client.bind_queue(reports, direct, "")) << client.error();

    Recorder commands;
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    std::optional<LineLog> log(std::in_place);
    NumberedTally to_queue(unique_name("q")), to_exchange(unique_name("x"));
    ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), in.c_str(), record, &commands), 0);
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    for (int i = 0; i < 5; i++) {
        std::string q_body = to_queue.body(i), x_body = to_exchange.body(i);
        ASSERT_EQ(rabbitmq_handler_publish(handler.get(), out.c_str(), q_body.data(), q_body.size()), 0);
        to_queue.accept(i);
        ASSERT_EQ(rabbitmq_handler_publish_fanout(handler.get(), direct.c_str(), x_body.data(), x_body.size()), 0);
        to_exchange.accept(i);
    }
    receive_into(client, out, to_queue, 5);
    receive_into(client, reports, to_exchange, 5);
    ASSERT_TRUE(client.publish(in, "command")) << client.error();
    std::vector<std::string> seen = commands.wait_for(1);
    std::this_thread::sleep_for(milliseconds(200));
    RabbitmqHandlerStats stats;
    rabbitmq_handler_stats(handler.get(), &stats);
    ScenarioFigures figures = figures_of("declares refused (queue)", to_queue, handler.get());
    ScenarioFigures exchange_figures = figures_of("declares refused (exchange)", to_exchange, handler.get());
    handler.reset();
    std::vector<std::string> lines = log->lines();
    log.reset();
    print_figures(figures);
    print_figures(exchange_figures);

    EXPECT_EQ(to_queue.lost(), 0u);
    EXPECT_EQ(to_exchange.lost(), 0u);
    EXPECT_EQ(to_queue.reordered(), 0u);
    EXPECT_EQ(to_exchange.reordered(), 0u);
    EXPECT_EQ(seen, std::vector<std::string>{"command"});
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_EQ(stats.lost, 0u);
    EXPECT_EQ(stats.connections, 1u);
    const std::string refused = "Warning: RabbitMQ channel closed by broker: 406 PRECONDITION_FAILED - inequivalent arg ";
    int refusals = 0;
    for (const std::string &line : lines) refusals += line.rfind(refused, 0) == 0;
    EXPECT_EQ(refusals, 3) << testing::PrintToString(lines);  // once for each of the three names
    EXPECT_EQ(lines.front(), kConnected);
    EXPECT_EQ(lines.size(), 5u) << testing::PrintToString(lines);  // with the heartbeat agreed on
}

// A consumed queue is deleted: the broker cancels the consumer, the handler consumes the
// queue again (which declares it anew) and later commands reach the callback.
TEST_F(RabbitmqHandlerFaults, DeletedConsumedQueueIsConsumedAgain) {
    const std::string in = queue("in");
    ASSERT_TRUE(client.declare_queue(in)) << client.error();
    Recorder commands;
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    std::optional<LineLog> log(std::in_place);
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    ASSERT_TRUE(log->wait_for(kConnected, 1, milliseconds(5000)));
    ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), in.c_str(), record, &commands), 0);
    ASSERT_TRUE(client.publish(in, "before")) << client.error();
    commands.wait_for(1);

    ASSERT_TRUE(client.delete_queue(in)) << client.error();
    const std::string cancelled = "Warning: RabbitMQ consumer of " + in + " cancelled by broker; consuming again";
    bool noticed = log->wait_for(cancelled, 1, milliseconds(3000));
    // The queue is back once the handler consumes it again.
    bool back = false;
    for (int i = 0; i < 100 && !back; i++) {
        BrokerClient probe;
        back = probe.message_count(in) >= 0;
        if (!back) std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_TRUE(client.publish(in, "after")) << client.error();
    std::vector<std::string> seen = commands.wait_for(2);
    std::this_thread::sleep_for(milliseconds(200));
    handler.reset();
    std::vector<std::string> lines = log->lines();
    log.reset();

    EXPECT_TRUE(noticed) << testing::PrintToString(lines);
    EXPECT_TRUE(back);
    EXPECT_EQ(seen, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kConnected), 1) << testing::PrintToString(lines);
}

// Runs rabbitmqctl with `args` (from "/", which the broker's user can read); its output,
// or nullopt when it failed.
std::optional<std::string> rabbitmqctl(const std::string &args) {
    std::string output;
    int status = run_program({"/bin/sh", "-c", "cd / && rabbitmqctl -q " + args}, &output, std::chrono::seconds(60));
    if (status != 0) return std::nullopt;
    return output;
}

// The broker closes the handler's connection (as an operator's close_connection, or a
// broker shutting down, does): the handler answers close-ok, says so, reconnects at once
// and goes on publishing and consuming. Only this test's connection, in a virtual host of
// its own, is closed.
TEST_F(RabbitmqHandlerFaults, ConnectionClosedByBrokerReconnects) {
    BrokerVhost vhost;
    ASSERT_TRUE(vhost.ok()) << vhost.error();
    BrokerClient inside(vhost.name());
    ASSERT_TRUE(inside.ok()) << inside.error();
    const std::string in = unique_name("in"), out = unique_name("out");
    ASSERT_TRUE(inside.declare_queue(in)) << inside.error();
    ASSERT_TRUE(inside.declare_queue(out)) << inside.error();
    Recorder commands;
    NumberedTally tally(unique_name("closed"));
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    rabbitmq_handler_set_vhost(handler.get(), vhost.name().c_str());
    std::optional<LineLog> log(std::in_place);
    ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), in.c_str(), record, &commands), 0);
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    auto publish_numbered = [&](int from, int to) {
        for (int i = from; i < to; i++) {
            std::string body = tally.body(i);
            if (rabbitmq_handler_publish(handler.get(), out.c_str(), body.data(), body.size()) == 0) tally.accept(i);
        }
    };
    publish_numbered(0, 20);
    ASSERT_TRUE(log->wait_for(kConnected, 1, milliseconds(5000)));

    std::optional<std::string> listing = rabbitmqctl("list_connections pid vhost client_properties");
    ASSERT_TRUE(listing);
    std::vector<std::string> ours;
    std::istringstream rows(*listing);
    for (std::string row; std::getline(rows, row);) {
        if (row.find("\t" + vhost.name() + "\t") != std::string::npos && row.find("talvik-agent") != std::string::npos)
            ours.push_back(row.substr(0, row.find('\t')));
    }
    ASSERT_EQ(ours.size(), 1u) << *listing;
    ASSERT_TRUE(rabbitmqctl("close_connection '" + ours[0] + "' 'closed by test'"));
    const std::string closed = "Warning: RabbitMQ connection closed by broker: 320 CONNECTION_FORCED - closed by test";
    bool noticed = log->wait_for(closed, 1, milliseconds(5000));
    bool reconnected = log->wait_for(kConnected, 2, milliseconds(5000));
    publish_numbered(20, 40);
    ASSERT_TRUE(inside.publish(in, "after")) << inside.error();
    std::vector<std::string> seen = commands.wait_for(1);
    receive_into(inside, out, tally, 40);
    ScenarioFigures figures = figures_of("connection closed by broker", tally, handler.get());
    handler.reset();
    std::vector<std::string> lines = log->lines();
    log.reset();
    print_figures(figures);
    inside.delete_queue(in);
    inside.delete_queue(out);

    EXPECT_TRUE(noticed) << testing::PrintToString(lines);
    EXPECT_TRUE(reconnected) << testing::PrintToString(lines);
    EXPECT_EQ(lines, (std::vector<std::string>{kConnected, "RabbitMQ heartbeat negotiated: 10 s", closed, kConnected}));
    EXPECT_EQ(seen, std::vector<std::string>{"after"});
    EXPECT_EQ(figures.accepted, 40u);
    EXPECT_EQ(figures.lost, 0u);
}

// Makes the send buffer of the handler's connection to the forwarder on `port` small (it
// is the only socket of this process connected there). True when one was found.
bool shrink_send_buffer_towards(int port) {
    for (int fd = 0; fd < 4096; fd++) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0 || peer.sin_family != AF_INET) continue;
        if (ntohs(peer.sin_port) != port) continue;
        int bytes = 4096;
        return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
    }
    return false;
}

// A broker that stops reading while the handler writes (a frozen forwarder whose buffers,
// and the handler's, are small): the write would wait for ever; the send guard ends it
// after the network time-out (here the 2 s heartbeat), the connection is given up, and
// once the forwarder thaws everything accepted arrives. The broker thread is never away
// from its loop for much longer than that time-out.
TEST_F(RabbitmqHandlerFaults, SendGuardEndsAWriteToABrokerThatStoppedReading) {
    constexpr int kHeartbeatS = 2;
    const std::string out = queue("frozen");
    ASSERT_TRUE(client.declare_queue(out)) << client.error();
    TcpForwarder forwarder(5672, 4096);
    ASSERT_TRUE(forwarder.start());
    HandlerPtr handler = make_handler(forwarder.port());
    ASSERT_TRUE(handler);
    rabbitmq_handler_set_heartbeat(handler.get(), kHeartbeatS);
    std::optional<LineLog> log(std::in_place);
    NumberedTally tally(unique_name("frozen"));
    const std::string padding(64 * 1024, '.');
    auto publish_numbered = [&](int from, int to) {
        for (int i = from; i < to; i++) {
            std::string body = tally.body(i) + " " + padding;
            if (rabbitmq_handler_publish(handler.get(), out.c_str(), body.data(), body.size()) == 0) tally.accept(i);
        }
    };
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    ASSERT_TRUE(log->wait_for(kConnected, 1, milliseconds(5000)));
    ASSERT_TRUE(shrink_send_buffer_towards(forwarder.port()));
    publish_numbered(0, 1);
    std::optional<BrokerMessage> first = client.receive(out, 5000);
    ASSERT_TRUE(first) << client.error();

    forwarder.freeze();
    Clock::time_point frozen = Clock::now();
    publish_numbered(1, 9);
    bool lost = log->wait_for_prefix(kLost, 1, milliseconds(4 * kHeartbeatS * 1000));
    double detected_after = seconds_since(frozen);
    forwarder.thaw();
    bool reconnected = log->wait_for(kConnected, 2, milliseconds(10000));
    // The body is the number, a space and the padding: keep the number only.
    auto receive_numbered = [&] {
        while (std::optional<BrokerMessage> m = client.receive(out, 5000)) {
            tally.receive(m->body.substr(0, m->body.find(' ')));
            if (tally.delivered() == tally.accepted()) break;
        }
    };
    tally.receive(first->body.substr(0, first->body.find(' ')));
    receive_numbered();
    while (std::optional<BrokerMessage> m = client.receive(out, 300)) tally.receive(m->body.substr(0, m->body.find(' ')));
    ScenarioFigures figures = figures_of("frozen forwarder, small buffers (send guard)", tally, handler.get());
    handler.reset();
    std::vector<std::string> lines = log->lines();
    log.reset();
    print_figures(figures);
    fprintf(stderr, "figures: frozen forwarder: connection given up %.1f s after the freeze\n", detected_after);

    EXPECT_TRUE(lost) << testing::PrintToString(lines);
    EXPECT_TRUE(reconnected) << testing::PrintToString(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), kLost + "send timed out"), lines.end())
        << testing::PrintToString(lines);
    EXPECT_LT(detected_after, 2.0 * kHeartbeatS + 0.5);
    EXPECT_EQ(figures.accepted, 9u);
    EXPECT_EQ(figures.lost, 0u);
    // The guard fires one second after the time-out; a login through the frozen forwarder
    // waits the handshake time-out. Nothing else keeps the thread away from its loop.
    EXPECT_LT(figures.longest_stall_ms, (kHeartbeatS + 2) * 1000);
}

// A queue that refuses publications beyond 3 messages nacks them: each nacked one is sent
// again (after a second) until the consumer has made room, so all arrive, none twice.
TEST_F(RabbitmqHandlerFaults, NackedPublicationsAreSentAgain) {
    const std::string out = queue("bounded");
    ASSERT_TRUE(client.declare_queue_with(out, false, 3)) << client.error();
    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    std::optional<LineLog> log(std::in_place);
    NumberedTally tally(unique_name("nack"));
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    for (int i = 0; i < 10; i++) {
        std::string body = tally.body(i);
        ASSERT_EQ(rabbitmq_handler_publish(handler.get(), out.c_str(), body.data(), body.size()), 0);
        tally.accept(i);
    }
    RabbitmqHandlerStats stats{};
    wait_until(
        [&] {
            rabbitmq_handler_stats(handler.get(), &stats);
            return stats.nacked >= 7;
        },
        std::chrono::seconds(3), std::chrono::milliseconds(10));
    EXPECT_GE(stats.nacked, 7u);
    receive_into(client, out, tally, 10);
    wait_until([&] { return rabbitmq_handler_queued(handler.get()) == 0; }, std::chrono::seconds(2),
               std::chrono::milliseconds(20));
    rabbitmq_handler_stats(handler.get(), &stats);
    ScenarioFigures figures = figures_of("nacks from a full queue", tally, handler.get());
    int queued = rabbitmq_handler_queued(handler.get());
    handler.reset();
    std::vector<std::string> lines = log->lines();
    log.reset();
    print_figures(figures);

    EXPECT_EQ(figures.lost, 0u);
    EXPECT_EQ(figures.duplicated, 0u);
    EXPECT_GE(stats.resent, stats.nacked);
    EXPECT_EQ(stats.confirmed, 10u);
    EXPECT_EQ(queued, 0);
    // Connected, the heartbeat agreed on; the declare refused once.
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[2].rfind("Warning: RabbitMQ channel closed by broker: 406 PRECONDITION_FAILED", 0), 0u);
}

}  // namespace
