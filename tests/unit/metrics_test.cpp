// The health metrics file: its text in the Prometheus exposition format (every family
// with HELP and TYPE, counters ending in _total, label values escaped and made valid
// UTF-8, NaN and infinities written as the format spells them), its writing through a
// temporary file and rename (a reader never sees part of a file), the copy of the board
// it is made from, and the writer thread's lines when the directory is missing. The real
// node exporter reading it is in tests/e2e/metrics_e2e_test.cpp.
#include "core/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/board_internal.h"
#include "board/db.h"
#include "fault/fault_engine_internal.h"
#include "fault/fault_ops.h"
#include "support/capture.h"
#include "support/scoped_env.h"
#include "support/store_reset.h"
#include "support/tempdir.h"
#include "system/generic_board.h"
#include "util/atomic_field.h"
#include "util/settings.h"

namespace {

using namespace std::chrono_literals;

std::string format(const MetricsSnapshot &snapshot) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    EXPECT_NE(out, nullptr);
    EXPECT_TRUE(metrics_format(snapshot, out));
    fclose(out);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

// A snapshot with awkward names and numbers. Its fault list points into `faults`.
MetricsSnapshot fixture(std::vector<MetricsFault> &faults) {
    MetricsSnapshot s{};
    s.start_time_s = 1797337840;
    s.interval_s = 5;
    s.health.healthy = true;
    s.health.window_us = 30000000;
    s.health.age_us[kHealthAcquisition] = 250000;
    s.cycles = 123456789012;
    s.cycles_per_second = 3870.5;
    s.sweep_ns = 384000;
    s.reports = 61728;
    s.broker.connections = 3;
    s.broker.lost = 2;
    s.broker.connected = true;
    s.broker.refused = 4;
    s.broker.copies_accepted = 120;
    s.broker.copies_dropped_full = 11;
    s.broker.copies_refused = 3;
    s.broker.copies_held = 999;
    s.broker_held = 7;
    s.broker_oldest_ms = 1500;
    s.notifications.sent = 9;
    s.rss_bytes = 7340032;
    s.channels[0] = {2, "Tank \"A\" \\ 1", "m\n3", 512.5f, std::numeric_limits<float>::quiet_NaN()};
    s.channels[1] = {15, "Flow", "l/s", 1023, std::numeric_limits<float>::infinity()};
    s.channel_count = 2;
    s.inputs[0] = {1, "Door", 1};
    s.input_count = 1;
    s.outputs[0] = {3, "Lamp", 0};
    s.output_count = 1;
    faults = {{7, true, "\xff caf\xc3\xa9"}, {300, false, "Leak \xe2\x82"}};
    s.faults = faults.data();
    s.fault_count = static_cast<uint32_t>(faults.size());
    return s;
}

// The name of a sample line (up to '{' or ' ').
std::string sample_name(const std::string &line) { return line.substr(0, line.find_first_of("{ ")); }

// The text obeys the exposition format's rules that a collector checks, and the
// conventions the names follow.
TEST(Metrics, EveryFamilyHasHelpAndTypeAndFollowsTheNamingConventions) {
    std::vector<MetricsFault> faults;
    std::string text = format(fixture(faults));
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');

    std::map<std::string, std::string> types;  // family -> type
    std::set<std::string> helped, seen_samples;
    for (const std::string &line : split_lines(text)) {
        SCOPED_TRACE(line);
        if (line.rfind("# HELP ", 0) == 0) {
            std::string name = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(helped.insert(name).second) << "HELP twice";
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            std::string name = line.substr(7, line.find(' ', 7) - 7);
            std::string type = line.substr(line.rfind(' ') + 1);
            EXPECT_TRUE(type == "gauge" || type == "counter");
            EXPECT_TRUE(helped.count(name)) << "TYPE before HELP";
            EXPECT_TRUE(types.emplace(name, type).second) << "TYPE twice";
            EXPECT_EQ(type == "counter", name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0);
            continue;
        }
        std::string name = sample_name(line);
        EXPECT_EQ(name.rfind("talvik_", 0), 0u);
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
        EXPECT_TRUE(types.count(name)) << "a sample before its TYPE";
        EXPECT_TRUE(seen_samples.insert(line.substr(0, line.rfind(' '))).second) << "the same series twice";
    }

    // What an operator looks for, each present.
    for (const char *name :
         {"talvik_healthy", "talvik_cycles_total", "talvik_sweep_duration_seconds", "talvik_status_reports_total",
          "talvik_broker_connected", "talvik_broker_reconnects_total", "talvik_broker_outbound_messages",
          "talvik_broker_messages_refused_total", "talvik_broker_messages_nacked_total",
          "talvik_broker_messages_resent_total", "talvik_broker_oldest_unconfirmed_age_seconds", "talvik_faults_active",
          "talvik_fault_notifications_total", "talvik_fault_callback_last_duration_seconds",
          "talvik_broker_callback_last_duration_seconds", "talvik_resident_memory_bytes", "talvik_adc_raw",
          "talvik_adc_value", "talvik_input_state", "talvik_output_state", "talvik_fault_active"}) {
        EXPECT_TRUE(types.count(name)) << name;
    }
}

// Exact samples for the values that need care: labels escaped, invalid UTF-8 replaced
// (the collector drops a whole file with any), special numbers, large counts, base units.
TEST(Metrics, SamplesWithEscapedLabelsAndSpecialValues) {
    std::vector<MetricsFault> faults;
    std::vector<std::string> lines = split_lines(format(fixture(faults)));
    for (const char *expected : {
             R"(talvik_adc_raw{channel="2",name="Tank \"A\" \\ 1"} 512.5)",
             R"(talvik_adc_value{channel="2",name="Tank \"A\" \\ 1",units="m\n3"} NaN)",
             R"(talvik_adc_raw{channel="15",name="Flow"} 1023)",
             R"(talvik_adc_value{channel="15",name="Flow",units="l/s"} +Inf)",
             "talvik_fault_active{id=\"7\",name=\"\xEF\xBF\xBD caf\xC3\xA9\"} 1",
             "talvik_fault_active{id=\"300\",name=\"Leak \xEF\xBF\xBD\xEF\xBF\xBD\"} 0",
             R"(talvik_input_state{input="1",name="Door"} 1)",
             R"(talvik_output_state{output="3",name="Lamp"} 0)",
             R"(talvik_thread_progress_age_seconds{thread="acquisition"} 0.25)",
             R"(talvik_thread_progress_age_seconds{thread="broker"} 0)",
             "talvik_cycles_total 123456789012",
             "talvik_start_time_seconds 1797337840",
             "talvik_sweep_duration_seconds 0.000384",
             "talvik_broker_reconnects_total 2",
             "talvik_broker_oldest_unconfirmed_age_seconds 1.5",
             "talvik_broker_uplink_copies_total 120",
             "talvik_broker_uplink_copies_held 999",
             R"(talvik_broker_uplink_copies_dropped_total{reason="full"} 11)",
             R"(talvik_broker_uplink_copies_dropped_total{reason="refused"} 3)",
             "talvik_faults_configured 2",
             "talvik_faults_active 1",
             "talvik_healthy 1",
         }) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
}

// The file appears whole under its final name, readable by the collector whatever the
// umask, with no temporary file left; a reader that keeps reading while it is rewritten
// only ever sees complete files.
TEST(Metrics, WrittenWholeThroughATemporaryFile) {
    TempDir dir;
    std::vector<MetricsFault> faults;
    MetricsSnapshot snapshot = fixture(faults);
    const std::string path = dir.file(kMetricsFileName);
    const std::string expected = format(snapshot);

    mode_t old_mask = umask(077);
    int first = metrics_write_file(dir.path().c_str(), snapshot);
    umask(old_mask);
    ASSERT_EQ(first, 0) << strerror(first);
    EXPECT_EQ(read_file(path), expected);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, partial{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::string seen = read_file(path);
            reads++;
            if (seen != expected) partial++;
        }
    });
    for (int i = 0; i < 300; i++) ASSERT_EQ(metrics_write_file(dir.path().c_str(), snapshot), 0);
    done.store(true);
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(partial.load(), 0) << "of " << reads.load() << " reads";
}

TEST(Metrics, AFolderThatCannotTakeTheFileGivesItsError) {
    TempDir dir;
    std::vector<MetricsFault> faults;
    MetricsSnapshot snapshot = fixture(faults);
    std::ofstream(dir.file("plain")) << "not a folder";
    const struct {
        const char *what;
        std::string folder;
        int error;
    } cases[] = {
        {"missing", dir.file("missing"), ENOENT},
        {"a file, not a folder", dir.file("plain"), ENOTDIR},
        {"a name too long", "/" + std::string(5000, 'x'), ENAMETOOLONG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(metrics_write_file(c.folder.c_str(), snapshot), c.error);
    }
}

// The copy of the board: enabled channels, inputs and outputs only, with their names and
// values, and every fault with its name and flag.
TEST(Metrics, CollectsTheBoard) {
    test_store_reset();
    {
        OutputCapture quiet;
        generic_board_init(nullptr);
        EXPECT_EQ(fault_add_notification(3, CODE_GREATER_THAN, 0, 7, "Overheat", 0.0f, 80.0f, 0.0f), 7);
        EXPECT_EQ(fault_add_notification(1, CODE_BOOLEAN_TRUE, 0, 8, "Door open", 0.0f, 0.0f, 0.0f), 8);
    }
    AdcChannel channel{};
    channel.enabled = 1;
    channel.avg_samples = 4;
    strcpy(channel.name, "Supply");
    strcpy(channel.units, "V");
    board_set_adc_channel(5, &channel);
    {
        std::lock_guard guard(board_config.adc_lock);
        atomic_store_relaxed(board_config.adc_channels[5].raw_value, 512.0f);
        atomic_store_relaxed(board_config.adc_channels[5].value, 12.5f);
    }
    DigitalOutput output{};
    output.enabled = 1;
    strcpy(output.name, "Pump");
    output.state = 1;
    board_set_digital_output(2, &output);
    {
        std::lock_guard guard(fault_engine.lock);
        atomic_store_relaxed(fault_table_find(fault_engine.table, 8)->active, true);
    }

    MetricsSnapshot s{};
    ASSERT_TRUE(metrics_collect(nullptr, &s));
    // Channel 3 and input 1 were enabled by their faults.
    ASSERT_EQ(s.channel_count, 2);
    EXPECT_EQ(s.channels[0].index, 3);
    EXPECT_EQ(s.channels[1].index, 5);
    EXPECT_STREQ(s.channels[1].name, "Supply");
    EXPECT_STREQ(s.channels[1].units, "V");
    EXPECT_EQ(s.channels[1].raw, 512.0f);
    EXPECT_EQ(s.channels[1].value, 12.5f);
    ASSERT_EQ(s.input_count, 1);
    EXPECT_EQ(s.inputs[0].index, 1);
    ASSERT_EQ(s.output_count, 1);
    EXPECT_EQ(s.outputs[0].index, 2);
    EXPECT_STREQ(s.outputs[0].name, "Pump");
    EXPECT_EQ(s.outputs[0].state, 1);
    ASSERT_EQ(s.fault_count, 2u);
    EXPECT_EQ(s.faults[0].id, 7);
    EXPECT_STREQ(s.faults[0].name, "Overheat");
    EXPECT_FALSE(s.faults[0].active);
    EXPECT_EQ(s.faults[1].id, 8);
    EXPECT_STREQ(s.faults[1].name, "Door open");
    EXPECT_TRUE(s.faults[1].active);
    // Without a broker client: nothing held.
    EXPECT_EQ(s.broker_held, 0);
    EXPECT_EQ(s.broker_oldest_ms, -1);
    EXPECT_GT(s.rss_bytes, 0);
    metrics_snapshot_release(&s);
    EXPECT_EQ(s.faults, nullptr);

    OutputCapture quiet;
    generic_board_cleanup();
    test_store_reset();
}

// A missing folder costs one line, however long it stays missing; once it exists the file
// comes, with a line that says so; a stop removes the file.
TEST(Metrics, WriterSaysOnceWhatIsWrongAndRecovers) {
    TempDir dir;
    const std::string folder = dir.file("node-exporter");
    const std::string path = folder + "/" + kMetricsFileName;
    ScopedEnv env_dir(kMetricsDirEnv, folder);
    ScopedEnv env_interval(kMetricsIntervalEnv, "1");
    std::vector<std::string> lines;
    bool warned = false, recovered = false, file_written = false;
    {
        OutputCapture out;
        auto wait_lines = [&](size_t n, std::chrono::milliseconds limit) {
            auto deadline = std::chrono::steady_clock::now() + limit;
            while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
                for (std::string &line : out.take_lines()) lines.push_back(line);
                std::this_thread::sleep_for(20ms);
            }
            return lines.size() >= n;
        };
        metrics_start(nullptr);
        warned = wait_lines(1, 5s);
        std::this_thread::sleep_for(2200ms);  // two more periods
        for (std::string &line : out.take_lines()) lines.push_back(line);
        if (mkdir(folder.c_str(), 0755) == 0) recovered = wait_lines(2, 5s);
        file_written = std::ifstream(path).good();
        metrics_stop();
        for (std::string &line : out.take_lines()) lines.push_back(line);
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(recovered);
    EXPECT_TRUE(file_written);
    const std::vector<std::string> expected = {
        "Warning: health metrics not written to " + folder + ": No such file or directory",
        "Health metrics written to " + folder + " again",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the file outlived the stop";
}

}  // namespace
