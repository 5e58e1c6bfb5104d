// The sandbox the end-to-end tests run the agent in: that nothing inside can reach the
// real reboot, blkid or fwup (nor reboot the machine at all), that the fakes record and
// answer as scripted, that the agent's absolute paths land in the test's folder, that
// signals and exit statuses pass through unchanged, and that no process outlives the
// harness. These tests run shell commands in the sandbox instead of the agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/agent_launcher.h"
#include "support/tempdir.h"
#include "support/wait.h"

using namespace std::chrono_literals;

namespace {

bool exists(const std::string &path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Runs `script` with bash inside a sandbox and returns its wait status.
int run_in_sandbox(AgentSandbox &sandbox, const std::string &script) {
    AgentOptions options;
    options.command = {"/bin/bash", "-c", script};
    AgentProcess process(sandbox, options);
    if (!process.start()) {
        ADD_FAILURE() << process.error();
        return -1;
    }
    std::optional<int> status = process.wait_exit(60s);
    if (!status) {
        ADD_FAILURE() << "the command did not end\n" << process.dump();
        return -1;
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        ADD_FAILURE() << AgentProcess::describe_status(*status) << "\n" << process.dump();
    }
    return *status;
}

}  // namespace

// Every way of calling reboot, blkid or fwup inside reaches a fake that records it; the
// real programs are covered even when called by absolute path.
TEST(Sandbox, FakesStandInForRebootBlkidAndFwup) {
    AgentSandbox sandbox;
    struct Case {
        const char *command;  // run inside
        const char *fake;     // whose calls file records it
        std::vector<std::string> args;
    } cases[] = {
        {"reboot", "reboot", {}},
        {"/sbin/reboot -f", "reboot", {"-f"}},
        {"/usr/sbin/reboot now", "reboot", {"now"}},
        {"halt", "reboot", {}},
        {"/sbin/poweroff -p", "reboot", {"-p"}},
        {"blkid -s LABEL -o value /dev/mmcblk0p1", "blkid", {"-s", "LABEL", "-o", "value", "/dev/mmcblk0p1"}},
        {"/usr/sbin/blkid /dev/sda", "blkid", {"/dev/sda"}},
        {"fwup -a -F -U -d /dev/mmcblk0 -i '/tmp/fwup/an image.fw' -t upgrade.b", "fwup",
         {"-a", "-F", "-U", "-d", "/dev/mmcblk0", "-i", "/tmp/fwup/an image.fw", "-t", "upgrade.b"}},
    };
    std::string script = "set -e\n";
    for (const Case &c : cases) script += std::string(c.command) + "\n";
    run_in_sandbox(sandbox, script);

    std::map<std::string, size_t> next;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<FakeCall> calls = sandbox.fake_calls(c.fake);
        size_t index = next[c.fake]++;
        ASSERT_LT(index, calls.size());
        EXPECT_EQ(calls[index].args, c.args);
        EXPECT_GT(calls[index].time, 1.6e9);
    }
    EXPECT_EQ(sandbox.fake_calls("reboot").size(), 5u);
    EXPECT_EQ(sandbox.fake_calls("blkid").size(), 2u);
    EXPECT_EQ(sandbox.fake_calls("fwup").size(), 1u);
}

// blkid's label, fwup's framed output and the fakes' exit statuses are what the test
// wrote, byte for byte; fwup keeps a copy of the image it was given.
TEST(Sandbox, FakesAnswerAsScripted) {
    AgentSandbox sandbox;
    sandbox.set_blkid_label(std::string("BOOT-A\r\n"));
    std::string frames("\x00\x00\x00\x04PR\x00\x2a\x00\x00\x00\x00", 12);
    sandbox.set_fwup_output(frames);
    sandbox.set_fake_status("fwup", 3);
    sandbox.set_fake_status("reboot", 1);
    {
        std::ofstream image(sandbox.tmp_fwup_dir() + "/image.fw");
        image << "firmware bytes";
    }
    run_in_sandbox(sandbox,
                   "blkid -s LABEL -o value /dev/mmcblk0p1 > \"$TALVIK_SANDBOX/label.out\"\n"
                   "fwup -a -F -i /tmp/fwup/image.fw -t complete > \"$TALVIK_SANDBOX/fwup.out\"; "
                   "echo $? > \"$TALVIK_SANDBOX/fwup.rc\"\n"
                   "reboot; echo $? > \"$TALVIK_SANDBOX/reboot.rc\"\n");
    EXPECT_EQ(read_file(sandbox.file("label.out")), "BOOT-A\r\n");
    EXPECT_EQ(read_file(sandbox.file("fwup.out")), frames);
    EXPECT_EQ(read_file(sandbox.file("fwup.rc")), "3\n");
    EXPECT_EQ(read_file(sandbox.file("reboot.rc")), "1\n");
    EXPECT_EQ(read_file(sandbox.fake_dir() + "/fwup.image"), "firmware bytes");

    // Without a label file blkid prints nothing at all.
    AgentSandbox quiet;
    run_in_sandbox(quiet, "blkid -s LABEL -o value /dev/mmcblk0p1 > \"$TALVIK_SANDBOX/label.out\"");
    EXPECT_EQ(read_file(quiet.file("label.out")), "");
    EXPECT_EQ(quiet.fake_calls("blkid").size(), 1u);
}

// As the root of its user namespace the process has no privilege over the machine: the
// reboot system call is refused (the probe's invalid magic numbers could not reboot even
// if it were allowed), and the init system's control sockets are hidden.
TEST(Sandbox, NamespacedRootCannotReboot) {
    const char *probe = getenv("TALVIK_SANDBOX_PROBE");
    ASSERT_NE(probe, nullptr) << "run through ctest";
    AgentSandbox sandbox;
    AgentOptions options;
    options.command = {probe};
    AgentProcess process(sandbox, options);
    ASSERT_TRUE(process.start()) << process.error();
    ASSERT_TRUE(process.wait_exit(30s));
    EXPECT_EQ(process.lines(), std::vector<std::string>{"reboot: EPERM"}) << process.dump();

    run_in_sandbox(sandbox,
                   "for s in /run/systemd/private /run/systemd/notify /run/dbus/system_bus_socket; do\n"
                   "  if [ -e $s ]; then echo \"visible: $s\"; exit 1; fi\n"
                   "done\n"
                   "[ \"$(id -u)\" = 0 ]\n");
}

// The agent's absolute paths are the test's folders; the machine's own paths are not
// touched (they are made only inside the namespace when missing).
TEST(Sandbox, AgentPathsPointIntoTheTestFolder) {
    struct Mapping {
        const char *inside;
        std::string (AgentSandbox::*folder)() const;
    } mappings[] = {
        {"/mnt/app/db", &AgentSandbox::db_dir},
        {"/home/talvik/backend", &AgentSandbox::backend_dir},
        {"/mnt/app/fwup", &AgentSandbox::fwup_dir},
        {"/tmp/fwup", &AgentSandbox::tmp_fwup_dir},
    };
    bool existed[4];
    for (int i = 0; i < 4; ++i) existed[i] = exists(mappings[i].inside);

    AgentSandbox sandbox;
    std::string script = "set -e\n";
    for (const Mapping &m : mappings) script += std::string("echo written > ") + m.inside + "/probe.txt\n";
    run_in_sandbox(sandbox, script);

    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(mappings[i].inside);
        EXPECT_EQ(read_file((sandbox.*mappings[i].folder)() + "/probe.txt"), "written\n");
        EXPECT_EQ(exists(mappings[i].inside), existed[i]);
        EXPECT_FALSE(exists(std::string(mappings[i].inside) + "/probe.txt"));
    }
}

// Signals sent through the harness reach the command itself, and its exit status (or
// the signal that ended it) is what the test sees.
TEST(Sandbox, SignalsAndExitStatusPassThrough) {
    struct Case {
        int signal_number;
        bool exited;  // else killed by the signal
        int value;    // exit status or signal
    } cases[] = {
        {SIGINT, true, 7},
        {SIGTERM, false, SIGTERM},
        {SIGUSR1, true, 9},
        {SIGKILL, false, SIGKILL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(strsignal(c.signal_number));
        AgentSandbox sandbox;
        AgentOptions options;
        options.command = {"/bin/bash", "-c",
                           "trap 'echo got INT; exit 7' INT; trap 'echo got USR1; exit 9' USR1\n"
                           "echo ready\n"
                           "while :; do sleep 0.02; done"};
        AgentProcess process(sandbox, options);
        ASSERT_TRUE(process.start()) << process.error();
        ASSERT_TRUE(process.wait_for_line("ready", 10s)) << process.dump();
        ASSERT_TRUE(process.send_signal(c.signal_number));
        std::optional<int> status = process.wait_exit(10s);
        ASSERT_TRUE(status) << process.dump();
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(*status)) << AgentProcess::describe_status(*status);
            EXPECT_EQ(WEXITSTATUS(*status), c.value);
        } else {
            ASSERT_TRUE(WIFSIGNALED(*status)) << AgentProcess::describe_status(*status);
            EXPECT_EQ(WTERMSIG(*status), c.value);
        }
        EXPECT_FALSE(process.send_signal(SIGTERM));
    }
}

// The harness leaves nothing running: the destructor kills the command, and a test
// process that dies takes its sandboxes with it.
TEST(Sandbox, NoProcessOutlivesTheHarness) {
    pid_t pid;
    {
        AgentSandbox sandbox;
        AgentOptions options;
        options.command = {"/bin/sleep", "600"};
        AgentProcess process(sandbox, options);
        ASSERT_TRUE(process.start()) << process.error();
        pid = process.pid();
        ASSERT_EQ(kill(pid, 0), 0);
    }
    EXPECT_NE(kill(pid, 0), 0);  // reaped, so not even a zombie

    // A harness process that dies without cleaning up: its sandbox goes with it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t harness = fork();
    ASSERT_GE(harness, 0);
    if (harness == 0) {
        close(fds[0]);
        // _exit runs no destructors: the process just ends, as if it had crashed.
        AgentSandbox sandbox;
        AgentOptions options;
        options.command = {"/bin/sleep", "600"};
        AgentProcess process(sandbox, options);
        pid_t child = process.start() ? process.pid() : -1;
        if (write(fds[1], &child, sizeof child) != sizeof child) _exit(2);
        // The folder's name, so that the test can remove what the dead harness left.
        if (write(fds[1], sandbox.path().data(), sandbox.path().size()) < 0) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    pid_t orphan = -1;
    ASSERT_EQ(read(fds[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    char left_behind[256] = {};
    ssize_t n = read(fds[0], left_behind, sizeof left_behind - 1);
    close(fds[0]);
    waitpid(harness, nullptr, 0);
    if (n > 0 && std::string(left_behind).rfind("/tmp/talvik-test-", 0) == 0) {
        std::error_code ignored;
        std::filesystem::remove_all(left_behind, ignored);
    }
    ASSERT_GT(orphan, 0);
    // Killed at once; then a zombie until the machine's init reaps it, or gone.
    bool ended = wait_until(
        [&] {
            std::string stat = read_file("/proc/" + std::to_string(orphan) + "/stat");
            size_t close_paren = stat.rfind(')');
            return stat.empty() || (close_paren != std::string::npos && stat.substr(close_paren + 2, 1) == "Z");
        },
        5s, 10ms);
    EXPECT_TRUE(ended) << "pid " << orphan << " survived its harness";
}

// With its own network the sandbox reaches the broker only through the link the test
// runs: no link, no broker; link up, an AMQP broker answers; link stopped, gone again.
TEST(Sandbox, OwnNetworkReachesTheBrokerOnlyThroughTheLink) {
    AgentSandbox sandbox;
    // Prints the first byte the listener on 127.0.0.1:5672 answers to an AMQP header
    // ("01": a broker's Connection.Start frame), or "none".
    const std::string probe =
        "for i in 1 2 3; do\n"
        "  reply=$(timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/5672 && "
        "printf \"AMQP\\x00\\x00\\x09\\x01\" >&3 && head -c 1 <&3 | od -An -tx1' 2>/dev/null | tr -d ' ')\n"
        "  echo \"${reply:-none}\" >> \"$TALVIK_SANDBOX/replies\"\n"
        "  while [ ! -e \"$TALVIK_SANDBOX/go.$i\" ]; do sleep 0.02; done\n"
        "done\n";
    AgentOptions options;
    options.command = {"/bin/bash", "-c", probe};
    options.own_network = true;
    AgentProcess process(sandbox, options);
    ASSERT_TRUE(process.start()) << process.error();
    auto wait_replies = [&](size_t n) {
        for (int i = 0; i < 1000; ++i) {
            std::string text = read_file(sandbox.file("replies"));
            if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n) return text;
            std::this_thread::sleep_for(10ms);
        }
        return read_file(sandbox.file("replies"));
    };
    auto go = [&](int i) { std::ofstream(sandbox.file("go." + std::to_string(i))) << "\n"; };

    EXPECT_EQ(wait_replies(1), "none\n");
    BrokerLink link(sandbox.broker_socket());
    ASSERT_TRUE(link.start()) << link.error();
    go(1);
    EXPECT_EQ(wait_replies(2), "none\n01\n");
    link.stop();
    go(2);
    EXPECT_EQ(wait_replies(3), "none\n01\nnone\n");
    go(3);
    ASSERT_TRUE(process.wait_exit(10s)) << process.dump();
}
