// The broker client under a memory alarm of the real broker. The alarm blocks every
// publishing connection of the broker, so this test runs alone (the *_serial_test files
// run with CTest RUN_SERIAL and RESOURCE_LOCK broker_state). The alarm is raised and
// cleared by one process inside the broker, started with one rabbitmqctl call: it lowers
// the memory high watermark, waits kAlarmMs and puts the old value back, so the broker is
// restored even when this test fails or is killed. RUN_SERIAL keeps the other tests of
// the same run away; test runs of other people on the same broker see their publishing
// held for these few seconds, so the alarm is kept as short as the test allows.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/rabbitmq_handler.h"
#include "support/agent_launcher.h"
#include "support/broker_client.h"
#include "support/broker_scenario.h"
#include "support/broker_vhost.h"
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kAlarmMs = 4000;

const std::string kConnected = "Connected to RabbitMQ server";
const std::string kResumed = "RabbitMQ publishing resumed";
const std::string kBlocked = "Warning: RabbitMQ publishing blocked by broker: ";

// Raises a memory alarm on the local broker for kAlarmMs; the broker itself puts the old
// watermark back. True when rabbitmqctl ran.
bool raise_memory_alarm() {
    const std::string restore_after = std::to_string(kAlarmMs);
    const std::string program =
        "Old = vm_memory_monitor:get_vm_memory_high_watermark(), "
        "spawn(fun() -> vm_memory_monitor:set_vm_memory_high_watermark(0.0001), timer:sleep(" +
        restore_after + "), vm_memory_monitor:set_vm_memory_high_watermark(Old) end), Old.";
    std::string output;
    int status = run_program({"/bin/sh", "-c", "cd / && rabbitmqctl -q eval '" + program + "'"}, &output,
                             std::chrono::seconds(60));
    if (status != 0) fprintf(stderr, "rabbitmqctl: %s\n", output.c_str());
    return status == 0;
}

// A consumer that takes messages without acknowledging them and then lets them go back
// to their queue: a way to have the broker deliver messages to the handler during an
// alarm, when nobody can publish them.
class Holder {
  public:
    explicit Holder(const std::string &vhost) {
        connection_ = amqp_new_connection();
        amqp_socket_t *socket = amqp_tcp_socket_new(connection_);
        ok_ = socket && amqp_socket_open(socket, "127.0.0.1", 5672) == AMQP_STATUS_OK &&
              amqp_login(connection_, vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest")
                      .reply_type == AMQP_RESPONSE_NORMAL;
        if (ok_) {
            amqp_channel_open(connection_, 1);
            ok_ = amqp_get_rpc_reply(connection_).reply_type == AMQP_RESPONSE_NORMAL;
        }
    }
    ~Holder() { release(); }
    bool ok() const { return ok_; }

    // Consumes `queue` until n messages are held unacknowledged, then cancels the consumer
    // (the messages stay held). True when n came within 5 s.
    bool hold(const std::string &queue, int n) {
        amqp_basic_consume_ok_t *consumed = amqp_basic_consume(connection_, 1, amqp_cstring_bytes(queue.c_str()),
                                                               amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
        if (!consumed || amqp_get_rpc_reply(connection_).reply_type != AMQP_RESPONSE_NORMAL) return false;
        std::string tag(static_cast<const char *>(consumed->consumer_tag.bytes), consumed->consumer_tag.len);
        for (int held = 0; held < n; held++) {
            amqp_envelope_t envelope{};
            timeval wait{5, 0};
            amqp_maybe_release_buffers(connection_);
            bool got = amqp_consume_message(connection_, &envelope, &wait, 0).reply_type == AMQP_RESPONSE_NORMAL;
            amqp_destroy_envelope(&envelope);
            if (!got) return false;
        }
        amqp_basic_cancel(connection_, 1, amqp_cstring_bytes(tag.c_str()));
        return amqp_get_rpc_reply(connection_).reply_type == AMQP_RESPONSE_NORMAL;
    }

    // Closes the connection: the broker puts the held messages back in their queue.
    void release() {
        if (!connection_) return;
        if (ok_) amqp_connection_close(connection_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(connection_);
        connection_ = nullptr;
    }

  private:
    amqp_connection_state_t connection_ = nullptr;
    bool ok_ = false;
};

// Commands the handler received, when, and whether publishing was blocked at the time;
// each is answered on the answers queue (the answer waits in the ring while blocked).
struct CommandLog {
    RabbitmqHandler *handler = nullptr;
    std::string answers;
    std::mutex lock;
    std::vector<std::string> bodies;
    std::vector<bool> while_blocked;
};

void answer_command(const MessageBody *body, void *user_data) {
    auto *log = static_cast<CommandLog *>(user_data);
    RabbitmqHandlerStats stats;
    rabbitmq_handler_stats(log->handler, &stats);
    std::string text(body->bytes, body->length);
    {
        std::lock_guard<std::mutex> guard(log->lock);
        log->bodies.push_back(text);
        log->while_blocked.push_back(stats.blocked);
    }
    std::string answer = "answer:" + text;
    EXPECT_EQ(rabbitmq_handler_publish(log->handler, log->answers.c_str(), answer.data(), answer.size()), 0);
}

size_t commands_seen(CommandLog &log) {
    std::lock_guard<std::mutex> guard(log.lock);
    return log.bodies.size();
}

// A memory alarm: the handler notices that the broker blocks its publishing, keeps
// consuming and handles the command it was given meanwhile (its answer and further
// messages wait in the ring), and once the alarm clears everything accepted arrives. A
// blocked connection is not read by the broker, so the acknowledgement of that command
// waits too; with one unacknowledged delivery at a time, the other commands wait in their
// queue until the alarm clears and then come in their order.
TEST(RabbitmqHandlerAlarm, CommandsAreHandledWhilePublishingIsBlocked) {
    constexpr int kHeld = 3;
    BrokerVhost vhost;
    ASSERT_TRUE(vhost.ok()) << vhost.error();
    BrokerClient inside(vhost.name());
    ASSERT_TRUE(inside.ok()) << inside.error();
    const std::string commands = unique_name("commands"), out = unique_name("out");
    ASSERT_TRUE(inside.declare_queue(commands)) << inside.error();
    ASSERT_TRUE(inside.declare_queue(out)) << inside.error();

    // Commands for later, held back by a consumer that does not acknowledge them.
    Holder holder(vhost.name());
    ASSERT_TRUE(holder.ok());
    for (int i = 0; i < kHeld; i++) ASSERT_TRUE(inside.publish(commands, "held " + std::to_string(i)));
    ASSERT_TRUE(holder.hold(commands, kHeld));

    HandlerPtr handler = make_handler();
    ASSERT_TRUE(handler);
    rabbitmq_handler_set_vhost(handler.get(), vhost.name().c_str());
    CommandLog command_log;
    command_log.handler = handler.get();
    command_log.answers = out;
    NumberedTally tally(unique_name("alarm"));
    std::optional<LineLog> log(std::in_place);
    ASSERT_EQ(rabbitmq_handler_subscribe(handler.get(), commands.c_str(), answer_command, &command_log), 0);
    ASSERT_EQ(rabbitmq_handler_start(handler.get()), 0);
    ASSERT_TRUE(log->wait_for(kConnected, 1, milliseconds(5000)));
    ASSERT_TRUE(inside.publish(commands, "probe")) << inside.error();
    wait_until([&] { return commands_seen(command_log) >= 1; }, std::chrono::seconds(5), std::chrono::milliseconds(10));
    ASSERT_EQ(commands_seen(command_log), 1u);
    int next = 0;
    auto publish_numbered = [&](int count) {
        for (int i = 0; i < count; i++, next++) {
            std::string body = tally.body(next);
            if (rabbitmq_handler_publish(handler.get(), out.c_str(), body.data(), body.size()) == 0) tally.accept(next);
        }
    };
    publish_numbered(10);

    ASSERT_TRUE(raise_memory_alarm());
    Clock::time_point alarm_raised = Clock::now();
    // The broker blocks a connection when it publishes during the alarm.
    bool blocked = false;
    for (int i = 0; i < 50 && !blocked; i++) {
        publish_numbered(1);
        blocked = log->wait_for_prefix(kBlocked, 1, milliseconds(100));
    }
    ASSERT_TRUE(blocked) << testing::PrintToString(log->lines());
    publish_numbered(20);
    holder.release();  // the held commands go back to their queue and on to the handler
    wait_until([&] { return commands_seen(command_log) >= 2; }, std::chrono::seconds(3), std::chrono::milliseconds(10));
    std::this_thread::sleep_for(milliseconds(500));  // no second one comes while blocked
    RabbitmqHandlerStats during;
    rabbitmq_handler_stats(handler.get(), &during);
    int held_in_ring = rabbitmq_handler_queued(handler.get());

    bool resumed = log->wait_for(kResumed, 1, milliseconds(kAlarmMs + 10000));
    double blocked_for = std::chrono::duration<double>(Clock::now() - alarm_raised).count();
    publish_numbered(10);
    BrokerClient reader(vhost.name());
    std::vector<std::string> answers;
    while (tally.delivered() < tally.accepted() || answers.size() < 1 + kHeld) {
        std::optional<BrokerMessage> m = reader.receive(out, 5000);
        if (!m) break;
        if (!tally.receive(m->body)) answers.push_back(m->body);
    }
    while (std::optional<BrokerMessage> m = reader.receive(out, 300))
        if (!tally.receive(m->body)) answers.push_back(m->body);
    ScenarioFigures figures = figures_of("memory alarm", tally, handler.get());
    handler.reset();
    std::vector<std::string> lines = log->lines();
    log.reset();
    print_figures(figures);
    fprintf(stderr, "figures: memory alarm: blocked about %.1f s, %d requests held meanwhile, %zu commands handled\n",
            blocked_for, held_in_ring, command_log.bodies.size());
    inside.delete_queue(commands);
    inside.delete_queue(out);

    ASSERT_EQ(command_log.bodies.size(), 1u + kHeld);
    for (int i = 0; i < kHeld; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(command_log.bodies[1 + i], "held " + std::to_string(i));
        // The first while publishing was blocked, the others once it was not.
        EXPECT_EQ(command_log.while_blocked[1 + i], i == 0);
    }
    EXPECT_EQ(during.deliveries, 2u);
    EXPECT_TRUE(during.blocked);
    EXPECT_GT(held_in_ring, 20);  // the numbered messages and the answers wait
    EXPECT_TRUE(resumed) << testing::PrintToString(lines);
    EXPECT_EQ(figures.lost, 0u);
    EXPECT_EQ(figures.refused, 0u);
    EXPECT_EQ(answers.size(), 1u + kHeld);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kConnected), 1) << testing::PrintToString(lines);
    EXPECT_LT(figures.longest_stall_ms, 2000);
}

}  // namespace
