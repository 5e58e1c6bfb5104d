// The agent under a stand-in for systemd: a notification socket the test binds, named by
// NOTIFY_SOCKET, with WATCHDOG_USEC and WATCHDOG_PID set as systemd sets them for a unit
// with WatchdogSec=. READY=1 comes once the main loop starts, WATCHDOG=1 while the
// acquisition cycle, the detection thread and the broker thread all progress, none while
// the cycle is stuck (a simulated converter transfer that holds it for a second, sixteen
// times a sweep), again once it runs; STOPPING=1 at the orderly shutdown. A broker
// thread retrying its connection still counts as progressing, and a 10 s GPIO pulse,
// which holds the broker thread that long, stays within the unit's own WatchdogSec=.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/db_fixture.h"
#include "support/e2e_fixture.h"
#include "support/notify_socket.h"
#include "util/settings.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kReadyLine = "System initialized. Starting main loop...";

bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// The agent's options for a watchdog of `usec` on `socket`.
AgentOptions watched(const NotifySocket &socket, const std::string &usec) {
    AgentOptions options;
    options.env = {{"NOTIFY_SOCKET", socket.path()}, {"WATCHDOG_USEC", usec}};
    options.watchdog_pid = true;
    return options;
}

// The first datagram at or after `since` whose STATUS starts with `prefix`; its arrival
// time, or std::nullopt when none comes within `timeout`.
std::optional<Clock::time_point> wait_status(const NotifySocket &socket, const std::string &prefix,
                                             std::chrono::milliseconds timeout, Clock::time_point since = {}) {
    std::optional<Clock::time_point> at;
    socket.wait_for(
        [&](const std::vector<NotifyMessage> &all) {
            for (const NotifyMessage &message : all) {
                if (message.at >= since && starts_with(message.value("STATUS"), prefix)) {
                    at = message.at;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return at;
}

std::string statuses(const NotifySocket &socket) {
    std::string text;
    for (const NotifyMessage &message : socket.messages()) {
        for (const std::string &assignment : message.assignments) text += assignment + " | ";
        text += "\n";
    }
    return text;
}

// WatchdogSec= of the packaged unit, in microseconds (0 when it has none).
int64_t unit_watchdog_usec() {
    std::ifstream unit(harness_paths().scripts_dir + "/../packaging/talvik-agent.service");
    std::string line;
    while (std::getline(unit, line)) {
        if (!starts_with(line, "WatchdogSec=")) continue;
        std::string value = line.substr(12);
        if (value.empty() || value.back() != 's') return 0;
        return std::stoll(value.substr(0, value.size() - 1)) * 1000000;
    }
    return 0;
}

}  // namespace

using NotifyE2e = AgentE2eTest;

TEST_F(NotifyE2e, ReadyWatchdogWhileTheCycleRunsAndStopping) {
    {
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        for (int ch = 0; ch < 16; ch++) db.add_channel(ch, 1, ("Ch" + std::to_string(ch)).c_str(), "V", 1);
    }
    NotifySocket socket(sandbox_.file("notify.sock"));
    ASSERT_TRUE(socket.ok());
    AgentProcess *agent = start_agent(watched(socket, "2000000"));
    ASSERT_NE(agent, nullptr);

    // Ready once, first of all, then keep-alives: a window of 2 s is looked at twice a second.
    ASSERT_TRUE(socket.wait_for_assignment("READY=1", 10s)) << statuses(socket) << agent->dump();
    Clock::time_point ready = socket.messages().front().at;
    EXPECT_TRUE(socket.messages().front().has("READY=1"));
    EXPECT_EQ(socket.messages().front().sender, agent->pid());
    ASSERT_TRUE(wait_status(socket, "connected, ", 10s)) << statuses(socket);
    std::this_thread::sleep_for(2s);
    Clock::time_point running_check = Clock::now();
    EXPECT_GE(count_assignment(socket.messages(), "WATCHDOG=1", ready, running_check), 3u) << statuses(socket);
    // Within the window always (systemd would act at 2 s), however busy the machine.
    EXPECT_LT(longest_gap(socket.messages(), "WATCHDOG=1", running_check - 2s, running_check), 2000ms)
        << statuses(socket);

    // Each converter transfer now holds the cycle a second: a sweep of sixteen channels
    // takes sixteen. The detection and broker threads run on. The sweep under way when
    // the time is set still ends, after its remaining transfers, and that may come after
    // the first stall was reported (one keep-alive); the stall then checked is the next
    // one, in a sweep that holds all sixteen transfers.
    sandbox_.board()->spi_transfer_ns.store(1000000000);
    Clock::time_point since = running_check;
    std::optional<Clock::time_point> stuck;
    Clock::time_point stuck_check;
    for (int look = 0; look < 2; look++) {
        stuck = wait_status(socket, "NOT HEALTHY (no progress: ", 25s, since);
        ASSERT_TRUE(stuck) << statuses(socket);
        std::this_thread::sleep_for(2500ms);
        stuck_check = Clock::now();
        for (const NotifyMessage &message : socket.messages())
            if (message.at >= *stuck && message.at < stuck_check && message.has("WATCHDOG=1"))
                since = message.at + 1ns;
        if (since < *stuck) break;
    }
    EXPECT_EQ(count_assignment(socket.messages(), "WATCHDOG=1", *stuck, stuck_check), 0u) << statuses(socket);
    std::string status;
    for (const NotifyMessage &message : socket.messages())
        if (message.at >= *stuck && message.at < stuck_check) status = message.value("STATUS");
    EXPECT_TRUE(starts_with(status, "NOT HEALTHY (no progress: acquisition cycle ")) << status;
    EXPECT_EQ(status.find("detection"), std::string::npos) << status;
    EXPECT_EQ(status.find("broker thread"), std::string::npos) << status;

    // Released, the sweep ends within the transfer under way and keep-alives come back.
    sandbox_.board()->spi_transfer_ns.store(0);
    ASSERT_TRUE(socket.wait_for_assignment("WATCHDOG=1", 5s, stuck_check)) << statuses(socket);
    EXPECT_TRUE(agent->wait_for_line("Health: every thread is making progress again", 5s)) << agent->dump();

    Clock::time_point before_stop = Clock::now();
    ASSERT_TRUE(agent->send_signal(SIGINT));
    std::optional<int> exit_status = agent->wait_exit(20s);
    ASSERT_TRUE(exit_status) << agent->dump();
    EXPECT_TRUE(WIFEXITED(*exit_status) && WEXITSTATUS(*exit_status) == 0) << AgentProcess::describe_status(*exit_status);
    std::vector<NotifyMessage> all = socket.messages();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.back().has("STOPPING=1")) << statuses(socket);
    EXPECT_GE(all.back().at, before_stop);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const NotifyMessage &m) { return m.has("READY=1"); }), 1);
    for (const NotifyMessage &message : all) EXPECT_EQ(message.sender, agent->pid());

    // The lines of the agent's own life are as before, the health lines beside them.
    std::vector<std::string> lines = agent->lines();
    auto index_of = [&](const std::string &line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_LT(index_of(kReadyLine), index_of("Shutting down..."));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) {
                                return starts_with(line, "Warning: health: no progress within 2 s: acquisition cycle ");
                            }),
              1)
        << agent->dump();
}

// The broker is unreachable (a network of its own, no relay): the broker thread retries
// every 5 s, more than the 2 s window, and still counts as progressing. Once the broker is
// there the status says so.
TEST_F(NotifyE2e, BrokerRetriesKeepTheWatchdogFed) {
    NotifySocket socket(sandbox_.file("notify.sock"));
    ASSERT_TRUE(socket.ok());
    AgentOptions options = watched(socket, "2000000");
    options.own_network = true;
    AgentProcess *agent = start_agent(options);
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(agent->wait_for_line("Failed to connect to RabbitMQ server", 15s)) << agent->dump();
    std::optional<Clock::time_point> retrying = wait_status(socket, "connecting to broker, ", 5s);
    ASSERT_TRUE(retrying) << statuses(socket);
    std::this_thread::sleep_for(6s);  // past the next attempt
    // Never the 5 s between two attempts; within the window, however busy the machine.
    EXPECT_LT(longest_gap(socket.messages(), "WATCHDOG=1", *retrying, Clock::now()), 2000ms) << statuses(socket);
    EXPECT_GE(agent->count("Failed to connect to RabbitMQ server"), 2u) << agent->dump();

    BrokerLink link(sandbox_.broker_socket());
    ASSERT_TRUE(link.start()) << link.error();
    ASSERT_TRUE(agent->wait_for_line("Connected to RabbitMQ server", 15s)) << agent->dump();
    EXPECT_TRUE(wait_status(socket, "connected, ", 5s)) << statuses(socket);
}

// The longest a callback holds the broker thread is a 10 s GPIO pulse: under the unit's
// own WatchdogSec= the keep-alives go on throughout.
TEST_F(NotifyE2e, TenSecondPulseWithinTheUnitsWatchdog) {
    const int64_t usec = unit_watchdog_usec();
    ASSERT_GT(usec, 0) << "no WatchdogSec= in packaging/talvik-agent.service";
    {
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        db.add_output(0, 1, "Pump", 0);
    }
    NotifySocket socket(sandbox_.file("notify.sock"));
    ASSERT_TRUE(socket.ok());
    AgentProcess *agent = start_agent(watched(socket, std::to_string(usec)));
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(agent->wait_for_line("Connected to RabbitMQ server", 15s)) << agent->dump();
    ASSERT_TRUE(wait_status(socket, "connected, ", 10s)) << statuses(socket);

    std::unique_ptr<BrokerClient> commands = new_client();
    ASSERT_TRUE(commands->publish(kQueueGpioCommand,
                                  R"({"message_type":"gpio_command","system_type":"generic_board","data":)"
                                  R"({"output_id":0,"state":true,"action_type":"pulse","pulse_duration_ms":10000}})"));
    ASSERT_TRUE(agent->wait_for_line("Starting pulse on GPIO output 0: HIGH for 10000ms", 10s)) << agent->dump();
    Clock::time_point began = Clock::now();
    ASSERT_TRUE(agent->wait_for_line("Pulse completed on GPIO output 0", 15s)) << agent->dump();
    Clock::time_point ended = Clock::now();
    EXPECT_GE(ended - began, 9500ms);
    // Looks are a second apart: keep-alives every second or so, never the pulse's 10 s.
    EXPECT_LE(longest_gap(socket.messages(), "WATCHDOG=1", began, ended), 3000ms) << statuses(socket);
    EXPECT_EQ(agent->count("Health: every thread is making progress again"), 0u) << agent->dump();
}
