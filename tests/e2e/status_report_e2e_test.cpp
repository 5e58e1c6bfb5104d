// The agent as a whole: start-up and shutdown lines, the status report on "agent_data"
// (exact text, key order included), simulator readings flowing through the database's
// channels into the report, and the report period. The acquisition cycle's cases run on
// the simulator's instant bus and on the board's (BusTime/.../NoBusTime and
// .../BoardBusTime), where a sweep of many channels outlasts the 250 us cycle.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "support/db_fixture.h"
#include "support/e2e_fixture.h"
#include "util/settings.h"

using namespace std::chrono_literals;

namespace {

// The exact report of the built-in default configuration, with `timestamp`.
std::string default_report(long timestamp) {
    std::string text = "{\"timestamp\":" + std::to_string(timestamp) +
                       ",\"fault_status_bits\":0,\"total_faults\":0,\"adc_channels\":[";
    for (int i = 0; i < 16; ++i) {
        text += (i ? "," : "");
        text += "{\"id\":" + std::to_string(i) + ",\"name\":\"ADC_CH_" + std::to_string(i) +
                "\",\"value\":0,\"raw_value\":0,\"units\":\"Raw\",\"enabled\":false,\"avgCount\":500,"
                "\"calibration\":{\"curveType\":\"linear\",\"coefficients\":{\"a\":1,\"b\":0,\"c\":0}}}";
    }
    for (const char *kind : {"gpio_inputs", "gpio_outputs"}) {
        const char *prefix = kind[5] == 'i' ? "INPUT_" : "OUTPUT_";
        text += std::string("],\"") + kind + "\":[";
        for (int i = 0; i < 4; ++i) {
            text += (i ? "," : "");
            text += "{\"id\":" + std::to_string(i) + ",\"name\":\"" + prefix + std::to_string(i) +
                    "\",\"state\":false,\"value\":0,\"enabled\":false,\"invert_logic\":false}";
        }
    }
    text += "],\"faults\":[],\"system_type\":\"generic_board\",\"message_type\":\"system_status\"}";
    return text;
}

// The lines of `lines` without those equal to `drop`, and how many were dropped.
std::vector<std::string> without(const std::vector<std::string> &lines, const std::string &drop, size_t *dropped) {
    std::vector<std::string> kept;
    *dropped = 0;
    for (const std::string &line : lines) {
        if (line == drop) {
            ++*dropped;
        } else {
            kept.push_back(line);
        }
    }
    return kept;
}

// True when `expected` occur in `lines` in this order (other lines may come between).
bool in_order(const std::vector<std::string> &lines, const std::vector<std::string> &expected) {
    size_t next = 0;
    for (const std::string &line : lines) {
        if (next < expected.size() && line == expected[next]) ++next;
    }
    return next == expected.size();
}

}  // namespace

using StatusReportE2e = AgentE2eTest;
// The cases whose timing depends on the bus: once per bus time of the simulated board.
using StatusReportTimingE2e = AgentBusTimeE2eTest;
INSTANTIATE_TEST_SUITE_P(BusTime, StatusReportTimingE2e, ::testing::ValuesIn(kBusTimes), bus_time_name);

// Without a database: the whole life of the agent, line by line, and a SIGINT gives the
// orderly shutdown with exit status 0.
TEST_F(StatusReportE2e, StartupAndShutdownWithoutDatabase) {
    AgentProcess *agent = start_agent();
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(next_report(10s)) << "no status report\n" << agent->dump();
    ASSERT_TRUE(agent->send_signal(SIGINT));
    std::optional<int> status = agent->wait_exit(20s);
    ASSERT_TRUE(status) << "no exit after SIGINT\n" << agent->dump();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << AgentProcess::describe_status(*status);

    // The broker thread's lines may fall anywhere after the client started.
    size_t connected = 0, heartbeat = 0;
    std::vector<std::string> lines = without(agent->lines(), "Connected to RabbitMQ server", &connected);
    lines = without(lines, "RabbitMQ heartbeat negotiated: 10 s", &heartbeat);
    EXPECT_EQ(connected, 1u);
    EXPECT_EQ(heartbeat, 1u);
    const std::vector<std::string> expected = {
        "TALVIK Agent Starting...",
        "Configuring GPIO 24",
        "Configuring GPIO 16",
        "Configuring GPIO 20",
        "Configuring GPIO 21",
        "Configuring GPIO 27",
        "Configuring GPIO 17",
        "Configuring GPIO 4",
        "Configuring GPIO 5",
        "GPIO event setup successful",
        "Initializing SPI devices",
        "Configuring SPI device /dev/spidev0.0",
        "SPI device /dev/spidev0.0 initialized successfully",
        "Configuring SPI device /dev/spidev0.1",
        "SPI device /dev/spidev0.1 initialized successfully",
        "Warning: No database found, using default configuration",
        "Initializing Generic Board System with Fault Management",
        "Loading default configuration",
        "System initialized. Starting main loop...",
        "Fault detection starting",
        "Shutting down...",
        "Cleaning up Generic Board System",
        "Generic Board System cleanup complete",
        "Cleaning up SPI devices",
        "Shutdown complete.",
    };
    EXPECT_EQ(lines, expected) << agent->dump();
    const std::vector<std::string> expected_errors = {
        "Error resolving full path for: /mnt/app/db/talvik.db",
        "Error resolving full path for: /home/talvik/backend/talvik.db",
    };
    EXPECT_EQ(agent->lines(Stream::err), expected_errors);
    EXPECT_EQ(sandbox_.board()->violations.load(), 0u);
}

// The default configuration's report, compared as text: every member, its value and the
// order of the keys; sent as the agent sends it (persistent text/plain on agent_data).
TEST_F(StatusReportE2e, DefaultReportIsExact) {
    long before = static_cast<long>(time(nullptr));
    ASSERT_NE(start_agent(), nullptr);
    std::optional<BrokerMessage> report = next_report(10s);
    long after = static_cast<long>(time(nullptr));
    ASSERT_TRUE(report) << agent_->dump();

    CjsonPtr parsed = parse_json(report->body);
    ASSERT_TRUE(parsed) << report->body;
    long timestamp = static_cast<long>(json_number(parsed.get(), "timestamp"));
    EXPECT_GE(timestamp, before);
    EXPECT_LE(timestamp, after);
    EXPECT_EQ(report->body, default_report(timestamp));
    EXPECT_EQ(report->exchange, "agent_data");
    EXPECT_EQ(report->routing_key, "");
    EXPECT_EQ(report->content_type, "text/plain");
    EXPECT_EQ(report->delivery_mode, 2);

    // The simulator's readings do not reach disabled channels.
    for (auto &reading : sandbox_.board()->readings) reading.store(777);
    ASSERT_TRUE(next_report(10s));  // possibly built before the change
    report = next_report(10s);
    ASSERT_TRUE(report);
    parsed = parse_json(report->body);
    EXPECT_EQ(report->body, default_report(static_cast<long>(json_number(parsed.get(), "timestamp"))));
    EXPECT_EQ(sandbox_.board()->channel_reads[0].load(), 0u);
}

// Readings of the simulated converters flow into "raw_value" (the moving average) and
// "value" (calibrated) of enabled channels, with names, units and calibration from the
// database, whichever of the two database paths holds it; on the simulator's instant bus
// and on the board's.
TEST_P(StatusReportTimingE2e, ReadingsFlowIntoEnabledChannels) {
    struct Case {
        const char *folder;  // sandbox folder holding talvik.db
        const char *path;    // the agent's path of it
    } cases[] = {
        {"db", "/mnt/app/db/talvik.db"},
        {"backend", "/home/talvik/backend/talvik.db"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        AgentSandbox sandbox;
        {
            TestDatabase db(sandbox.file(c.folder) + "/talvik.db");
            // A window of 4 samples: the average settles within one report period.
            db.add_channel(2, 1, "Tank level", "mm", 1);
            db.add_calibration(2, "linear", "{\"a\":2,\"b\":1,\"c\":0}", std::nullopt, nullptr);
            db.add_channel(5, 1, "Supply", "Raw", 1);
            db.add_channel(9, 0, "Spare", "V", 1);
        }
        BoardSimState *board = sandbox.board();
        board->readings[2].store(300);
        board->readings[5].store(1000);
        board->readings[9].store(700);

        AgentOptions options = bus_time_options();
        options.vhost = vhost_.name();
        AgentProcess agent(sandbox, options);
        ASSERT_TRUE(start_until_ready(agent));
        EXPECT_TRUE(board_runs_at(sandbox, GetParam()));
        EXPECT_TRUE(in_order(agent.lines(), {std::string("Opened database successfully: ") + c.path,
                                             std::string("Database found at: ") + c.path}))
            << agent.dump();

        auto channel_is = [](int id, double raw, double value) {
            return [=](const cJSON *report) {
                const cJSON *channel = report_item(report, "adc_channels", id);
                return json_number(channel, "raw_value") == raw && json_number(channel, "value") == value;
            };
        };
        std::optional<std::string> text = wait_report(channel_is(2, 300, 601));
        ASSERT_TRUE(text) << agent.dump();
        CjsonPtr report = parse_json(*text);
        const cJSON *tank = report_item(report.get(), "adc_channels", 2);
        CjsonText tank_text(cJSON_PrintUnformatted(tank));
        EXPECT_STREQ(tank_text.get(),
                     "{\"id\":2,\"name\":\"Tank level\",\"value\":601,\"raw_value\":300,\"units\":\"mm\","
                     "\"enabled\":true,\"avgCount\":1,\"calibration\":{\"curveType\":\"linear\","
                     "\"coefficients\":{\"a\":2,\"b\":1,\"c\":0}}}");
        const cJSON *supply = report_item(report.get(), "adc_channels", 5);
        EXPECT_EQ(json_number(supply, "raw_value"), 1000);
        EXPECT_EQ(json_number(supply, "value"), 1000);
        const cJSON *spare = report_item(report.get(), "adc_channels", 9);
        EXPECT_EQ(json_number(spare, "raw_value"), 0);
        EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(spare, "enabled")));
        EXPECT_EQ(board->channel_reads[9].load(), 0u);

        // A new reading shows in a later report.
        board->readings[2].store(100);
        EXPECT_TRUE(wait_report(channel_is(2, 100, 201))) << agent.dump();
        EXPECT_EQ(board->violations.load(), 0u);

        ASSERT_TRUE(agent.send_signal(SIGINT));
        std::optional<int> status = agent.wait_exit(20s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << AgentProcess::describe_status(*status);
    }
}

// Reports come every 2000 cycles, and a cycle lasts max(250 us, sweep): the time the
// converter transfers of the enabled channels and the reads of the enabled inputs hold
// the cycle. About every 0.5 s with nothing enabled or on the simulator's instant bus; on
// the board's bus 16 channels and 4 inputs take 16 x 24 + 4 x 2 = 392 us, and a report
// comes every 0.784 s. Measured over 10 periods; the mean must lie in a generous range
// around that (the machine may be busy), and is printed with the median.
TEST_P(StatusReportTimingE2e, ReportPeriodFollowsTheSweep) {
    struct Case {
        const char *name;
        int channels;  // ADC channels 0..channels-1 enabled (0: no database at all)
        int inputs;    // digital inputs 0..inputs-1 enabled
    } cases[] = {
        {"default configuration", 0, 0},
        {"16 channels and 4 inputs", 16, 4},
    };
    const BusTime bus = GetParam();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AgentSandbox sandbox;
        if (c.channels > 0) {
            TestDatabase db(sandbox.db_dir() + "/talvik.db");
            // The smallest window (avg_count 1: 4 samples): the cycle's own work stays small
            // beside the bus.
            for (int i = 0; i < c.channels; ++i) db.add_channel(i, 1, ("Channel " + std::to_string(i)).c_str(), "Raw", 1);
            for (int i = 0; i < c.inputs; ++i) db.add_input(i, 1, ("Input " + std::to_string(i)).c_str(), 0);
        }
        const double sweep_us =
            (c.channels * static_cast<double>(bus.spi_transfer_ns) + c.inputs * static_cast<double>(bus.gpio_ioctl_ns)) / 1000;
        const double expected = kStatusPeriodCycles * std::max(static_cast<double>(kCycleMinUs), sweep_us) / 1e6;

        std::string reports = client_->bind_private_queue("agent_data");
        ASSERT_FALSE(reports.empty()) << client_->error();
        AgentOptions options = bus_time_options();
        options.vhost = vhost_.name();
        AgentProcess agent(sandbox, options);
        ASSERT_TRUE(start_until_ready(agent));
        EXPECT_TRUE(board_runs_at(sandbox, bus));
        ASSERT_TRUE(client_->receive(reports, 10000)) << agent.dump();  // the first may include the start-up
        std::vector<double> arrivals;
        for (int i = 0; i < 11; ++i) {
            ASSERT_TRUE(client_->receive(reports, 10000)) << "report " << i << "\n" << agent.dump();
            arrivals.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
        }
        std::vector<double> periods;
        for (size_t i = 1; i < arrivals.size(); ++i) periods.push_back(arrivals[i] - arrivals[i - 1]);
        std::sort(periods.begin(), periods.end());
        double median = (periods[4] + periods[5]) / 2;
        // A loaded machine may hand several reports over at once, so the bounds apply to
        // the mean period over the whole span, which bursts do not change.
        double mean = (arrivals.back() - arrivals.front()) / static_cast<double>(periods.size());
        printf("status report period, %s, %s: expected %.3f s; over %zu periods mean %.3f s, median %.3f s, "
               "min %.3f s, max %.3f s\n",
               bus.name, c.name, expected, periods.size(), mean, median, periods.front(), periods.back());
        RecordProperty(std::string("median_period_ms_") + std::to_string(c.channels) + "_channels",
                       static_cast<int>(median * 1000));
        EXPECT_GE(mean, 0.9 * expected);
        EXPECT_LE(mean, 4 * expected);
        EXPECT_TRUE(client_->delete_queue(reports)) << client_->error();
        EXPECT_EQ(sandbox.board()->violations.load(), 0u);
    }
}

// A SIGINT as soon as the agent has announced itself (its handlers are installed then,
// start-up may still be running) gives the orderly shutdown with exit status 0; two
// SIGINTs in a row act as one.
TEST_F(StatusReportE2e, SigintRightAfterStartAndTwice) {
    for (int signals : {1, 2}) {
        SCOPED_TRACE(signals);
        AgentSandbox sandbox;
        AgentOptions options;
        options.vhost = vhost_.name();
        AgentProcess agent(sandbox, options);
        ASSERT_TRUE(agent.start()) << agent.error();
        ASSERT_TRUE(agent.wait_for_line("TALVIK Agent Starting...", 20s)) << agent.dump();
        for (int i = 0; i < signals; ++i) ASSERT_TRUE(agent.send_signal(SIGINT));
        std::optional<int> status = agent.wait_exit(20s);
        ASSERT_TRUE(status) << agent.dump();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << AgentProcess::describe_status(*status);
        EXPECT_TRUE(in_order(agent.lines(), {"System initialized. Starting main loop...", "Shutting down...",
                                             "Shutdown complete."}))
            << agent.dump();
        EXPECT_EQ(agent.count("Shutdown complete."), 1u);
    }
}
