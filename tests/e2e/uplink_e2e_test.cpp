// The agent's fleet uplink copy against a broker that will not take the copies, with the
// real agent in its sandbox (a network of its own whose broker is a private RabbitMQ node
// of this test) and the board simulator. Three uplink exchanges:
//   - one the agent's broker user may not write (403 on every copy),
//   - one that exists with other attributes (not durable: its declare is refused once,
//     then it is used as it is and the copies arrive),
//   - an internal one (every copy refused).
// Meanwhile faults activate and clear, GPIO pulses are commanded and answered and status
// reports flow. Checked: the agent's own traffic is free of duplicates (notifications,
// answers, reports), every pulse runs once (the simulator counts the output's changes),
// the connection is never lost, the channel of the agent's own messages is never closed,
// and the refusals cost one line. And with TALVIK_UPLINK_REPORT_EVERY, one status report
// in N is copied (every notification still is).
//
// The node takes seconds to start, so the program starts it once for all its cases (it
// runs as one CTest test); each case has a virtual host of its own on it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/agent_launcher.h"
#include "support/broker_client.h"
#include "support/db_fixture.h"
#include "support/rabbit_node.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *kUplink = "talvik.uplink";
constexpr const char *kBoard = "e2e-refused";
constexpr const char *kAdmin = "uplink-admin";  // declares the uplink exchange as a case needs it
constexpr const char *kAdminPassword = "uplink-admin-pw";
constexpr int kFaults = 2;        // faults 1..2 on channels 0..1 (above 500 is a fault)
constexpr int kRampChannel = 15;  // rises every 100 ms, so every report is unique
constexpr int kPulses = 3;
constexpr uint32_t kHigh = 900, kLow = 100;
// What the agent's broker user may use where it may not write the uplink exchange: its
// own queues and exchange, and the private queues the test's consumers make.
// (Publishing to a queue goes through the default exchange, which takes write on
// amq.default.)
constexpr const char *kOwnNamesOnly =
    "^(agent_data|agent_fault|gpio_response|fw_update_rsp|gpio_command|agent_update|fw_update_cmd|reboot|"
    "agent_capture|capture_request|capture_response|amq\\.default|amq\\.gen-.*)$";

RabbitNode *node = nullptr;
std::string node_error;

class NodeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (harness_paths().agent.empty()) {
            node_error = "run through ctest (TALVIK_AGENT is not set)";
            return;
        }
        node = new RabbitNode("uplink", {});
        std::string output;
        if (!node->start())
            node_error = node->error();
        else if (node->ctl({"-q", "add_user", kAdmin, kAdminPassword}, &output) != 0)
            node_error = "add_user: " + output;
    }
    void TearDown() override {
        delete node;
        node = nullptr;
    }
};

const ::testing::Environment *const kNodeEnvironment = ::testing::AddGlobalTestEnvironment(new NodeEnvironment);

struct RefusalCase {
    const char *name;         // the case's name and virtual host
    bool own_names_only;      // the agent's user may use only its own names
    bool durable;             // the uplink exchange as the administrator declared it
    bool internal;
    bool copies_arrive;
    std::vector<std::string> line_prefixes;  // each printed once; nothing else about the broker
};

const RefusalCase kCases[] = {
    {"PermissionRefused", true, true, false, false,
     {"Warning: RabbitMQ uplink copy refused by broker: 403 ACCESS_REFUSED"}},
    {"OtherAttributes", false, false, false, true,
     {"Warning: RabbitMQ uplink channel closed by broker: 406 PRECONDITION_FAILED"}},
    {"Internal", false, true, true, false,
     {"Warning: RabbitMQ uplink channel closed by broker: 406 PRECONDITION_FAILED",
      "Warning: RabbitMQ uplink copy refused by broker: 403 ACCESS_REFUSED"}},
};

void PrintTo(const RefusalCase &c, std::ostream *out) { *out << c.name; }

std::string pulse_command() {
    return R"({"message_type":"gpio_command","system_type":"generic_board","data":{"output_id":0,"state":true,)"
           R"("action_type":"pulse","pulse_duration_ms":300}})";
}

// Receives from `queue` until `count` messages came (each within `timeout`), then what
// follows within a short while: the messages, duplicates included.
std::vector<std::string> receive_all(BrokerClient &client, const std::string &queue, size_t count,
                                     std::chrono::milliseconds timeout) {
    std::vector<std::string> bodies;
    while (std::optional<BrokerMessage> m =
               client.receive(queue, static_cast<int>(bodies.size() < count ? timeout.count() : 500)))
        bodies.push_back(m->body);
    return bodies;
}

bool has_duplicates(const std::vector<std::string> &bodies) {
    return std::set<std::string>(bodies.begin(), bodies.end()).size() != bodies.size();
}

// One case: a virtual host of its own on the node, its own sandbox, database and agent.
class UplinkE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(node_error, "");
        ASSERT_NE(node, nullptr);
        ASSERT_TRUE(node->running());
    }
    void TearDown() override {
        ramping_ = false;
        if (ramp_.joinable()) ramp_.join();
        if (agent_ && agent_->running()) {
            agent_->send_signal(SIGINT);
            agent_->wait_exit(20s);
        }
    }

    // The case's virtual host, the permissions of the agent's user "guest" there, and the
    // uplink exchange as an administrator made it, with a queue bound to take the copies.
    void prepare_vhost(const RefusalCase &c) {
        std::string output;
        const std::string everything = ".*";
        const std::string guest = c.own_names_only ? kOwnNamesOnly : everything;
        for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
                 {"-q", "add_vhost", c.name},
                 {"-q", "set_permissions", "-p", c.name, "guest", guest, guest, guest},
                 {"-q", "set_permissions", "-p", c.name, kAdmin, everything, everything, everything},
             }) {
            ASSERT_EQ(node->ctl(args, &output), 0) << args[1] << ": " << output;
        }
        BrokerClient admin(c.name, "127.0.0.1", node->port(), kAdmin, kAdminPassword);
        ASSERT_TRUE(admin.ok()) << admin.error();
        ASSERT_TRUE(admin.declare_exchange(kUplink, "topic", c.durable, c.internal)) << admin.error();
        ASSERT_TRUE(admin.declare_queue_with("copies", true)) << admin.error();
        ASSERT_TRUE(admin.bind_queue("copies", kUplink, "#")) << admin.error();
    }

    void make_database() {
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        for (int i = 0; i < kFaults; i++) {
            db.add_channel(i, 1, ("Sensor " + std::to_string(i)).c_str(), "bar", 1);
            db.add_fault(i + 1, ("Fault " + std::to_string(i + 1)).c_str(), 0, 1);
            db.add_condition(i + 1, ("adc-" + std::to_string(i)).c_str(), "greater_than", 0, 500, 10);
        }
        db.add_channel(kRampChannel, 1, "Ramp", "Raw", 1);
        db.add_output(0, 1, "Pump", 0);
        for (int i = 0; i < kFaults; i++) sandbox_.board()->readings[i].store(kLow);
        BoardSimState *board = sandbox_.board();
        board->readings[kRampChannel].store(1);
        ramping_ = true;
        ramp_ = std::thread([this, board] {
            while (ramping_.load()) {
                board->readings[kRampChannel].store(board->readings[kRampChannel].load() % 1023 + 1);
                std::this_thread::sleep_for(100ms);
            }
        });
    }

    // The board's own consumers in `vhost` (before the agent starts, so they miss
    // nothing), then the agent with the uplink copy on and `env` besides, connected.
    void start_agent(const char *vhost, std::vector<std::pair<std::string, std::string>> env = {}) {
        local_ = std::make_unique<BrokerClient>(vhost, "127.0.0.1", node->port());
        ASSERT_TRUE(local_->ok()) << local_->error();
        ASSERT_TRUE(local_->declare_queue("agent_fault")) << local_->error();
        ASSERT_TRUE(local_->declare_queue("gpio_response")) << local_->error();
        reports_ = local_->bind_private_queue("agent_data");
        ASSERT_FALSE(reports_.empty()) << local_->error();
        local_->receive(reports_, 1);  // consuming from now on

        link_ = std::make_unique<BrokerLink>(sandbox_.broker_socket(), node->port());
        ASSERT_TRUE(link_->start()) << link_->error();
        AgentOptions options;
        options.own_network = true;
        options.vhost = vhost;
        options.env = {{"TALVIK_UPLINK_EXCHANGE", kUplink}, {"TALVIK_BOARD_ID", kBoard}};
        options.env.insert(options.env.end(), env.begin(), env.end());
        agent_ = std::make_unique<AgentProcess>(sandbox_, options);
        ASSERT_TRUE(agent_->start()) << agent_->error();
        ASSERT_TRUE(agent_->wait_for_line("Connected to RabbitMQ server", 30s)) << agent_->dump();
    }

    // Activates, then clears, each fault, each change seen by the board's consumer before
    // the next. The notifications, in order.
    void raise_and_clear_faults(std::vector<std::string> *notifications) {
        BoardSimState *board = sandbox_.board();
        for (uint32_t level : {kHigh, kLow}) {
            for (int i = 0; i < kFaults; i++) {
                board->readings[i].store(level);
                std::optional<BrokerMessage> notification = local_->receive("agent_fault", 10000);
                ASSERT_TRUE(notification) << "fault " << i + 1 << "\n" << agent_->dump();
                notifications->push_back(notification->body);
            }
        }
    }

    // Stops the agent, which must end in order.
    void stop_agent() {
        ASSERT_TRUE(agent_->send_signal(SIGINT));
        std::optional<int> status = agent_->wait_exit(30s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent_->dump();
    }

    AgentSandbox sandbox_;
    std::unique_ptr<BrokerClient> local_;
    std::string reports_;
    std::unique_ptr<BrokerLink> link_;
    std::unique_ptr<AgentProcess> agent_;
    std::atomic<bool> ramping_{false};
    std::thread ramp_;
};

class UplinkRefusalE2e : public UplinkE2e, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UplinkRefusalE2e, RefusedCopiesLeaveTheAgentsOwnTrafficAlone) {
    const RefusalCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare_vhost(c));
    make_database();
    ASSERT_NO_FATAL_FAILURE(start_agent(c.name));
    BrokerClient &local = *local_;
    std::vector<std::string> notifications;
    ASSERT_NO_FATAL_FAILURE(raise_and_clear_faults(&notifications));
    BoardSimState *board = sandbox_.board();
    // Pulses, one after the other, each answered.
    const uint64_t changes_before = board->output_changes[0].load();
    std::vector<std::string> answers;
    for (int i = 0; i < kPulses; i++) {
        ASSERT_TRUE(local.publish("gpio_command", pulse_command())) << local.error();
        std::optional<BrokerMessage> answer = local.receive("gpio_response", 10000);
        ASSERT_TRUE(answer) << "pulse " << i << "\n" << agent_->dump();
        answers.push_back(answer->body);
    }
    std::this_thread::sleep_for(2s);  // reports and the copies' refusals go on meanwhile
    for (const std::string &extra : receive_all(local, "agent_fault", 0, 0ms)) notifications.push_back(extra);
    for (const std::string &extra : receive_all(local, "gpio_response", 0, 0ms)) answers.push_back(extra);
    std::vector<std::string> seen_reports = receive_all(local, reports_, 1, 5000ms);
    ASSERT_NO_FATAL_FAILURE(stop_agent());

    EXPECT_EQ(notifications.size(), 2u * kFaults) << testing::PrintToString(notifications);
    EXPECT_FALSE(has_duplicates(notifications));
    EXPECT_EQ(answers.size(), static_cast<size_t>(kPulses)) << testing::PrintToString(answers);
    EXPECT_EQ(board->output_changes[0].load() - changes_before, 2u * kPulses);  // each pulse once: up, down
    EXPECT_EQ(agent_->count("Pulse completed on GPIO output 0"), static_cast<size_t>(kPulses));
    EXPECT_GE(seen_reports.size(), 4u);
    EXPECT_FALSE(has_duplicates(seen_reports));
    EXPECT_EQ(agent_->count("Connected to RabbitMQ server"), 1u) << agent_->dump();
    std::vector<std::string> lines = agent_->lines();
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find("connection lost"), std::string::npos) << line;
        EXPECT_NE(line.rfind("Warning: RabbitMQ channel closed by broker", 0), 0u) << line;
        EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
    }
    for (const std::string &prefix : c.line_prefixes) {
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &line) { return line.rfind(prefix, 0) == 0; }),
                  1)
            << prefix << "\n" << agent_->dump();
    }

    // The copies that were taken: every notification and answer, once each by its
    // message id, in the board's order.
    BrokerClient admin(c.name, "127.0.0.1", node->port(), kAdmin, kAdminPassword);
    ASSERT_TRUE(admin.ok()) << admin.error();
    std::vector<std::string> copied_faults;
    std::set<std::string> ids;
    size_t copies = 0;
    while (std::optional<BrokerMessage> copy =
               admin.receive("copies", c.copies_arrive && copied_faults.size() < notifications.size() ? 10000 : 500)) {
        copies++;
        if (!ids.insert(copy->message_id).second) continue;
        if (copy->routing_key == std::string(kBoard) + ".agent_fault") copied_faults.push_back(copy->body);
    }
    if (c.copies_arrive) {
        EXPECT_EQ(copied_faults, notifications);
    } else {
        EXPECT_EQ(copies, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Uplink, UplinkRefusalE2e, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// TALVIK_UPLINK_REPORT_EVERY=3: of the status reports the board's own consumer gets (every
// one), the copies are the first and every third after it, numbered without gaps; every
// notification is copied.
TEST_F(UplinkE2e, CopiesOneStatusReportInN) {
    const RefusalCase plain{"ReportEvery", false, true, false, true, {}};
    ASSERT_NO_FATAL_FAILURE(prepare_vhost(plain));
    make_database();
    ASSERT_NO_FATAL_FAILURE(start_agent(plain.name, {{"TALVIK_UPLINK_REPORT_EVERY", "3"}}));
    EXPECT_EQ(agent_->count(std::string("Fleet uplink: copying every message to exchange \"") + kUplink +
                            "\" as board \"" + kBoard + "\", of the status reports one in 3"),
              1u)
        << agent_->dump();
    std::vector<std::string> notifications;
    ASSERT_NO_FATAL_FAILURE(raise_and_clear_faults(&notifications));
    std::vector<std::string> reports;
    while (reports.size() < 7) {
        std::optional<BrokerMessage> report = local_->receive(reports_, 10000);
        ASSERT_TRUE(report) << "after " << reports.size() << " reports\n" << agent_->dump();
        reports.push_back(report->body);
    }
    ASSERT_NO_FATAL_FAILURE(stop_agent());
    for (const std::string &report : receive_all(*local_, reports_, 0, 0ms)) reports.push_back(report);

    BrokerClient admin(plain.name, "127.0.0.1", node->port(), kAdmin, kAdminPassword);
    ASSERT_TRUE(admin.ok()) << admin.error();
    std::vector<std::string> copied_reports, copied_faults, report_ids;
    while (std::optional<BrokerMessage> copy = admin.receive("copies", 2000)) {
        if (copy->routing_key == std::string(kBoard) + ".agent_data") {
            copied_reports.push_back(copy->body);
            report_ids.push_back(copy->message_id.substr(copy->message_id.rfind(':') + 1));
        } else if (copy->routing_key == std::string(kBoard) + ".agent_fault") {
            copied_faults.push_back(copy->body);
        }
    }
    std::vector<std::string> every_third, numbers;
    for (size_t i = 0; i < reports.size(); i += 3) {
        every_third.push_back(reports[i]);
        numbers.push_back(std::to_string(numbers.size() + 1));
    }
    EXPECT_EQ(copied_reports, every_third);
    EXPECT_EQ(report_ids, numbers);
    EXPECT_EQ(copied_faults, notifications);
}

}  // namespace
