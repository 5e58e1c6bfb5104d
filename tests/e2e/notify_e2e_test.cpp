// The agent under a stand-in for systemd: a notification socket the test binds, named by
// NOTIFY_SOCKET, with WATCHDOG_USEC and WATCHDOG_PID set as systemd sets them for a unit
// with WatchdogSec=. READY=1 comes once the main loop starts, WATCHDOG=1 while the
// acquisition cycle, the detection thread and the broker thread all progress, none while
// the cycle is stuck (a simulated converter transfer that holds it for a second, sixteen
// times a sweep), again once it runs; STOPPING=1 at the orderly shutdown. READY=1 comes
// only once the broker client consumes the agent's queues. A broker thread retrying its
// connection still counts as progressing while it makes attempts, but not once it is
// blocked between them (writing its line to an output that no longer drains). A 10 s
// GPIO pulse, which holds the broker thread that long, keeps the keep-alives coming under
// the unit's own WatchdogSec= and under one of 2 s; a callback that hangs beyond its bound
// stops them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A pipe for the agent's standard output, which the test reads (or lets fill up).
class OutputPipe {
  public:
    OutputPipe() {
        if (pipe2(fds_, O_CLOEXEC) != 0) return;
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        fcntl(fds_[0], F_SETPIPE_SZ, 4096);  // the smallest: it fills with one page
    }
    ~OutputPipe() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    OutputPipe(const OutputPipe &) = delete;
    OutputPipe &operator=(const OutputPipe &) = delete;

    bool ok() const { return fds_[0] >= 0; }
    int write_end() const { return fds_[1]; }
    // Reads what is there; the whole text read so far.
    const std::string &drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<size_t>(n));
        return text_;
    }
    // Drains until `line` has come `count` times in all; false on time-out.
    bool wait_for_line(const std::string &line, size_t count, std::chrono::milliseconds timeout) {
        Clock::time_point deadline = Clock::now() + timeout;
        while (true) {
            size_t seen = 0;
            for (size_t at = drain().find(line + "\n"); at != std::string::npos; at = text_.find(line + "\n", at + 1))
                seen += at == 0 || text_[at - 1] == '\n';
            if (seen >= count) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Fills the pipe, through a description of its own that does not block, so that the
    // next line the agent writes blocks it. false when that did not work.
    bool fill() {
        std::string path = "/proc/self/fd/" + std::to_string(fds_[1]);
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        char block[512] = {};
        bool full = false;
        for (int i = 0; i < 1000 && !full; i++) full = write(fd, block, sizeof block) < 0 && errno == EAGAIN;
        close(fd);
        return full;
    }

  private:
    int fds_[2] = {-1, -1};
    std::string text_;
};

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
    ASSERT_TRUE(commands->publish(kQueueGpioCommand, gpio_pulse_command(0, 10000)));
    ASSERT_TRUE(agent->wait_for_line("Starting pulse on GPIO output 0: HIGH for 10000ms", 10s)) << agent->dump();
    Clock::time_point began = Clock::now();
    ASSERT_TRUE(agent->wait_for_line("Pulse completed on GPIO output 0", 15s)) << agent->dump();
    Clock::time_point ended = Clock::now();
    EXPECT_GE(ended - began, 9500ms);
    // Looks are a second apart: keep-alives every second or so, never the pulse's 10 s.
    EXPECT_LE(longest_gap(socket.messages(), "WATCHDOG=1", began, ended), 3000ms) << statuses(socket);
    EXPECT_EQ(agent->count("Health: every thread is making progress again"), 0u) << agent->dump();
}

// READY=1 tells systemd that the units ordered after the agent may start and send it
// commands: by then the broker client runs and the agent's four queues are consumed. The
// service manager here is too busy to read (its socket full), so the agent stays in its
// READY=1 send; meanwhile the broker thread must already consume every queue.
TEST_F(NotifyE2e, ReadyComesOnceTheBrokerClientConsumesTheQueues) {
    NotifySocket socket(sandbox_.file("notify.sock"));
    ASSERT_TRUE(socket.ok());
    ASSERT_TRUE(socket.hold());
    AgentProcess *agent = start_agent(watched(socket, "2000000"));
    ASSERT_NE(agent, nullptr);
    const char *queues[] = {kQueueFwUpdateCmd, kQueueReboot, kQueueAgentUpdate, kQueueGpioCommand};
    std::string counts;
    auto consumed = [&] {
        counts.clear();
        bool all = true;
        for (const char *queue : queues) {
            std::unique_ptr<BrokerClient> probe = new_client();  // a failed look ends its channel
            int64_t consumers = probe->consumer_count(queue);
            counts += std::string(queue) + ": " + std::to_string(consumers) + " consumers; ";
            all = all && consumers >= 1;  // consumed once by the connect sequence, once more by the
                                               // queued subscribe request
        }
        return all;
    };
    Clock::time_point deadline = Clock::now() + 15s;
    while (!consumed() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    bool consumed_before_ready = consumed();
    bool ready_before = socket.wait_for_assignment("READY=1", 0ms);
    socket.release();
    ASSERT_TRUE(socket.wait_for_assignment("READY=1", 10s)) << statuses(socket) << agent->dump();

    EXPECT_TRUE(consumed_before_ready) << "READY=1 was sent before the broker client consumed the agent's queues ("
                                       << counts << ")\n"
                                       << agent->dump();
    EXPECT_FALSE(ready_before);
    std::vector<NotifyMessage> from_agent;
    for (const NotifyMessage &message : socket.messages())
        if (message.sender == agent->pid()) from_agent.push_back(message);
    ASSERT_FALSE(from_agent.empty());
    EXPECT_TRUE(from_agent.front().has("READY=1")) << statuses(socket);
    EXPECT_EQ(std::count_if(from_agent.begin(), from_agent.end(), [](const NotifyMessage &m) { return m.has("READY=1"); }),
              1);
}

// An installation's WatchdogSec=2s: a 10 s pulse holds the broker thread five windows
// long, within its bound, so the keep-alives go on throughout, well within the window.
TEST_F(NotifyE2e, TenSecondPulseUnderATwoSecondWatchdog) {
    {
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        db.add_output(0, 1, "Pump", 0);
    }
    NotifySocket socket(sandbox_.file("notify.sock"));
    ASSERT_TRUE(socket.ok());
    AgentProcess *agent = start_agent(watched(socket, "2000000"));
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(agent->wait_for_line("Connected to RabbitMQ server", 15s)) << agent->dump();
    ASSERT_TRUE(wait_status(socket, "connected, ", 10s)) << statuses(socket);

    std::unique_ptr<BrokerClient> commands = new_client();
    ASSERT_TRUE(commands->publish(kQueueGpioCommand, gpio_pulse_command(0, 10000)));
    ASSERT_TRUE(agent->wait_for_line("Starting pulse on GPIO output 0: HIGH for 10000ms", 10s)) << agent->dump();
    Clock::time_point began = Clock::now();
    ASSERT_TRUE(agent->wait_for_line("Pulse completed on GPIO output 0", 15s)) << agent->dump();
    Clock::time_point ended = Clock::now();
    std::chrono::milliseconds gap = longest_gap(socket.messages(), "WATCHDOG=1", began, ended);
    fprintf(stderr, "figures: 10 s pulse, WatchdogSec=2s: longest gap between keep-alives %lld ms\n",
            static_cast<long long>(gap.count()));

    EXPECT_GE(ended - began, 9500ms);
    EXPECT_LT(gap, 1000ms) << statuses(socket);
    EXPECT_EQ(agent->text().find("Warning: health: "), std::string::npos) << agent->dump();
}

// A GPIO command whose output write never returns (the simulator holds it, as a stuck
// driver would) holds the broker thread beyond the callback bound: within the bound it
// still counts as progressing, beyond it the thread is named stuck and no keep-alive goes
// out. The write holds the board's output lock, so the acquisition cycle, which reads
// the inputs under it, is stuck at once. Released, everything goes on.
TEST_F(NotifyE2e, ACallbackThatHangsBeyondItsBoundStopsTheKeepAlives) {
    {
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        db.add_output(0, 1, "Pump", 0);
    }
    NotifySocket socket(sandbox_.file("notify.sock"));
    ASSERT_TRUE(socket.ok());
    AgentProcess *agent = start_agent(watched(socket, "2000000"));
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(wait_status(socket, "connected, ", 15s)) << statuses(socket) << agent->dump();

    sandbox_.board()->output_hold.store(1);
    std::unique_ptr<BrokerClient> commands = new_client();
    ASSERT_TRUE(commands->publish(kQueueGpioCommand, gpio_pulse_command(0, 100)));
    ASSERT_TRUE(agent->wait_for_line("Starting pulse on GPIO output 0: HIGH for 100ms", 10s)) << agent->dump();
    Clock::time_point began = Clock::now();

    // Within the bound (the longest pulse and 5 s): the cycle is stuck, the broker thread not.
    std::optional<Clock::time_point> cycle_stuck = wait_status(socket, "NOT HEALTHY (no progress: ", 10s, began);
    ASSERT_TRUE(cycle_stuck) << statuses(socket);
    std::this_thread::sleep_for(std::chrono::milliseconds(kQueueCallbackBoundMs) - (Clock::now() - began) - 2s);
    std::string within;
    for (const NotifyMessage &message : socket.messages())
        if (message.at >= *cycle_stuck && !message.value("STATUS").empty()) within = message.value("STATUS");
    EXPECT_NE(within.find("acquisition cycle "), std::string::npos) << within;
    EXPECT_EQ(within.find("broker thread"), std::string::npos) << within;

    // Beyond it the broker thread is stuck too.
    Clock::time_point bound_passed = began + std::chrono::milliseconds(kQueueCallbackBoundMs);
    bool named = socket.wait_for(
        [&](const std::vector<NotifyMessage> &all) {
            for (const NotifyMessage &message : all)
                if (message.at >= bound_passed && message.value("STATUS").find("broker thread ") != std::string::npos)
                    return true;
            return false;
        },
        10s);
    Clock::time_point checked = Clock::now();
    EXPECT_TRUE(named) << statuses(socket);
    EXPECT_EQ(count_assignment(socket.messages(), "WATCHDOG=1", *cycle_stuck + 1s, checked), 0u) << statuses(socket);

    sandbox_.board()->output_hold.store(0);
    EXPECT_TRUE(agent->wait_for_line("Pulse completed on GPIO output 0", 10s)) << agent->dump();
    EXPECT_TRUE(socket.wait_for_assignment("WATCHDOG=1", 5s, checked)) << statuses(socket);
    EXPECT_TRUE(agent->wait_for_line("Health: every thread is making progress again", 5s)) << agent->dump();
}

// The broker is unreachable and the broker thread retries every 5 s, progressing while
// it makes attempts. Then its output stops draining (a journal stream that no longer
// reads): the next "Failed to connect" line blocks it between two attempts. That is no
// progress: the keep-alives stop, and the status says which thread. Once the output
// drains again, it goes on.
TEST_F(NotifyE2e, ABrokerThreadBlockedBetweenAttemptsStopsTheKeepAlives) {
    NotifySocket socket(sandbox_.file("notify.sock"));
    ASSERT_TRUE(socket.ok());
    OutputPipe output;
    ASSERT_TRUE(output.ok());
    AgentOptions options = watched(socket, "2000000");
    options.own_network = true;
    options.vhost = vhost_.name();
    options.stdout_fd = output.write_end();
    AgentProcess agent(sandbox_, options);
    ASSERT_TRUE(agent.start()) << agent.error();
    ASSERT_TRUE(output.wait_for_line("Failed to connect to RabbitMQ server", 1, 15s)) << output.drain();
    std::optional<Clock::time_point> retrying = wait_status(socket, "connecting to broker, ", 5s);
    ASSERT_TRUE(retrying) << statuses(socket);

    ASSERT_TRUE(output.fill());
    Clock::time_point filled = Clock::now();
    std::optional<Clock::time_point> stuck = wait_status(socket, "NOT HEALTHY (no progress: broker thread ", 15s, filled);
    ASSERT_TRUE(stuck) << statuses(socket);
    std::this_thread::sleep_for(2s);
    Clock::time_point checked = Clock::now();
    EXPECT_EQ(count_assignment(socket.messages(), "WATCHDOG=1", *stuck, checked), 0u) << statuses(socket);
    // Before the line blocked it, the retrying thread kept the keep-alives coming.
    EXPECT_LT(longest_gap(socket.messages(), "WATCHDOG=1", *retrying, filled), 2000ms) << statuses(socket);

    output.drain();
    EXPECT_TRUE(socket.wait_for_assignment("WATCHDOG=1", 10s, checked)) << statuses(socket);
    EXPECT_TRUE(output.wait_for_line("Health: every thread is making progress again", 1, 10s)) << output.drain();
}
