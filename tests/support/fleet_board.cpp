// One linked board of a fleet test (see fleet_board.h): the agent in its sandbox against
// the board node, its faults and ramp, and the board's own consumers.
//
// Used from the test's main thread; the ramp thread only writes the simulator's reading.
#include "support/fleet_board.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>

#include "support/db_fixture.h"

using namespace std::chrono_literals;

// Runs one board of a fleet test and keeps the messages its own consumers receive. The database
// must exist and the agent must run before change_fault, which sets a simulator reading and then
// waits on agent_fault for the result. Notifications and reports go into separate lists, and
// fleet_first_copies reduces such a list to first occurrences: a, b, a, c becomes a, b, c. The
// ramp thread shares only its flag and the simulator's readings with the test thread.
std::vector<std::string> fleet_first_copies(const std::vector<std::string> &messages) {
    std::vector<std::string> firsts;
    std::set<std::string> seen;
    for (const std::string &message : messages)
        if (seen.insert(message).second) firsts.push_back(message);
    return firsts;
}

FleetBoard::FleetBoard(int board_node_port)
    : board_port_(board_node_port),
      client_(std::make_unique<BrokerClient>("/", "127.0.0.1", board_node_port)) {
    // What earlier cases left on the board: the agent's queues.
    for (const char *queue : {"agent_fault", "gpio_response", "fw_update_rsp", "gpio_command", "agent_update",
                              "fw_update_cmd", "reboot", "agent_capture", "capture_request",
                              "capture_response"})
        EXPECT_TRUE(client_->delete_queue(queue)) << client_->error();
}

FleetBoard::~FleetBoard() {
    // The ramp goes first because its thread writes into the sandbox's simulator state, and
    // destroying a joinable std::thread would end the program.
    stop_ramp();
    if (agent_ && agent_->running()) {
        agent_->send_signal(SIGINT);
        agent_->wait_exit(20s);
    }
}

void FleetBoard::make_database() {
    TestDatabase db(sandbox_.db_dir() + "/talvik.db");
    // Fault ids are one above their channel: i = 2 gives channel 2 and fault 3, whose condition
    // watches "adc-2" above 500 with hysteresis 10.
    for (int i = 0; i < kFleetFaults; i++) {
        db.add_channel(i, 1, ("Sensor " + std::to_string(i)).c_str(), "bar", 1);
        db.add_fault(i + 1, ("Fault " + std::to_string(i + 1)).c_str(), 0, 1);
        db.add_condition(i + 1, ("adc-" + std::to_string(i)).c_str(), "greater_than", 0, 500, 10);
    }
    db.add_channel(kFleetRampChannel, 1, "Ramp", "Raw", 1);
    db.add_output(0, 1, "Pump", 0);
    db.add_output(1, 1, "Valve", 0);
    for (int i = 0; i < kFleetFaults; i++) sandbox_.board()->readings[i].store(kFleetLow);
}

void FleetBoard::start_ramp() {
    BoardSimState *board = sandbox_.board();
    board->readings[kFleetRampChannel].store(1);
    ramping_ = true;
    ramp_ = std::thread([this, board] {
        while (ramping_.load()) {
            // Steps through 1 to 1023 and back to 1 without reaching 0: 1022 gives 1023, and 1023
            // % 1023 + 1 gives 1.
            board->readings[kFleetRampChannel].store(board->readings[kFleetRampChannel].load() % 1023 + 1);
            std::this_thread::sleep_for(100ms);
        }
    });
}

void FleetBoard::stop_ramp() {
    // The thread sees the flag after its current sleep, so the join can take about 100 ms. A
    // second call does nothing.
    ramping_ = false;
    if (ramp_.joinable()) ramp_.join();
}

void FleetBoard::start_agent(const std::string &board_id) {
    ASSERT_TRUE(client_->ok()) << client_->error();
    reports_queue_ = client_->bind_private_queue("agent_data");
    ASSERT_FALSE(reports_queue_.empty()) << client_->error();
    client_->receive(reports_queue_, 1);  // consuming from now on
    // Both queues are declared before the agent starts, so that its first messages there have a
    // queue to land in.
    ASSERT_TRUE(client_->declare_queue("agent_fault")) << client_->error();
    ASSERT_TRUE(client_->declare_queue("gpio_response")) << client_->error();
    link_ = std::make_unique<BrokerLink>(sandbox_.broker_socket(), board_port_);
    ASSERT_TRUE(link_->start()) << link_->error();
    AgentOptions options;
    options.own_network = true;
    options.env = {{"TALVIK_UPLINK_EXCHANGE", "talvik.uplink"}, {"TALVIK_BOARD_ID", board_id}};
    agent_ = std::make_unique<AgentProcess>(sandbox_, options);
    ASSERT_TRUE(agent_->start()) << agent_->error();
    ASSERT_TRUE(agent_->wait_for_line("Connected to RabbitMQ server", 30s)) << agent_->dump();
    // Exactly one such line is expected; none, a repeated one or one with another board id fails
    // the test.
    EXPECT_EQ(agent_->count("Fleet uplink: copying every message to exchange \"talvik.uplink\" as board \"" +
                            board_id + "\""),
              1u)
        << agent_->dump();
}

void FleetBoard::change_fault(int fault, bool active) {
    sandbox_.board()->readings[fault].store(active ? kFleetHigh : kFleetLow);
    // This takes the next notification whichever fault it is about, so a surplus one would be
    // counted for the following change.
    std::optional<BrokerMessage> notification = client_->receive("agent_fault", 10000);
    ASSERT_TRUE(notification) << "fault " << fault + 1 << "\n" << agent_->dump();
    local_faults_.push_back(notification->body);
}

void FleetBoard::raise_and_clear_faults() {
    for (bool active : {true, false}) {
        // Faults 1 to 8 are raised, then cleared in the same order, giving 16 notifications. The
        // macro is needed because a failed ASSERT in change_fault returns only from that function.
        for (int i = 0; i < kFleetFaults; i++) ASSERT_NO_FATAL_FAILURE(change_fault(i, active));
    }
}

void FleetBoard::take_local_reports() {
    // The 1 ms wait drains what has arrived and ends the loop at the first empty receive.
    while (std::optional<BrokerMessage> report = client_->receive(reports_queue_, 1))
        local_reports_.push_back(report->body);
}
