// The agent's built-in constants, all in one place, and its few settings.
//
// The agent takes no arguments. Everything it needs besides the configuration database
// is a constant here, except the broker password, the broker's virtual host (which
// development setups change to keep test runs apart), how the cycle waits out its pause,
// where and how often the health metrics are written, and the fleet uplink's copy; see
// settings_*() below.
#pragma once
#include <cstddef>
#include <cstdint>

#include "util/agent_names.h"
#include "util/uplink_names.h"

// Configuration database, probed in this order.
inline constexpr const char *kDbPathPrimary = "/mnt/app/db/talvik.db";
inline constexpr const char *kDbPathSecondary = "/home/talvik/backend/talvik.db";

// Broker endpoint and login.
inline constexpr const char *kBrokerHost = "localhost";
inline constexpr int kBrokerPort = 5672;
inline constexpr const char *kBrokerUser = "guest";
inline constexpr const char *kBrokerDefaultPassword = "guest";
inline constexpr const char *kBrokerDefaultVhost = "/";
inline constexpr const char *kBrokerPasswordEnv = "TALVIK_BROKER_PASSWORD";
inline constexpr const char *kBrokerPasswordFile = "/etc/talvik/broker-password";
inline constexpr const char *kBrokerVhostEnv = "TALVIK_BROKER_VHOST";
// Under systemd the password arrives as the credential "broker-password" (LoadCredential=
// in the unit), a file in the directory that CREDENTIALS_DIRECTORY names: the service can
// read it although /etc/talvik/broker-password is readable by root only.
inline constexpr const char *kCredentialsDirEnv = "CREDENTIALS_DIRECTORY";
inline constexpr const char *kBrokerPasswordCredential = "broker-password";

// Queues and exchanges: util/agent_names.h.

// Hardware.
inline constexpr const char *kSpiDevicePaths[2] = {"/dev/spidev0.0", "/dev/spidev0.1"};
inline constexpr uint32_t kSpiSpeedHz = 1000000;
inline constexpr const char *kGpioChipPath = "/dev/gpiochip0";

// Timing.
inline constexpr int64_t kCycleMinUs = 250;          // shortest acquisition cycle
inline constexpr int32_t kStatusPeriodCycles = 2000;  // cycles between status reports
inline constexpr int kFaultPassSleepUs = 10000;      // pause between detection passes
// The longest GPIO pulse; a longer one asked for is cut to it. A pulse holds the broker
// thread for its whole length.
inline constexpr int32_t kGpioPulseMaxMs = 10000;
// How long a queue callback may hold the broker thread and still count as its progress
// for the health watch: the longest pulse and a margin for the rest of the callback on a
// busy board. A callback that runs longer is stuck.
inline constexpr int32_t kQueueCallbackBoundMs = kGpioPulseMaxMs + 5000;
// The acquisition cycle sleeps a little less than its pause and waits out the rest on the
// clock (core/cycle_pacer.h); this bounds that wait. TALVIK_CYCLE_WAIT_MAX_US changes it
// (0 gives the plain sleep, at a little less CPU and about 15 % fewer cycles).
inline constexpr const char *kCycleWaitMaxEnv = "TALVIK_CYCLE_WAIT_MAX_US";
inline constexpr int64_t kCycleWaitMaxDefaultUs = 50;

// Health metrics (core/metrics.h): a file in the Prometheus text format, written every
// few seconds into a directory that a node exporter's textfile collector reads (Debian's
// prometheus-node-exporter reads /var/lib/prometheus/node-exporter). TALVIK_METRICS_DIR
// names another directory, or none when set empty; TALVIK_METRICS_INTERVAL_S changes the
// period (1-300 s).
inline constexpr const char *kMetricsDirEnv = "TALVIK_METRICS_DIR";
inline constexpr const char *kMetricsDirDefault = "/var/lib/prometheus/node-exporter";
inline constexpr const char *kMetricsFileName = "talvik-agent.prom";
inline constexpr const char *kMetricsIntervalEnv = "TALVIK_METRICS_INTERVAL_S";
inline constexpr int kMetricsIntervalDefaultS = 5;
inline constexpr int kMetricsIntervalMaxS = 300;

// Health (core/health.h): each of the acquisition cycle, the detection thread and the
// broker thread must make progress within this window, unless systemd's watchdog
// interval (WatchdogSec=) gives another. The unit's WatchdogSec= is the same 30 s: well
// beyond the longest a callback may hold the broker thread (a 10 s GPIO pulse).
inline constexpr int64_t kHealthWindowDefaultUs = 30 * 1000000LL;
// The fleet uplink (docs/fleet.md): with TALVIK_UPLINK_EXCHANGE set the agent also
// publishes a copy of every message to that topic exchange of the local broker, marked
// with the board's identity, for the broker to shovel to a central one. Unset: no copy,
// and the agent's traffic is exactly what it is without a fleet.
inline constexpr const char *kUplinkExchangeEnv = "TALVIK_UPLINK_EXCHANGE";
inline constexpr const char *kBoardIdEnv = "TALVIK_BOARD_ID";
// Copy only every Nth status report (central back ends that need fewer of them).
inline constexpr const char *kUplinkReportEveryEnv = "TALVIK_UPLINK_REPORT_EVERY";
inline constexpr int kUplinkReportEveryMax = 10000;
inline constexpr const char *kBoardIdFallback = "board";  // no host name either

// Capture of the full-rate signal around a trigger (capture/capture.h, docs/protocol.md):
// on unless TALVIK_CAPTURE is "off"; TALVIK_CAPTURE_PRE_MS and TALVIK_CAPTURE_POST_MS give
// the window kept before and after a trigger (0-10000 ms); TALVIK_CAPTURE_INPUTS says
// which digital inputs trigger a capture when they change ("none", "all", or input
// numbers separated by commas).
inline constexpr const char *kCaptureEnv = "TALVIK_CAPTURE";
inline constexpr const char *kCapturePreMsEnv = "TALVIK_CAPTURE_PRE_MS";
inline constexpr const char *kCapturePostMsEnv = "TALVIK_CAPTURE_POST_MS";
inline constexpr const char *kCaptureInputsEnv = "TALVIK_CAPTURE_INPUTS";
inline constexpr uint32_t kCapturePreMsDefault = 2000;
inline constexpr uint32_t kCapturePostMsDefault = 1000;
inline constexpr uint32_t kCaptureWindowMaxMs = 10000;
// "agent_capture" keeps at most this many captures, and this many bytes of them, while
// nobody consumes it (the broker drops the oldest beyond).
inline constexpr int64_t kCaptureQueueMaxMessages = 20;
inline constexpr int64_t kCaptureQueueMaxBytes = 32 * 1024 * 1024;

// Firmware update.
inline constexpr const char *kFirmwareDirs[2] = {"/mnt/app/fwup/", "/tmp/fwup/"};
inline constexpr const char *kFirmwareDevice = "/dev/mmcblk0";
inline constexpr const char *kBootPartition = "/dev/mmcblk0p1";

// The broker password: the environment variable TALVIK_BROKER_PASSWORD, else the first
// line of the credential $CREDENTIALS_DIRECTORY/broker-password, else the first line of
// /etc/talvik/broker-password (lines without their line break; an empty file counts as
// none), else "guest". Written into out (at most size - 1 characters, NUL-terminated).
// Never printed.
void settings_broker_password(char *out, size_t size);

// settings_broker_password with the file at `file_path` in place of
// /etc/talvik/broker-password (tests use their own files).
void settings_broker_password_from(char *out, size_t size, const char *file_path);

// The first line of the file at `path`, without its line break, into out (size bytes, cut
// and NUL-terminated). False when the file cannot be read or has no line. Reads without a
// stdio buffer of its own and wipes its line buffer, so a secret read this way is not
// left behind in freed memory.
[[nodiscard]] bool settings_read_first_line(const char *path, char *out, size_t size);

// The longest wait of the acquisition cycle on the clock, in microseconds:
// TALVIK_CYCLE_WAIT_MAX_US when it is a whole number from 0 to 250 (kCycleMinUs), else
// 50. A value that is set but not such a number is reported on standard output
// ("Ignoring TALVIK_CYCLE_WAIT_MAX_US=...") and the default used.
[[nodiscard]] int64_t settings_cycle_wait_max_us();

// The broker's virtual host: TALVIK_BROKER_VHOST when set and not empty, else "/".
// Written into out like settings_broker_password.
void settings_broker_vhost(char *out, size_t size);

// The directory of the health metrics file: TALVIK_METRICS_DIR when set, else
// /var/lib/prometheus/node-exporter, written into out like settings_broker_password.
// false (and out empty) when TALVIK_METRICS_DIR is set but empty: no metrics are written.
// *from_setting, when given, tells whether TALVIK_METRICS_DIR named it (false: the
// default).
[[nodiscard]] bool settings_metrics_dir(char *out, size_t size, bool *from_setting = nullptr);

// Seconds between two writes of the metrics file: TALVIK_METRICS_INTERVAL_S when it is a
// whole number from 1 to 300, else 5. A value that is set but not such a number is
// reported on standard output ("Ignoring TALVIK_METRICS_INTERVAL_S=...") and the default
// used.
int settings_metrics_interval_s();
// The uplink's exchange: TALVIK_UPLINK_EXCHANGE when it is set and a name the copy can use
// (uplink_exchange_problem: 1-255 letters, digits and "-_.:", not beginning with "amq.",
// none of the agent's own names), else "" (no copy). A value that is set but not such a
// name is reported on standard output with the reason ("Ignoring
// TALVIK_UPLINK_EXCHANGE=agent_data: a name of the agent's own queues and exchanges; no
// uplink copy") and no copy is made; an empty one means none. Written into out like
// settings_broker_password.
void settings_uplink_exchange(char *out, size_t size);

// How many status reports the uplink copies one of: TALVIK_UPLINK_REPORT_EVERY when it is
// a whole number from 1 to 10000, else 1 (every one). A value that is set but not such a
// number is reported on standard output ("Ignoring TALVIK_UPLINK_REPORT_EVERY=...").
[[nodiscard]] int settings_uplink_report_every();

// The board's identity on the uplink: TALVIK_BOARD_ID when it is set and 1-64 letters,
// digits, "-" and "_"; else the host name up to its first dot, other characters turned
// into "_", cut to 64; "board" without a host name. A TALVIK_BOARD_ID that is set but not
// such a word is reported ("Ignoring TALVIK_BOARD_ID=...") and the host name used.
// Written into out like settings_broker_password.
void settings_board_id(char *out, size_t size);

// settings_board_id with `host_name` in place of the system's host name.
void settings_board_id_for_host(const char *host_name, char *out, size_t size);

// The capture settings.
struct CaptureSettings {
    bool enabled;        // TALVIK_CAPTURE: "on" (the default) or "off"
    uint32_t pre_ms;     // TALVIK_CAPTURE_PRE_MS, 0-10000, default 2000
    uint32_t post_ms;    // TALVIK_CAPTURE_POST_MS, 0-10000, default 1000
    uint8_t input_mask;  // TALVIK_CAPTURE_INPUTS: bit i set when input i triggers; default none
};

// Reads the capture settings. A value that is set but not one of those above is reported
// on standard output ("Ignoring TALVIK_CAPTURE_...=...") and the default used.
void settings_capture(CaptureSettings *out);
