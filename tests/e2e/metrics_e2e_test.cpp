// The agent's health metrics as an operator meets them: Debian's prometheus-node-exporter,
// started on loopback with its textfile collector on the sandbox's metrics folder (the
// agent's /var/lib/prometheus/node-exporter), scraped over HTTP, shows the agent's and
// the board's figures with their labels, and they follow the board as it changes; and
// `talvikctl health` reads the same file back with its verdict. A file that is no longer
// written does not pass for a current one: each says when it was written, the agent
// replaces what an earlier run left at once, and the alert rules of docs/operations.md
// fire for it (checked with Debian's promtool). Counters never go down and follow what
// the simulated board really did. A board without a node exporter gets one plain line.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "support/db_fixture.h"
#include "support/e2e_fixture.h"
#include "support/scoped_env.h"
#include "support/tcp_forwarder.h"
#include "support/tempdir.h"
#include "util/settings.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kNodeExporter = "/usr/bin/prometheus-node-exporter";

// Debian's node exporter on 127.0.0.1 with only the textfile collector, on `folder`. Ends
// with the test (by its pid, and with the test process should that die first).
class NodeExporter {
  public:
    NodeExporter(const std::string &folder, const std::string &log) : port_(free_loopback_port()) {
        std::vector<std::string> args = {kNodeExporter,
                                         "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                         "--web.disable-exporter-metrics",
                                         "--collector.disable-defaults",
                                         "--collector.textfile",
                                         "--collector.textfile.directory=" + folder};
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~NodeExporter() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    NodeExporter(const NodeExporter &) = delete;
    NodeExporter &operator=(const NodeExporter &) = delete;

    // The body of GET /metrics, or std::nullopt when the exporter does not answer 200.
    std::optional<std::string> scrape() const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string response;
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
            if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
                char buffer[65536];
                ssize_t n;
                while ((n = read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, static_cast<size_t>(n));
            }
        }
        close(fd);
        size_t body = response.find("\r\n\r\n");
        if (response.rfind("HTTP/1.0 200", 0) != 0 || body == std::string::npos) return std::nullopt;
        return response.substr(body + 4);
    }

    // Scrapes until `done` holds for a body; the last body, or std::nullopt on time-out.
    std::optional<std::string> scrape_until(const std::function<bool(const std::string &)> &done,
                                            std::chrono::milliseconds timeout) const {
        Clock::time_point deadline = Clock::now() + timeout;
        while (true) {
            std::optional<std::string> body = scrape();
            if (body && done(*body)) return body;
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(200ms);
        }
    }

  private:
    int port_;
    pid_t pid_ = -1;
};

// The value of `series` (name and labels as the exposition writes them) in `body`; NaN
// when it is not there.
double value_of(const std::string &body, const std::string &series) {
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
            return strtod(line.c_str() + series.size() + 1, nullptr);
    }
    return NAN;
}

// The samples of a metrics text as name{labels} -> value (the exposition's own spelling).
std::map<std::string, double> samples_of(const std::string &text) {
    std::map<std::string, double> samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t space = line.rfind(' ');
        if (line.empty() || line[0] == '#' || space == std::string::npos) continue;
        samples[line.substr(0, space)] = strtod(line.c_str() + space + 1, nullptr);
    }
    return samples;
}

double wall_seconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// `talvikctl health ARGS`; its exit status, its output in *output.
int talvikctl_health(std::vector<std::string> args, std::string *output) {
    args.insert(args.begin(), {harness_paths().talvikctl, "health"});
    return run_program(args, output, 20s);
}

}  // namespace

using MetricsE2e = AgentE2eTest;

TEST_F(MetricsE2e, NodeExporterServesTheAgentsMetrics) {
    ASSERT_EQ(access(kNodeExporter, X_OK), 0) << kNodeExporter << " is missing (scripts/install-deps)";
    {
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        db.add_channel(2, 1, "Tank \"A\" \\ 1", "m3", 1);
        db.add_input(0, 1, "Door", 0);
        db.add_output(1, 1, "Lamp", 0);
        db.add_fault(1, "Over \"limit\"", 0, 1);
        db.add_condition(1, "adc-2", "greater_than", 0, 500, 0);
    }
    sandbox_.board()->readings[2].store(300);
    sandbox_.board()->inputs[0].store(1);
    AgentOptions options;
    options.env = {{kMetricsIntervalEnv, "1"}};
    AgentProcess *agent = start_agent(options);
    ASSERT_NE(agent, nullptr);
    NodeExporter exporter(sandbox_.metrics_dir(), sandbox_.file("node-exporter.log"));

    const std::string value_series = R"(talvik_adc_value{channel="2",name="Tank \"A\" \\ 1",units="m3"})";
    const std::string fault_series = R"(talvik_fault_active{id="1",name="Over \"limit\""})";
    std::optional<std::string> first = exporter.scrape_until(
        [&](const std::string &body) { return value_of(body, value_series) == 300; }, 20s);
    ASSERT_TRUE(first) << read_file(sandbox_.file("node-exporter.log")) << agent->dump();
    // The collector took the file without complaint, with its HELP and TYPE lines.
    EXPECT_EQ(value_of(*first, "node_textfile_scrape_error"), 0) << *first;
    EXPECT_NE(first->find("# TYPE talvik_cycles_total counter\n"), std::string::npos) << *first;
    EXPECT_EQ(value_of(*first, "talvik_healthy"), 1) << *first;
    EXPECT_EQ(value_of(*first, R"(talvik_adc_raw{channel="2",name="Tank \"A\" \\ 1"})"), 300) << *first;
    EXPECT_EQ(value_of(*first, R"(talvik_input_state{input="0",name="Door"})"), 1) << *first;
    EXPECT_EQ(value_of(*first, R"(talvik_output_state{name="Lamp",output="1"})"), 0) << *first;
    EXPECT_EQ(value_of(*first, fault_series), 0) << *first;
    EXPECT_EQ(value_of(*first, "talvik_faults_configured"), 1) << *first;
    const double cycles = value_of(*first, "talvik_cycles_total");
    EXPECT_GT(cycles, 0) << *first;

    // The board changes: the channel passes the fault's limit; the next scrapes follow.
    sandbox_.board()->readings[2].store(700);
    std::optional<std::string> later = exporter.scrape_until(
        [&](const std::string &body) {
            return value_of(body, value_series) == 700 && value_of(body, fault_series) == 1 &&
                   value_of(body, "talvik_broker_connected") == 1;
        },
        20s);
    ASSERT_TRUE(later) << agent->dump();
    EXPECT_GT(value_of(*later, "talvik_cycles_total"), cycles);
    EXPECT_EQ(value_of(*later, "talvik_faults_active"), 1) << *later;
    EXPECT_EQ(value_of(*later, "talvik_fault_notifications_total"), 1) << *later;
    EXPECT_GT(value_of(*later, "talvik_cycles_per_second"), 100) << *later;
    EXPECT_GT(value_of(*later, "talvik_status_reports_total"), 0) << *later;
    EXPECT_GT(value_of(*later, "talvik_resident_memory_bytes"), 1e6) << *later;

    // A stopped agent leaves no figures that look current.
    ASSERT_TRUE(agent->send_signal(SIGINT));
    ASSERT_TRUE(agent->wait_exit(20s)) << agent->dump();
    std::optional<std::string> after = exporter.scrape();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->find("talvik_"), std::string::npos) << *after;
}

TEST_F(MetricsE2e, TalvikctlHealthVerdicts) {
    ASSERT_FALSE(harness_paths().talvikctl.empty()) << "run through ctest";
    AgentOptions options;
    options.env = {{kMetricsIntervalEnv, "1"}};
    options.own_network = true;
    BrokerLink link(sandbox_.broker_socket());
    ASSERT_TRUE(link.start()) << link.error();
    AgentProcess *agent = start_agent(options);
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(agent->wait_for_line("Connected to RabbitMQ server", 15s)) << agent->dump();
    const std::string file = sandbox_.metrics_dir() + "/" + kMetricsFileName;

    // Healthy, from the file the setting names.
    std::string output;
    auto healthy_now = [&] {
        ScopedEnv dir(kMetricsDirEnv, sandbox_.metrics_dir());
        return talvikctl_health({}, &output) == 0;
    };
    Clock::time_point deadline = Clock::now() + 10s;
    while (!healthy_now() && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
    ASSERT_EQ(output.rfind("healthy: connected, ", 0), 0u) << output << agent->dump();
    EXPECT_NE(output.find("talvik-agent health from " + file + ", written "), std::string::npos) << output;
    const std::string healthy_file = read_file(file);

    // The broker goes away: not healthy, and why.
    link.stop();
    deadline = Clock::now() + 15s;
    int status = 0;
    do {
        std::this_thread::sleep_for(200ms);
        status = talvikctl_health({"--file", file}, &output);
    } while (status == 0 && Clock::now() < deadline);
    EXPECT_EQ(status, 1) << output;
    EXPECT_EQ(output.rfind("NOT HEALTHY: broker not connected\n", 0), 0u) << output;

    // A file that is no longer written is stale: one the agent wrote a minute ago, copied
    // now (so its own time is new), and one without the agent's time whose file time is
    // a minute old.
    const std::string written_label = "talvik_metrics_written_timestamp_seconds ";
    size_t at = healthy_file.find("\n" + written_label);
    ASSERT_NE(at, std::string::npos) << healthy_file;
    size_t value_at = at + 1 + written_label.size();
    std::string old_copy = healthy_file.substr(0, value_at) + std::to_string(time(nullptr) - 60) +
                           healthy_file.substr(healthy_file.find('\n', value_at));
    const std::string stale = sandbox_.file("stale.prom");
    std::ofstream(stale) << old_copy;
    EXPECT_EQ(talvikctl_health({"--file", stale}, &output), 1) << output;
    EXPECT_EQ(output.rfind("NOT HEALTHY: metrics file written 6", 0), 0u) << output;
    std::ofstream(stale) << healthy_file.substr(0, at + 1) + healthy_file.substr(healthy_file.find('\n', value_at) + 1);
    timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
    EXPECT_EQ(talvikctl_health({"--file", stale}, &output), 1) << output;
    EXPECT_EQ(output.rfind("NOT HEALTHY: metrics file written 6", 0), 0u) << output;

    // A stopped agent leaves none.
    ASSERT_TRUE(agent->send_signal(SIGINT));
    ASSERT_TRUE(agent->wait_exit(20s)) << agent->dump();
    EXPECT_EQ(talvikctl_health({"--file", file}, &output), 1) << output;
    EXPECT_EQ(output, "NOT HEALTHY: no metrics file " + file + " (No such file or directory): is the agent running?\n");
    EXPECT_EQ(talvikctl_health({"--max-age", "soon"}, &output), 2) << output;
}

// An earlier run crashed (or was killed, or ended by the watchdog) and left a healthy
// looking file. The agent replaces it before anything else, with a file that says it is
// starting: written now, not healthy, nothing counted yet.
TEST_F(MetricsE2e, StartUpReplacesTheFileAnEarlierRunLeft) {
    const std::string file = sandbox_.metrics_dir() + "/" + kMetricsFileName;
    {
        std::ofstream left(file);
        left << "talvik_metrics_written_timestamp_seconds 1700000000.000\ntalvik_healthy 1\ntalvik_cycles_total 99999\n"
                "talvik_broker_connected 1\ntalvik_cycles_per_second 4000\ntalvik_metrics_interval_seconds 5\n";
    }
    const double started = wall_seconds();
    AgentOptions options;
    options.env = {{kMetricsIntervalEnv, "5"}};  // the writer's own first file comes a second after the main loop
    AgentProcess *agent = start_agent(options);
    ASSERT_NE(agent, nullptr);
    std::map<std::string, double> first = samples_of(read_file(file));
    std::string output;
    int verdict = talvikctl_health({"--file", file}, &output);

    EXPECT_GE(first["talvik_metrics_written_timestamp_seconds"], std::floor(started)) << read_file(file);
    EXPECT_EQ(first["talvik_healthy"], 0);
    EXPECT_EQ(first["talvik_cycles_total"], 0);
    EXPECT_EQ(first["talvik_metrics_interval_seconds"], 5);
    EXPECT_EQ(verdict, 1) << output;
    EXPECT_EQ(agent->text().find("health metrics"), std::string::npos) << agent->dump();
}

// Successive files as the writer makes them (a period of 1 s): no counter ever goes down,
// and the cycles counted are the cycles the board saw (one converter transfer per cycle
// with one channel enabled), not those of a period; the reports are one per 2000 cycles.
TEST_F(MetricsE2e, CountersNeverGoDownAndFollowTheBoard) {
    {
        TestDatabase db(sandbox_.db_dir() + "/talvik.db");
        db.add_channel(5, 1, "Level", "m", 1);
    }
    AgentOptions options;
    options.env = {{kMetricsIntervalEnv, "1"}};
    AgentProcess *agent = start_agent(options);
    ASSERT_NE(agent, nullptr);
    const std::string file = sandbox_.metrics_dir() + "/" + kMetricsFileName;
    BoardSimState *board = sandbox_.board();

    std::map<std::string, double> previous;
    double last_written = 0;
    int files = 0;
    Clock::time_point deadline = Clock::now() + 30s;
    while (files < 6 && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        std::map<std::string, double> now = samples_of(read_file(file));
        const uint64_t board_cycles = board->channel_reads[5].load();
        double written = now["talvik_metrics_written_timestamp_seconds"];
        if (written == last_written || now["talvik_cycles_total"] == 0) continue;  // not a new file of the writer's
        last_written = written;
        files++;
        SCOPED_TRACE("file " + std::to_string(files));
        for (const auto &[series, value] : previous) {
            if (series.size() > 6 && series.compare(series.size() - 6, 6, "_total") == 0) {
                EXPECT_GE(now[series], value) << series << " went down";
            }
        }
        const double cycles = now["talvik_cycles_total"];
        EXPECT_LE(cycles, static_cast<double>(board_cycles) + 1);
        // Taken at most a period and a little before the board's count was read.
        EXPECT_GE(cycles, static_cast<double>(board_cycles) - 1.5 * now["talvik_cycles_per_second"] - 100)
            << "board " << board_cycles;
        EXPECT_NEAR(now["talvik_status_reports_total"], std::floor(cycles / kStatusPeriodCycles), 2);
        previous = now;
    }
    EXPECT_EQ(files, 6) << agent->dump();
    EXPECT_GT(previous["talvik_cycles_total"], 4 * previous["talvik_cycles_per_second"]);
}

// On a board without a node exporter the default directory does not exist: one plain
// line says so and what to set, no warning, and nothing is written.
TEST_F(MetricsE2e, ABoardWithoutANodeExporterGetsOnePlainLine) {
    AgentOptions options;
    options.env = {{kMetricsIntervalEnv, "1"}};
    options.metrics_dir = false;
    AgentProcess *agent = start_agent(options);
    ASSERT_NE(agent, nullptr);
    std::this_thread::sleep_for(2500ms);  // past the writer's first periods
    ASSERT_TRUE(agent->send_signal(SIGINT));
    ASSERT_TRUE(agent->wait_exit(20s)) << agent->dump();

    EXPECT_EQ(agent->count("Health metrics not written: /var/lib/prometheus/node-exporter does not exist (install "
                           "prometheus-node-exporter, or set TALVIK_METRICS_DIR to another directory)"),
              1u)
        << agent->dump();
    EXPECT_EQ(agent->text().find("Warning: health metrics"), std::string::npos) << agent->dump();
    EXPECT_EQ(access((sandbox_.metrics_dir() + "/" + kMetricsFileName).c_str(), F_OK), -1);
}

// The alert rules of docs/operations.md, as an operator copies them, under Debian's
// promtool: they are valid, and on series as the node exporter serves them an agent that
// stopped writing its file (a crash: the last figures stay, healthy) is reported silent,
// one whose file is gone is reported absent, one that says it is not healthy is reported
// so, and a healthy one raises nothing.
TEST(MetricsAlertRules, FireForASilentAgentUnderPromtool) {
    const char *promtool = "/usr/bin/promtool";
    ASSERT_EQ(access(promtool, X_OK), 0) << promtool << " is missing (scripts/install-deps: Debian's prometheus)";
    ASSERT_FALSE(harness_paths().scripts_dir.empty()) << "run through ctest";
    std::string page = read_file(harness_paths().scripts_dir + "/../docs/operations.md");
    size_t section = page.find("## Alert rules");
    ASSERT_NE(section, std::string::npos);
    size_t begin = page.find("```yaml\n", section);
    ASSERT_NE(begin, std::string::npos);
    begin += 8;
    size_t end = page.find("```", begin);
    ASSERT_NE(end, std::string::npos);

    TempDir dir;
    std::ofstream(dir.file("rules.yml")) << page.substr(begin, end - begin);
    // Series every 15 s, as scraped; the board "b1". The file's written time follows the
    // clock while the agent writes it (promtool's clock starts at 0) and stands still from
    // the crash at 2 min on, the node exporter serving the last figures.
    const std::string labels = R"({instance="b1",job="node"})";
    auto series = [&](const std::string &name, const std::string &values) {
        return "      - series: '" + name + labels + "'\n        values: '" + values + "'\n";
    };
    // What each alert says of board b1 (the page's annotations, filled in).
    const std::map<std::string, std::string> annotations = {
        {"TalvikAgentSilent",
         "{summary: 'talvik-agent on b1 stopped writing its metrics', description: 'Check `systemctl status "
         "talvik-agent` and `journalctl -u talvik-agent` on the board.'}"},
        {"TalvikAgentNotHealthy",
         "{summary: 'talvik-agent on b1 is not healthy', description: 'Check `talvikctl health` and `journalctl -u "
         "talvik-agent` on the board.'}"},
    };
    auto alert = [&](const std::string &name, const std::string &when, bool fires) {
        std::string text = "      - eval_time: " + when + "\n        alertname: " + name + "\n        exp_alerts:";
        if (!fires) return text + " []\n";
        return text + "\n          - exp_labels: {severity: critical, instance: b1, job: node}\n" +
               "            exp_annotations: " + annotations.at(name) + "\n";
    };
    std::string tests = "rule_files: [rules.yml]\nevaluation_interval: 15s\ntests:\n";
    // A crash at 2 min: silent from then on, still "healthy" in its last figures.
    tests += "  - interval: 15s\n    input_series:\n" + series("talvik_metrics_written_timestamp_seconds", "0+15x8 120x20") +
             series("talvik_metrics_interval_seconds", "5x28") + series("talvik_healthy", "1x28") +
             series("talvik_broker_connected", "1x28") + "    alert_rule_test:\n" +
             alert("TalvikAgentSilent", "2m", false) + alert("TalvikAgentSilent", "5m", true) +
             alert("TalvikAgentNotHealthy", "5m", false);
    // Not healthy from 1 min on, the file written all along.
    tests += "  - interval: 15s\n    input_series:\n" + series("talvik_metrics_written_timestamp_seconds", "0+15x28") +
             series("talvik_metrics_interval_seconds", "5x28") + series("talvik_healthy", "1x4 0x24") +
             series("talvik_broker_connected", "1x28") + "    alert_rule_test:\n" +
             alert("TalvikAgentNotHealthy", "5m", true) + alert("TalvikAgentSilent", "5m", false);
    // Healthy all along: nothing.
    tests += "  - interval: 15s\n    input_series:\n" + series("talvik_metrics_written_timestamp_seconds", "0+15x28") +
             series("talvik_metrics_interval_seconds", "5x28") + series("talvik_healthy", "1x28") +
             series("talvik_broker_connected", "1x28") + "    alert_rule_test:\n" +
             alert("TalvikAgentSilent", "6m", false) + alert("TalvikAgentNotHealthy", "6m", false) +
             alert("TalvikAgentAbsent", "6m", false);
    // No file at all (an orderly stop removes it): absent.
    tests += "  - interval: 15s\n    input_series:\n" + series("node_load1", "1x28") + "    alert_rule_test:\n" +
             "      - eval_time: 5m\n        alertname: TalvikAgentAbsent\n        exp_alerts:\n"
             "          - exp_labels: {severity: critical}\n"
             "            exp_annotations: {summary: 'No talvik-agent writes its metrics'}\n";
    std::ofstream(dir.file("tests.yml")) << tests;

    std::string output;
    EXPECT_EQ(run_program({promtool, "check", "rules", dir.file("rules.yml")}, &output), 0) << output;
    EXPECT_EQ(run_program({promtool, "test", "rules", dir.file("tests.yml")}, &output), 0) << output << "\n" << tests;
}
