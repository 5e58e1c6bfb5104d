// The agent's health metrics as an operator meets them: Debian's prometheus-node-exporter,
// started on loopback with its textfile collector on the sandbox's metrics folder (the
// agent's /var/lib/prometheus/node-exporter), scraped over HTTP, shows the agent's and
// the board's figures with their labels, and they follow the board as it changes; and
// `talvikctl health` reads the same file back with its verdict.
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

    // A file that is no longer written is stale.
    const std::string stale = sandbox_.file("stale.prom");
    std::ofstream(stale) << healthy_file;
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
