// The reboot command end to end: the real agent in the sandbox (where reboot is a fake
// that only records its call) and a broker client on the test's own virtual host.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/agent_launcher.h"
#include "support/broker_client.h"
#include "support/broker_vhost.h"
#include "support/e2e_fixture.h"

namespace {

using namespace std::chrono_literals;

double wall_seconds_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct RebootCase {
    const char *what;
    std::string body;
};

TEST(RebootE2E, AnyMessageShutsDownAndRebootsTwoSecondsLater) {
    const RebootCase cases[] = {
        {"empty message", ""},
        {"not JSON", "reboot now, please"},
        {"JSON of any shape", R"({"reboot":false,"delay":[1,2,3]})"},
    };
    for (const RebootCase &c : cases) {
        SCOPED_TRACE(c.what);
        BrokerVhost vhost;
        ASSERT_TRUE(vhost.ok()) << vhost.error();
        BrokerClient client(vhost.name());
        ASSERT_TRUE(client.ok()) << client.error();
        ASSERT_TRUE(client.declare_queue("reboot")) << client.error();
        AgentSandbox sandbox;
        AgentOptions options;
        options.vhost = vhost.name();
        AgentProcess agent(sandbox, options);
        ASSERT_TRUE(start_until_ready(agent));

        double sent = wall_seconds_now();
        ASSERT_TRUE(client.publish("reboot", c.body)) << client.error();
        std::optional<size_t> rebooting = agent.wait_for_line("Rebooting system...", 20s);
        ASSERT_TRUE(rebooting) << agent.dump();
        // The main loop stops at once and begins the shutdown while the callback waits.
        std::optional<size_t> shutting_down = agent.wait_for_line("Shutting down...", 5s, Stream::out, *rebooting);
        ASSERT_TRUE(shutting_down) << agent.dump();
        EXPECT_TRUE(sandbox.fake_calls("reboot").empty());

        // The shutdown finishes only after the reboot command has been issued.
        ASSERT_TRUE(agent.wait_for_line("Shutdown complete.", 20s, Stream::out, *shutting_down)) << agent.dump();
        std::vector<FakeCall> calls = sandbox.fake_calls("reboot");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(calls[0].args.empty());
        double delay = calls[0].time - sent;
        EXPECT_GE(delay, 2.0);
        EXPECT_LT(delay, 6.0);

        std::optional<int> status = agent.wait_exit(30s);
        ASSERT_TRUE(status) << agent.dump();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << AgentProcess::describe_status(*status);
        EXPECT_EQ(agent.count("Rebooting system..."), 1u);
    }
}

}  // namespace
