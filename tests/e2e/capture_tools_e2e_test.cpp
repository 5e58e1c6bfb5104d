// The desk's side of captures against the real broker and the real agent: `talvikctl
// capture list`, `show` and `save` read the captures waiting in "agent_capture" without
// taking any (and in the order they came), `save --remove` takes the one saved, through a
// central broker (--url --board) the board's copies are kept in a queue of their own; and
// a capture replayed into the simulator (`talvik-boardsim replay`) makes the agent raise
// the same faults, in the same order, at the same places in the signal.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fault/fault_condition.h"
#include "support/agent_launcher.h"
#include "support/broker_client.h"
#include "support/broker_vhost.h"
#include "support/capture_fixture.h"
#include "support/e2e_fixture.h"
#include "support/replay_scenario.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *kQueue = "agent_capture";

// A capture of one second of a channel stepping over a fault's threshold.
std::string capture_body(const std::string &id) {
    TestCapture c;
    c.id = id;
    c.board = "board-17";
    c.sweep_time_us = test_sweep_times(4000);
    TestCaptureChannel ch;
    ch.id = 3;
    ch.name = "Probe";
    ch.units = "V";
    for (uint32_t i = 0; i < 4000; i++) ch.raw.push_back(static_cast<int16_t>(i < 2000 ? 100 : 900));
    c.channels = {ch};
    c.triggers = {test_fault_trigger(2010, 4, "Probe high", true, true, 3, OP_GREATER_THAN, 0, 500, 0, 0)};
    return test_capture_body(c);
}

// Waits until `queue` holds `count` ready messages (a channel that closed puts its
// unacknowledged messages back at once, but the count may lag a moment).
bool queue_holds(const std::string &vhost, const std::string &queue, int64_t count) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        BrokerClient client(vhost);
        if (client.message_count(queue) == count) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

int talvikctl(const std::string &vhost, std::vector<std::string> args, std::string *output) {
    return run_talvikctl(vhost, std::move(args), output);
}

}  // namespace

TEST(CaptureToolsE2e, ListShowAndSaveTakeNothingFromTheQueue) {
    ASSERT_FALSE(harness_paths().talvikctl.empty()) << "run through ctest";
    BrokerVhost vhost;
    ASSERT_TRUE(vhost.ok()) << vhost.error();
    const std::string first = capture_body("20261215T052345.123Z-1"), second = capture_body("20261215T052350.500Z-2");
    {
        BrokerClient client(vhost.name());
        client.delete_queue(kQueue);
        ASSERT_TRUE(client.declare_queue(kQueue)) << client.error();
        ASSERT_TRUE(client.publish(kQueue, first));
        ASSERT_TRUE(client.publish(kQueue, "not a capture"));
        ASSERT_TRUE(client.publish(kQueue, second));
    }
    ASSERT_TRUE(queue_holds(vhost.name(), kQueue, 3));

    std::string output;
    ASSERT_EQ(talvikctl(vhost.name(), {"capture", "list"}, &output), 0) << output;
    EXPECT_EQ(output.rfind("3 captures waiting in agent_capture (none taken):\ncapture ", 0), 0u) << output;
    const size_t one = output.find("\n20261215T052345.123Z-1         fault 4 \"Probe high\" activated "),
                 junk = output.find("\n(a message of 13 bytes that is not a capture: "),
                 two = output.find("\n20261215T052350.500Z-2 ");
    ASSERT_NE(one, std::string::npos) << output;
    ASSERT_NE(junk, std::string::npos) << output;
    ASSERT_NE(two, std::string::npos) << output;
    EXPECT_TRUE(one < junk && junk < two) << "in the order they came:\n" << output;
    ASSERT_TRUE(queue_holds(vhost.name(), kQueue, 3)) << "list took something";

    TempDir dir;
    ASSERT_EQ(talvikctl(vhost.name(), {"capture", "save", "latest", dir.file("latest.json")}, &output), 0) << output;
    EXPECT_EQ(read_file(dir.file("latest.json")), second);
    EXPECT_EQ(output, "Saved capture 20261215T052350.500Z-2 (" + std::to_string(second.size()) + " bytes) to " +
                          dir.file("latest.json") + ".\n");
    ASSERT_EQ(talvikctl(vhost.name(), {"capture", "show", "20261215T052345.123Z-1", "--csv", dir.file("one.csv")},
                        &output),
              0)
        << output;
    EXPECT_EQ(output.rfind("capture 20261215T052345.123Z-1 of board \"board-17\"\n", 0), 0u) << output;
    EXPECT_NE(output.find("CSV: " + dir.file("one.csv") + " (4000 rows)\n"), std::string::npos) << output;
    EXPECT_EQ(read_file(dir.file("one.csv")).rfind("sweep,t_s,time_utc,ch3_reading,ch3_avg,ch3_value\n0,", 0), 0u);
    // The saved file is a capture for every command.
    ASSERT_EQ(talvikctl(vhost.name(), {"capture", "show", dir.file("latest.json")}, &output), 0) << output;
    EXPECT_EQ(output.rfind("capture 20261215T052350.500Z-2 of board \"board-17\"\n", 0), 0u) << output;
    ASSERT_TRUE(queue_holds(vhost.name(), kQueue, 3)) << "show or save took something";

    ASSERT_EQ(talvikctl(vhost.name(), {"capture", "save", "20261215T052345.123Z-1", dir.file("one.json"), "--remove"},
                        &output),
              0)
        << output;
    EXPECT_NE(output.find(", and removed it from agent_capture.\n"), std::string::npos) << output;
    EXPECT_EQ(read_file(dir.file("one.json")), first);
    ASSERT_TRUE(queue_holds(vhost.name(), kQueue, 2));
    ASSERT_EQ(talvikctl(vhost.name(), {"capture", "list"}, &output), 0) << output;
    EXPECT_EQ(output.find("20261215T052345.123Z-1"), std::string::npos) << output;

    EXPECT_EQ(talvikctl(vhost.name(), {"capture", "show", "20261215T052345.123Z-1"}, &output), 1) << output;
    EXPECT_NE(output.find("no capture 20261215T052345.123Z-1 waiting in agent_capture"), std::string::npos) << output;
    EXPECT_EQ(talvikctl(vhost.name(), {"capture", "show"}, &output), 2) << output;
    EXPECT_EQ(talvikctl(vhost.name(), {"capture", "frobnicate"}, &output), 2) << output;

    {
        BrokerClient client(vhost.name());
        ASSERT_TRUE(client.delete_queue(kQueue)) << client.error();
    }
    ASSERT_EQ(talvikctl(vhost.name(), {"capture", "list"}, &output), 0) << output;
    EXPECT_EQ(output, "No captures: there is no queue agent_capture yet (the agent makes it with its first capture).\n");
}

// The shared broker plays the central one: talvikctl makes the board's queue of captures
// the first time, bound to the board's copies only; the copies that come after are kept.
TEST(CaptureToolsE2e, ThroughTheCentralBrokerTheBoardsCopiesAreKept) {
    ASSERT_FALSE(harness_paths().talvikctl.empty()) << "run through ctest";
    BrokerVhost vhost;
    ASSERT_TRUE(vhost.ok()) << vhost.error();
    const std::string url = "amqp://guest:guest@127.0.0.1:5672/" + vhost.name();
    {
        BrokerClient client(vhost.name());
        client.delete_queue("talvik.captures.board-17");
    }
    std::string output;
    ASSERT_EQ(talvikctl(vhost.name(), {"--url", url, "--board", "board-17", "capture", "list"}, &output), 0) << output;
    EXPECT_NE(output.find("made the central queue talvik.captures.board-17: the board's captures are kept there from "
                          "now on (the last 20, at most 32 MiB)\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("0 captures waiting in talvik.captures.board-17 (none taken):\n"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("guest:guest"), std::string::npos) << "the URL's password was printed: " << output;
    {
        BrokerClient client(vhost.name());
        ASSERT_TRUE(client.publish_to_exchange("talvik.fleet", "board-17.agent_capture",
                                               capture_body("20261215T052345.123Z-7")));
        ASSERT_TRUE(client.publish_to_exchange("talvik.fleet", "board-18.agent_capture",
                                               capture_body("20261215T052345.123Z-8")));
        ASSERT_TRUE(client.publish_to_exchange("talvik.fleet", "board-17.agent_fault", "{}"));
    }
    ASSERT_TRUE(queue_holds(vhost.name(), "talvik.captures.board-17", 1));
    ASSERT_EQ(talvikctl(vhost.name(), {"--url", url, "--board", "board-17", "capture", "list"}, &output), 0) << output;
    EXPECT_EQ(output.find("made the central queue"), std::string::npos) << output;
    EXPECT_NE(output.find("1 capture waiting in talvik.captures.board-17 (none taken):\n"), std::string::npos)
        << output;
    EXPECT_NE(output.find("\n20261215T052345.123Z-7 "), std::string::npos) << output;
    TempDir dir;
    ASSERT_EQ(talvikctl(vhost.name(), {"--url", url, "--board", "board-17", "capture", "save", "latest",
                                       dir.file("c.json")},
                        &output),
              0)
        << output;
    EXPECT_EQ(read_file(dir.file("c.json")), capture_body("20261215T052345.123Z-7"));
    EXPECT_EQ(talvikctl(vhost.name(), {"--url", url, "--board", "*", "capture", "list"}, &output), 1) << output;
    EXPECT_NE(output.find("captures are kept per board: --board ID, not *"), std::string::npos) << output;
    BrokerClient client(vhost.name());
    client.delete_queue("talvik.captures.board-17");
    client.delete_exchange("talvik.fleet");
}

// The longest time from one sweep to the next among `times` (0 for fewer than two).
int64_t longest_step_us(const std::vector<uint32_t> &times) {
    int64_t longest = 0;
    for (size_t i = 1; i < times.size(); i++) longest = std::max<int64_t>(longest, int64_t{times[i]} - times[i - 1]);
    return longest;
}

// One round's original run and replay, side by side (see the test below).
void compare_rounds(const ReplayRun &first, const ReplayRun &second, const std::string &original,
                    const std::string &replayed, const std::string &db) {
    // The same faults, in the same order, as the agent's own rules find them in what each
    // agent read: every fault of the configuration, several times.
    const ReplayComparison c = compare_replay(first, second, original, replayed, db);
    EXPECT_EQ(c.raised_second, c.raised_first) << first.cli_output << second.cli_output;
    EXPECT_EQ(c.made_first, c.raised_first);
    EXPECT_EQ(c.made_second, c.raised_second);
    for (const char *fault : {"1+ ", "1- ", "2+ ", "2- ", "3+ ", "3- "})
        EXPECT_NE(c.raised_first.find(fault), std::string::npos) << fault << " in " << c.raised_first;
    ASSERT_EQ(c.events.size(), first.noticed.size());
    ASSERT_GT(c.sweep_us, 0u);

    for (size_t k = 0; k < c.events.size(); k++) {
        const ReplayedEvent &e = c.events[k];
        SCOPED_TRACE("event " + std::to_string(k) + " of " + c.raised_first);
        // The goal is 2 sweeps (bench/replay_bench.cpp measures it); one more here for the
        // readings a slightly slower agent skips without a pause.
        EXPECT_LE(std::llabs(e.made_second_us - e.made_first_us), 3 * int64_t{c.sweep_us} + e.lost_us)
            << "original at " << e.made_first_us << " us, replayed at " << e.made_second_us << " us";
        // Noticed by a detection pass (every 10 ms, so within one, or two with the door's
        // delay) after the place in the signal; a loaded machine holds the detection thread
        // and the agent's output up now and then.
        const int64_t passes_us = (e.fault_id == 3 ? 2 : 1) * 10000 + 100000;
        for (const auto &[made, noticed] :
             {std::pair{e.made_first_us, e.noticed_first_us}, {e.made_second_us, e.noticed_second_us}}) {
            EXPECT_GE(noticed - made, -int64_t{c.sweep_us}) << "noticed before it happened";
            EXPECT_LE(noticed - made, passes_us);
        }
    }
}

using CaptureReplayE2e = AgentBusTimeE2eTest;

// The original run: the agent on the simulator reads a signal played into it, and the
// simulator records exactly what it read, sweep by sweep, at its times (the capture of
// that run). The replay: a fresh agent with the same configuration on that capture. Both
// raise the same faults in the same order; each fault's place in the signal (the sweep
// whose reading made it, as the agent's own rules find it in what each agent read) is
// within a few sweeps of the original's (the goal, 2, is measured by bench/replay_bench.cpp),
// plus whatever time either agent lost to pauses of its own among the readings that
// decided it (on a loaded machine the cycle is not always on time, and a reading not taken
// is not averaged); and each agent noticed each fault within its detection passes of that
// place.
//
// A machine that holds an agent up for tens of milliseconds at a stretch takes readings
// from it that no replay can give back: the signal's features lie 50 ms apart, and windows
// of 4 and 8 readings filled after such a stall can change their order. Such a round says
// nothing about the replay; the test tries again (at most three rounds) and skips, saying
// so, only when every round was held up so.
TEST_P(CaptureReplayE2e, ACaptureReplayedRaisesTheSameFaults) {
    ASSERT_FALSE(harness_paths().talvikctl.empty()) << "run through ctest";
    const std::string db = sandbox_.db_dir() + "/talvik.db";
    write_replay_test_database(db);
    const std::string signal = sandbox_.file("signal.json"), original = sandbox_.file("original.json"),
                      replayed = sandbox_.file("replayed.json");
    {
        std::ofstream out(signal, std::ios::binary);
        out << test_capture_body(replay_test_signal());
    }

    constexpr int64_t kStallUs = 20000;
    std::string stalls;
    for (int round = 1; round <= 3; round++) {
        ASSERT_NE(start_agent(bus_time_options()), nullptr);
        const ReplayRun first = replay_into_agent(sandbox_, *agent_, signal, original);
        ASSERT_TRUE(first.ok) << first.error;
        ASSERT_TRUE(agent_->send_signal(SIGINT));
        ASSERT_TRUE(agent_->wait_exit(20s)) << agent_->dump();

        ASSERT_NE(start_agent(bus_time_options()), nullptr);
        const ReplayRun second = replay_into_agent(sandbox_, *agent_, original, replayed);
        ASSERT_TRUE(second.ok) << second.error;
        ASSERT_TRUE(agent_->send_signal(SIGINT));
        ASSERT_TRUE(agent_->wait_exit(20s)) << agent_->dump();

        const int64_t stall = std::max(longest_step_us(capture_sweep_times(original)),
                                       longest_step_us(capture_sweep_times(replayed)));
        if (stall > kStallUs) {
            stalls += " " + std::to_string(stall) + " us";
            continue;
        }
        compare_rounds(first, second, original, replayed, db);
        return;
    }
    GTEST_SKIP() << "in every round the machine held an agent up for more than " << kStallUs
                 << " us at a stretch (the longest:" << stalls << "): no round to judge the replay by";
}

INSTANTIATE_TEST_SUITE_P(BusTime, CaptureReplayE2e, ::testing::ValuesIn(kBusTimes), bus_time_name);


