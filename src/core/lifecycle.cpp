// The agent's lifecycle: start-up in its fixed order (signal handlers, hardware,
// configuration, broker client, subscriptions), the acquisition cycle on the main
// thread, and the orderly shutdown in reverse.
//
// Threads: runs on the main thread. The SIGINT handler only stores to `running`.
#include "core/lifecycle.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "board/db.h"
#include "broker/rabbitmq_handler.h"
#include "capture/capture.h"
#include "control/capture_request.h"
#include "control/config_update.h"
#include "control/firmware_command.h"
#include "control/gpio_command.h"
#include "control/reboot.h"
#include "core/acquisition.h"
#include "core/crash_report.h"
#include "core/health.h"
#include "core/metrics.h"
#include "firmware/firmware_update.h"
#include "hw/hardware.h"
#include "system/generic_board.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/settings.h"

// SIGINT handler: clears `running` and nothing else.
static void handle_sigint(int) { running.store(false); }

// Installs handler for signal_number; the handler stays installed and interrupted system
// calls are restarted.
static void install_handler(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

// Probes the two database paths; returns the first that opens, or nullptr, and says which.
static const char *probe_database() {
    const char *path = db_probe();
    if (path)
        log_line(LOG_INFO, "Database found at: %s", path);
    else
        log_line(LOG_INFO, "Warning: No database found, using default configuration");
    return path;
}

// The fleet uplink's copy, when the setting asks for it (docs/fleet.md): every published
// message also goes to that topic exchange, marked with the board's identity (of the
// status reports, one in TALVIK_UPLINK_REPORT_EVERY).
// Binds one consumed queue. Failing here cannot happen with the agent's four queues on a
// fresh client, but a result is never dropped: a binding kept without its request is
// consumed from the next connection on.
static void subscribe(RabbitmqHandler *handler, const char *queue, QueueCallback callback, void *user_data) {
    const int rc = rabbitmq_handler_subscribe(handler, queue, callback, user_data);
    if (rc == -2) {
        log_line(LOG_INFO, "Failed to subscribe to %s: too many queues", queue);
    } else if (rc != 0) {
        log_line(LOG_INFO, "Subscribing to %s waits for the next connection", queue);
    }
}

static void set_up_uplink(RabbitmqHandler *handler) {
    char exchange[kMaxNameLength + 1];
    settings_uplink_exchange(exchange, sizeof exchange);
    if (exchange[0] == '\0') return;
    char board[kBoardIdMaxLength + 1];
    settings_board_id(board, sizeof board);
    int report_every = settings_uplink_report_every();
    if (rabbitmq_handler_set_uplink_fanout_every(handler, report_every) != 0 ||
        rabbitmq_handler_set_uplink(handler, exchange, board) != 0) {
        log_line(LOG_INFO, "Warning: fleet uplink not set up: exchange \"%s\", board \"%s\"", exchange, board);
        return;
    }
    if (report_every == 1)
        log_line(LOG_INFO, "Fleet uplink: copying every message to exchange \"%s\" as board \"%s\"", exchange, board);
    else
        log_line(LOG_INFO, "Fleet uplink: copying every message to exchange \"%s\" as board \"%s\", of the status reports one "
               "in %d",
               exchange, board, report_every);
}

// Capture of the full-rate signal (docs/protocol.md): its queue keeps a bounded number of
// captures while nobody consumes it. Before the broker client starts.
static void limit_capture_queue(RabbitmqHandler *handler, const CaptureSettings &settings) {
    if (settings.enabled)
        (void)rabbitmq_handler_limit_queue(handler, kQueueAgentCapture, kCaptureQueueMaxMessages, kCaptureQueueMaxBytes);
}

// Starts capturing when the settings ask for it: the ring fed by every sweep, triggers from
// faults, the watched inputs and "capture_request" (subscribed here, after the other
// queues). Nothing when capturing is off: the agent's traffic is then what it is without.
static void start_capture(RabbitmqHandler *handler, const CaptureSettings &settings, Publisher *messages,
                          const Publisher *captures) {
    static const SweepHook hook{capture_record_sweep, nullptr};
    if (!settings.enabled) return;
    char board[kBoardIdMaxLength + 1];
    settings_board_id(board, sizeof board);
    if (capture_start(settings, board, messages, captures) != 0) {
        log_line(LOG_INFO, "Warning: capture not started");
        return;
    }
    acquisition_set_sweep_hook(&hook);
    subscribe(handler, kQueueCaptureRequest, handle_capture_request, messages);
}

int agent_main() {
    // Lines reach a supervisor or a test as they happen.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    install_handler(SIGINT, handle_sigint);
    crash_report_install();

    log_line(LOG_INFO, "TALVIK Agent Starting...");
    // Before anything else: figures an earlier run left must not pass for current ones.
    metrics_open();
    hardware_init();
    generic_board_init(probe_database());

    char password[256];
    char vhost[256];
    settings_broker_password(password, sizeof password);
    settings_broker_vhost(vhost, sizeof vhost);
    RabbitmqHandler *handler = rabbitmq_handler_create(kBrokerHost, kBrokerPort, kBrokerUser, password);
    explicit_bzero(password, sizeof password);
    if (!handler) {
        log_line(LOG_INFO, "Failed to initialize RabbitMQ handler");
        metrics_stop();
        generic_board_cleanup();
        hardware_cleanup();
        return 1;
    }
    rabbitmq_handler_set_vhost(handler, vhost);
    // A callback within this bound (a pulse) is the broker thread's work, not a stall.
    rabbitmq_handler_set_callback_bound(handler, kQueueCallbackBoundMs);
    set_up_uplink(handler);
    CaptureSettings capture_settings;
    settings_capture(&capture_settings);
    limit_capture_queue(handler, capture_settings);
    if (rabbitmq_handler_start(handler) != 0) {
        log_line(LOG_INFO, "Failed to start RabbitMQ handler");
        metrics_stop();
        generic_board_cleanup();
        hardware_cleanup();
        return 1;
    }

    // The consumed queues, in this order: fw_update_cmd, reboot, agent_update, gpio_command.
    // Their handlers answer on the broker client, pulse with the real wait and reload
    // from the database the probe finds; the context lives until the client is destroyed.
    Publisher messages = rabbitmq_handler_publisher(handler);
    ControlContext control{messages, sleep_ms, db_probe};
    subscribe(handler, kQueueFwUpdateCmd, handle_firmware_update, &control);
    subscribe(handler, kQueueReboot, handle_reboot, nullptr);
    subscribe(handler, kQueueAgentUpdate, handle_config_update, &control);
    subscribe(handler, kQueueGpioCommand, handle_gpio_command, &control);
    // Borrowed by the capture thread and the request callback until capture_stop.
    const Publisher captures = rabbitmq_handler_bulk_publisher(handler);
    start_capture(handler, capture_settings, &messages, &captures);

    log_line(LOG_INFO, "System initialized. Starting main loop...");
    // Ready for systemd; the health watch and the metrics file run beside the cycle.
    health_start(handler);
    metrics_start(handler);
    generic_board_run(running, handler);

    log_line(LOG_INFO, "Shutting down...");
    // Stopping, for systemd; both read the broker client, so they end before it does.
    health_stop();
    metrics_stop();
    // No queue callback runs from here on: commands that arrive now stay in their queues.
    // A firmware worker publishes on the broker client, so a running update is then let
    // finish (its last messages still go out) before the client is destroyed.
    rabbitmq_handler_stop_consuming(handler);
    // The capture under way goes out with what it holds; the cycle no longer feeds it.
    acquisition_set_sweep_hook(nullptr);
    capture_stop();
    firmware_update_shutdown(handler);
    rabbitmq_handler_destroy(handler);
    generic_board_cleanup();
    hardware_cleanup();
    log_line(LOG_INFO, "Shutdown complete.");
    return 0;
}
