// A board in a fleet: two real RabbitMQ nodes of this test's own, a board node and a
// central node, the board's broker linked to the central one by `talvikctl fleet link`
// (RabbitMQ's dynamic shovels) through a TCP forwarder that plays the link, and the real
// agent in its sandbox with a network of its own whose broker is the board node.
//
//   agent --(sandbox relay)--> board node --(shovels, via the link forwarder)--> central node
//
// Checked: reports and notifications arrive centrally marked with the board, exactly as
// the board's own consumers get them (who still get everything); commands put in the
// central queues reach the agent and its answers come back centrally (also through
// `talvikctl --url --board`); the central node stopped for 30 s while faults come and go
// loses nothing and keeps each stream's order; a frozen link holds everything until it
// moves again; `fleet status` and `fleet unlink`, and link's refusals, never showing the
// password; a link over TLS (amqps) with the certificate checked.
//
// The nodes take seconds to start, so the program starts them once for all its cases (it
// runs as one CTest test): each case starts its own agent, and the copies of each case's
// agent carry a board identity of their own, so no case sees another's messages.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_launcher.h"
#include "support/broker_client.h"
#include "support/db_fixture.h"
#include "support/e2e_fixture.h"
#include "support/fleet_board.h"
#include "support/rabbit_node.h"
#include "support/tcp_forwarder.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "util/raii.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kLinkedBoard = "e2e-board";    // the board the link was made for
constexpr const char *kCentralVhost = "fleet";
constexpr const char *kCentralUser = "talvik-board";
constexpr const char *kCentralExchange = "talvik.fleet";
constexpr const char *kUplinkQueue = "talvik.uplink";

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The shared part: both nodes, the link forwarder, the central user's password file and
// the link itself, made once for the program.
struct Fleet {
    RabbitNode board{"board", {"rabbitmq_shovel"}};
    RabbitNode central{"central", {}};
    std::unique_ptr<TcpForwarder> link;
    TempDir dir;
    std::string password = "pw-" + std::to_string(getpid()) + "-s3cr3t";
    std::string url;  // without the password

    std::string password_file() const { return dir.file("central-password"); }
    std::string ca_file() const { return dir.file("ca.pem"); }
    std::string env_file() const { return dir.file("fleet.env"); }

    // talvikctl with `args`, managing the board node; exit status, output in *output.
    int talvikctl(std::vector<std::string> args, std::string *output, std::chrono::milliseconds timeout = 60s) const {
        args.insert(args.begin(), harness_paths().talvikctl);
        std::vector<std::pair<std::string, std::string>> env = board.ctl_env();
        env.emplace_back("TALVIK_RABBITMQCTL", RabbitNode::rabbitmqctl());
        return run_with_env(args, env, output, "", timeout);
    }
    // talvikctl as the central broker's administrator: rabbitmqctl manages the central
    // node, and the URL logs in as guest.
    int talvikctl_admin(std::vector<std::string> args, std::string *output) const {
        args.insert(args.begin(), harness_paths().talvikctl);
        std::vector<std::pair<std::string, std::string>> env = central.ctl_env();
        env.emplace_back("TALVIK_RABBITMQCTL", RabbitNode::rabbitmqctl());
        return run_with_env(args, env, output);
    }
    std::string admin_url() const { return "amqp://guest@127.0.0.1:" + std::to_string(central.port()) + "/fleet"; }
    // talvikctl addressing `board` through the central node.
    int talvikctl_central(const std::string &board_id, std::vector<std::string> args, std::string *output) const {
        args.insert(args.begin(), {"--url", url, "--board", board_id, "--password-file", password_file()});
        return talvikctl(args, output);
    }
};

Fleet *fleet = nullptr;
std::string fleet_error;  // why the shared part could not be made

// A test CA and a certificate of "localhost" (and 127.0.0.1) it issued, for the central
// node's TLS listener; and a certificate for the same names from another CA (an
// interceptor's). "" or what failed.
std::string make_certificates(const Fleet &f) {
    const std::string ext = f.dir.file("ext.cnf");
    {
        std::ofstream extensions(ext);
        extensions << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    }
    std::vector<std::vector<std::string>> steps;
    for (const std::string name : {"server", "rogue"}) {
        const std::string ca = name == "server" ? "ca" : "rogue-ca", request = f.dir.file(name + ".csr");
        const std::vector<std::vector<std::string>> certificate = {
            {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f.dir.file(ca + ".key"), "-out",
             f.dir.file(ca + ".pem"), "-days", "2", "-subj", "/CN=talvik fleet test " + ca},
            {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f.dir.file(name + ".key"), "-out", request,
             "-subj", "/CN=localhost"},
            {"openssl", "x509", "-req", "-in", request, "-CA", f.dir.file(ca + ".pem"), "-CAkey", f.dir.file(ca + ".key"),
             "-CAcreateserial", "-out", f.dir.file(name + ".pem"), "-days", "2", "-extfile", ext},
        };
        steps.insert(steps.end(), certificate.begin(), certificate.end());
    }
    std::string output;
    for (const std::vector<std::string> &step : steps)
        if (run_with_env(step, {}, &output) != 0) return "openssl " + step[1] + ": " + output;
    // The node runs as this user; its key must be readable to it only.
    chmod(f.dir.file("server.key").c_str(), 0600);
    return "";
}

// Starts both nodes (the central one also with a TLS listener), prepares the central one
// (a virtual host and the board's user) and links the board's broker to it through the
// forwarder.
std::string make_fleet() {
    if (harness_paths().talvikctl.empty()) return "run through ctest (TALVIKCTL is not set)";
    fleet = new Fleet();
    Fleet &f = *fleet;
    std::string certificates = make_certificates(f);
    if (!certificates.empty()) return certificates;
    f.central.enable_tls(f.ca_file(), f.dir.file("server.pem"), f.dir.file("server.key"));
    if (!f.board.launch() || !f.central.launch()) return f.board.error() + f.central.error();
    if (!f.board.wait_ready()) return f.board.error();
    if (!f.central.wait_ready()) return f.central.error();
    std::string output;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-q", "add_vhost", kCentralVhost},
             {"-q", "add_user", kCentralUser, f.password},
             {"-q", "set_permissions", "-p", kCentralVhost, kCentralUser, ".*", ".*", ".*"},
             {"-q", "set_permissions", "-p", kCentralVhost, "guest", ".*", ".*", ".*"},
         }) {
        if (f.central.ctl(args, &output) != 0) return "central set-up " + args[1] + ": " + output;
    }
    f.link = std::make_unique<TcpForwarder>(f.central.port());
    if (!f.link->start()) return "the link forwarder did not start";
    f.url = "amqp://" + std::string(kCentralUser) + "@127.0.0.1:" + std::to_string(f.link->port()) + "/" + kCentralVhost;
    {
        std::ofstream file(f.password_file());
        file << f.password << "\n";
    }
    chmod(f.password_file().c_str(), 0600);
    int status = f.talvikctl({"fleet", "link", f.url, "--board", kLinkedBoard, "--password-file", f.password_file(),
                              "--env-file", f.env_file()},
                             &output);
    if (status != 0) return "talvikctl fleet link: exit status " + std::to_string(status) + ": " + output;
    if (output.find(f.password) != std::string::npos) return "talvikctl fleet link printed the password";
    return "";
}

class FleetEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        auto start = Clock::now();
        fleet_error = make_fleet();
        fprintf(stderr, "fleet: nodes started and linked in %.1f s\n", since(start));
    }
    void TearDown() override {
        delete fleet;
        fleet = nullptr;
    }
};

const ::testing::Environment *const kFleetEnvironment = ::testing::AddGlobalTestEnvironment(new FleetEnvironment);

// One case: its own board (sandbox, database, agent, the board's own consumers;
// fleet_board.h) and a durable queue on the central node that takes the copies of this
// case's board identity.
class FleetE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(fleet, nullptr);
        ASSERT_EQ(fleet_error, "");
        ASSERT_TRUE(fleet->board.running() && fleet->central.running());
        board_ = std::make_unique<FleetBoard>(fleet->board.port());
    }

    void TearDown() override { board_.reset(); }

    // Binds the central queue of this case's copies (before the agent starts, so none is
    // missed), then starts the board's agent with the uplink copy on as board `board_id`.
    void start_agent(const std::string &board_id) {
        board_id_ = board_id;
        copies_queue_ = unique_name("copies");
        {
            BrokerClient central(kCentralVhost, "127.0.0.1", fleet->central.port());
            ASSERT_TRUE(central.ok()) << central.error();
            ASSERT_TRUE(central.declare_queue_with(copies_queue_, true)) << central.error();
            ASSERT_TRUE(central.bind_queue(copies_queue_, kCentralExchange, board_id + ".#")) << central.error();
        }
        ASSERT_NO_FATAL_FAILURE(board_->start_agent(board_id));
    }

    // Takes the reports the board's own consumer has got so far, after waiting `settle`.
    void take_local_reports(std::chrono::milliseconds settle = 0ms) {
        std::this_thread::sleep_for(settle);
        board_->take_local_reports();
    }

    // Receives the central copies until they hold (counting first copies) every local
    // notification and at least `reports` local reports, or `timeout` passes. Checks that
    // each copy is marked with this case's board.
    void receive_central(size_t reports, std::chrono::milliseconds timeout) {
        BrokerClient central(kCentralVhost, "127.0.0.1", fleet->central.port());
        ASSERT_TRUE(central.ok()) << central.error();
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (fleet_first_copies(central_faults_).size() >= board_->local_faults().size() &&
                fleet_first_copies(central_reports_).size() >= reports)
                break;
            std::optional<BrokerMessage> copy = central.receive(copies_queue_, 500);
            if (!copy) continue;
            EXPECT_EQ(copy->exchange, kCentralExchange);
            EXPECT_EQ(copy->headers.count("board") ? copy->headers.at("board") : "", board_id_);
            EXPECT_EQ(copy->delivery_mode, 2);
            if (copy->routing_key == board_id_ + ".agent_fault") {
                central_faults_.push_back(copy->body);
            } else if (copy->routing_key == board_id_ + ".agent_data") {
                central_reports_.push_back(copy->body);
            } else if (copy->routing_key == board_id_ + ".agent_capture") {
                central_captures_++;  // the faults' captures of the signal, copied as well
            } else {
                central_others_.push_back(copy->routing_key + " " + copy->body);
            }
        }
    }

    // Every stream as the board's consumers got it, first copies in the same order.
    void expect_central_matches_local(size_t reports) {
        std::vector<std::string> faults = fleet_first_copies(central_faults_);
        EXPECT_EQ(faults, board_->local_faults());
        std::vector<std::string> central_reports = fleet_first_copies(central_reports_);
        ASSERT_GE(central_reports.size(), reports);
        ASSERT_GE(board_->local_reports().size(), reports);
        size_t common = std::min(central_reports.size(), board_->local_reports().size());
        for (size_t i = 0; i < common; i++) ASSERT_EQ(central_reports[i], board_->local_reports()[i]) << "report " << i;
        fprintf(stderr, "fleet: %zu notifications and %zu reports centrally as locally; %zu duplicates\n",
                faults.size(), common,
                central_faults_.size() - faults.size() + central_reports_.size() - central_reports.size());
    }

    // The copies held on the board: waiting and sent but not yet confirmed centrally
    // ("messages"), or only those sent ("messages_unacknowledged").
    int64_t uplink_backlog(const std::string &column = "messages") {
        std::string output;
        if (fleet->board.ctl({"-q", "list_queues", "name", column}, &output) != 0) return -1;
        size_t at = output.find(std::string(kUplinkQueue) + "\t");
        return at == std::string::npos ? -1 : atoll(output.c_str() + at + strlen(kUplinkQueue) + 1);
    }

    std::unique_ptr<FleetBoard> board_;
    std::string board_id_, copies_queue_;
    std::vector<std::string> central_faults_, central_reports_, central_others_;
    size_t central_captures_ = 0;
};

// Reports and notifications arrive centrally with routing key "<board>.<name>" and the
// header "board", the same texts in the same order as the board's own consumers get them,
// who get every one.
TEST_F(FleetE2e, ReportsAndNotificationsArriveCentrallyMarkedWithTheBoard) {
    board_->make_database();
    board_->start_ramp();
    ASSERT_NO_FATAL_FAILURE(start_agent("e2e-copies"));
    ASSERT_NO_FATAL_FAILURE(board_->raise_and_clear_faults());
    EXPECT_EQ(board_->local_faults().size(), 2u * kFleetFaults);
    take_local_reports(3s);
    size_t reports = board_->local_reports().size();
    ASSERT_GE(reports, 3u);
    ASSERT_NO_FATAL_FAILURE(receive_central(reports, 30s));
    expect_central_matches_local(reports);
    EXPECT_EQ(central_others_, std::vector<std::string>{});
    // No notification beyond those the faults made.
    EXPECT_EQ(board_->client().message_count("agent_fault"), 0);
}

// Commands put in the board's central queues reach the agent, and its answers come back
// centrally: a GPIO command with `talvikctl --url --board gpio`, a configuration update,
// a firmware command answered on fw_update_rsp, and at last a reboot. The board's own
// consumer of gpio_response still gets the answer.
TEST_F(FleetE2e, CommandsSentCentrallyAreCarriedOutAndAnsweredCentrally) {
    board_->make_database();
    ASSERT_NO_FATAL_FAILURE(start_agent(kLinkedBoard));
    std::string output;

    auto start = Clock::now();
    int status = fleet->talvikctl_central(kLinkedBoard, {"gpio", "1", "steady", "on"}, &output);
    double gpio_s = since(start);
    EXPECT_EQ(status, 0) << output << board_->agent().dump();
    EXPECT_NE(output.find("\"status\":\t\"success\""), std::string::npos) << output;
    EXPECT_NE(output.find("\"output_id\":\t1"), std::string::npos) << output;
    EXPECT_EQ(board_->sandbox().board()->outputs[1].load(), 1u);
    std::optional<BrokerMessage> local_answer = board_->client().receive("gpio_response", 5000);
    ASSERT_TRUE(local_answer) << "the board's own consumer did not get the answer";
    EXPECT_NE(output.find(local_answer->body), std::string::npos) << "central: " << output << "\nlocal: " << local_answer->body;
    fprintf(stderr, "fleet: a GPIO command through the central broker answered in %.2f s\n", gpio_s);

    status = fleet->talvikctl_central(kLinkedBoard, {"output", "0", "--enable", "--name", "Lamp"}, &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(board_->agent().wait_for_line("GPIO output 0 updated: Lamp - ENABLED ", 15s)) << board_->agent().dump();

    // A firmware command naming an image that is not there: "started", then "error".
    {
        BrokerClient central(kCentralVhost, "127.0.0.1", fleet->central.port());
        ASSERT_TRUE(central.ok()) << central.error();
        ASSERT_TRUE(central.declare_queue_with(copies_queue_, true)) << central.error();
        status = fleet->talvikctl_central(kLinkedBoard, {"send", "fw_update_cmd", "{\"file\":\"missing.fw\"}"}, &output);
        EXPECT_EQ(status, 0) << output;
        std::vector<std::string> progress;
        while (progress.size() < 2) {
            std::optional<BrokerMessage> copy = central.receive(copies_queue_, 15000);
            ASSERT_TRUE(copy) << board_->agent().dump();
            if (copy->routing_key == std::string(kLinkedBoard) + ".fw_update_rsp") progress.push_back(copy->body);
        }
        EXPECT_EQ(progress, (std::vector<std::string>{"{\"status\":\"started\",\"message\":\"Flashing firmware...\"}",
                                                       "{\"status\":\"error\",\"message\":\"Firmware image not found.\"}"}));
    }

    status = fleet->talvikctl_central(kLinkedBoard, {"send", "--raw", "reboot", ""}, &output);
    EXPECT_EQ(status, 0) << output;
    ASSERT_TRUE(board_->agent().wait_for_line("Rebooting system...", 15s)) << board_->agent().dump();
    std::optional<int> exit_status = board_->agent().wait_exit(20s);
    ASSERT_TRUE(exit_status) << board_->agent().dump();
    EXPECT_TRUE(WIFEXITED(*exit_status) && WEXITSTATUS(*exit_status) == 0) << AgentProcess::describe_status(*exit_status);
    EXPECT_EQ(board_->sandbox().fake_calls("reboot").size(), 1u);
}

// The central node stopped for 30 s while faults activate and clear: the board carries on
// (its consumers get every notification at once), the copies wait on the board, and once
// the central node is back every copy arrives, first copies in the board's order.
TEST_F(FleetE2e, CentralNodeStoppedFor30sLosesNothingAndKeepsTheOrder) {
    board_->make_database();
    board_->start_ramp();
    ASSERT_NO_FATAL_FAILURE(start_agent("e2e-outage"));
    ASSERT_NO_FATAL_FAILURE(board_->raise_and_clear_faults());  // before the outage

    auto stopped_at = Clock::now();
    fleet->central.stop();
    ASSERT_FALSE(fleet->central.running());
    fprintf(stderr, "fleet: central node stopped in %.1f s\n", since(stopped_at));
    auto outage_faults_at = Clock::now();
    ASSERT_NO_FATAL_FAILURE(board_->raise_and_clear_faults());  // during the outage
    EXPECT_LT(since(outage_faults_at), 20.0) << "the board's own notifications were held up";
    EXPECT_EQ(board_->local_faults().size(), 4u * kFleetFaults);
    while (since(stopped_at) < 30) std::this_thread::sleep_for(100ms);
    EXPECT_GT(uplink_backlog(), 2 * kFleetFaults) << "the copies made during the outage should wait on the board";
    take_local_reports();
    size_t reports_before_restart = board_->local_reports().size();

    auto restart_at = Clock::now();
    ASSERT_TRUE(fleet->central.start()) << fleet->central.error();
    fprintf(stderr, "fleet: central node back after %.1f s (restart %.1f s)\n", since(stopped_at), since(restart_at));
    ASSERT_NO_FATAL_FAILURE(receive_central(reports_before_restart, 60s));
    fprintf(stderr, "fleet: backlog delivered %.1f s after the restart began\n", since(restart_at));
    take_local_reports(1s);
    expect_central_matches_local(reports_before_restart);
}

// The link frozen (its forwarder stopped with SIGSTOP) for 25 s: nothing moves either way,
// the board keeps working; a GPIO command put in the central queue meanwhile is carried
// out once the link moves again, and every copy arrives in order.
TEST_F(FleetE2e, FrozenLinkHoldsEverythingUntilItMovesAgain) {
    board_->make_database();
    board_->start_ramp();
    ASSERT_NO_FATAL_FAILURE(start_agent("e2e-frozen"));
    std::string output;

    // How many copies had crossed when the link froze (those under way settle first).
    auto central_count = [&] {
        BrokerClient central(kCentralVhost, "127.0.0.1", fleet->central.port());
        return central.message_count(copies_queue_);
    };
    fleet->link->freeze();
    auto frozen_at = Clock::now();
    std::this_thread::sleep_for(1s);
    int64_t crossed_before = central_count();
    {
        BrokerClient central(kCentralVhost, "127.0.0.1", fleet->central.port());
        ASSERT_TRUE(central.ok()) << central.error();
        ASSERT_TRUE(central.publish(std::string("talvik.cmd.") + kLinkedBoard + ".gpio_command",
                                    "{\"message_type\":\"gpio_command\",\"system_type\":\"generic_board\","
                                    "\"data\":{\"output_id\":0,\"state\":true,\"action_type\":\"steady\"}}"))
            << central.error();
    }
    ASSERT_NO_FATAL_FAILURE(board_->raise_and_clear_faults());
    EXPECT_LT(since(frozen_at), 20.0) << "the board's own notifications were held up";
    EXPECT_EQ(board_->sandbox().board()->outputs[0].load(), 0u) << "a command crossed the frozen link";
    int status = fleet->talvikctl({"fleet", "status", "--env-file", fleet->env_file()}, &output);
    EXPECT_NE(output.find("copies waiting for the uplink: "), std::string::npos) << output;
    EXPECT_GT(uplink_backlog(), 0);
    while (since(frozen_at) < 25) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(central_count(), crossed_before) << "copies crossed the frozen link";
    take_local_reports();
    size_t reports_while_frozen = board_->local_reports().size();

    auto thawed_at = Clock::now();
    fleet->link->thaw();
    ASSERT_NO_FATAL_FAILURE(receive_central(reports_while_frozen, 90s));
    fprintf(stderr, "fleet: backlog of a 25 s frozen link delivered %.1f s after it moved again\n", since(thawed_at));
    take_local_reports(1s);
    expect_central_matches_local(reports_while_frozen);
    wait_until([&] { return board_->sandbox().board()->outputs[0].load() != 0; }, std::chrono::seconds(60),
               std::chrono::milliseconds(100));
    EXPECT_EQ(board_->sandbox().board()->outputs[0].load(), 1u) << board_->agent().dump();
    (void)status;
}

// Copies in flight when the link is cut mid-transfer: the uplink shovel takes a copy from
// the board's queue only once the central broker has confirmed it (ack-mode on-confirm),
// so what it had written into a connection that breaks is sent again. The link is frozen
// first, so the shovel's copies wait in the sockets' buffers, unconfirmed, and the cut
// then throws those buffers away.
TEST_F(FleetE2e, CopiesInFlightSurviveALinkCutMidTransfer) {
    board_->make_database();
    board_->start_ramp();
    ASSERT_NO_FATAL_FAILURE(start_agent("e2e-cut"));
    fleet->link->freeze();
    ASSERT_NO_FATAL_FAILURE(board_->raise_and_clear_faults());
    int64_t in_flight = 0;
    for (int i = 0; i < 50 && in_flight <= 2 * kFleetFaults; i++) {  // the shovel sends what it has
        std::this_thread::sleep_for(100ms);
        in_flight = uplink_backlog("messages_unacknowledged");
    }
    EXPECT_GT(in_flight, 2 * kFleetFaults) << "the copies should be on their way, unconfirmed";
    take_local_reports();
    size_t reports = board_->local_reports().size();
    EXPECT_GT(fleet->link->drop_connections(), 0);
    fleet->link->thaw();
    ASSERT_NO_FATAL_FAILURE(receive_central(reports, 60s));
    take_local_reports(1s);
    expect_central_matches_local(reports);
}

// `fleet status` shows the link without its password; link refuses what it cannot use
// (changing nothing, never echoing a password); `fleet unlink` removes the link.
TEST_F(FleetE2e, StatusLinkRefusalsAndUnlink) {
    std::string output;
    int status = 0;
    for (int attempt = 0; attempt < 20; attempt++) {  // the shovels may still be reconnecting
        status = fleet->talvikctl({"fleet", "status", "--env-file", fleet->env_file()}, &output);
        if (status == 0) break;
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find(fleet->password), std::string::npos) << output;
    EXPECT_NE(output.find("Fleet link of virtual host \"/\": board \"e2e-board\"\n"), std::string::npos) << output;
    EXPECT_NE(output.find("central broker: amqp://talvik-board:****@127.0.0.1:" + std::to_string(fleet->link->port()) +
                          "/fleet, exchange \"talvik.fleet\"\n"),
              std::string::npos)
        << output;
    for (const char *shovel : {"talvik-uplink", "talvik-down-gpio_command", "talvik-down-agent_update",
                               "talvik-down-fw_update_cmd", "talvik-down-reboot"})
        EXPECT_NE(output.find(std::string("  ") + shovel + " "), std::string::npos) << shovel << "\n" << output;
    EXPECT_NE(output.find("TALVIK_UPLINK_EXCHANGE=talvik.uplink TALVIK_BOARD_ID=e2e-board"), std::string::npos) << output;

    // Refusals: nothing changes, and the password never shows.
    const std::string with_password = "amqp://talvik-board:" + fleet->password + "@127.0.0.1:" +
                                      std::to_string(fleet->link->port()) + "/fleet";
    TempDir scratch;
    {
        std::ofstream wrong(scratch.file("wrong-password"));
        wrong << "not-the-password\n";
    }
    const struct {
        const char *what;
        std::vector<std::string> args;
        int status;
    } refusals[] = {
        {"no board", {"fleet", "link", fleet->url, "--password-file", fleet->password_file()}, 2},
        {"a board that is no topic word", {"fleet", "link", fleet->url, "--board", "e2e.board"}, 2},
        {"a reserved exchange", {"fleet", "link", fleet->url, "--board", "b", "--exchange", "amq.topic"}, 2},
        {"not an AMQP URL", {"fleet", "link", "http://127.0.0.1/", "--board", "b"}, 2},
        {"password twice", {"fleet", "link", with_password, "--board", "b", "--password-file", fleet->password_file()}, 2},
        {"no password file", {"fleet", "link", fleet->url, "--board", "b", "--password-file", scratch.file("none")}, 1},
        {"a wrong password", {"fleet", "link", fleet->url, "--board", "b", "--password-file", scratch.file("wrong-password")}, 1},
        {"a password in the URL that is wrong",
         {"fleet", "link", "amqp://talvik-board:wrong-" + fleet->password + "@127.0.0.1:" + std::to_string(fleet->link->port()) + "/fleet",
          "--board", "b"},
         1},
    };
    for (const auto &refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        std::vector<std::string> args = refusal.args;
        args.insert(args.end(), {"--env-file", scratch.file("fleet.env")});
        EXPECT_EQ(fleet->talvikctl(args, &output), refusal.status) << output;
        EXPECT_EQ(output.find(fleet->password), std::string::npos) << output;
    }
    struct stat info {};
    EXPECT_NE(stat(scratch.file("fleet.env").c_str(), &info), 0) << "a refused link wrote the agent's setting";
    EXPECT_EQ(fleet->talvikctl({"fleet", "status", "--env-file", fleet->env_file()}, &output), 0) << output;
    EXPECT_NE(output.find("board \"e2e-board\""), std::string::npos) << "a refused link changed the link\n" << output;

    // Linked again, to the nodes of a cluster (the first of which does not answer) with
    // quorum command queues: the first node that answers takes the central declarations,
    // the shovels know both.
    const std::string dead_node = "amqp://talvik-board@127.0.0.1:" + std::to_string(free_loopback_port()) + "/fleet";
    EXPECT_EQ(fleet->talvikctl({"fleet", "link", dead_node, fleet->url, "--board", "e2e-quorum", "--queue-type", "quorum",
                                "--password-file", fleet->password_file(), "--env-file", fleet->env_file()},
                               &output),
              0)
        << output;
    EXPECT_EQ(output.find(fleet->password), std::string::npos) << output;
    fleet->central.ctl({"-q", "list_queues", "-p", kCentralVhost, "name", "type"}, &output);
    EXPECT_NE(output.find("talvik.cmd.e2e-quorum.gpio_command\tquorum"), std::string::npos) << output;
    fleet->talvikctl({"fleet", "status", "--env-file", fleet->env_file()}, &output);
    EXPECT_NE(output.find("board \"e2e-quorum\""), std::string::npos) << output;
    EXPECT_NE(output.find("central broker: amqp://talvik-board:****@127.0.0.1:"), std::string::npos) << output;
    EXPECT_NE(output.find(", amqp://talvik-board:****@127.0.0.1:" + std::to_string(fleet->link->port())), std::string::npos)
        << output;
    EXPECT_EQ(output.find(fleet->password), std::string::npos) << output;

    // A command through the central broker with a board that is not one; for a board
    // that does not answer, the whole wait, and the central virtual host named.
    EXPECT_EQ(fleet->talvikctl_central("e2e.board", {"gpio", "0", "steady", "on"}, &output), 1) << output;
    EXPECT_NE(output.find("--board must be 1-64 letters, digits, - and _"), std::string::npos) << output;
    auto asked = Clock::now();
    EXPECT_EQ(fleet->talvikctl_central("e2e-nobody", {"gpio", "0", "steady", "on", "--timeout", "2"}, &output), 1)
        << output;
    EXPECT_GE(since(asked), 2.0);
    EXPECT_EQ(output, "talvikctl gpio: no response on gpio_response from board \"e2e-nobody\" within 2 s (is the "
                      "board linked to virtual host \"fleet\" of the central broker, and its agent running?)\n");

    EXPECT_EQ(fleet->talvikctl({"fleet", "unlink", "--env-file", fleet->env_file()}, &output), 0) << output;
    EXPECT_NE(output.find("Removed 5 shovels of the fleet link from virtual host \"/\""), std::string::npos) << output;
    EXPECT_NE(stat(fleet->env_file().c_str(), &info), 0) << "unlink left the agent's setting";
    EXPECT_EQ(fleet->talvikctl({"fleet", "status", "--env-file", fleet->env_file()}, &output), 1) << output;
    EXPECT_EQ(output, "No fleet link on virtual host \"/\" of this board's broker.\n");
    fleet->board.ctl({"-q", "list_parameters", "--formatter", "json"}, &output);
    EXPECT_EQ(output.find("talvik-"), std::string::npos) << output;
    // Unlinking what is not linked (again) is no failure.
    EXPECT_EQ(fleet->talvikctl({"fleet", "unlink", "--env-file", fleet->env_file()}, &output), 0) << output;
    EXPECT_EQ(output, "Removed 0 shovels of the fleet link from virtual host \"/\".\n");
}

// Linked again, over TLS (amqps) straight to the central node's TLS listener, the
// certificate checked against the test's CA by the shovels and by talvikctl: copies
// arrive centrally and a GPIO command sent with talvikctl over amqps is answered.
TEST_F(FleetE2e, LinkOverTls) {
    const std::string url = "amqps://" + std::string(kCentralUser) + "@localhost:" +
                            std::to_string(fleet->central.tls_port()) + "/" + kCentralVhost + "?cacertfile=" +
                            fleet->ca_file() + "&verify=verify_peer&server_name_indication=localhost";
    std::string output;
    ASSERT_EQ(fleet->talvikctl({"fleet", "link", url, "--board", kLinkedBoard, "--password-file",
                                fleet->password_file(), "--env-file", fleet->env_file()},
                               &output),
              0)
        << output;
    int status = 1;
    for (int attempt = 0; attempt < 30 && status != 0; attempt++) {  // the shovels connect
        std::this_thread::sleep_for(1s);
        status = fleet->talvikctl({"fleet", "status", "--env-file", fleet->env_file()}, &output);
    }
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("central broker: amqps://talvik-board:****@localhost:"), std::string::npos) << output;

    board_->make_database();
    ASSERT_NO_FATAL_FAILURE(start_agent(kLinkedBoard));
    ASSERT_NO_FATAL_FAILURE(board_->raise_and_clear_faults());
    ASSERT_NO_FATAL_FAILURE(receive_central(0, 30s));
    EXPECT_EQ(fleet_first_copies(central_faults_), board_->local_faults());

    // talvikctl's own connection over TLS: a wrong CA is refused, the test's CA accepted.
    EXPECT_EQ(run_with_env({harness_paths().talvikctl, "--url", url.substr(0, url.find('?')) + "?cacertfile=/etc/ssl/certs/ca-certificates.crt",
                            "--board", kLinkedBoard, "--password-file", fleet->password_file(), "gpio", "1", "steady", "on"},
                           {}, &output),
              1)
        << output;
    EXPECT_EQ(board_->sandbox().board()->outputs[1].load(), 0u);
    EXPECT_EQ(run_with_env({harness_paths().talvikctl, "--url", url, "--board", kLinkedBoard, "--password-file",
                            fleet->password_file(), "gpio", "1", "steady", "on"},
                           {}, &output),
              0)
        << output << board_->agent().dump();
    EXPECT_EQ(board_->sandbox().board()->outputs[1].load(), 1u);
}

// The exit status of `fleet status` once it is `wanted`, or the last one after `timeout`
// (the shovels connect, or fail to, in their own time).
int wait_for_link_status(int wanted, std::chrono::seconds timeout, std::string *output) {
    auto deadline = Clock::now() + timeout;
    int status = -1;
    while (Clock::now() < deadline) {
        status = fleet->talvikctl({"fleet", "status", "--env-file", fleet->env_file()}, output);
        if (status == wanted) break;
        std::this_thread::sleep_for(1s);
    }
    return status;
}

// The first line of a password file.
std::string password_in(const std::string &path) {
    std::string text = read_file(path);
    return text.substr(0, text.find('\n'));
}

// An amqps link whose URL names the CA but says nothing of verify: the shovels check the
// central broker's certificate all the same, so an interceptor with a certificate from
// another CA never gets the link (its password, its copies, its commands), while the real
// listener does. verify=verify_none is taken only when written, and said to be unsafe.
TEST_F(FleetE2e, ShovelsRefuseACertificateFromAnotherCa) {
    TcpForwarder door(fleet->central.tls_port());
    ASSERT_TRUE(door.start());
    const std::string url = "amqps://" + std::string(kCentralUser) + "@localhost:" + std::to_string(door.port()) + "/" +
                            kCentralVhost + "?cacertfile=" + fleet->ca_file();
    auto link = [&](const std::string &central_url, std::string *output) {
        return fleet->talvikctl({"fleet", "link", central_url, "--board", "e2e-mitm", "--password-file",
                                 fleet->password_file(), "--env-file", fleet->env_file()},
                                output);
    };
    std::string output, definitions;
    ASSERT_EQ(link(url + "&verify=verify_none", &output), 0) << output;
    EXPECT_NE(output.find("talvikctl fleet: warning: " + url +
                          "&verify=verify_none says verify=verify_none: the central broker's certificate is not checked"),
              std::string::npos)
        << output;
    fleet->board.ctl({"-q", "list_parameters", "--formatter", "json"}, &definitions);
    EXPECT_NE(definitions.find("verify=verify_none"), std::string::npos) << definitions;
    EXPECT_EQ(definitions.find("verify_peer"), std::string::npos) << definitions;

    ASSERT_EQ(link(url, &output), 0) << output;
    EXPECT_EQ(output.find("warning"), std::string::npos) << output;
    EXPECT_EQ(output.find(fleet->password), std::string::npos) << output;
    fleet->board.ctl({"-q", "list_parameters", "--formatter", "json"}, &definitions);
    EXPECT_NE(definitions.find(fleet->ca_file() + "&verify=verify_peer&server_name_indication=localhost"),
              std::string::npos)
        << definitions;
    ASSERT_EQ(wait_for_link_status(0, 30s, &output), 0) << output;

    const std::string copies = unique_name("mitm");
    BrokerClient central(kCentralVhost, "127.0.0.1", fleet->central.port());
    ASSERT_TRUE(central.declare_queue_with(copies, true)) << central.error();
    ASSERT_TRUE(central.bind_queue(copies, kCentralExchange, "e2e-mitm.#")) << central.error();

    // The door becomes an interceptor: the shovels lose their connections and dial again
    // every 5 s, now meeting a certificate of "localhost" from another CA.
    door.stop();
    door.intercept_tls(fleet->dir.file("rogue.pem"), fleet->dir.file("rogue.key"), fleet->ca_file());
    ASSERT_TRUE(door.start());
    ASSERT_TRUE(board_->client().publish_to_exchange("talvik.uplink", "e2e-mitm.agent_fault", "through the interceptor"));
    ASSERT_TRUE(board_->client().settle()) << board_->client().error();
    for (int second = 0; second < 11; second++) {  // two attempts of the shovels
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(central.message_count(copies), 0) << "a copy crossed the interceptor after " << second << " s";
    }
    EXPECT_EQ(fleet->talvikctl({"fleet", "status", "--env-file", fleet->env_file()}, &output), 1) << output;
    EXPECT_EQ(output.find("talvik-uplink                running"), std::string::npos) << output;

    // The real listener again: the copy that waited on the board arrives.
    door.stop();
    door.intercept_tls("", "", "");
    ASSERT_TRUE(door.start());
    std::optional<BrokerMessage> copy = central.receive(copies, 30000);
    ASSERT_TRUE(copy) << "the link did not come back through the real listener";
    EXPECT_EQ(copy->body, "through the interceptor");
}

// Boards and operators admitted by talvikctl: a board's credentials open nothing of
// another board's (the exchange cannot be deleted, another board's key is refused, its
// commands cannot be read, nothing can be declared), yet its link works; an operator's
// credentials do what talvikctl --url needs and no more. A refusal is reported in the
// broker's own words, at once; revoking a board cuts its link and drops its queues.
TEST_F(FleetE2e, AdmittedBoardsAreIsolatedAndOperatorsCanSendCommands) {
    TempDir keys;
    std::string output;
    const std::string admin = fleet->admin_url();
    for (const auto &[verb, name] : std::vector<std::pair<std::string, std::string>>{
             {"admit", "e2e-isolated"}, {"admit", "e2e-other"}, {"admit-operator", "e2e-operator"}}) {
        SCOPED_TRACE(verb + " " + name);
        const std::string file = keys.file(name + ".password");
        ASSERT_EQ(fleet->talvikctl_admin({"fleet", verb, name, "--url", admin, "--password-out", file}, &output), 0)
            << output;
        struct stat info {};
        ASSERT_EQ(stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const std::string password = password_in(file);
        EXPECT_EQ(password.size(), 32u);
        EXPECT_EQ(output.find(password), std::string::npos) << "the password was printed";
    }
    fleet->central.ctl({"-q", "list_topic_permissions", "-p", kCentralVhost}, &output);
    EXPECT_NE(output.find("e2e-isolated\ttalvik.fleet\t^e2e-isolated\\.\t^$"), std::string::npos) << output;

    // With e2e-isolated's password, stored on its board: each attempt on a connection of
    // its own, since a refusal closes the channel.
    const std::string isolated_password = password_in(keys.file("e2e-isolated.password"));
    auto as_isolated = [&] {
        return std::make_unique<BrokerClient>(kCentralVhost, "127.0.0.1", fleet->central.port(), "e2e-isolated",
                                              isolated_password);
    };
    {
        auto board = as_isolated();
        ASSERT_TRUE(board->ok()) << board->error();
        ASSERT_TRUE(board->publish_to_exchange(kCentralExchange, "e2e-isolated.agent_fault", "its own"));
        EXPECT_TRUE(board->settle()) << board->error();
    }
    const struct {
        const char *what;
        std::function<bool(BrokerClient &)> attempt;
        const char *refusal;
    } refusals[] = {
        {"deleting the exchange", [](BrokerClient &c) { return c.delete_exchange(kCentralExchange); },
         "ACCESS_REFUSED - access to exchange 'talvik.fleet' in vhost 'fleet' refused for user 'e2e-isolated'"},
        {"another board's routing key",
         [](BrokerClient &c) {
             return c.publish_to_exchange(kCentralExchange, "e2e-other.agent_fault", "forged") && c.settle();
         },
         "ACCESS_REFUSED - access to topic 'e2e-other.agent_fault' in exchange 'talvik.fleet' in vhost 'fleet' "
         "refused for user 'e2e-isolated'"},
        {"another board's commands",
         [](BrokerClient &c) { return c.receive("talvik.cmd.e2e-other.gpio_command", 1000).has_value() || c.ok(); },
         "ACCESS_REFUSED - access to queue 'talvik.cmd.e2e-other.gpio_command' in vhost 'fleet' refused for user "
         "'e2e-isolated'"},
        {"a queue of its own", [](BrokerClient &c) { return c.declare_queue("e2e-isolated.stash"); },
         "ACCESS_REFUSED - access to queue 'e2e-isolated.stash' in vhost 'fleet' refused for user 'e2e-isolated'"},
    };
    for (const auto &refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        auto board = as_isolated();
        ASSERT_TRUE(board->ok()) << board->error();
        EXPECT_FALSE(refusal.attempt(*board));
        EXPECT_NE(board->error().find(refusal.refusal), std::string::npos) << board->error();
    }

    // Linked as e2e-isolated, its copies arrive and its commands come.
    const std::string link_url = "amqp://e2e-isolated@127.0.0.1:" + std::to_string(fleet->link->port()) + "/fleet";
    ASSERT_EQ(fleet->talvikctl({"fleet", "link", link_url, "--board", "e2e-isolated", "--password-file",
                                keys.file("e2e-isolated.password"), "--env-file", fleet->env_file()},
                               &output),
              0)
        << output;
    ASSERT_EQ(wait_for_link_status(0, 30s, &output), 0) << output;
    board_->make_database();
    ASSERT_NO_FATAL_FAILURE(start_agent("e2e-isolated"));
    ASSERT_NO_FATAL_FAILURE(board_->raise_and_clear_faults());
    ASSERT_NO_FATAL_FAILURE(receive_central(0, 30s));
    EXPECT_EQ(fleet_first_copies(central_faults_), board_->local_faults());

    // The operator, with exactly what admit-operator gave it.
    const std::vector<std::string> operator_url = {"--url",
                                                   "amqp://e2e-operator@127.0.0.1:" +
                                                       std::to_string(fleet->central.port()) + "/fleet",
                                                   "--password-file", keys.file("e2e-operator.password"), "--board",
                                                   "e2e-isolated"};
    auto as_operator = [&](std::vector<std::string> args) {
        args.insert(args.begin(), operator_url.begin(), operator_url.end());
        args.insert(args.begin(), harness_paths().talvikctl);
        return run_with_env(args, {}, &output);
    };
    EXPECT_EQ(as_operator({"gpio", "1", "steady", "on"}), 0) << output << board_->agent().dump();
    EXPECT_EQ(board_->sandbox().board()->outputs[1].load(), 1u);
    EXPECT_EQ(as_operator({"output", "0", "--enable", "--name", "Lamp"}), 0) << output;
    EXPECT_TRUE(board_->agent().wait_for_line("GPIO output 0 updated: Lamp - ENABLED ", 15s)) << board_->agent().dump();
    EXPECT_EQ(as_operator({"watch", "--once"}), 0) << output;
    EXPECT_NE(output.find("talvik-agent status"), std::string::npos) << output;
    // Online while it reports.
    EXPECT_EQ(as_operator({"fleet", "boards", "--seconds", "3"}), 0) << output;
    EXPECT_NE(output.find("\ne2e-isolated "), std::string::npos) << output;
    EXPECT_NE(output.find("1 boards: 1 online, 0 stale"), std::string::npos) << output;

    // An operator with what the documents once gave (no write on amq.default): refused at
    // once, in the broker's words, and no talk of an agent that does not answer.
    ASSERT_EQ(fleet->central.ctl({"-q", "add_user", "e2e-old-operator", "old-pw"}, &output), 0) << output;
    ASSERT_EQ(fleet->central.ctl({"-q", "set_permissions", "-p", kCentralVhost, "e2e-old-operator", "^amq\\.gen-.*",
                                  "^(talvik\\.cmd\\..*|amq\\.gen-.*)$", "^(talvik\\.fleet|amq\\.gen-.*)$"},
                                 &output),
              0)
        << output;
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"gpio", "1", "steady", "off"}, std::vector<std::string>{"send", "--raw", "reboot", ""}}) {
        SCOPED_TRACE(command[0]);
        std::vector<std::string> args = {
            harness_paths().talvikctl, "--url",
            "amqp://e2e-old-operator:old-pw@127.0.0.1:" + std::to_string(fleet->central.port()) + "/fleet", "--board",
            "e2e-isolated"};
        args.insert(args.end(), command.begin(), command.end());
        auto start = Clock::now();
        EXPECT_EQ(run_with_env(args, {}, &output), 1) << output;
        EXPECT_LT(since(start), 5.0) << output;
        EXPECT_NE(output.find("ACCESS_REFUSED - access to exchange 'amq.default' in vhost 'fleet' refused for user "
                              "'e2e-old-operator'"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("no response"), std::string::npos) << output;
        EXPECT_EQ(output.find("old-pw"), std::string::npos) << output;
    }
    EXPECT_EQ(board_->sandbox().board()->outputs[1].load(), 1u) << "a refused command was carried out";

    // Stale once its agent stops while the operator listens.
    {
        std::string boards_output;
        int boards_status = -1;
        std::thread boards([&] {
            boards_status = run_with_env({harness_paths().talvikctl, operator_url[0], operator_url[1], operator_url[2],
                                          operator_url[3], "fleet", "boards", "--seconds", "7"},
                                         {}, &boards_output);
        });
        std::this_thread::sleep_for(2s);
        board_->agent().send_signal(SIGINT);
        board_->agent().wait_exit(20s);
        boards.join();
        EXPECT_EQ(boards_status, 1) << boards_output;
        EXPECT_NE(boards_output.find("1 boards: 0 online, 1 stale"), std::string::npos) << boards_output;
    }

    // Revoked: its link stops, its command queues go.
    ASSERT_EQ(fleet->talvikctl_admin({"fleet", "revoke", "e2e-isolated", "--url", admin}, &output), 0) << output;
    EXPECT_NE(output.find("Deleted user \"e2e-isolated\""), std::string::npos) << output;
    EXPECT_EQ(wait_for_link_status(1, 20s, &output), 1) << output;
    BrokerClient central(kCentralVhost, "127.0.0.1", fleet->central.port());
    EXPECT_EQ(central.message_count("talvik.cmd.e2e-isolated.gpio_command"), -1);
}

}  // namespace
