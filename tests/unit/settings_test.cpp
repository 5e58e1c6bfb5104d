// The agent's settings: the broker password from the environment, a file or the default;
// the vhost from the environment or "/"; the cycle's wait; the metrics directory and
// period; the fleet uplink's exchange, board identity and share of the status reports;
// the capture of the signal.
#include "util/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

// One value of a whole-number setting and what the agent makes of it.
struct WholeNumberCase {
    const char *what;
    std::optional<std::string> env;
    int64_t expected;
    bool ignored;  // a line "Ignoring ..." is printed
};

// Reads the setting `name` with `read` for each case: the value, and the line that says
// why a value set was not taken ("not a whole number from min to max").
void check_whole_number_setting(const char *name, int64_t (*read)(), int64_t min, int64_t max,
                                const std::vector<WholeNumberCase> &cases) {
    for (const WholeNumberCase &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env(name, c.env);
        int64_t value = 0;
        std::string printed;
        {
            OutputCapture capture(1);
            value = read();
            printed = capture.take();
        }
        EXPECT_EQ(value, c.expected);
        if (c.ignored)
            EXPECT_EQ(printed, std::string("Ignoring ") + name + "=" + *c.env + ": not a whole number from " +
                                   std::to_string(min) + " to " + std::to_string(max) + "\n");
        else
            EXPECT_EQ(printed, "");
    }
}

struct PasswordCase {
    const char *what;
    std::optional<std::string> env;
    std::optional<std::string> file;  // contents; nullopt: no file
    size_t size;                      // of the output buffer
    std::string expected;
};

TEST(Settings, BrokerPasswordSources) {
    const PasswordCase cases[] = {
        {"environment wins over the file", "from-env", "from-file\n", 64, "from-env"},
        {"file's first line", std::nullopt, "s3cret\nsecond line\n", 64, "s3cret"},
        {"file without a line break", std::nullopt, "s3cret", 64, "s3cret"},
        {"file with CRLF", std::nullopt, "s3cret\r\nsecond\r\n", 64, "s3cret"},
        {"empty file gives the default", std::nullopt, "", 64, "guest"},
        {"no file gives the default", std::nullopt, std::nullopt, 64, "guest"},
        {"long file value cut to the buffer", std::nullopt, std::string(300, 'p') + "\n", 256, std::string(255, 'p')},
        {"long environment value cut to the buffer", std::string(300, 'e'), std::nullopt, 16, std::string(15, 'e')},
        {"spaces kept", std::nullopt, " pass word \n", 64, " pass word "},
    };
    for (const PasswordCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("broker-password");
        if (c.file) {
            FILE *f = fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(c.file->c_str(), f);
            fclose(f);
        }
        ScopedEnv env(kBrokerPasswordEnv, c.env);
        ScopedEnv no_credentials(kCredentialsDirEnv, std::nullopt);
        std::string out(c.size, '#');
        std::string printed, printed_to_stderr;
        {
            OutputCapture stdout_capture(1), stderr_capture(2);
            settings_broker_password_from(out.data(), out.size(), path.c_str());
            printed = stdout_capture.take();
            printed_to_stderr = stderr_capture.take();
        }
        EXPECT_EQ(std::string(out.c_str()), c.expected);
        // The secret is never printed.
        EXPECT_EQ(printed, "");
        EXPECT_EQ(printed_to_stderr, "");
    }
}

// Under systemd the unit hands the root-only file to the service as a credential.
TEST(Settings, BrokerPasswordFromSystemdCredential) {
    const struct {
        const char *what;
        std::optional<std::string> env;
        std::optional<std::string> credential;  // contents; nullopt: no credential file
        bool set_directory;                     // CREDENTIALS_DIRECTORY set (else unset)
        std::string expected;
    } cases[] = {
        {"credential wins over the file", std::nullopt, "from-credential\n", true, "from-credential"},
        {"environment wins over the credential", "from-env", "from-credential\n", true, "from-env"},
        {"directory without the credential: the file", std::nullopt, std::nullopt, true, "from-file"},
        {"empty credential: the file", std::nullopt, "", true, "from-file"},
        {"credential ignored without the directory variable", std::nullopt, "from-credential\n", false,
         "from-file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string file = dir.file("broker-password");
        std::string credentials = dir.file("credentials");
        ASSERT_EQ(mkdir(credentials.c_str(), 0700), 0);
        {
            FILE *f = fopen(file.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs("from-file\n", f);
            fclose(f);
        }
        if (c.credential) {
            FILE *f = fopen((credentials + "/" + kBrokerPasswordCredential).c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(c.credential->c_str(), f);
            fclose(f);
        }
        ScopedEnv env(kBrokerPasswordEnv, c.env);
        ScopedEnv directory(kCredentialsDirEnv,
                            c.set_directory ? std::optional<std::string>(credentials) : std::nullopt);
        char out[64];
        settings_broker_password_from(out, sizeof out, file.c_str());
        EXPECT_EQ(std::string(out), c.expected);
    }
}

TEST(Settings, BrokerPasswordReadsItsFixedPath) {
    // Whatever this machine has at /etc/talvik/broker-password, the environment wins.
    ScopedEnv env(kBrokerPasswordEnv, "env-password");
    char out[64];
    settings_broker_password(out, sizeof out);
    EXPECT_STREQ(out, "env-password");
}

TEST(Settings, BrokerVhost) {
    const struct {
        const char *what;
        std::optional<std::string> env;
        std::string expected;
    } cases[] = {
        {"unset", std::nullopt, "/"},
        {"empty", "", "/"},
        {"set", "talvik-dev", "talvik-dev"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env(kBrokerVhostEnv, c.env);
        char out[256];
        settings_broker_vhost(out, sizeof out);
        EXPECT_EQ(std::string(out), c.expected);
    }
}

// The bound of the cycle's wait on the clock: a whole number from 0 to 250, else the
// default with a line that says why.
TEST(Settings, CycleWaitMax) {
    check_whole_number_setting(kCycleWaitMaxEnv, [] { return settings_cycle_wait_max_us(); }, 0, 250, {
        {"unset", std::nullopt, 50, false},
        {"zero: the plain sleep", "0", 0, false},
        {"in range", "80", 80, false},
        {"leading zeros", "007", 7, false},
        {"the whole cycle", "250", 250, false},
        {"beyond the cycle", "251", 50, true},
        {"too many digits", "0050", 50, true},
        {"negative", "-1", 50, true},
        {"signed", "+5", 50, true},
        {"not a number", "fast", 50, true},
        {"trailing text", "50us", 50, true},
        {"empty", "", 50, true},
        {"space", " 50", 50, true},
    });
}

// Capture: on unless set off; the window before and after a trigger in milliseconds; the
// inputs whose changes trigger. Each invalid value is reported and its default used.
TEST(Settings, Capture) {
    using Env = std::optional<std::string>;
    const struct {
        const char *what;
        Env on, pre, post, inputs;
        CaptureSettings expected;
        const char *printed;
    } cases[] = {
        {"unset", {}, {}, {}, {}, {true, 2000, 1000, 0}, ""},
        {"off", "off", {}, {}, {}, {false, 2000, 1000, 0}, ""},
        {"on, windows and inputs", "on", "500", "10000", "0,2", {true, 500, 10000, 0x05}, ""},
        {"no window at all", {}, "0", "0", "all", {true, 0, 0, 0x0F}, ""},
        {"none and empty", {}, {}, {}, "none", {true, 2000, 1000, 0}, ""},
        {"a word for on", "yes", {}, {}, {}, {true, 2000, 1000, 0}, "Ignoring TALVIK_CAPTURE=yes: not on or off\n"},
        {"window too long", {}, "10001", "25000", {}, {true, 2000, 1000, 0},
         "Ignoring TALVIK_CAPTURE_PRE_MS=10001: not a whole number from 0 to 10000\n"
         "Ignoring TALVIK_CAPTURE_POST_MS=25000: not a whole number from 0 to 10000\n"},
        {"window in seconds", {}, "2s", {}, {}, {true, 2000, 1000, 0},
         "Ignoring TALVIK_CAPTURE_PRE_MS=2s: not a whole number from 0 to 10000\n"},
        {"input 4", {}, {}, {}, "1,4", {true, 2000, 1000, 0},
         "Ignoring TALVIK_CAPTURE_INPUTS=1,4: not none, all or input numbers 0-3 separated by commas\n"},
        {"trailing comma", {}, {}, {}, "1,", {true, 2000, 1000, 0},
         "Ignoring TALVIK_CAPTURE_INPUTS=1,: not none, all or input numbers 0-3 separated by commas\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv on(kCaptureEnv, c.on), pre(kCapturePreMsEnv, c.pre), post(kCapturePostMsEnv, c.post),
            inputs(kCaptureInputsEnv, c.inputs);
        CaptureSettings got{};
        std::string printed;
        {
            OutputCapture capture(1);
            settings_capture(&got);
            printed = capture.take();
        }
        EXPECT_EQ(got.enabled, c.expected.enabled);
        EXPECT_EQ(got.pre_ms, c.expected.pre_ms);
        EXPECT_EQ(got.post_ms, c.expected.post_ms);
        EXPECT_EQ(got.input_mask, c.expected.input_mask);
        EXPECT_EQ(printed, c.printed);
    }
}

// Where the health metrics go: the node exporter's textfile directory unless the setting
// names another one; set empty, none at all.
TEST(Settings, MetricsDir) {
    const struct {
        const char *what;
        std::optional<std::string> env;
        bool enabled;
        std::string expected;
    } cases[] = {
        {"unset: the node exporter's directory", std::nullopt, true, "/var/lib/prometheus/node-exporter"},
        {"set", "/run/talvik", true, "/run/talvik"},
        {"empty: no metrics", "", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env(kMetricsDirEnv, c.env);
        char out[256] = "#";
        EXPECT_EQ(settings_metrics_dir(out, sizeof out), c.enabled);
        EXPECT_EQ(std::string(out), c.expected);
    }
}

// The metrics period: a whole number of seconds from 1 to 300, else 5 with a line.
TEST(Settings, MetricsInterval) {
    check_whole_number_setting(kMetricsIntervalEnv, [] { return static_cast<int64_t>(settings_metrics_interval_s()); }, 1, 300, {
        {"unset", std::nullopt, 5, false},
        {"shortest", "1", 1, false},
        {"longest", "300", 300, false},
        {"leading zero", "015", 15, false},
        {"zero", "0", 5, true},
        {"beyond", "301", 5, true},
        {"too many digits", "0300", 5, true},
        {"fraction", "2.5", 5, true},
        {"negative", "-1", 5, true},
        {"empty", "", 5, true},
    });
}

// The uplink's exchange: a name the broker lets a client declare and publish to, and not
// one of the agent's own (the copies would land among its messages), else no copy at all,
// with a line that says why.
TEST(Settings, UplinkExchange) {
    const std::string longest(255, 'x');
    const std::string own = "a name of the agent's own queues and exchanges";
    struct Case {
        std::string what;
        std::optional<std::string> env;
        std::string expected;
        std::string reason;  // of the "Ignoring" line, "" when none is printed
    };
    std::vector<Case> cases = {
        {"unset: no copy", std::nullopt, "", ""},
        {"empty: no copy", "", "", ""},
        {"a name", "talvik.uplink", "talvik.uplink", ""},
        {"letters, digits and -_.:", "Fleet_2.up-link:a", "Fleet_2.up-link:a", ""},
        {"longest", longest, longest, ""},
        {"an own name in other letter case (another exchange)", "Agent_Data", "Agent_Data", ""},
        {"too long", longest + "x", "", "not 1-255 letters, digits and -_.:"},
        {"reserved by the broker", "amq.topic", "", "a name the broker reserves (amq.*)"},
        {"a space", "talvik uplink", "", "not 1-255 letters, digits and -_.:"},
        {"a slash", "talvik/uplink", "", "not 1-255 letters, digits and -_.:"},
    };
    for (const char *name : kAgentNames) cases.push_back({std::string("own name ") + name, name, "", own});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env(kUplinkExchangeEnv, c.env);
        char out[256];
        std::string printed;
        {
            OutputCapture capture(1);
            settings_uplink_exchange(out, sizeof out);
            printed = capture.take();
        }
        EXPECT_EQ(std::string(out), c.expected);
        if (!c.reason.empty())
            EXPECT_EQ(printed, "Ignoring TALVIK_UPLINK_EXCHANGE=" + c.env->substr(0, 32) + ": " + c.reason +
                                   "; no uplink copy\n");
        else
            EXPECT_EQ(printed, "");
    }
}

// How many status reports the uplink copies one of: a whole number from 1 to 10000, else
// every one, with a line.
TEST(Settings, UplinkReportEvery) {
    check_whole_number_setting(kUplinkReportEveryEnv, [] { return static_cast<int64_t>(settings_uplink_report_every()); }, 1, 10000, {
        {"unset: every report", std::nullopt, 1, false},
        {"one", "1", 1, false},
        {"ten", "10", 10, false},
        {"largest", "10000", 10000, false},
        {"zero", "0", 1, true},
        {"beyond", "10001", 1, true},
        {"too many digits", "010000", 1, true},
        {"negative", "-2", 1, true},
        {"empty", "", 1, true},
    });
}

// The board's identity: TALVIK_BOARD_ID when it is one word of a topic routing key, else
// the host name's first label made into such a word.
TEST(Settings, BoardId) {
    const std::string longest(64, 'b');
    const struct {
        const char *what;
        std::optional<std::string> env;
        std::string host;
        std::string expected;
        bool ignored;
    } cases[] = {
        {"set", "board-17", "host", "board-17", false},
        {"letters, digits, - and _", "Line_3-pump2", "host", "Line_3-pump2", false},
        {"longest", longest, "host", longest, false},
        {"unset: the host name", std::nullopt, "board-9", "board-9", false},
        {"unset: the host name's first label", std::nullopt, "board-9.plant.example.org", "board-9", false},
        {"unset: other characters of the host name become _", std::nullopt, "pump room#2", "pump_room_2", false},
        {"unset: the longest host name", std::nullopt, std::string(64, 'h'), std::string(64, 'h'), false},
        {"unset, no host name", std::nullopt, "", "board", false},
        {"empty: the host name", "", "board-9", "board-9", true},
        {"too long: the host name", longest + "b", "board-9", "board-9", true},
        {"a dot: the host name", "board.17", "board-9", "board-9", true},
        {"a wildcard: the host name", "board#", "board-9", "board-9", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env(kBoardIdEnv, c.env);
        char id[128];
        std::string printed;
        {
            OutputCapture capture(1);
            settings_board_id_for_host(c.host.c_str(), id, sizeof id);
            printed = capture.take();
        }
        EXPECT_EQ(std::string(id), c.expected);
        if (c.ignored)
            EXPECT_EQ(printed, "Ignoring TALVIK_BOARD_ID=" + c.env->substr(0, 32) +
                                   ": not 1-64 letters, digits, - and _; using the host name\n");
        else
            EXPECT_EQ(printed, "");
    }
}

// Unset, the identity comes from the system's own host name.
TEST(Settings, BoardIdOfThisHost) {
    ScopedEnv env(kBoardIdEnv, std::nullopt);
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    char expected[128];
    char id[128];
    settings_board_id_for_host(host, expected, sizeof expected);
    settings_board_id(id, sizeof id);
    EXPECT_STREQ(id, expected);
    EXPECT_STRNE(id, "");
}

}  // namespace
