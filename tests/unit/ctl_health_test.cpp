// talvikctl health: the agent's metrics file read back (the exposition format's samples,
// escaped labels and special numbers), and the verdict with its reasons.
#include "talvikctl/ctl_health_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/capture.h"

namespace {

TEST(CtlHealth, ParsesTheExpositionFormat) {
    const std::string text =
        "# HELP talvik_adc_value Calibrated value.\n"
        "# TYPE talvik_adc_value gauge\n"
        "talvik_adc_value{channel=\"2\",name=\"Tank \\\"A\\\" \\\\ 1\",units=\"m\\n3\"} NaN\n"
        "talvik_adc_value{channel=\"3\",name=\"Flow\",units=\"l\",} -Inf\n"
        "\n"
        "talvik_cycles_total 123456789012\n"
        "talvik_sweep_duration_seconds 0.000384 1700000000000\n";
    std::vector<CtlSample> samples;
    std::string error;
    ASSERT_TRUE(ctl_metrics_parse(text, &samples, &error)) << error;
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_EQ(samples[0].name, "talvik_adc_value");
    EXPECT_EQ(samples[0].labels.at("name"), "Tank \"A\" \\ 1");
    EXPECT_EQ(samples[0].labels.at("units"), "m\n3");
    EXPECT_TRUE(std::isnan(samples[0].value));
    EXPECT_EQ(samples[1].labels.at("channel"), "3");
    EXPECT_EQ(samples[1].value, -INFINITY);
    EXPECT_EQ(samples[2].name, "talvik_cycles_total");
    EXPECT_TRUE(samples[2].labels.empty());
    EXPECT_EQ(samples[2].value, 123456789012.0);
    EXPECT_EQ(samples[3].value, 0.000384);
}

TEST(CtlHealth, RefusesWhatIsNoSample) {
    for (const char *text : {"talvik_x\n", "talvik_x{a=\"1\" 2\n", "talvik_x{a=1} 2\n", "9lives 1\n",
                             "talvik_x one\n", "talvik_x{a=\"unterminated} 1\n", "talvik_x 1x\n"}) {
        SCOPED_TRACE(text);
        std::vector<CtlSample> samples;
        std::string error;
        EXPECT_FALSE(ctl_metrics_parse(std::string("talvik_ok 1\n") + text, &samples, &error));
        EXPECT_EQ(error.rfind("line 2: not a sample: ", 0), 0u) << error;
    }
}

// The samples of a healthy agent, with `changes` applied as "name value" lines.
std::vector<CtlSample> agent_samples(const std::string &changes = "") {
    std::string text =
        "talvik_healthy 1\n"
        "talvik_health_window_seconds 30\n"
        "talvik_thread_progress_age_seconds{thread=\"acquisition\"} 0.2\n"
        "talvik_thread_progress_age_seconds{thread=\"detection\"} 0\n"
        "talvik_thread_progress_age_seconds{thread=\"broker\"} 0.1\n"
        "talvik_cycles_total 1000000\n"
        "talvik_cycles_per_second 3870.4\n"
        "talvik_sweep_duration_seconds 0.0000125\n"
        "talvik_status_reports_total 500\n"
        "talvik_broker_connected 1\n"
        "talvik_broker_reconnects_total 2\n"
        "talvik_broker_connections_lost_total 2\n"
        "talvik_broker_blocked 0\n"
        "talvik_broker_outbound_messages 1\n"
        "talvik_broker_oldest_unconfirmed_age_seconds 0.004\n"
        "talvik_broker_messages_accepted_total 520\n"
        "talvik_broker_messages_confirmed_total 519\n"
        "talvik_broker_messages_refused_total 0\n"
        "talvik_broker_messages_nacked_total 0\n"
        "talvik_broker_messages_resent_total 3\n"
        "talvik_broker_messages_dropped_total 0\n"
        "talvik_broker_callback_last_duration_seconds 0.25\n"
        "talvik_fault_callback_last_duration_seconds 0.00005\n"
        "talvik_faults_configured 3\n"
        "talvik_faults_active 1\n"
        "talvik_fault_notifications_total 12\n"
        "talvik_fault_notifications_failed_total 0\n"
        "talvik_resident_memory_bytes 7340032\n"
        "talvik_metrics_interval_seconds 5\n" +
        changes;
    std::vector<CtlSample> samples;
    std::string error;
    EXPECT_TRUE(ctl_metrics_parse(text, &samples, &error)) << error;
    // A later line stands for the earlier one of the same series.
    std::vector<CtlSample> latest;
    for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
        bool seen = false;
        for (const CtlSample &kept : latest) seen = seen || (kept.name == it->name && kept.labels == it->labels);
        if (!seen) latest.insert(latest.begin(), *it);
    }
    return latest;
}

TEST(CtlHealth, Verdicts) {
    const struct {
        const char *what;
        std::string changes;
        double age_s;
        bool healthy;
        std::string verdict;
    } cases[] = {
        {"healthy", "", 1.5, true, "healthy: connected, 3870 cycles/s, 1 of 3 faults active"},
        {"a stale file", "", 15.2, false,
         "NOT HEALTHY: metrics file written 15 s ago, more than 15 s: the agent is stopped or stuck"},
        {"a stalled cycle",
         "talvik_healthy 0\ntalvik_thread_progress_age_seconds{thread=\"acquisition\"} 31\ntalvik_cycles_per_second 0\n",
         1, false, "NOT HEALTHY: no progress within 30 s: acquisition cycle 31 s; no acquisition cycles"},
        {"a stuck broker thread",
         "talvik_healthy 0\ntalvik_thread_progress_age_seconds{thread=\"broker\"} 42.7\ntalvik_broker_connected 0\n", 1,
         false, "NOT HEALTHY: no progress within 30 s: broker thread 43 s; broker not connected"},
        {"the broker down, the agent retrying", "talvik_broker_connected 0\n", 1, false,
         "NOT HEALTHY: broker not connected"},
        {"no cycles", "talvik_cycles_per_second 0\n", 1, false, "NOT HEALTHY: no acquisition cycles"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CtlSample> samples = agent_samples(c.changes);
        bool healthy = !c.healthy;
        std::vector<std::string> lines =
            split_lines(ctl_health_render(samples, c.age_s, ctl_health_max_age(samples), "/m/talvik-agent.prom", &healthy));
        EXPECT_EQ(healthy, c.healthy);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.verdict);
    }
}

TEST(CtlHealth, NotAnAgentsFile) {
    std::vector<CtlSample> samples;
    ASSERT_TRUE(ctl_metrics_parse("node_load1 0.5\n", &samples, nullptr));
    bool healthy = true;
    EXPECT_EQ(ctl_health_render(samples, 1, 15, "/m/x.prom", &healthy),
              "NOT HEALTHY: not a talvik-agent metrics file (no talvik_healthy)\n");
    EXPECT_FALSE(healthy);
}

TEST(CtlHealth, FiguresForAPerson) {
    std::vector<CtlSample> samples = agent_samples();
    bool healthy = false;
    std::vector<std::string> lines = split_lines(ctl_health_render(samples, 1.5, 15, "/m/talvik-agent.prom", &healthy));
    const std::vector<std::string> expected = {
        "healthy: connected, 3870 cycles/s, 1 of 3 faults active",
        "talvik-agent health from /m/talvik-agent.prom, written 1.5 s ago",
        "  progress   acquisition 0.2 s, detection 0.0 s, broker 0.1 s ago (window 30 s)",
        "  cycles     3870/s, 1000000 in all, last sweep 12.5 us",
        "  reports    500 sent",
        "  broker     connected, 2 reconnects, 2 connections lost; 1 held, oldest unconfirmed 0.0 s",
        "  messages   520 accepted, 519 confirmed, 0 refused, 0 nacked, 3 resent, 0 dropped",
        "  callbacks  last queue callback 250.0 ms, last fault callback 0.050 ms",
        "  faults     1 of 3 active, 12 notifications sent, 0 refused",
        "  memory     7.0 MiB resident",
    };
    EXPECT_EQ(lines, expected);
}

// Three periods of the agent.
TEST(CtlHealth, StaleAfterThreePeriods) {
    EXPECT_EQ(ctl_health_max_age(agent_samples()), 15);
    EXPECT_EQ(ctl_health_max_age(agent_samples("talvik_metrics_interval_seconds 1\n")), 3);
    EXPECT_EQ(ctl_health_max_age(agent_samples("talvik_metrics_interval_seconds 60\n")), 180);
}

// The age of the figures is the agent's word when the file has it (a copied file keeps
// it; its modification time does not), else the file's time.
TEST(CtlHealth, AgeFromTheWrittenTimeElseTheFilesTime) {
    const double now = 1700000100.25;
    std::vector<CtlSample> written = agent_samples("talvik_metrics_written_timestamp_seconds 1700000040.250\n");
    std::vector<CtlSample> unwritten;
    ASSERT_TRUE(ctl_metrics_parse("talvik_healthy 1\n", &unwritten, nullptr));
    EXPECT_DOUBLE_EQ(ctl_health_age(written, now - 1, now), 60);
    EXPECT_DOUBLE_EQ(ctl_health_age(unwritten, now - 1.5, now), 1.5);
    EXPECT_DOUBLE_EQ(ctl_health_age(written, now, 1700000000), 0);  // a clock set back
}

}  // namespace
