// The health watch and the metrics writer beside the agent's real threads: the
// acquisition cycle and the detection thread on the simulated board, and a broker client.
// The watch keeps systemd's watchdog fed exactly while every thread progresses (a broker
// client retrying its connection counts as progressing), and the metrics writer copies
// the board while configuration reloads replace it. Run under ThreadSanitizer too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/db.h"
#include "broker/rabbitmq_handler.h"
#include "control/config_update.h"
#include "core/acquisition.h"
#include "core/health.h"
#include "core/metrics.h"
#include "hw/hardware.h"
#include "support/capture.h"
#include "support/notify_socket.h"
#include "support/scoped_env.h"
#include "support/sim_board.h"
#include "support/store_reset.h"
#include "support/tcp_forwarder.h"
#include "support/tempdir.h"
#include "support/update_envelope.h"
#include "system/generic_board.h"
#include "util/settings.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// The index of the first datagram at or after `from` whose STATUS starts with `prefix`
// and holds `part`, or -1.
int find_status(const std::vector<NotifyMessage> &all, size_t from, const std::string &prefix,
                const std::string &part) {
    for (size_t i = from; i < all.size(); i++) {
        std::string status = all[i].value("STATUS");
        if (starts_with(status, prefix) && status.find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
}

void deliver(const std::string &update_type, const std::string &data) {
    std::string json = update_envelope(update_type, data);
    MessageBody body{json.size(), json.data()};
    handle_config_update(&body, nullptr);
}

// The agent's board and threads, without its broker subscriptions.
class HealthConcurrencyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.ok()) << "the board simulator must be preloaded";
        OutputCapture quiet;
        hardware_init();
        test_store_reset();
        generic_board_init(nullptr);
    }
    void TearDown() override {
        stop_cycle();
        OutputCapture quiet;
        generic_board_cleanup();
        hardware_cleanup();
        test_store_reset();
    }
    void start_cycle(RabbitmqHandler *handler) {
        run_.store(true);
        cycle_ = std::thread([this, handler] { generic_board_run(run_, handler); });
    }
    void stop_cycle() {
        run_.store(false);
        if (cycle_.joinable()) cycle_.join();
    }

    SimBoard sim_;
    std::atomic<bool> run_{true};
    std::thread cycle_;
};

// A broker thread that never runs withholds the keep-alive; one that retries its
// connection gives it back; a cycle that ends (and its detection thread with it)
// withholds it again. READY comes first, STOPPING last, and each change of the verdict
// is said once on stdout.
TEST_F(HealthConcurrencyTest, WatchdogFollowsTheThreadsProgress) {
    TempDir dir;
    NotifySocket socket(dir.file("notify"));
    ASSERT_TRUE(socket.ok());
    ScopedEnv notify("NOTIFY_SOCKET", socket.path());
    ScopedEnv usec("WATCHDOG_USEC", "1000000");
    ScopedEnv pid("WATCHDOG_PID", std::to_string(getpid()));
    // A broker client for a port nobody listens on, not started yet.
    RabbitmqHandler *handler = rabbitmq_handler_create("127.0.0.1", free_loopback_port(), "guest", "guest");
    ASSERT_NE(handler, nullptr);

    std::vector<std::string> lines;
    HealthSnapshot first{};
    bool broker_stalled = false, broker_back = false, cycle_stalled = false;
    size_t stalled_at = 0, back_at = 0, cycle_at = 0;
    {
        OutputCapture out;
        start_cycle(handler);
        health_start(handler);
        health_snapshot(&first);
        auto status_after = [&](size_t from, const std::string &prefix, size_t *at, const std::string &part = "") {
            return socket.wait_for(
                [&](const std::vector<NotifyMessage> &all) {
                    int found = find_status(all, from, prefix, part);
                    if (found >= 0) *at = static_cast<size_t>(found);
                    return found >= 0;
                },
                10s);
        };
        broker_stalled = status_after(0, "NOT HEALTHY (no progress: broker thread 1 s)", &stalled_at);
        if (broker_stalled && rabbitmq_handler_start(handler) == 0)
            broker_back = status_after(stalled_at, "connecting to broker", &back_at);
        stop_cycle();
        if (broker_back)
            cycle_stalled = status_after(back_at, "NOT HEALTHY (no progress: ", &cycle_at, "acquisition cycle 1 s");
        health_stop();
        rabbitmq_handler_destroy(handler);
        for (std::string &line : out.take_lines())
            if (starts_with(line, "Health") || starts_with(line, "Warning: health")) lines.push_back(line);
    }
    // Before the watch's first look (a quarter window on), every thread counts as
    // having just made progress: a metrics file written then shows a healthy agent.
    EXPECT_TRUE(first.healthy);
    EXPECT_TRUE(first.watchdog);
    EXPECT_EQ(first.window_us, 1000000);
    ASSERT_TRUE(broker_stalled);
    ASSERT_TRUE(broker_back);
    ASSERT_TRUE(cycle_stalled);

    std::vector<NotifyMessage> all = socket.messages();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.front().has("READY=1"));
    EXPECT_TRUE(all.back().has("STOPPING=1"));
    auto keepalives = [&](size_t from, size_t to) {
        size_t n = 0;
        for (size_t i = from; i < to; i++) n += all[i].has("WATCHDOG=1");
        return n;
    };
    // Healthy at first, while the broker thread's silence is younger than the window.
    EXPECT_GT(keepalives(0, stalled_at), 0u);
    EXPECT_EQ(keepalives(stalled_at, back_at), 0u);
    EXPECT_GT(keepalives(back_at, cycle_at), 0u);
    EXPECT_EQ(keepalives(cycle_at, all.size()), 0u);
    for (const NotifyMessage &message : all) EXPECT_EQ(message.sender, getpid());

    // The detection thread ends with the cycle: the line names one or both, as the looks
    // last saw each of them progress (a busy machine may keep either from running for a
    // look or two).
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Warning: health: no progress within 1 s: broker thread 1 s; watchdog keep-alive withheld");
    EXPECT_EQ(lines[1], "Health: every thread is making progress again");
    EXPECT_TRUE(starts_with(lines[2], "Warning: health: no progress within 1 s: ")) << lines[2];
    EXPECT_TRUE(lines[2].find("acquisition cycle") != std::string::npos ||
                lines[2].find("detection thread") != std::string::npos)
        << lines[2];
    EXPECT_EQ(lines[2].find("broker"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("; watchdog keep-alive withheld"), std::string::npos) << lines[2];
}

// The metrics writer copies the board under config_lock while reloads rebuild it and
// channel updates replace records: every file it writes is whole, and the last one shows
// the board as the updates left it.
TEST_F(HealthConcurrencyTest, MetricsWhileReloadsReplaceTheBoard) {
    TempDir dir;
    ScopedEnv metrics_dir(kMetricsDirEnv, dir.path());
    ScopedEnv interval(kMetricsIntervalEnv, "1");
    for (int ch = 0; ch < 16; ch++) sim_->readings[ch].store(static_cast<uint32_t>(100 + 10 * ch));
    const std::string path = dir.file(kMetricsFileName);
    std::string text;
    {
        OutputCapture quiet;
        start_cycle(nullptr);
        metrics_start(nullptr);
        Clock::time_point end = Clock::now() + 2500ms;
        for (int i = 0; Clock::now() < end; i++) {
            deliver("reload_config", R"({"reload_all":true})");
            deliver("adc_channel_update", "{\"channel_id\":" + std::to_string(i % 16) +
                                              ",\"config\":{\"enabled\":true,\"name\":\"Ch" + std::to_string(i % 16) +
                                              "\",\"avg_count\":1}}");
            deliver("io_fault_create", R"({"fault_config":{"id":5,"name":"Hot","input_condition":)"
                                       R"({"input_source":"adc-4","condition_operator":"greater_than","threshold_max":1}}})");
        }
        deliver("adc_channel_update", R"({"channel_id":9,"config":{"enabled":true,"name":"Last","avg_count":1}})");
        std::this_thread::sleep_for(1500ms);  // past the next file
        std::ifstream in(path);
        std::ostringstream copy;
        copy << in.rdbuf();
        text = copy.str();
        metrics_stop();
    }
    ASSERT_FALSE(text.empty()) << "no metrics file";
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("talvik_adc_value{channel=\"9\",name=\"Last\",units=\"\"} 190\n"), std::string::npos) << text;
    EXPECT_NE(text.find("talvik_fault_active{id=\"5\",name=\"Hot\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the stop leaves no file";
}

}  // namespace
