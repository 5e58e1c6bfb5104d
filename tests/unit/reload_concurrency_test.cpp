// Configuration reloads and channel updates fired while the acquisition cycle samples,
// reports and detects faults on another thread, as the broker thread does in the agent.
// Run under ThreadSanitizer and AddressSanitizer, it shows that a reload never releases a
// ring, record or fault table in use, that no lock order is inverted, and that each
// reload leaves a running fault monitor whose faults notify on the broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/db.h"
#include "boardsim/boardsim_client.h"
#include "broker/rabbitmq_handler.h"
#include "control/config_update.h"
#include "core/acquisition.h"
#include "fault/fault_engine_internal.h"
#include "fault/fault_table.h"
#include "hw/hardware.h"
#include "support/broker_client.h"
#include "support/broker_vhost.h"
#include "support/capture.h"
#include "support/sim_board.h"
#include "support/store_reset.h"
#include "support/update_envelope.h"
#include "support/wait.h"
#include "system/generic_board.h"
#include "util/atomic_field.h"
#include "util/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

void deliver(const std::string &update_type, const std::string &data) {
    std::string json = update_envelope(update_type, data);
    std::vector<char> bytes(json.begin(), json.end());
    MessageBody body{bytes.size(), bytes.data()};
    handle_config_update(&body, nullptr);
}

bool fault_active(uint16_t id) {
    std::lock_guard guard(fault_engine.lock);
    IoFault *fault = fault_table_find(fault_engine.table, id);
    return fault && atomic_load_relaxed(fault->active);
}

bool monitor_running() {
    std::lock_guard guard(fault_engine.lock);
    return fault_engine.monitor != nullptr;
}

TEST(ReloadConcurrencyTest, ReloadsAndChannelUpdatesWhileTheAgentSamplesReportsAndDetects) {
    SimBoard sim;
    ASSERT_TRUE(sim.ok()) << "the board simulator must be preloaded";
    for (int ch = 0; ch < 16; ch++) sim->readings[ch].store(static_cast<uint32_t>(100 + 50 * ch));
    sim->inputs[1].store(1);

    BrokerVhost vhost;
    ASSERT_TRUE(vhost.ok()) << vhost.error();
    BrokerClient client(vhost.name());
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(client.declare_queue(kQueueAgentFault));
    std::string reports = client.bind_private_queue(kExchangeAgentData);
    ASSERT_FALSE(reports.empty());

    constexpr int kReloads = 30;
    std::vector<double> reload_ms;
    std::vector<double> trigger_ms;
    int reports_seen = 0;
    {
        // The agent's lines are kept off the test output; stderr stays, for sanitizer reports.
        OutputCapture log;
        hardware_init();
        test_store_reset();
        generic_board_init(nullptr);
        RabbitmqHandler *handler = rabbitmq_handler_create(kBrokerHost, kBrokerPort, kBrokerUser, kBrokerDefaultPassword);
        ASSERT_NE(handler, nullptr);
        rabbitmq_handler_set_vhost(handler, vhost.name().c_str());
        ASSERT_EQ(rabbitmq_handler_start(handler), 0);

        std::atomic<bool> run{true};
        std::thread acquisition([&] { generic_board_run(run, handler); });
        EXPECT_TRUE(wait_until(monitor_running, std::chrono::seconds(5)));

        for (int i = 0; i < kReloads; i++) {
            Clock::time_point t0 = Clock::now();
            deliver("reload_config", R"({"reload_all":true})");
            reload_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

            // Channel updates with windows that change every round, while the cycle samples.
            for (int ch = 0; ch < 16; ch += 3) {
                deliver("adc_channel_update", "{\"channel_id\":" + std::to_string(ch) +
                                                  ",\"config\":{\"enabled\":true,\"name\":\"C" + std::to_string(ch) +
                                                  "\",\"avg_count\":" + std::to_string(1 + (i + ch) % 7) +
                                                  ",\"calibration\":{\"curve_type\":\"linear\",\"coefficients\":{\"a\":2}}}}");
            }
            deliver("adc_calibration_update", R"({"channel_id":4,"calibration":{"curve_type":"power","coefficients":{"a":1,"b":1}}})");
            deliver("gpio_input_update", R"({"input_id":1,"config":{"enabled":true,"name":"In1"}})");

            // A fault the new table holds from now on; channel 6 reads 400 (x2 calibrated).
            Clock::time_point t1 = Clock::now();
            deliver("io_fault_create", R"({"fault_config":{"id":7,"name":"Over","input_condition":)"
                                       R"({"input_source":"adc-6","condition_operator":"greater_than","threshold_max":500}}})");
            deliver("io_fault_create", R"({"fault_config":{"id":8,"name":"Door","input_condition":)"
                                       R"({"input_source":"gpio-1","condition_operator":"boolean_true"}}})");
            bool fired = wait_until([] { return fault_active(7) && fault_active(8); }, std::chrono::seconds(5));
            trigger_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
            if (!fired) {
                ADD_FAILURE() << "the faults made after reload " << i + 1 << " never activated";
                break;
            }
        }

        // Status reports kept going out between the reloads, and go on after the last one.
        std::optional<BrokerMessage> report = client.receive(reports, 15000);
        EXPECT_TRUE(report);
        if (report) {
            reports_seen++;
            EXPECT_NE(report->body.find("\"message_type\":\"system_status\""), std::string::npos);
        }
        run.store(false);
        acquisition.join();
        EXPECT_FALSE(monitor_running());
        rabbitmq_handler_destroy(handler);
        generic_board_cleanup();
        test_store_reset();
        hardware_cleanup();
    }

    // Every activation was published: two per round (faults 7 and 8).
    int notifications = 0;
    while (client.receive(kQueueAgentFault, 1000)) notifications++;
    EXPECT_EQ(notifications, 2 * static_cast<int>(reload_ms.size()));
    EXPECT_EQ(reload_ms.size(), static_cast<size_t>(kReloads));
    while (client.receive(reports, 200)) reports_seen++;

    std::sort(reload_ms.begin(), reload_ms.end());
    std::sort(trigger_ms.begin(), trigger_ms.end());
    printf("reloads: %d, reload time median %.2f ms, max %.2f ms; fault activation after create: median %.1f ms, "
           "max %.1f ms; notifications %d; status reports %d\n",
           kReloads, reload_ms[reload_ms.size() / 2], reload_ms.back(), trigger_ms[trigger_ms.size() / 2],
           trigger_ms.back(), notifications, reports_seen);
}

}  // namespace
