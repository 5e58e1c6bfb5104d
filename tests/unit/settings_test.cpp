// The broker settings: password from the environment, a file or the default; vhost from
// the environment or "/".
#include "util/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/capture.h"
#include "support/tempdir.h"

namespace {

// Sets (or, for nullopt, removes) an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, std::optional<std::string> value) : name_(name) {
        if (const char *old = getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char *name_;
    std::optional<std::string> old_;
};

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

}  // namespace
