// Reading the agent's settings: the broker password (environment, systemd credential,
// root-only file) and virtual host, the cycle's wait, the health metrics' directory and
// period, and the fleet uplink. Runs once at start-up.
#include "util/settings.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/log.h"
#include "util/text.h"

void settings_broker_password(char *out, size_t size) { settings_broker_password_from(out, size, kBrokerPasswordFile); }

bool settings_read_first_line(const char *path, char *out, size_t size) {
    FILE *file = fopen(path, "re");
    if (!file) return false;
    // No stdio buffer of its own, so the secret is not left behind in freed memory.
    setvbuf(file, nullptr, _IONBF, 0);
    char line[512];
    bool have = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    if (have) {
        line[strcspn(line, "\r\n")] = '\0';
        text_copy(out, size, line);
    }
    explicit_bzero(line, sizeof line);
    return have;
}

void settings_broker_password_from(char *out, size_t size, const char *file_path) {
    const char *env = getenv(kBrokerPasswordEnv);
    if (env) {
        text_copy(out, size, env);
        return;
    }
    const char *credentials = getenv(kCredentialsDirEnv);
    if (credentials && *credentials) {
        char path[4096];
        int n = snprintf(path, sizeof path, "%s/%s", credentials, kBrokerPasswordCredential);
        if (n > 0 && static_cast<size_t>(n) < sizeof path && settings_read_first_line(path, out, size)) return;
    }
    if (settings_read_first_line(file_path, out, size)) return;
    text_copy(out, size, kBrokerDefaultPassword);
}

void settings_broker_vhost(char *out, size_t size) {
    const char *env = getenv(kBrokerVhostEnv);
    text_copy(out, size, (env && *env) ? env : kBrokerDefaultVhost);
}

// The whole number in environment variable `name` when it lies in min..max (digits only:
// no sign, no spaces; at most as many of them as max has), else `fallback`; a value that
// is set but not such a number is reported.
static int64_t small_whole_number(const char *name, int64_t min, int64_t max, int64_t fallback) {
    const char *env = getenv(name);
    if (!env) return fallback;
    size_t length = strlen(env);
    size_t max_digits = 1;
    for (int64_t rest = max; rest >= 10; rest /= 10) max_digits++;
    bool digits = length > 0 && length <= max_digits && strspn(env, "0123456789") == length;
    if (digits) {
        int64_t value = strtol(env, nullptr, 10);
        if (value >= min && value <= max) return value;
    }
    log_line(LOG_INFO, "Ignoring %s=%.32s: not a whole number from %lld to %lld", name, env, static_cast<long long>(min),
           static_cast<long long>(max));
    return fallback;
}

int64_t settings_cycle_wait_max_us() {
    return small_whole_number(kCycleWaitMaxEnv, 0, kCycleMinUs, kCycleWaitMaxDefaultUs);
}

bool settings_metrics_dir(char *out, size_t size, bool *from_setting) {
    const char *env = getenv(kMetricsDirEnv);
    if (from_setting) *from_setting = env != nullptr;
    text_copy(out, size, env ? env : kMetricsDirDefault);
    return !env || *env;
}

int settings_metrics_interval_s() {
    return static_cast<int>(small_whole_number(kMetricsIntervalEnv, 1, kMetricsIntervalMaxS, kMetricsIntervalDefaultS));
}

void settings_uplink_exchange(char *out, size_t size) {
    text_copy(out, size, "");
    const char *env = getenv(kUplinkExchangeEnv);
    if (!env || !*env) return;
    const char *problem = uplink_exchange_problem(env);
    if (!problem) {
        text_copy(out, size, env);
        return;
    }
    log_line(LOG_INFO, "Ignoring %s=%.32s: %s; no uplink copy", kUplinkExchangeEnv, env, problem);
}

int settings_uplink_report_every() {
    return static_cast<int>(small_whole_number(kUplinkReportEveryEnv, 1, kUplinkReportEveryMax, 1));
}

void settings_board_id_for_host(const char *host_name, char *out, size_t size) {
    const char *env = getenv(kBoardIdEnv);
    if (env) {
        if (uplink_board_id_ok(env)) {
            text_copy(out, size, env);
            return;
        }
        log_line(LOG_INFO, "Ignoring %s=%.32s: not 1-%zu letters, digits, - and _; using the host name", kBoardIdEnv, env,
               kBoardIdMaxLength);
    }
    char host[kBoardIdMaxLength + 1];
    text_copy(host, sizeof host, host_name);
    host[strcspn(host, ".")] = '\0';
    for (char *c = host; *c; c++) {
        if (!uplink_board_id_char(*c)) *c = '_';
    }
    text_copy(out, size, host[0] ? host : kBoardIdFallback);
}

void settings_board_id(char *out, size_t size) {
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    settings_board_id_for_host(host, out, size);
}

// The inputs of TALVIK_CAPTURE_INPUTS as a mask: "none" (or empty) 0, "all" every input,
// else input numbers 0-3 separated by commas ("0,2"). false for any other text.
static bool capture_inputs_mask(const char *text, uint8_t *mask) {
    *mask = 0;
    if (*text == '\0' || strcmp(text, "none") == 0) return true;
    if (strcmp(text, "all") == 0) {
        *mask = 0x0F;
        return true;
    }
    for (const char *c = text;; c += 2) {
        if (c[0] < '0' || c[0] > '3') return false;
        *mask = static_cast<uint8_t>(*mask | 1u << (c[0] - '0'));
        if (c[1] == '\0') return true;
        if (c[1] != ',') return false;
    }
}

void settings_capture(CaptureSettings *out) {
    out->enabled = true;
    if (const char *env = getenv(kCaptureEnv)) {
        if (strcmp(env, "off") == 0)
            out->enabled = false;
        else if (strcmp(env, "on") != 0)
            log_line(LOG_INFO, "Ignoring %s=%.32s: not on or off", kCaptureEnv, env);
    }
    out->pre_ms = static_cast<uint32_t>(small_whole_number(kCapturePreMsEnv, 0, kCaptureWindowMaxMs, kCapturePreMsDefault));
    out->post_ms =
        static_cast<uint32_t>(small_whole_number(kCapturePostMsEnv, 0, kCaptureWindowMaxMs, kCapturePostMsDefault));
    out->input_mask = 0;
    uint8_t mask = 0;
    if (const char *env = getenv(kCaptureInputsEnv)) {
        if (capture_inputs_mask(env, &mask))
            out->input_mask = mask;
        else
            log_line(LOG_INFO, "Ignoring %s=%.32s: not none, all or input numbers 0-3 separated by commas", kCaptureInputsEnv,
                     env);
    }
}
