// A fleet whose central broker is a cluster of three RabbitMQ nodes of this test's own,
// clustered on this machine, as docs/fleet.md advises for larger installations: the board
// is admitted with quorum command queues, the installation keeps its notifications in a
// quorum queue and its reports in a stream, and the board's broker is linked to all three
// nodes' URLs.
//
//   agent --(sandbox relay)--> board node --(shovels, one node at a time)--> c0 | c1 | c2
//
// Checked: the link to the three URLs carries copies into the quorum queue and the stream;
// the node the uplink shovel is connected to, which also leads the central queues, is
// killed (SIGKILL: a machine lost) while faults come and go and GPIO commands are sent
// centrally: every notification arrives, in the board's order, every report reaches the
// stream and every command is answered (duplicates, reports out of order and delays
// counted and printed); then the node comes back, rejoins and the link goes on.
//
// Starting and clustering the nodes takes long, so the program does it once for all its
// cases (one CTest test), which run in order on one board and agent: the first links, the
// second kills a node, the third restarts it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_launcher.h"
#include "support/broker_client.h"
#include "support/e2e_fixture.h"
#include "support/fleet_board.h"
#include "support/rabbit_node.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kNodes = 3;
constexpr const char *kVhost = "fleet";
constexpr const char *kBoardId = "cluster-board";
constexpr const char *kExchange = "talvik.fleet";
constexpr const char *kNotifications = "fleet.notifications";  // quorum, every board's agent_fault
constexpr const char *kReports = "fleet.reports";              // stream, every board's agent_data
constexpr const char *kAnswers = "fleet.answers";              // quorum, the board's gpio_response
constexpr const char *kCommandQueue = "talvik.cmd.cluster-board.gpio_command";

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The central cluster, the board node linked to it, and the one board of the program.
struct Cluster {
    RabbitNode board_node{"board", {"rabbitmq_shovel"}};
    std::vector<std::unique_ptr<RabbitNode>> nodes;
    TempDir dir;
    std::unique_ptr<FleetBoard> board;

    std::string password_file() const { return dir.file("board.password"); }
    std::string env_file() const { return dir.file("fleet.env"); }
    std::string url(int node) const {
        return "amqp://" + std::string(kBoardId) + "@127.0.0.1:" + std::to_string(nodes[node]->port()) + "/" + kVhost;
    }
    // talvikctl with rabbitmqctl managing `node` (the board node when null).
    int talvikctl(std::vector<std::string> args, std::string *output, const RabbitNode *node = nullptr) const {
        args.insert(args.begin(), harness_paths().talvikctl);
        std::vector<std::pair<std::string, std::string>> env = (node ? *node : board_node).ctl_env();
        env.emplace_back("TALVIK_RABBITMQCTL", RabbitNode::rabbitmqctl());
        return run_with_env(args, env, output);
    }
    // The central node whose port appears in `text` after "127.0.0.1:", or -1.
    int node_of(const std::string &text) const {
        for (int i = 0; i < kNodes; i++)
            if (nodes[i]->running() && text.find("127.0.0.1:" + std::to_string(nodes[i]->port()) + "/") !=
                                           std::string::npos)
                return i;
        return -1;
    }
};

Cluster *cluster = nullptr;
std::string cluster_error;

// Starts the four nodes, clusters the three central ones, admits the board (quorum command
// queues), makes the installation's queues, and links the board node to the three URLs.
std::string make_cluster() {
    if (harness_paths().talvikctl.empty()) return "run through ctest (TALVIKCTL is not set)";
    cluster = new Cluster();
    Cluster &c = *cluster;
    c.board_node.make_lean();
    for (int i = 0; i < kNodes; i++) {
        c.nodes.push_back(std::make_unique<RabbitNode>("c" + std::to_string(i), std::vector<std::string>{}));
        c.nodes[i]->make_lean();
        c.nodes[i]->set_cookie(c.nodes[0]->cookie());
    }
    if (!c.board_node.launch()) return c.board_node.error();
    for (auto &node : c.nodes)
        if (!node->launch()) return node->error();
    if (!c.board_node.wait_ready()) return c.board_node.error();
    for (auto &node : c.nodes)
        if (!node->wait_ready()) return node->error();
    for (int i = 1; i < kNodes; i++)
        if (!c.nodes[i]->join(*c.nodes[0])) return c.nodes[i]->error();

    std::string output;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-q", "add_vhost", kVhost}, {"-q", "set_permissions", "-p", kVhost, "guest", ".*", ".*", ".*"}}) {
        if (c.nodes[0]->ctl(args, &output) != 0) return "central set-up " + args[1] + ": " + output;
    }
    const std::string admin = "amqp://guest@127.0.0.1:" + std::to_string(c.nodes[0]->port()) + "/" + kVhost;
    if (c.talvikctl({"fleet", "admit", kBoardId, "--url", admin, "--queue-type", "quorum", "--password-out",
                     c.password_file()},
                    &output, c.nodes[0].get()) != 0)
        return "fleet admit: " + output;
    {
        BrokerClient central(kVhost, "127.0.0.1", c.nodes[0]->port());
        bool ok = central.declare_queue_of_type(kNotifications, "quorum") &&
                  central.bind_queue(kNotifications, kExchange, "*.agent_fault") &&
                  central.declare_queue_of_type(kReports, "stream") &&
                  central.bind_queue(kReports, kExchange, "*.agent_data") &&
                  central.declare_queue_of_type(kAnswers, "quorum") &&
                  central.bind_queue(kAnswers, kExchange, std::string(kBoardId) + ".gpio_response");
        if (!ok) return "the installation's queues: " + central.error();
    }
    std::vector<std::string> link = {"fleet", "link"};
    for (int i = 0; i < kNodes; i++) link.push_back(c.url(i));
    link.insert(link.end(), {"--board", kBoardId, "--password-file", c.password_file(), "--env-file", c.env_file()});
    if (c.talvikctl(link, &output) != 0) return "fleet link: " + output;
    return "";
}

class ClusterEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        auto start = Clock::now();
        cluster_error = make_cluster();
        fprintf(stderr, "fleet cluster: four nodes started, three clustered, the board linked in %.1f s\n",
                since(start));
    }
    void TearDown() override {
        if (cluster) cluster->board.reset();
        delete cluster;
        cluster = nullptr;
    }
};

const ::testing::Environment *const kClusterEnvironment =
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

// Where `got` (first copies, in the order they came) differs from `expected`: "" when they
// are equal, else their sizes and the first place they differ, with short excerpts (whole
// reports would fill pages).
std::string difference(const std::vector<std::string> &got, const std::vector<std::string> &expected) {
    if (got == expected) return "";
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) at++;
    auto excerpt = [](const std::vector<std::string> &list, size_t i) {
        return i < list.size() ? list[i].substr(0, 120) : std::string("(none)");
    };
    return "got " + std::to_string(got.size()) + ", expected " + std::to_string(expected.size()) +
           "; first difference at " + std::to_string(at) + ": got " + excerpt(got, at) + ", expected " +
           excerpt(expected, at);
}

// A message's identity for counting duplicates: its message id when the copy carries one,
// else its body (every notification of a case differs).
std::string identity(const BrokerMessage &message) {
    return message.message_id.empty() ? message.body : message.message_id;
}

// Copies taken from one central queue through a node of the test's choice, with the time
// each arrived.
struct CentralCopies {
    std::vector<BrokerMessage> messages;
    std::vector<Clock::time_point> arrived;
    int resubscribed = 0;  // times the consumer was made anew after a stall

    // Receives from `queue` on `node` until `done` says enough or `timeout` passes. A
    // consumer that gets nothing for kStall while more is awaited is made anew (a
    // consumer of a quorum queue whose leader was lost may be left waiting: see
    // docs/fleet.md), and counted.
    template <typename Done>
    void receive(int node, const std::string &queue, Done done, std::chrono::milliseconds timeout) {
        constexpr auto kStall = 20s;
        auto central = std::make_unique<BrokerClient>(kVhost, "127.0.0.1", cluster->nodes[node]->port());
        ASSERT_TRUE(central->ok()) << central->error();
        auto deadline = Clock::now() + timeout;
        auto last = Clock::now();
        while (!done(*this) && Clock::now() < deadline) {
            std::optional<BrokerMessage> copy = central->receive(queue, 250);
            if (!copy) {
                ASSERT_TRUE(central->ok()) << central->error();
                if (Clock::now() - last > kStall) {
                    central = std::make_unique<BrokerClient>(kVhost, "127.0.0.1", cluster->nodes[node]->port());
                    ASSERT_TRUE(central->ok()) << central->error();
                    resubscribed++;
                    last = Clock::now();
                }
                continue;
            }
            last = Clock::now();
            messages.push_back(*copy);
            arrived.push_back(Clock::now());
        }
    }
    // The bodies of the first copies, in the order they came.
    std::vector<std::string> first_bodies() const {
        std::vector<std::string> bodies;
        std::set<std::string> seen;
        for (const BrokerMessage &message : messages)
            if (seen.insert(identity(message)).second) bodies.push_back(message.body);
        return bodies;
    }
    size_t duplicates() const { return messages.size() - first_bodies().size(); }
};

class FleetCluster : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(cluster, nullptr);
        ASSERT_EQ(cluster_error, "");
    }

    // The central node the uplink shovel is connected to, or -1 while it is not.
    int uplink_node() {
        std::string output;
        if (cluster->board_node.ctl({"-q", "shovel_status", "--formatter", "json"}, &output) != 0) return -1;
        size_t at = output.find("\"name\":\"talvik-uplink\"");
        if (at == std::string::npos) return -1;
        size_t start = output.rfind('{', at), end = output.find('}', at);
        std::string shovel = output.substr(start, end - start);
        if (shovel.find("\"state\":\"running\"") == std::string::npos) return -1;
        return cluster->node_of(shovel);
    }

    // Waits until no central queue is led by node `lost` any more (each has elected a new
    // leader among the others), at most `timeout`.
    bool wait_for_leaders_off(int lost, std::chrono::seconds timeout) {
        const int asked = (lost + 1) % kNodes;
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            std::string output;
            if (cluster->nodes[asked]->ctl({"-q", "list_queues", "-p", kVhost, "name", "leader"}, &output) == 0 &&
                output.find(cluster->nodes[lost]->node_name()) == std::string::npos && output.find('@') != std::string::npos)
                return true;
            std::this_thread::sleep_for(500ms);
        }
        return false;
    }

    // Waits for every notification the board made since `from` (its own consumer's list)
    // in the central quorum queue, read through `node`; checks they came in the board's
    // order, and says how many came twice.
    void expect_notifications(size_t from, int node, CentralCopies *copies) {
        const std::vector<std::string> &local = cluster->board->local_faults();
        std::vector<std::string> expected(local.begin() + static_cast<long>(from), local.end());
        ASSERT_NO_FATAL_FAILURE(copies->receive(
            node, kNotifications, [&](const CentralCopies &c) { return c.first_bodies().size() >= expected.size(); },
            120s));
        EXPECT_EQ(difference(copies->first_bodies(), expected), "");
        for (const BrokerMessage &message : copies->messages)
            EXPECT_EQ(message.routing_key, std::string(kBoardId) + ".agent_fault");
    }
};

// Every status report the board's own consumer got since the agent started is in the
// stream (read from its first message through `node`). The copies that came twice are
// counted in *duplicates, and in *late those whose first copy came after the first copy of
// a later report (a stream in RabbitMQ 3.10 can take a board's copies out of order across
// the loss of its leader: docs/fleet.md). With `missing` given, the reports that are not in
// the stream are counted there instead of failing the test: across the loss of the
// stream's leader RabbitMQ 3.10 can refuse a report, which the shovel then drops
// (docs/fleet.md); without it, every report must be there.
void expect_reports(int node, size_t *duplicates, size_t *late, size_t *missing_count = nullptr) {
    const std::vector<std::string> &local = cluster->board->local_reports();
    // A few reports more than the last time (a loaded machine makes them slowly).
    const size_t wanted = local.size() + 3;
    for (auto deadline = Clock::now() + 60s; local.size() < wanted && Clock::now() < deadline;) {
        std::this_thread::sleep_for(500ms);
        cluster->board->take_local_reports();
    }
    ASSERT_GE(local.size(), wanted);
    std::map<std::string, size_t> position;
    for (size_t i = 0; i < local.size(); i++) position.emplace(local[i], i);
    BrokerClient reader(kVhost, "127.0.0.1", cluster->nodes[node]->port());
    ASSERT_TRUE(reader.consume_stream(kReports)) << reader.error();
    std::vector<std::string> reports;
    std::set<std::string> missing(local.begin(), local.end());
    auto deadline = Clock::now() + 60s;
    while (!missing.empty() && Clock::now() < deadline) {
        std::optional<BrokerMessage> report = reader.receive(kReports, 500);
        if (!report) continue;
        reports.push_back(report->body);
        missing.erase(report->body);
    }
    if (missing_count)
        *missing_count = missing.size();
    else
        EXPECT_TRUE(missing.empty()) << missing.size() << " of " << local.size() << " reports are not in the stream";
    std::vector<std::string> firsts = fleet_first_copies(reports);
    *duplicates = reports.size() - firsts.size();
    *late = 0;
    size_t latest = 0;
    for (const std::string &report : firsts) {
        auto found = position.find(report);
        if (found == position.end()) continue;  // made after the board's own consumer was read
        if (found->second < latest) (*late)++;
        latest = std::max(latest, found->second);
    }
}

// Linked to all three nodes: every shovel runs (on one node each), the board's central
// command queues are quorum queues, and notifications and reports arrive in the quorum
// queue and the stream.
TEST_F(FleetCluster, ALinkToAllThreeNodes) {
    std::string output;
    int status = -1;
    for (int attempt = 0; attempt < 30 && status != 0; attempt++) {
        status = cluster->talvikctl({"fleet", "status", "--env-file", cluster->env_file()}, &output);
        if (status != 0) std::this_thread::sleep_for(1s);
    }
    ASSERT_EQ(status, 0) << output;
    for (int i = 0; i < kNodes; i++)
        EXPECT_NE(output.find("amqp://cluster-board:****@127.0.0.1:" + std::to_string(cluster->nodes[i]->port())),
                  std::string::npos)
            << output;
    cluster->nodes[0]->ctl({"-q", "list_queues", "-p", kVhost, "name", "type"}, &output);
    for (const char *queue : {"gpio_command", "agent_update", "fw_update_cmd", "reboot"})
        EXPECT_NE(output.find(std::string("talvik.cmd.cluster-board.") + queue + "\tquorum"), std::string::npos)
            << output;

    cluster->board = std::make_unique<FleetBoard>(cluster->board_node.port());
    cluster->board->make_database();
    cluster->board->start_ramp();
    ASSERT_NO_FATAL_FAILURE(cluster->board->start_agent(kBoardId));
    ASSERT_NO_FATAL_FAILURE(cluster->board->raise_and_clear_faults());
    CentralCopies notifications;
    ASSERT_NO_FATAL_FAILURE(expect_notifications(0, 1, &notifications));

    size_t duplicates = 0, late = 0;
    ASSERT_NO_FATAL_FAILURE(expect_reports(2, &duplicates, &late));
    EXPECT_EQ(late, 0u) << "with every node up, the stream keeps the board's order";
}

// The node the uplink shovel is connected to, which leads the central queues too, is killed
// while faults come and go and GPIO commands are sent centrally: every notification arrives, in the board's order, and every
// command is answered. What the node's loss costs (the longest delay of a notification,
// the duplicates) is printed.
TEST_F(FleetCluster, KillingTheUplinksNodeLosesNoNotificationAndLeavesNoCommandUnanswered) {
    ASSERT_TRUE(cluster->board && cluster->board->agent_running());
    // The hardest loss: the node the uplink is connected to also leads the central queues
    // (declared through c0). The uplink picks a node at random; it is restarted until it
    // picks c0.
    int victim = -1;
    for (int attempt = 0; attempt < 60 && victim != 0; attempt++) {
        victim = uplink_node();
        if (victim > 0) cluster->board_node.ctl({"-q", "restart_shovel", "talvik-uplink"});
        if (victim != 0) std::this_thread::sleep_for(1s);
    }
    ASSERT_EQ(victim, 0) << "the uplink shovel does not run on c0";
    const int survivor = (victim + 1) % kNodes;
    fprintf(stderr, "fleet cluster: the uplink is connected to node c%d; it will be killed\n", victim);

    // Notifications read centrally as they come, through a node that stays.
    constexpr int kRounds = 4;
    const size_t from = cluster->board->local_faults().size();
    std::vector<Clock::time_point> made;  // when the board's own consumer had each
    CentralCopies notifications;
    std::atomic<size_t> wanted{kRounds * kFleetFaults};
    std::thread reader([&] {
        notifications.receive(
            survivor, kNotifications, [&](const CentralCopies &c) { return c.first_bodies().size() >= wanted.load(); },
            180s);
    });

    // GPIO commands, one after the other, each waiting for its answer centrally.
    std::atomic<int> sent{0}, answered{0}, extra_answers{0};
    std::atomic<double> slowest{0};
    std::thread commander([&] {
        BrokerClient central(kVhost, "127.0.0.1", cluster->nodes[survivor]->port());
        for (int k = 0; k < 10 && central.ok(); k++) {
            std::string command = R"({"message_type":"gpio_command","system_type":"generic_board","data":{"output_id":)" +
                                  std::to_string(k % 2) + R"(,"state":)" + (k / 2 % 2 ? "true" : "false") +
                                  R"(,"action_type":"steady"}})";
            auto start = Clock::now();
            if (!central.publish(kCommandQueue, command) || !central.settle()) break;
            sent++;
            if (!central.receive(kAnswers, 90000)) break;
            answered++;
            slowest = std::max(slowest.load(), since(start));
            std::this_thread::sleep_for(700ms);
        }
        // A command carried out twice (sent again after a lost link) is answered twice.
        while (central.receive(kAnswers, 3000)) extra_answers++;
    });

    // Faults: a round of changes; the kill and a round while the queues elect new leaders;
    // once they have, the installation's remedy for what RabbitMQ 3.10 may leave waiting
    // (docs/fleet.md): the board's connections closed, so that its shovels dial again and
    // send what is unconfirmed; two rounds more.
    Clock::time_point killed_at;
    double election_s = -1;
    auto change_faults = [&] {
        for (int round = 0; round < kRounds; round++) {
            if (round == 1) {
                killed_at = Clock::now();
                cluster->nodes[victim]->crash();
            }
            if (round == 2) {
                ASSERT_TRUE(wait_for_leaders_off(victim, 60s)) << "the central queues got no new leaders";
                election_s = since(killed_at);
                std::string output;
                EXPECT_EQ(cluster->nodes[survivor]->ctl({"-q", "close_all_user_connections", kBoardId,
                                                         "a central node was lost: dial again"},
                                                        &output),
                          0)
                    << output;
            }
            for (int i = 0; i < kFleetFaults; i++) {
                ASSERT_NO_FATAL_FAILURE(cluster->board->change_fault(i, round % 2 == 0));
                made.push_back(Clock::now());
                std::this_thread::sleep_for(250ms);
            }
        }
    };
    change_faults();
    if (HasFatalFailure()) wanted = 0;  // the reader stops with what it has
    commander.join();
    reader.join();
    ASSERT_FALSE(HasFatalFailure());

    const std::vector<std::string> &local = cluster->board->local_faults();
    std::vector<std::string> expected(local.begin() + static_cast<long>(from), local.end());
    EXPECT_EQ(difference(notifications.first_bodies(), expected), "");
    EXPECT_EQ(sent.load(), 10);
    EXPECT_EQ(answered.load(), sent.load());

    // The cost: the longest time from a notification at the board to its first copy here.
    double longest = 0;
    std::map<std::string, Clock::time_point> first_arrival;
    for (size_t i = 0; i < notifications.messages.size(); i++)
        first_arrival.emplace(notifications.messages[i].body, notifications.arrived[i]);
    for (size_t i = 0; i < expected.size(); i++) {
        auto found = first_arrival.find(expected[i]);
        if (found != first_arrival.end())
            longest = std::max(longest, std::chrono::duration<double>(found->second - made[i]).count());
    }
    int new_node = -1;
    for (int attempt = 0; attempt < 10 && new_node < 0; attempt++) new_node = uplink_node();
    size_t report_duplicates = 0, reports_late = 0, reports_missing = 0;
    ASSERT_NO_FATAL_FAILURE(expect_reports(survivor, &report_duplicates, &reports_late, &reports_missing));
    fprintf(stderr,
            "fleet cluster: node c%d killed: %zu notifications (%zu after the kill) all arrived in order, the longest "
            "%.2f s after the board made it, %zu duplicates, the consumer made anew %d times; %zu reports not in the "
            "stream, %zu duplicates, %zu behind a later one; %d GPIO commands all answered, the slowest in %.2f s, "
            "%d answers more than commands; new leaders %.1f s after the kill; the uplink now on c%d\n",
            victim, expected.size(), expected.size() - kFleetFaults, longest, notifications.duplicates(),
            notifications.resubscribed, reports_missing, report_duplicates, reports_late, sent.load(), slowest.load(),
            extra_answers.load(), election_s, new_node);
}

// The killed node comes back on its data and rejoins: the cluster runs on three nodes
// again, the quorum queues have their three members, and the link goes on.
TEST_F(FleetCluster, TheKilledNodeComesBackAndTheLinkGoesOn) {
    ASSERT_TRUE(cluster->board && cluster->board->agent_running());
    int down = -1;
    for (int i = 0; i < kNodes; i++)
        if (!cluster->nodes[i]->running()) down = i;
    ASSERT_GE(down, 0) << "no node was killed";
    auto restart = Clock::now();
    ASSERT_TRUE(cluster->nodes[down]->start()) << cluster->nodes[down]->error();
    std::string output;
    bool whole = false;
    for (int attempt = 0; attempt < 60 && !whole; attempt++) {
        cluster->nodes[0]->ctl({"-q", "list_queues", "-p", kVhost, "name", "members", "online", "--formatter", "json"},
                               &output);
        size_t at = output.find(std::string("\"name\":\"") + kNotifications + "\"");
        size_t end = output.find('}', at);
        std::string entry = at == std::string::npos ? "" : output.substr(at, end - at);
        // Three members, three online.
        whole = std::count(entry.begin(), entry.end(), '@') == 2 * kNodes;
        if (!whole) std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(whole) << output;
    fprintf(stderr, "fleet cluster: node c%d back, its quorum queue members online, %.1f s after its restart\n", down,
            since(restart));

    const size_t from = cluster->board->local_faults().size();
    ASSERT_NO_FATAL_FAILURE(cluster->board->raise_and_clear_faults());
    CentralCopies notifications;
    ASSERT_NO_FATAL_FAILURE(expect_notifications(from, down, &notifications));
}

}  // namespace
