// One linked board of a fleet test: the real agent in its sandbox, with a network of its
// own whose broker is the test's board node (a private RabbitMQ node, rabbit_node.h), its
// uplink copy on under a board identity of the case's; a database of faults the test
// raises and clears through the simulator's readings; a channel that rises every 100 ms,
// so that every status report is unique; and the board's own consumers of agent_data and
// agent_fault, which get every message whatever the link does.
//
// Assertions are gtest's: call the void operations in ASSERT_NO_FATAL_FAILURE.
//
// Used from the test's main thread (the ramp runs a thread of its own).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_launcher.h"
#include "support/broker_client.h"

inline constexpr int kFleetFaults = 8;          // faults 1..8 on channels 0..7 (above 500 is a fault)
inline constexpr int kFleetRampChannel = 15;    // rises every 100 ms
inline constexpr uint32_t kFleetHigh = 900, kFleetLow = 100;

// The first occurrence of each message, in order (a copy sent again after a lost link
// arrives twice; counting first copies, order is kept).
std::vector<std::string> fleet_first_copies(const std::vector<std::string> &messages);

class FleetBoard {
  public:
    // The board node's AMQP port. Deletes the agent's queues an earlier case left there.
    explicit FleetBoard(int board_node_port);
    ~FleetBoard();  // stops the ramp and the agent (SIGINT)
    FleetBoard(const FleetBoard &) = delete;
    FleetBoard &operator=(const FleetBoard &) = delete;

    // The database: faults 1..kFleetFaults on channels 0..kFleetFaults-1 (all low), the ramp
    // channel, and two outputs.
    void make_database();
    void start_ramp();
    void stop_ramp();

    // Starts the board's own consumers, then the agent with the uplink copy on as board
    // `board_id` (TALVIK_UPLINK_EXCHANGE=talvik.uplink).
    void start_agent(const std::string &board_id);

    // Drives fault `fault`'s channel (0-based) high or low and waits for the notification at
    // the board's own consumer, appended to local_faults().
    void change_fault(int fault, bool active);
    // Activates, then clears, every fault one after the other, each change seen by the
    // board's own consumer before the next.
    void raise_and_clear_faults();
    // Takes the reports the board's own consumer has got so far into local_reports().
    void take_local_reports();

    const std::vector<std::string> &local_faults() const { return local_faults_; }
    const std::vector<std::string> &local_reports() const { return local_reports_; }
    AgentSandbox &sandbox() { return sandbox_; }
    AgentProcess &agent() { return *agent_; }
    bool agent_running() const { return agent_ && agent_->running(); }
    BrokerClient &client() { return *client_; }

  private:
    int board_port_;
    AgentSandbox sandbox_;
    std::unique_ptr<BrokerClient> client_;  // on the board node, virtual host "/"
    std::unique_ptr<BrokerLink> link_;
    std::unique_ptr<AgentProcess> agent_;
    std::string reports_queue_;
    std::vector<std::string> local_faults_, local_reports_;
    std::atomic<bool> ramping_{false};
    std::thread ramp_;
};
