// The crash report end to end: the real agent (in the sandbox) sent fatal signals, and
// the crash helper (tests/e2e/crash_helper.cpp, the agent's library with the crash report
// installed; TALVIK_CRASH_HELPER) overflowing its stack or faulting again inside the
// report. Checks the whole report on stderr line by line, the exit status, and that the
// process ends soon after the report's closing line (well before the report's 20 s
// watchdog, which would end a process whose handler returned with the same status).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/agent_launcher.h"
#include "support/broker_client.h"
#include "support/broker_vhost.h"
#include "support/capture.h"
#include "support/e2e_fixture.h"

namespace {

using namespace std::chrono_literals;

bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// The report's last line.
const std::string kClosingLine(37, '=');

// How long a process may take to end after the report's closing line: exit(1) only
// flushes and runs the exit handlers (and, in a sanitizer build, the leak check), so a few
// seconds hold on a busy machine, and they are far below the report's 20 s watchdog.
constexpr double kEndAfterReportS = 5.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a report held, beyond the checks made while reading it.
struct ReportSummary {
    size_t frames = 0;
    size_t own_frames_resolved = 0;         // frames of own_module with a real function and a .cpp location
    std::vector<std::string> own_functions; // their Function: texts
    size_t map_lines = 0;
};

// Checks the crash report in `lines` (stderr) from its banner to its closing line:
// layout, signal line, each frame's "#" line with its index left-aligned in two columns
// and its frame text in one of the exact forms, the Address / Function / Location lines of
// every frame of the form path(+offset), the memory map (at most ten lines, none with
// "/dev/") and the closing lines.
ReportSummary check_report(const std::vector<std::string> &lines, const std::string &signal_line,
                           const std::string &own_module) {
    ReportSummary summary;
    size_t i = 0;
    while (i < lines.size() && lines[i] != "======== CRASH DETECTED ========") i++;
    EXPECT_LT(i, lines.size()) << "no crash banner";
    if (i >= lines.size()) return summary;
    EXPECT_TRUE(i > 0 && lines[i - 1].empty()) << "blank line before the banner";
    auto line = [&](size_t k) { return k < lines.size() ? lines[k] : std::string("(end of output)"); };

    EXPECT_EQ(line(i + 1), signal_line);
    EXPECT_EQ(line(i + 2), "The program crashed unexpectedly.");
    EXPECT_EQ(line(i + 3), "");
    EXPECT_EQ(line(i + 4), "Stack trace (most recent call first):");
    i += 5;

    // Every frame text is "path(+0x1a2b) [0x...]", "path(symbol+0x10) [0x...]" (or with a
    // minus sign) or, for a frame without a module, "[0x...]"; only the first form is
    // resolved further.
    static const std::regex frame_form(R"(^(?:[^(]+\([^()]*[+-]0x[0-9a-f]+\) )?\[0x[0-9a-f]+\]$)");
    static const std::regex parsed_frame(R"(^([^(]+)\(\+0x([0-9a-f]+)\) \[0x[0-9a-f]+\]$)");
    while (i < lines.size() && starts_with(lines[i], "#")) {
        std::string index = std::to_string(summary.frames);
        std::string prefix = "#" + index + (index.size() == 1 ? "  " : " ");
        EXPECT_TRUE(starts_with(lines[i], prefix)) << lines[i];
        std::string text = lines[i].substr(std::min(prefix.size(), lines[i].size()));
        i++;
        summary.frames++;
        EXPECT_TRUE(std::regex_match(text, frame_form)) << lines[i - 1];
        std::smatch match;
        if (!std::regex_match(text, match, parsed_frame)) continue;  // only its "#" line
        std::string path = match[1];
        std::string offset = match[2];
        while (offset.size() > 1 && offset[0] == '0') offset.erase(0, 1);
        EXPECT_EQ(line(i), "    Address: 0x" + offset + " in " + path);
        EXPECT_TRUE(starts_with(line(i + 1), "    Function: ")) << line(i + 1);
        EXPECT_TRUE(starts_with(line(i + 2), "    Location: ")) << line(i + 2);
        std::string function = line(i + 1).substr(std::min<size_t>(14, line(i + 1).size()));
        std::string location = line(i + 2).substr(std::min<size_t>(14, line(i + 2).size()));
        if (path == own_module && function != "??" && location.find(".cpp:") != std::string::npos) {
            summary.own_frames_resolved++;
            summary.own_functions.push_back(function);
        }
        i += 3;
    }
    EXPECT_GE(summary.frames, 1u);
    EXPECT_LE(summary.frames, 20u);

    EXPECT_EQ(line(i), "");
    EXPECT_EQ(line(i + 1), "Memory Map (first 10 entries):");
    i += 2;
    while (i < lines.size() && !lines[i].empty()) {
        EXPECT_EQ(lines[i].find("/dev/"), std::string::npos) << lines[i];
        summary.map_lines++;
        i++;
    }
    EXPECT_GE(summary.map_lines, 1u);
    EXPECT_LE(summary.map_lines, 10u);
    EXPECT_EQ(line(i), "");
    EXPECT_EQ(line(i + 1), "Please report this crash along with the steps to reproduce it.");
    EXPECT_EQ(line(i + 2), "=====================================");
    return summary;
}

bool has_function(const ReportSummary &summary, const std::string &name) {
    for (const std::string &function : summary.own_functions)
        if (function.find(name) != std::string::npos) return true;
    return false;
}

struct SignalCase {
    int signal_number;
    const char *signal_line;
};

TEST(CrashE2E, AgentReportsAFatalSignalAndExitsWithStatus1) {
    const SignalCase cases[] = {
        {SIGSEGV, "Signal 11: SIGSEGV (Segmentation Fault)"},
        {SIGBUS, "Signal 7: SIGBUS (Bus Error)"},
    };
    for (const SignalCase &c : cases) {
        SCOPED_TRACE(c.signal_line);
        BrokerVhost vhost;
        ASSERT_TRUE(vhost.ok()) << vhost.error();
        AgentSandbox sandbox;
        AgentOptions options;
        options.vhost = vhost.name();
        AgentProcess agent(sandbox, options);
        ASSERT_TRUE(start_until_ready(agent));

        ASSERT_TRUE(agent.send_signal(c.signal_number));
        auto has_closing_line = [](const std::vector<std::string> &lines) {
            return std::find(lines.begin(), lines.end(), kClosingLine) != lines.end();
        };
        ASSERT_TRUE(agent.wait_for(has_closing_line, 60s, Stream::err)) << agent.dump();
        auto reported = std::chrono::steady_clock::now();
        std::optional<int> status = agent.wait_exit(60s);
        ASSERT_TRUE(status) << agent.dump();
        EXPECT_LT(seconds_since(reported), kEndAfterReportS) << "the agent went on after its report";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << AgentProcess::describe_status(*status);

        ReportSummary report = check_report(agent.lines(Stream::err), c.signal_line, harness_paths().agent);
        EXPECT_GE(report.own_frames_resolved, 1u) << agent.text(Stream::err);
        EXPECT_TRUE(has_function(report, "handle_crash_signal")) << agent.text(Stream::err);
        if (HasFailure()) return;
    }
}

// SIGALRM is not one of the agent's signals: it ends the agent by the signal, with no
// report (the report's own watchdog uses it only while a report is being written).
TEST(CrashE2E, SigalrmKeepsItsDefaultAction) {
    BrokerVhost vhost;
    ASSERT_TRUE(vhost.ok()) << vhost.error();
    AgentSandbox sandbox;
    AgentOptions options;
    options.vhost = vhost.name();
    AgentProcess agent(sandbox, options);
    ASSERT_TRUE(start_until_ready(agent));

    ASSERT_TRUE(agent.send_signal(SIGALRM));
    std::optional<int> status = agent.wait_exit(30s);
    ASSERT_TRUE(status) << agent.dump();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGALRM) << AgentProcess::describe_status(*status);
    EXPECT_EQ(agent.count("======== CRASH DETECTED ========", Stream::err), 0u) << agent.dump();
    EXPECT_EQ(agent.count("Shutting down..."), 0u) << agent.dump();
}

// One run of the crash helper: its exit status (-1 when a signal ended it, -2 when it
// outlived 60 s and was killed), its stdout and stderr lines, how long it ran, and how long
// it went on after the report's closing line (-1 without one).
struct HelperRun {
    int status;
    std::vector<std::string> lines;
    double seconds;
    double seconds_after_report;
};
const char *crash_helper_path() {
    const char *path = getenv("TALVIK_CRASH_HELPER");
    return path ? path : "";
}

// Runs the helper in `mode` with its output on a pipe read as it comes, so the moment the
// closing line arrives is known (the report writes its lines with write(2), unbuffered).
HelperRun run_helper(const std::string &mode) {
    HelperRun run{-2, {}, 0, -1};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return run;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        execl(crash_helper_path(), crash_helper_path(), mode.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return run;
    }
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string output;
    std::optional<std::chrono::steady_clock::time_point> reported;
    bool open = true;
    int status = 0;
    for (;;) {
        if (open) {
            pollfd readable{fds[0], POLLIN, 0};
            poll(&readable, 1, 5);
            char buffer[4096];
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n > 0) output.append(buffer, static_cast<size_t>(n));
            if (n == 0) open = false;  // end of output: every writer has ended
            if (!reported && output.find("\n" + kClosingLine + "\n") != std::string::npos)
                reported = std::chrono::steady_clock::now();
        } else {
            usleep(5000);
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (seconds_since(start) > 60) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
    }
    run.seconds = seconds_since(start);
    if (reported) run.seconds_after_report = seconds_since(*reported);
    // What is left in the pipe.
    char buffer[4096];
    ssize_t n;
    while (open && (n = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    run.lines = split_lines(output);
    return run;
}

TEST(CrashE2E, StackOverflowIsReported) {
    // The main thread, a thread of the helper's own, and the agent's fault detection
    // thread (in a fault callback): each has an alternate stack for the report to run on.
    for (const char *mode : {"overflow-main", "overflow-thread", "overflow-fault-detection"}) {
        SCOPED_TRACE(mode);
        HelperRun run = run_helper(mode);
        std::string all;
        for (const std::string &line : run.lines) all += line + "\n";
        EXPECT_EQ(run.status, 1) << all;
        EXPECT_GE(run.seconds_after_report, 0.0) << all;
        EXPECT_LT(run.seconds_after_report, kEndAfterReportS) << "the helper went on after its report";
        ReportSummary report = check_report(run.lines, "Signal 11: SIGSEGV (Segmentation Fault)", crash_helper_path());
        // The recursion fills the back-trace: 20 frames, so two-digit indexes appear.
        EXPECT_EQ(report.frames, 20u) << all;
        EXPECT_TRUE(has_function(report, "handle_crash_signal")) << all;
        EXPECT_TRUE(has_function(report, "recurse(int)")) << all;
    }
}

TEST(CrashE2E, FaultInsideTheReportEndsAtOnceWithStatus1) {
    HelperRun run = run_helper("fault-in-handler");
    std::string all;
    for (const std::string &line : run.lines) all += line + "\n";
    EXPECT_EQ(run.status, 1) << all;
    // Well before the report's watchdog (20 s) would have ended it.
    EXPECT_LT(run.seconds, 10.0);
    for (const std::string &line : run.lines) EXPECT_NE(line, "Stack trace (most recent call first):");
}

}  // namespace
