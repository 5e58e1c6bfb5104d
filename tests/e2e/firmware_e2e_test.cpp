// The firmware update worker end to end: the real agent in the sandbox, with the fake
// blkid and fwup, the image folders in the sandbox, and a broker client on the test's own
// virtual host playing the other side of "fw_update_cmd" / "fw_update_rsp".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_launcher.h"
#include "support/broker_client.h"
#include "support/broker_vhost.h"
#include "support/e2e_fixture.h"
#include "support/tempdir.h"
#include "support/update_envelope.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Message bodies are compared whole with what the client receives, so key order and spacing count
// here: a body that is equal as JSON but written differently fails the test.
const std::string kStarted = R"({"status":"started","message":"Flashing firmware..."})";
const std::string kComplete = R"({"status":"complete","message":"Firmware update complete."})";
const std::string kNotFound = R"({"status":"error","message":"Firmware image not found."})";
const std::string kInProgress = R"({"status":"error","message":"Firmware update already in progress."})";

// A frame of fwup's framed output: 4-byte big-endian length, then type and content.
std::string length_field(uint32_t length) {
    // The cast keeps the low 8 bits of each shifted value, so 40 becomes 00 00 00 28. The braces
    // build the string from a list of characters, which keeps the zero bytes that a C string would
    // stop at.
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}
// The length covers type and content but not its own four bytes: frame("OK", "done") is 00 00 00
// 06 followed by OKdone. The malformed cases below call length_field directly to announce a length
// that does not fit.
std::string frame(const std::string &type, const std::string &content) {
    return length_field(static_cast<uint32_t>(type.size() + content.size())) + type + content;
}

// ASSERT_TRUE needs a function returning void, and it leaves only this helper: the calling test is
// marked failed but goes on.
void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// Any failure of stat counts as absent, so a missing parent folder gives the same answer as a
// missing file.
bool exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The worker's first line carries the address of its copy of the command; the tests
// compare it as "PTR".
std::string without_pointer(const std::string &line) {
    // Groups 1 and 3 are put back and the address in group 2 is dropped; "(nil)" is how glibc
    // prints a null pointer. A line that does not match passes through unchanged, so this can be
    // applied to all of the output.
    static const std::regex thread_line("^(Starting firmware update thread )(0x[0-9a-f]+|\\(nil\\))(, .*)$");
    return std::regex_replace(line, thread_line, "$1PTR$3");
}

// The two lines every command starts with.
std::vector<std::string> start_lines(const std::string &body) {
    // The number is the command's length in bytes: {"file":"fw-a.img"} gives "Starting firmware
    // update 19." The body is expected again, unaltered, at the end of the second line.
    return {"Starting firmware update " + std::to_string(body.size()) + ".",
            "Starting firmware update thread PTR, " + body};
}

// The arguments as the fake receives them, one entry each, unlike the single string in the
// "Running command" line. The path must stay at index 6, where UpdatesFromCommands reads it back.
std::vector<std::string> fwup_args(const std::string &path, const std::string &task) {
    return {"-a", "-F", "-U", "-d", "/dev/mmcblk0", "-i", path, "-t", task};
}

// An agent in a sandbox on a virtual host of its own, and a client on that host that has
// declared the two firmware queues (so a command sent before the agent consumes waits).
class FirmwareE2E : public testing::Test {
  protected:
    // The queues exist before the agent starts, and a test begins only once the agent has reported
    // its broker connection. A failed ASSERT here keeps the test body from running, so tests can
    // use client_ and agent_ without checking them.
    void SetUp() override {
        ASSERT_TRUE(vhost_.ok()) << vhost_.error();
        client_ = std::make_unique<BrokerClient>(vhost_.name());
        ASSERT_TRUE(client_->ok()) << client_->error();
        ASSERT_TRUE(client_->declare_queue("fw_update_cmd")) << client_->error();
        ASSERT_TRUE(client_->declare_queue("fw_update_rsp")) << client_->error();
        AgentOptions options;
        options.vhost = vhost_.name();
        agent_ = std::make_unique<AgentProcess>(sandbox_, options);
        ASSERT_TRUE(start_until_ready(*agent_));
        ASSERT_TRUE(agent_->wait_for_line("Connected to RabbitMQ server", 30s)) << agent_->dump();
    }

    // The test writes and looks for images in the sandbox's folders, while the agent's output and
    // fwup's arguments name the same folders /mnt/app/fwup and /tmp/fwup. Paths built here
    // therefore never appear in the expected lines.
    std::string primary(const std::string &name) const { return sandbox_.fwup_dir() + "/" + name; }
    std::string secondary(const std::string &name) const { return sandbox_.tmp_fwup_dir() + "/" + name; }

    // The next message on "fw_update_rsp", or "(none)".
    std::string next_response(int timeout_ms = 20000) {
        // A timeout becomes an ordinary string, so it shows up as a readable mismatch in
        // EXPECT_EQ. The same value lets a test state that nothing should arrive, at the cost of
        // waiting out the whole timeout.
        std::optional<BrokerMessage> message = client_->receive("fw_update_rsp", timeout_ms);
        return message ? message->body : "(none)";
    }
    // Each message gets its own 20 s timeout. A count of 0 returns at once without looking at the
    // queue, so a surplus message is noticed by a later read, not by this one.
    std::vector<std::string> responses(size_t count) {
        std::vector<std::string> received;
        for (size_t i = 0; i < count; i++) received.push_back(next_response());
        return received;
    }

    // The agent's stdout lines from index `from`, pointers replaced.
    std::vector<std::string> lines_since(size_t from) const {
        // Works on one copy of the output, so lines printed meanwhile do not disturb the loop.
        // Callers take `from` before they send the command or signal; taken later, it could skip
        // the first lines of the reaction.
        std::vector<std::string> all = agent_->lines();
        std::vector<std::string> result;
        for (size_t i = from; i < all.size(); i++) result.push_back(without_pointer(all[i]));
        return result;
    }

    // Members are destroyed in reverse order: the agent goes first, then the client, and only then
    // the sandbox and the virtual host that both were set up on. Keep this order when adding
    // members.
    BrokerVhost vhost_;
    AgentSandbox sandbox_;
    std::unique_ptr<BrokerClient> client_;
    std::unique_ptr<AgentProcess> agent_;
};

// The table fills this struct by position, so a field added or moved here has to be matched in
// every row.
struct UpdateCase {
    const char *what;
    // Without a value the case stands for output with no label line; the agent is then expected to
    // report partition X and use the task "complete".
    std::optional<std::string> label;       // the fake blkid's output
    std::string body;                       // the command
    // A name may contain one folder, as in "sub/inner.fw"; the test creates that folder first.
    std::vector<std::string> primary;       // images put in /mnt/app/fwup
    std::vector<std::string> secondary;     // images put in /tmp/fwup
    std::string fwup_output;                // the fake fwup's framed output
    int fwup_status;                        // and its exit status
    // Must not be empty: the test waits for the last entry to know that the worker has finished
    // printing.
    std::vector<std::string> lines;         // stdout after the two start lines
    std::vector<std::string> fwup_call;     // its arguments; empty: fwup not run
    // Left empty when the command cannot be parsed, as not even the "started" message is expected
    // then.
    std::vector<std::string> messages;      // on "fw_update_rsp", in order
    std::vector<std::string> kept;          // image paths (primary "fwup/", secondary
                                            // "tmp-fwup/") still there afterwards
    std::vector<std::string> removed;       // image paths gone afterwards
};

// All cases run one after another against the same agent and sandbox, so each also shows that the
// one before left the worker ready for the next command. Names such as "x.fw" recur, and every
// case writes its own images afresh.
TEST_F(FirmwareE2E, UpdatesFromCommands) {
    // The explicit length 2 is needed because the content starts with a zero byte, at which the
    // string would otherwise end. Progress is a two-byte big-endian percentage: 0x002A is 42.
    const std::string pr42 = frame("PR", std::string("\x00\x2A", 2));
    // 203 characters, still short enough for a Linux file name (255 bytes), so the image really
    // can be created and the refusal is not due to a missing file.
    const std::string long_name = std::string(200, 'n') + ".fw";
    // Three endings are told apart. A normal end, a zero length or a failing exit status gives
    // "complete"; an error frame gives its text, after two leading bytes; a malformed frame gives
    // "Failed to read packet" and no closing message. In all three the image that was used is
    // expected to be gone. Commands that are refused or cannot be parsed leave theirs in place. An
    // unknown type is printed as hex, so "IN" appears as 494E.
    const UpdateCase cases[] = {
        {"BOOT-A installs into slot B", "BOOT-A\n", R"({"file":"fw-a.img"})", {"fw-a.img"}, {},
         pr42 + frame("OK", "done"), 0,
         {"Partition label: BOOT-A", "Running partition: A", "Updating firmware... fw-a.img",
          "Checking for firmware image: /mnt/app/fwup/fw-a.img", "Found firmware image: /mnt/app/fwup/fw-a.img",
          "Running command: fwup -a -F -U -d /dev/mmcblk0 -i /mnt/app/fwup/fw-a.img -t upgrade.b", "Progress: 42%",
          "Success: done"},
         fwup_args("/mnt/app/fwup/fw-a.img", "upgrade.b"), {kStarted, R"({"progress":42})", kComplete}, {},
         {"fwup/fw-a.img"}},
        {"BOOT-B installs into slot A, image in the second folder", "BOOT-B\n", R"({"file":"fw_b-2.0.fw"})", {},
         {"fw_b-2.0.fw"}, "", 0,
         {"Partition label: BOOT-B", "Running partition: B", "Updating firmware... fw_b-2.0.fw",
          "Checking for firmware image: /mnt/app/fwup/fw_b-2.0.fw", "Checking for firmware image: /tmp/fwup/fw_b-2.0.fw",
          "Found firmware image: /tmp/fwup/fw_b-2.0.fw",
          "Running command: fwup -a -F -U -d /dev/mmcblk0 -i /tmp/fwup/fw_b-2.0.fw -t upgrade.a"},
         fwup_args("/tmp/fwup/fw_b-2.0.fw", "upgrade.a"), {kStarted, kComplete}, {}, {"tmp-fwup/fw_b-2.0.fw"}},
        {"label ending in CR LF", "BOOT-A\r\n", R"({"file":"crlf.fw"})", {"crlf.fw"}, {}, "", 0,
         {"Partition label: BOOT-A", "Running partition: A", "Updating firmware... crlf.fw",
          "Checking for firmware image: /mnt/app/fwup/crlf.fw", "Found firmware image: /mnt/app/fwup/crlf.fw",
          "Running command: fwup -a -F -U -d /dev/mmcblk0 -i /mnt/app/fwup/crlf.fw -t upgrade.b"},
         fwup_args("/mnt/app/fwup/crlf.fw", "upgrade.b"), {kStarted, kComplete}, {}, {"fwup/crlf.fw"}},
        {"no label line", std::nullopt, R"({"file":"x.fw"})", {"x.fw"}, {}, "", 0,
         {"Running partition: X", "Updating firmware... x.fw", "Checking for firmware image: /mnt/app/fwup/x.fw",
          "Found firmware image: /mnt/app/fwup/x.fw",
          "Running command: fwup -a -F -U -d /dev/mmcblk0 -i /mnt/app/fwup/x.fw -t complete"},
         fwup_args("/mnt/app/fwup/x.fw", "complete"), {kStarted, kComplete}, {}, {"fwup/x.fw"}},
        {"another label, read up to 31 characters", "BOOT-A-but-not-quite-the-same-label\n", R"({"file":"x.fw"})",
         {"x.fw"}, {}, "", 0,
         {"Partition label: BOOT-A-but-not-quite-the-same-l", "Running partition: X", "Updating firmware... x.fw",
          "Checking for firmware image: /mnt/app/fwup/x.fw", "Found firmware image: /mnt/app/fwup/x.fw",
          "Running command: fwup -a -F -U -d /dev/mmcblk0 -i /mnt/app/fwup/x.fw -t complete"},
         fwup_args("/mnt/app/fwup/x.fw", "complete"), {kStarted, kComplete}, {}, {"fwup/x.fw"}},
        {"image in both folders: the first is used and removed", "BOOT-A\n", R"({"FILE":"both.fw"})", {"both.fw"},
         {"both.fw"}, frame("WN", "low battery") + frame("IN", "??") + frame("OK", "ok"), 0,
         {"Partition label: BOOT-A", "Running partition: A", "Updating firmware... both.fw",
          "Checking for firmware image: /mnt/app/fwup/both.fw", "Found firmware image: /mnt/app/fwup/both.fw",
          "Running command: fwup -a -F -U -d /dev/mmcblk0 -i /mnt/app/fwup/both.fw -t upgrade.b",
          "Warning: low battery", "Unknown packet type: 494E", "Success: ok"},
         fwup_args("/mnt/app/fwup/both.fw", "upgrade.b"), {kStarted, kComplete}, {"tmp-fwup/both.fw"},
         {"fwup/both.fw"}},
        {"image in neither folder", "BOOT-A\n", R"({"file":"missing.fw"})", {}, {}, "", 0,
         {"Partition label: BOOT-A", "Running partition: A", "Updating firmware... missing.fw",
          "Checking for firmware image: /mnt/app/fwup/missing.fw", "Checking for firmware image: /tmp/fwup/missing.fw",
          "Firmware image not found."},
         {}, {kStarted, kNotFound}, {}, {}},
        {"a name with a slash is not searched", "BOOT-A\n", R"({"file":"sub/inner.fw"})", {"sub/inner.fw"}, {}, "", 0,
         {"Partition label: BOOT-A", "Running partition: A", "Updating firmware... sub/inner.fw",
          "Firmware image not found."},
         {}, {kStarted, kNotFound}, {"fwup/sub/inner.fw"}, {}},
        {"a name of two dots", "BOOT-A\n", R"({"file":".."})", {}, {}, "", 0,
         {"Partition label: BOOT-A", "Running partition: A", "Updating firmware... ..", "Firmware image not found."},
         {}, {kStarted, kNotFound}, {}, {}},
        {"an empty name", "BOOT-A\n", R"({"file":""})", {}, {}, "", 0,
         {"Partition label: BOOT-A", "Running partition: A", "Updating firmware... ", "Firmware image not found."},
         {}, {kStarted, kNotFound}, {}, {}},
        {"shell characters in the name", "BOOT-A\n", R"({"file":"x.fw;touch y"})", {"x.fw;touch y"}, {}, "", 0,
         {"Partition label: BOOT-A", "Running partition: A", "Updating firmware... x.fw;touch y",
          "Firmware image not found."},
         {}, {kStarted, kNotFound}, {"fwup/x.fw;touch y"}, {}},
        {"a name too long for the command line", "BOOT-A\n", "{\"file\":\"" + long_name + "\"}", {long_name}, {}, "",
         0,
         {"Partition label: BOOT-A", "Running partition: A", "Updating firmware... " + long_name,
          "Firmware image not found."},
         {}, {kStarted, kNotFound}, {"fwup/" + long_name}, {}},
        {"fwup reports an error", "BOOT-B\n", R"({"file":"bad.fw"})", {"bad.fw"}, {},
         frame("PR", std::string("\x00\x0A", 2)) + frame("ER", std::string("\x00\x01", 2) + "bad \"signature\"") +
             frame("OK", "never read"),
         0,
         {"Partition label: BOOT-B", "Running partition: B", "Updating firmware... bad.fw",
          "Checking for firmware image: /mnt/app/fwup/bad.fw", "Found firmware image: /mnt/app/fwup/bad.fw",
          "Running command: fwup -a -F -U -d /dev/mmcblk0 -i /mnt/app/fwup/bad.fw -t upgrade.a", "Progress: 10%",
          "Error: bad \"signature\""},
         fwup_args("/mnt/app/fwup/bad.fw", "upgrade.a"),
         {kStarted, R"({"progress":10})", R"({"status":"error","message":"bad \"signature\""})"}, {},
         {"fwup/bad.fw"}},
        {"progress of length 3 skipped, zero length ends the output", "BOOT-B\n", R"({"file":"p.fw"})", {"p.fw"}, {},
         frame("PR", std::string("\x07", 1)) + pr42 + length_field(0) + frame("OK", "after the end"), 0,
         {"Partition label: BOOT-B", "Running partition: B", "Updating firmware... p.fw",
          "Checking for firmware image: /mnt/app/fwup/p.fw", "Found firmware image: /mnt/app/fwup/p.fw",
          "Running command: fwup -a -F -U -d /dev/mmcblk0 -i /mnt/app/fwup/p.fw -t upgrade.a", "Progress: 42%"},
         fwup_args("/mnt/app/fwup/p.fw", "upgrade.a"), {kStarted, R"({"progress":42})", kComplete}, {},
         {"fwup/p.fw"}},
        {"fwup failing without an error frame still completes", "BOOT-B\n", R"({"file":"f.fw"})", {"f.fw"}, {},
         frame("PR", std::string("\x00\x32", 2)), 1,
         {"Partition label: BOOT-B", "Running partition: B", "Updating firmware... f.fw",
          "Checking for firmware image: /mnt/app/fwup/f.fw", "Found firmware image: /mnt/app/fwup/f.fw",
          "Running command: fwup -a -F -U -d /dev/mmcblk0 -i /mnt/app/fwup/f.fw -t upgrade.a", "Progress: 50%"},
         fwup_args("/mnt/app/fwup/f.fw", "upgrade.a"), {kStarted, R"({"progress":50})", kComplete}, {},
         {"fwup/f.fw"}},
        {"frame of length 1", "BOOT-A\n", R"({"file":"m1.fw"})", {"m1.fw"}, {},
         pr42 + length_field(1) + "O" + frame("OK", "never read"), 0,
         {"Partition label: BOOT-A", "Running partition: A", "Updating firmware... m1.fw",
          "Checking for firmware image: /mnt/app/fwup/m1.fw", "Found firmware image: /mnt/app/fwup/m1.fw",
          "Running command: fwup -a -F -U -d /dev/mmcblk0 -i /mnt/app/fwup/m1.fw -t upgrade.b", "Progress: 42%",
          "Failed to read packet"},
         fwup_args("/mnt/app/fwup/m1.fw", "upgrade.b"), {kStarted, R"({"progress":42})"}, {}, {"fwup/m1.fw"}},
        {"error frame of 3 bytes", "BOOT-A\n", R"({"file":"m2.fw"})", {"m2.fw"}, {}, frame("ER", "x"), 0,
         {"Partition label: BOOT-A", "Running partition: A", "Updating firmware... m2.fw",
          "Checking for firmware image: /mnt/app/fwup/m2.fw", "Found firmware image: /mnt/app/fwup/m2.fw",
          "Running command: fwup -a -F -U -d /dev/mmcblk0 -i /mnt/app/fwup/m2.fw -t upgrade.b",
          "Failed to read packet"},
         fwup_args("/mnt/app/fwup/m2.fw", "upgrade.b"), {kStarted}, {}, {"fwup/m2.fw"}},
        {"length too large to buffer", "BOOT-A\n", R"({"file":"m3.fw"})", {"m3.fw"}, {},
         length_field(0x7FFFFFFF) + "OK" + std::string(64, 'x'), 0,
         {"Partition label: BOOT-A", "Running partition: A", "Updating firmware... m3.fw",
          "Checking for firmware image: /mnt/app/fwup/m3.fw", "Found firmware image: /mnt/app/fwup/m3.fw",
          "Running command: fwup -a -F -U -d /dev/mmcblk0 -i /mnt/app/fwup/m3.fw -t upgrade.b",
          "Failed to read packet"},
         fwup_args("/mnt/app/fwup/m3.fw", "upgrade.b"), {kStarted}, {}, {"fwup/m3.fw"}},
        {"frame shorter than announced", "BOOT-A\n", R"({"file":"m4.fw"})", {"m4.fw"}, {},
         length_field(40) + "OKshort", 0,
         {"Partition label: BOOT-A", "Running partition: A", "Updating firmware... m4.fw",
          "Checking for firmware image: /mnt/app/fwup/m4.fw", "Found firmware image: /mnt/app/fwup/m4.fw",
          "Running command: fwup -a -F -U -d /dev/mmcblk0 -i /mnt/app/fwup/m4.fw -t upgrade.b",
          "Failed to read packet"},
         fwup_args("/mnt/app/fwup/m4.fw", "upgrade.b"), {kStarted}, {}, {"fwup/m4.fw"}},
        {"command without file", "BOOT-A\n", R"({"image":"x.fw"})", {"x.fw"}, {}, "", 0,
         {"Partition label: BOOT-A", "Running partition: A", R"(Error parsing JSON: {"image":"x.fw"})"}, {}, {},
         {"fwup/x.fw"}, {}},
        {"file that is not a string", "BOOT-A\n", R"({"file":42})", {}, {}, "", 0,
         {"Partition label: BOOT-A", "Running partition: A", R"(Error parsing JSON: {"file":42})"}, {}, {}, {}, {}},
        {"command that is not JSON", "BOOT-A\n", "flash x.fw", {"x.fw"}, {}, "", 0,
         {"Partition label: BOOT-A", "Running partition: A", "Error parsing JSON: flash x.fw"}, {}, {},
         {"fwup/x.fw"}, {}},
    };

    // The fake's record of calls grows over the whole test, so each case compares it with the
    // count left by the previous one.
    size_t fwup_calls_before = 0;
    for (const UpdateCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The fakes' answers have to be in place before the command is published, since the worker
        // may run them as soon as it arrives.
        sandbox_.set_blkid_label(c.label);
        sandbox_.set_fwup_output(c.fwup_output);
        sandbox_.set_fake_status("fwup", c.fwup_status);
        for (const std::string &name : c.primary) {
            if (name.find('/') != std::string::npos) mkdir(primary(name.substr(0, name.find('/'))).c_str(), 0755);
            // The content names the folder as well as the file, so that for "both.fw", present in
            // both folders, the check below can tell which copy fwup was given.
            write_file(primary(name), "primary " + name);
        }
        for (const std::string &name : c.secondary) write_file(secondary(name), "secondary " + name);

        // Taken before publishing, so that the command's first line cannot fall outside the range
        // compared below.
        size_t from = agent_->lines().size();
        ASSERT_TRUE(client_->publish("fw_update_cmd", c.body)) << client_->error();
        std::vector<std::string> expected = start_lines(c.body);
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());

        // Compares content and order of the messages. For a case that expects none this passes at
        // once, and the wait for the last output line is what keeps the test in step with the
        // worker.
        EXPECT_EQ(responses(c.messages.size()), c.messages);
        // The worker's last line; then wait for it to let go of the image.
        EXPECT_TRUE(agent_->wait_for_line(c.lines.back(), 20s, Stream::out, from)) << agent_->dump();
        // Ends immediately when nothing is to be removed. The result is ignored on purpose: if the
        // image is still there after 2 s, the EXPECT_FALSE on c.removed below reports it with its
        // path.
        wait_until([&] { return c.removed.empty() || !exists(sandbox_.file(c.removed.front())); },
                   std::chrono::seconds(2), std::chrono::milliseconds(10));
        // The whole range must match, so an additional or repeated line fails the case just as a
        // missing one does.
        EXPECT_EQ(lines_since(from), expected);

        std::vector<FakeCall> calls = sandbox_.fake_calls("fwup");
        ASSERT_GE(calls.size(), fwup_calls_before);
        // An empty call list means that the command must end before fwup is started, which an
        // unchanged count shows.
        if (c.fwup_call.empty()) {
            EXPECT_EQ(calls.size(), fwup_calls_before);
        } else {
            // An ASSERT, because the next line reads the last call and would otherwise judge an
            // earlier case's call, or none at all.
            ASSERT_EQ(calls.size(), fwup_calls_before + 1);
            EXPECT_EQ(calls.back().args, c.fwup_call);
            // fwup got the file of the first folder that had it.
            std::string used = c.fwup_call[6].rfind("/mnt/app/fwup/", 0) == 0 ? "primary " : "secondary ";
            // The part after the last slash is the image name, so "/tmp/fwup/fw_b-2.0.fw" must
            // have delivered the content "secondary fw_b-2.0.fw".
            EXPECT_EQ(read_file(sandbox_.fake_dir() + "/fwup.image"), used + c.fwup_call[6].substr(c.fwup_call[6].rfind('/') + 1));
        }
        fwup_calls_before = calls.size();
        for (const std::string &path : c.kept) EXPECT_TRUE(exists(sandbox_.file(path))) << path;
        for (const std::string &path : c.removed) EXPECT_FALSE(exists(sandbox_.file(path))) << path;
    }
    // Nothing beyond what each command was expected to publish.
    EXPECT_EQ(next_response(1000), "(none)");
}

// Holding the fake fwup keeps the first update running for as long as the test needs, so the
// second command meets a busy worker without depending on timing.
TEST_F(FirmwareE2E, SecondCommandIsRefusedWhileAnUpdateRuns) {
    sandbox_.set_blkid_label("BOOT-B\n");
    // 0x0064 is 100 percent. This output stays set for both updates, which is why each of them
    // reports 100.
    sandbox_.set_fwup_output(frame("PR", std::string("\x00\x64", 2)));
    write_file(primary("first.fw"), "first");
    write_file(primary("second.fw"), "second");
    sandbox_.hold_fwup(true);

    ASSERT_TRUE(client_->publish("fw_update_cmd", R"({"file":"first.fw"})"));
    // Only this line shows that the first update has reached fwup; a second command sent earlier
    // might not find it in progress.
    ASSERT_TRUE(agent_->wait_for_line(
        "Running command: fwup -a -F -U -d /dev/mmcblk0 -i /mnt/app/fwup/first.fw -t upgrade.a", 20s))
        << agent_->dump();
    // Read off before the second command is sent, so that the next message in the queue can only
    // be the answer to that one.
    EXPECT_EQ(next_response(), kStarted);

    size_t from = agent_->lines().size();
    ASSERT_TRUE(client_->publish("fw_update_cmd", R"({"file":"second.fw"})"));
    // The refusal comes in place of "started", not after it. It also arrives ahead of any
    // progress, which the held fwup has not yet delivered.
    EXPECT_EQ(next_response(), kInProgress);
    // Message and output reach the test by different routes, so having the answer does not mean
    // that the line has been read yet.
    ASSERT_TRUE(agent_->wait_for_line("Firmware update already in progress.", 20s, Stream::out, from));
    std::vector<std::string> expected = start_lines(R"({"file":"second.fw"})");
    // The refused command still looks up the partition label before it is turned down, hence the
    // two partition lines.
    expected.insert(expected.end(), {"Partition label: BOOT-B", "Running partition: B",
                                     "Firmware update already in progress."});
    EXPECT_EQ(lines_since(from), expected);
    EXPECT_TRUE(exists(primary("second.fw")));
    // The agent prints its "Running command" line before the shell has started the fake,
    // which records its call when it starts.
    wait_until([&] { return !sandbox_.fake_calls("fwup").empty(); }, std::chrono::seconds(2),
               std::chrono::milliseconds(10));
    EXPECT_EQ(sandbox_.fake_calls("fwup").size(), 1u);

    // From here the first update runs to its end; its progress and completion must follow without
    // anything more from the refused command.
    sandbox_.hold_fwup(false);
    EXPECT_EQ(next_response(), R"({"progress":100})");
    EXPECT_EQ(next_response(), kComplete);
    EXPECT_FALSE(exists(primary("first.fw")));
    EXPECT_TRUE(exists(primary("second.fw")));

    // Once the first has ended, the device is free again at once.
    ASSERT_TRUE(client_->publish("fw_update_cmd", R"({"file":"second.fw"})"));
    // The same command that was refused above is now accepted, so the refusal has neither used up
    // the image nor left the worker marked as busy.
    EXPECT_EQ(next_response(), kStarted);
    EXPECT_EQ(next_response(), R"({"progress":100})");
    EXPECT_EQ(next_response(), kComplete);
    EXPECT_FALSE(exists(primary("second.fw")));
    std::vector<FakeCall> calls = sandbox_.fake_calls("fwup");
    // Two calls for three commands: the refused one never got as far as fwup. The ASSERT also
    // guards the access to calls[1].
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].args, fwup_args("/mnt/app/fwup/second.fw", "upgrade.a"));
}

// Uses a held fwup to stretch the shutdown's wait, checks that the agent stays idle but alive
// during it, then releases fwup and checks the order of the closing steps.
TEST_F(FirmwareE2E, ShutdownWaitsForARunningUpdate) {
    sandbox_.set_blkid_label("BOOT-A\n");
    sandbox_.set_fwup_output(frame("PR", std::string("\x00\x63", 2)));
    write_file(primary("slow.fw"), "slow");
    write_file(primary("late.fw"), "late");
    sandbox_.hold_fwup(true);

    ASSERT_TRUE(client_->publish("fw_update_cmd", R"({"file":"slow.fw"})"));
    ASSERT_TRUE(agent_->wait_for_line(
        "Running command: fwup -a -F -U -d /dev/mmcblk0 -i /mnt/app/fwup/slow.fw -t upgrade.b", 20s))
        << agent_->dump();
    EXPECT_EQ(next_response(), kStarted);

    // Taken before the signal, since "Shutting down..." is part of the order checked at the end.
    size_t from = agent_->lines().size();
    ASSERT_TRUE(agent_->send_signal(SIGINT));
    ASSERT_TRUE(agent_->wait_for_line("Waiting for the firmware update to finish...", 20s, Stream::out, from))
        << agent_->dump();

    // Commands during the wait are not consumed: nothing is acted on or answered, and they
    // stay in their queues for the agent's next start.
    ASSERT_TRUE(client_->declare_queue("gpio_command"));
    // SetUp declared only the firmware queues; these two are declared here so that the messages
    // have somewhere to wait and can be counted afterwards.
    ASSERT_TRUE(client_->declare_queue("agent_update"));
    ASSERT_TRUE(client_->publish("fw_update_cmd", R"({"file":"late.fw"})"));
    ASSERT_TRUE(client_->publish(
        "gpio_command",
        R"({"message_type":"gpio_command","system_type":"generic_board","data":{"output_id":0,"state":true}})"));
    ASSERT_TRUE(client_->publish("agent_update", update_envelope("reload_config", "{}")));
    // Covers all three commands and the update itself: with fwup held, not even progress may
    // appear. When all is well this takes the full 1.5 s.
    EXPECT_EQ(next_response(1500), "(none)");
    EXPECT_TRUE(agent_->running());
    // Together with the line above this shows that the agent is really waiting, and has neither
    // exited nor finished its shutdown early.
    EXPECT_EQ(agent_->count("Shutdown complete."), 0u);

    // The update finishes, its last messages still go out, then the shutdown completes.
    sandbox_.hold_fwup(false);
    EXPECT_EQ(next_response(), R"({"progress":99})");
    EXPECT_EQ(next_response(), kComplete);
    // Empty if the agent has not exited within 30 s, which the ASSERT catches before the status is
    // read.
    std::optional<int> status = agent_->wait_exit(30s);
    ASSERT_TRUE(status) << agent_->dump();
    // The exit code means something only after a normal exit, so that is tested first. An agent
    // killed by the SIGINT itself would fail here.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << AgentProcess::describe_status(*status);

    std::vector<std::string> lines = lines_since(from);
    // Gives the index of the first line equal to the text, or the number of lines if there is
    // none.
    auto position = [&](const std::string &line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    // Only the relative order is fixed; other lines may come in between.
    std::vector<std::string> order = {"Shutting down...", "Waiting for the firmware update to finish...",
                                      "Progress: 99%", "Firmware update finished.", "Shutdown complete."};
    for (size_t i = 0; i < order.size(); i++) {
        SCOPED_TRACE(order[i]);
        // Presence has to be checked first: a missing line gets the highest position and would
        // otherwise pass as coming after its predecessor.
        ASSERT_LT(position(order[i]), static_cast<ptrdiff_t>(lines.size()));
        if (i > 0) {
            EXPECT_LT(position(order[i - 1]), position(order[i]));
        }
    }
    EXPECT_FALSE(exists(primary("slow.fw")));
    EXPECT_TRUE(exists(primary("late.fw")));
    // One call, for slow.fw: the update requested during the shutdown was not started after the
    // first had finished.
    EXPECT_EQ(sandbox_.fake_calls("fwup").size(), 1u);
    // No line may begin with "Received" or contain "refused" anywhere, so the waiting commands
    // were neither taken up nor turned down.
    for (const std::string &line : lines) {
        EXPECT_EQ(line.rfind("Received", 0), std::string::npos) << line;
        EXPECT_EQ(line.find("refused"), std::string::npos) << line;
    }
    // Counted after the agent has exited, so its connection no longer holds any message. The one
    // left in "fw_update_cmd" is the command for late.fw; the one for slow.fw was consumed.
    for (const char *queue : {"fw_update_cmd", "gpio_command", "agent_update"})
        EXPECT_EQ(client_->message_count(queue), 1) << queue;
}

}  // namespace
