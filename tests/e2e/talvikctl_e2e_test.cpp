// talvikctl against the real agent and broker: `watch --once` shows the reading that
// `talvik-boardsim` set, `watch` draws a channel's trend, `send` reaches the agent's
// queues, `listen` prints what arrives,
// and usage errors and an unreachable virtual host give their exit statuses; `fleet
// status` reads a (fake) rabbitmqctl's answers.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "support/agent_launcher.h"
#include "support/capture.h"
#include "support/db_fixture.h"
#include "support/e2e_fixture.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

int boardsim(const AgentSandbox &sandbox, std::vector<std::string> args) {
    args.insert(args.begin(), {harness_paths().boardsim_cli, "--state", sandbox.state_file()});
    std::string output;
    int status = run_program(args, &output);
    EXPECT_EQ(status, 0) << output;
    return status;
}

}  // namespace

using TalvikctlE2e = AgentE2eTest;

// `watch --once` prints the next report as a table; a converter reading changed with
// the simulator's CLI shows up in a later one.
TEST_F(TalvikctlE2e, WatchShowsTheReadingSetWithBoardsim) {
    ASSERT_FALSE(harness_paths().talvikctl.empty()) << "run through ctest";
    {
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        db.add_channel(3, 1, "Probe", "V", 1);
    }
    boardsim(sandbox_, {"set-adc", "3", "321"});
    ASSERT_NE(start_agent(), nullptr);

    // The row of channel 3 with its raw and calibrated value (linear 1, 0: the same).
    auto shows = [&](const char *reading, std::string *table) {
        std::regex row(std::string(R"((^|\n)  3  Probe +yes +)") + reading + " +" + reading + R"(  V\n)");
        for (int attempt = 0; attempt < 10; ++attempt) {
            EXPECT_EQ(run_talvikctl(vhost_.name(), {"watch", "--once"}, table), 0) << *table;
            if (std::regex_search(*table, row)) return true;
        }
        return false;
    };
    std::string table;
    EXPECT_TRUE(shows("321\\.00", &table)) << table;
    EXPECT_NE(table.find(" id  channel            en         raw        value  units\n"), std::string::npos) << table;
    // A channel the database leaves out: unnamed and disabled.
    EXPECT_NE(table.find("\n  4  -                  no         0.00         0.00\n"), std::string::npos) << table;
    EXPECT_NE(table.find("(no faults configured)"), std::string::npos) << table;

    boardsim(sandbox_, {"set-adc", "3", "654"});
    EXPECT_TRUE(shows("654\\.00", &table)) << table;
}

// Watching on, each report's table has the channel's trend of the last minute beside it;
// into a pipe it is drawn as digits, from 0 at the lowest value of the minute to 7 at
// the highest.
TEST_F(TalvikctlE2e, WatchDrawsTheTrendOfTheLastMinute) {
    ASSERT_FALSE(harness_paths().talvikctl.empty()) << "run through ctest";
    {
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        db.add_channel(3, 1, "Probe", "V", 1);
    }
    sandbox_.board()->readings[3].store(100);
    ASSERT_NE(start_agent(), nullptr);
    std::atomic<bool> done{false};
    std::thread rising([&] {
        // Up by 100 every half second, while the watch runs.
        for (uint32_t reading = 100; !done.load() && reading <= 900; reading += 100) {
            sandbox_.board()->readings[3].store(reading);
            std::this_thread::sleep_for(500ms);
        }
    });
    std::string output;
    int status = run_talvikctl(vhost_.name(), {"watch", "--timeout", "5"}, &output);
    done.store(true);
    rising.join();
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(" id  channel            en         raw        value  trend (last min)  units\n"),
              std::string::npos)
        << output;
    // The last table's row of channel 3: the sparkline runs from the lowest to the highest.
    std::smatch row;
    std::string last = output.substr(output.rfind("talvik-agent status"));
    ASSERT_TRUE(std::regex_search(last, row, std::regex(R"(\n  3  Probe +yes +[0-9.]+ +[0-9.]+  ([0-7 ]{16})  V\n)")))
        << last;
    // Five seconds of a minute fill the last spans; the value rose all along.
    std::string levels;
    for (char c : std::string(row[1])) if (c != ' ') levels += c;
    ASSERT_GE(levels.size(), 2u) << row[1];
    EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end())) << row[1];
    EXPECT_LT(levels.front(), levels.back()) << row[1];
    EXPECT_EQ(std::string(row[1]).find_last_not_of(' '), 15u) << "the newest span is the rightmost: " << row[1];
}

// `send` publishes to the agent's queues (a message on "reboot" shuts the agent down
// and runs the fake reboot) and to any other queue; `listen` prints messages indented or
// raw, and takes status reports from agent_data without consuming anyone else's.
TEST_F(TalvikctlE2e, SendAndListen) {
    ASSERT_FALSE(harness_paths().talvikctl.empty()) << "run through ctest";
    std::string output;

    struct Case {
        std::vector<std::string> send;  // arguments after "send"
        std::vector<std::string> listen_options;
        std::string printed;
    } cases[] = {
        {{"talvikctl-queue", "{\"command\":\"set\",\"pin\":2}"}, {}, "{\n\t\"command\":\t\"set\",\n\t\"pin\":\t2\n}\n"},
        {{"talvikctl-queue", "{\"command\":\"set\",\"pin\":2}"}, {"--raw"}, "{\"command\":\"set\",\"pin\":2}\n"},
        {{"--raw", "talvikctl-queue", "not json"}, {}, "not json\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.printed);
        std::vector<std::string> send = {"send"};
        send.insert(send.end(), c.send.begin(), c.send.end());
        ASSERT_EQ(run_talvikctl(vhost_.name(), send, &output), 0) << output;
        std::vector<std::string> listen = {"listen", "talvikctl-queue", "--once", "--timeout", "5"};
        listen.insert(listen.end(), c.listen_options.begin(), c.listen_options.end());
        ASSERT_EQ(run_talvikctl(vhost_.name(), listen, &output), 0) << output;
        EXPECT_EQ(output, c.printed);
    }
    // Nothing left: listening again times out with status 1.
    EXPECT_EQ(run_talvikctl(vhost_.name(), {"listen", "talvikctl-queue", "--once", "--timeout", "1"}, &output), 1);

    ASSERT_NE(start_agent(), nullptr);
    ASSERT_EQ(run_talvikctl(vhost_.name(), {"listen", "agent_data", "--raw", "--count", "2", "--timeout", "10"}, &output),
              0)
        << output;
    std::vector<std::string> reports = split_lines(output);
    ASSERT_EQ(reports.size(), 2u) << output;
    for (const std::string &report : reports) {
        EXPECT_EQ(report.rfind("{\"timestamp\":", 0), 0u) << report;
        EXPECT_NE(report.find(",\"message_type\":\"system_status\"}"), std::string::npos) << report;
    }
    // The test's own listener on agent_data still gets its reports.
    EXPECT_TRUE(next_report(10s));

    ASSERT_EQ(run_talvikctl(vhost_.name(), {"send", "--raw", "reboot", ""}, &output), 0) << output;
    EXPECT_TRUE(agent_->wait_for_line("Rebooting system...", 15s)) << agent_->dump();
    ASSERT_TRUE(agent_->wait_exit(20s)) << agent_->dump();
    EXPECT_EQ(sandbox_.fake_calls("reboot").size(), 1u);
}

// Exit statuses: 0 for help, 2 for usage errors (with a pointer to --help), 1 when the
// broker refuses (an unknown virtual host).
TEST_F(TalvikctlE2e, UsageErrorsAndRefusals) {
    ASSERT_FALSE(harness_paths().talvikctl.empty()) << "run through ctest";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *output;  // part of what is printed
    } cases[] = {
        {{"--help"}, 0, "Usage: talvikctl [--vhost NAME] COMMAND"},
        {{"watch", "--help"}, 0, "Usage: talvikctl watch"},
        {{"send", "--help"}, 0, "Usage: talvikctl send"},
        {{"listen", "--help"}, 0, "Usage: talvikctl listen"},
        {{"frobnicate"}, 2, "unknown command frobnicate"},
        {{"send", "some-queue"}, 2, "needs a queue and a message"},
        {{"send", "some-queue", "{\"unterminated\":"}, 2, "not JSON"},
        {{"listen", "--count", "0", "some-queue"}, 2, "bad --count"},
        {{"watch", "--timeout", "soon"}, 2, "bad --timeout"},
        {{"listen"}, 2, "needs a queue"},
        {{"--vhost", "talvik-no-such-vhost", "listen", "some-queue", "--timeout", "1"}, 1, "cannot log in"},
        {{"watch", "--once", "--timeout", "1"}, 1, "no status report within 1 s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        std::string output;
        EXPECT_EQ(run_talvikctl(vhost_.name(), c.args, &output), c.status) << output;
        EXPECT_NE(output.find(c.output), std::string::npos) << output;
        if (c.status == 2) {
            EXPECT_NE(output.find("--help"), std::string::npos) << output;
        }
    }
}

// `fleet status` reads rabbitmqctl's JSON from its standard output only: a warning on its
// standard error (with a "[" in it) does not hide the link. A failing rabbitmqctl's own
// words are shown.
TEST(TalvikctlFleetStatus, ReadsRabbitmqctlsOutputApartFromItsWarnings) {
    ASSERT_FALSE(harness_paths().talvikctl.empty()) << "run through ctest";
    TempDir dir;
    const std::string fake = dir.file("rabbitmqctl");
    const std::string script =
        "#!/bin/sh\n"
        "echo 'Warning: [deprecated] a warning of the tool' >&2\n"
        "if [ -e " + dir.file("fail") + " ]; then echo 'Error: the node is down' >&2; exit 69; fi\n"
        "case \"$*\" in\n"
        "  *list_parameters*) echo '[{\"component\":\"shovel\",\"name\":\"talvik-uplink\",\"value\":"
        "\"{\\\"dest-uri\\\":\\\"amqp://central.example\\\",\\\"dest-exchange\\\":\\\"talvik.fleet\\\"}\"}]' ;;\n"
        "  *shovel_status*) echo '[{\"vhost\":\"/\",\"name\":\"talvik-uplink\",\"state\":\"running\"}]' ;;\n"
        "  *list_queues*) echo '[{\"name\":\"talvik.uplink\",\"messages\":3}]' ;;\n"
        "esac\n";
    {
        std::ofstream out(fake);
        out << script;
    }
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    const std::vector<std::pair<std::string, std::string>> env = {{"TALVIK_RABBITMQCTL", fake},
                                                                  {"TALVIK_BROKER_VHOST", "/"}};
    const std::vector<std::string> command = {harness_paths().talvikctl, "fleet", "status", "--env-file",
                                              dir.file("fleet.env")};

    std::string output;
    EXPECT_EQ(run_with_env(command, env, &output), 0) << output;
    EXPECT_NE(output.find("central broker: amqp://central.example, exchange \"talvik.fleet\""), std::string::npos)
        << output;
    EXPECT_NE(output.find("talvik-uplink                running"), std::string::npos) << output;
    EXPECT_NE(output.find("copies waiting for the uplink: 3"), std::string::npos) << output;
    EXPECT_EQ(output.find("Warning: [deprecated]"), std::string::npos) << output;

    { std::ofstream(dir.file("fail")) << "1"; }
    EXPECT_NE(run_with_env(command, env, &output), 0) << output;
    EXPECT_NE(output.find("(rabbitmqctl exit status 69)"), std::string::npos) << output;
    EXPECT_NE(output.find("Error: the node is down"), std::string::npos) << output;
}
