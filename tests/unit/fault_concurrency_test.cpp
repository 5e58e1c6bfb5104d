// Fault operations racing the running detection thread, the status report, channel and
// input updates and notifications. Meant to run under ThreadSanitizer as well: any
// unsynchronised access between these threads is reported there. The checks below look
// for torn records: every fault's name encodes the source number it was written with, so
// a report or a notification that sees name and number of different writes shows it.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/board_internal.h"
#include "broker/rabbitmq_handler.h"
#include "core/acquisition.h"
#include "core/status_report.h"
#include "fault/fault_engine.h"
#include "fault/fault_engine_internal.h"
#include "fault/fault_monitor.h"
#include "fault/fault_ops.h"
#include "support/capture.h"
#include "system/generic_board.h"
#include "util/atomic_field.h"
#include "util/raii.h"

namespace {

constexpr int kFaultIds = 24;
constexpr int kOperations = 1500;

std::string fault_name(int id, int number) { return "F" + std::to_string(id) + "-c" + std::to_string(number); }

// Faults 1..kFaultIds: odd ids watch a channel with greater_than, even ids an input with
// boolean_true; some have a delay.
void add_fault(int id, int number) {
    const bool adc = id % 2 == 1;
    (void)fault_add_notification(static_cast<uint8_t>(number), adc ? CODE_GREATER_THAN : CODE_BOOLEAN_TRUE,
                                 id % 3 == 0 ? 15 : 0, static_cast<uint16_t>(id), fault_name(id, number).c_str(),
                                 0.0f, 60.0f, 5.0f);
}

void modify_fault(int id, int number, float hi) {
    FaultConfig config{};
    config.id = static_cast<uint16_t>(id);
    snprintf(config.name, sizeof config.name, "%s", fault_name(id, number).c_str());
    config.condition_code = id % 2 == 1 ? CODE_GREATER_THAN : CODE_BOOLEAN_TRUE;
    config.channel_or_pin = static_cast<uint8_t>(number);
    config.threshold_max = hi;
    config.hysteresis = id % 4 == 1 ? 0.0f : 5.0f;
    (void)fault_modify(&config);
}

// The acquisition side: values swing across the thresholds, channels and inputs are
// replaced (with new names) now and then.
void acquisition(const std::atomic<bool> &stop) {
    for (int round = 0; !stop.load(); round++) {
        {
            std::lock_guard guard(board_config.adc_lock);
            for (int c = 0; c < 16; c++)
                atomic_store_relaxed(board_config.adc_channels[c].value, (round + c) % 4 < 2 ? 100.0f : 0.0f);
        }
        {
            std::lock_guard guard(board_config.io_lock);
            for (DigitalInput &in : board_config.digital_inputs) {
                in.state = round % 2;
                atomic_store_relaxed(in.value, in.state ? 1.0f : 0.0f);
            }
        }
        if (round % 5 == 0) {
            AdcChannel record{};
            board_get_adc_channel(round % 16, &record);
            snprintf(record.name, sizeof record.name, "CH%d_%d", round % 16, round);
            board_set_adc_channel(round % 16, &record);
            DigitalInput input{};
            snprintf(input.name, sizeof input.name, "IN_%d", round);
            input.enabled = 1;
            board_set_digital_input(round % 4, &input);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Checks one status report: parseable, the count matches the list, every fault's name
// matches its recorded source number. Returns false at the first mismatch.
bool report_is_consistent(const char *text, std::string &why) {
    CjsonPtr root(cJSON_Parse(text));
    if (!root) return why = "unparseable report", false;
    const cJSON *faults = cJSON_GetObjectItem(root.get(), "faults");
    const cJSON *total = cJSON_GetObjectItem(root.get(), "total_faults");
    if (!cJSON_IsArray(faults) || !cJSON_IsNumber(total)) return why = "members missing", false;
    if (cJSON_GetArraySize(faults) != static_cast<int>(cJSON_GetNumberValue(total)))
        return why = "total_faults differs from the list", false;
    for (int i = 0; i < cJSON_GetArraySize(faults); i++) {
        const cJSON *fault = cJSON_GetArrayItem(faults, i);
        int id = static_cast<int>(cJSON_GetNumberValue(cJSON_GetObjectItem(fault, "id")));
        int number = static_cast<int>(cJSON_GetNumberValue(cJSON_GetObjectItem(fault, "source_channel_or_pin")));
        const char *name = cJSON_GetStringValue(cJSON_GetObjectItem(fault, "name"));
        if (!name || fault_name(id, number) != name) return why = std::string("torn fault record: ") + (name ? name : "?"), false;
    }
    return true;
}

TEST(FaultConcurrency, OperationsRaceDetectionReportAndUpdates) {
    OutputCapture out;
    board_load_defaults();
    memset(fault_engine.sources, 0, sizeof fault_engine.sources);
    fault_engine.table = fault_table_create(0);
    RabbitmqHandler *handler = rabbitmq_handler_create("localhost", 5672, "guest", "guest");
    ASSERT_NE(handler, nullptr);
    const Publisher publisher = rabbitmq_handler_publisher(handler);
    fault_engine_set_publisher(&publisher);

    FaultMonitor *monitor = fault_monitor_create();
    ASSERT_NE(monitor, nullptr);
    {
        std::lock_guard guard(fault_engine.lock);
        fault_engine.monitor = monitor;
        fault_monitor_set_table(monitor, fault_engine.table);
    }
    ASSERT_EQ(fault_monitor_start(monitor), 0);

    std::atomic<bool> stop{false};
    std::thread acquirer(acquisition, std::cref(stop));

    std::atomic<int> reports{0};
    std::string report_problem;
    std::thread reporter([&] {
        while (!stop.load()) {
            CjsonText text(status_report_build(1700000000));
            if (!text || !report_is_consistent(text.get(), report_problem)) {
                if (!text) report_problem = "no report";
                return;
            }
            reports++;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    // The operations: faults come, change source and thresholds, and go, so the table's
    // storage grows, shrinks and moves under the running passes.
    for (int k = 0; k < kOperations; k++) {
        const int id = 1 + k % kFaultIds;
        const int limit = id % 2 == 1 ? 16 : 4;
        switch (k / kFaultIds % 3) {
        case 0: add_fault(id, (id + k) % limit); break;
        case 1: modify_fault(id, (id * 7 + k) % (limit + 1), 50.0f + static_cast<float>(k % 10)); break;
        default:
            if (id % 3 != 0) (void)fault_remove(static_cast<uint16_t>(id));
            break;
        }
        if (k % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few more passes

    stop.store(true);
    acquirer.join();
    reporter.join();
    fault_engine_set_publisher(nullptr);
    FaultMonitor *current = nullptr;
    {
        std::lock_guard guard(fault_engine.lock);
        current = fault_engine.monitor;
        fault_engine.monitor = nullptr;
    }
    EXPECT_EQ(fault_monitor_stop(current), 0);
    fault_monitor_destroy(current);
    rabbitmq_handler_destroy(handler);
    generic_board_cleanup();

    const std::vector<std::string> lines = out.take_lines();
    EXPECT_EQ(report_problem, "");
    EXPECT_GT(reports.load(), 0);

    // Every summary line names the fault whose source number it shows.
    const std::regex summary(R"(^(ADC Channel|GPIO Input) (\d+) (HIGH|LOW) fault (ACTIVE|CLEARED) \(Name: F(\d+)-c(\d+)\) - NOTIFICATION ONLY$)");
    int notifications = 0;
    for (const std::string &line : lines) {
        std::smatch m;
        if (line.rfind("ADC Channel", 0) != 0 && line.rfind("GPIO Input", 0) != 0) continue;
        ASSERT_TRUE(std::regex_match(line, m, summary)) << line;
        EXPECT_EQ(m[2].str(), m[6].str()) << line;
        notifications++;
    }
    EXPECT_GT(notifications, 0);
    RecordProperty("reports", reports.load());
    RecordProperty("notifications", notifications);
}


// The end of the acquisition loop stops the detection thread. Until that thread has ended
// a fault operation must still wait for its running pass: here the pass is held inside a
// fault's callback while the loop ends and a fault is added (which grows and moves the
// table). The operation must not finish before the pass has.
std::atomic<bool> pass_in_callback{false};
std::atomic<int64_t> callback_returned_ns{0};

int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int slow_callback(IoFault *) {
    if (callback_returned_ns.load() != 0) return 0;
    pass_in_callback.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    callback_returned_ns.store(monotonic_ns());
    return 0;
}

TEST(FaultConcurrency, LoopExitKeepsFaultOperationsWaitingForTheLastPass) {
    OutputCapture out;
    board_load_defaults();  // every channel disabled: the loop leaves their values alone
    memset(fault_engine.sources, 0, sizeof fault_engine.sources);
    fault_engine.table = fault_table_create(0);
    (void)fault_add_notification(0, CODE_GREATER_THAN, 0, 1, "held", 0.0f, 60.0f, 0.0f);
    {
        std::lock_guard guard(fault_engine.lock);
        fault_table_find(fault_engine.table, 1)->callback = slow_callback;
    }
    atomic_store_relaxed(board_config.adc_channels[0].value, 100.0f);

    std::atomic<bool> run{true};
    std::thread loop([&] { generic_board_run(run, nullptr); });
    while (!pass_in_callback.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run.store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop is ending by now
    for (int id = 2; id < 40; id++) add_fault(id, id % 16);
    int64_t operations_done_ns = monotonic_ns();
    loop.join();

    ASSERT_NE(callback_returned_ns.load(), 0);
    EXPECT_GT(operations_done_ns, callback_returned_ns.load())
        << "fault operations changed the table while the last detection pass was running";
    {
        std::lock_guard guard(fault_engine.lock);
        EXPECT_EQ(fault_engine.monitor, nullptr);
        EXPECT_EQ(fault_engine.table->count, 39);
    }
    generic_board_cleanup();
}

}  // namespace
