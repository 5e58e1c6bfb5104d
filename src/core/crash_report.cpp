// The crash report: what the agent writes to stderr when a fatal signal arrives, and how
// it makes sure the report finishes.
//
// DESIGN: the handler runs in signal context, on an alternate stack, possibly while the
// crashed thread holds the allocator's or stderr's lock. So it never allocates or takes a
// stdio lock before the report is written: texts are formatted into static buffers and
// written with write(2); frame texts come from backtrace_symbols_fd through a pipe into a
// static buffer; addr2line and the memory-map command run through vfork + /bin/sh, whose
// output is read back through a pipe. The back-trace machinery (libgcc's unwinder) is
// loaded at install time. The handler is installed with SA_NODEFER, so a fault inside the
// handler re-enters it, sees that its own thread is already reporting and ends the
// process with _exit(1) at once; a fatal signal on another thread while a report is being
// written waits for that report. A watchdog (SIGALRM), re-armed before each command the
// report runs, ends the process with status 1 if a step hangs anyway; re-arming keeps a
// long but progressing report (twenty addr2line runs on a slow board) from being cut.
// The watchdog's handler is installed only when a report begins: until then SIGALRM keeps
// its default action, as every signal the agent does not handle.
// At the end, exit(1) flushes buffered output.
#include "core/crash_report.h"
#include "core/crash_report_internal.h"
#include "util/crash_report_thread.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

constexpr int kMaxFrames = 20;
constexpr unsigned kWatchdogSeconds = 20;  // per step of the report

// The thread that is writing a report, 0 while none is.
std::atomic<pid_t> reporting_thread{0};

alignas(16) char main_alt_stack[kCrashAltStackSize];

// Frame texts as backtrace_symbols_fd writes them, one per line.
char frame_texts[kMaxFrames * 1024];

pid_t current_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void write_all(const char *text, size_t length) {
    while (length > 0) {
        ssize_t n = write(STDERR_FILENO, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

__attribute__((format(printf, 1, 2))) void report(const char *format, ...) {
    static char line[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    write_all(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

const char *signal_name(int signal_number) {
    switch (signal_number) {
    case SIGSEGV:
        return "SIGSEGV (Segmentation Fault)";
    case SIGABRT:
        return "SIGABRT (Abort)";
    case SIGFPE:
        return "SIGFPE (Floating Point Exception)";
    case SIGILL:
        return "SIGILL (Illegal Instruction)";
    case SIGBUS:
        return "SIGBUS (Bus Error)";
    default:
        return "Unknown Signal";
    }
}

// Runs command through /bin/sh -c without allocating. With output_fd >= 0 the command's
// stdout goes there; stderr stays the agent's. Returns the child's pid, or -1 when it
// cannot be started.
pid_t start_shell(const char *command, int output_fd) {
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's vfork wrapper clears the shadow of the caller's whole stack, which
    // faults on an alternate signal stack. A fork by the bare system call (no wrapper, no
    // atfork handlers) serves in those builds.
    pid_t pid = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#else
    pid_t pid = vfork();
#endif
    if (pid == 0) {
        if (output_fd >= 0 && output_fd != STDOUT_FILENO) dup2(output_fd, STDOUT_FILENO);
        execve(sh, argv, environ);
        _exit(127);
    }
    return pid;
}

void wait_child(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Runs command with its stdout on a new pipe, whose read end goes to *read_fd. The child's
// pid, or -1 (and no descriptor) when it cannot be started.
pid_t start_with_output(const char *command, int *read_fd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) return -1;
    pid_t pid = start_shell(command, fds[1]);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    *read_fd = fds[0];
    return pid;
}

// Copies line number `index` (0-based) of text into out (at most size - 1 characters),
// without its line break. false when text has no such line.
bool nth_line(const char *text, int index, char *out, size_t size) {
    const char *p = text;
    for (int i = 0; i < index; i++) {
        p = strchr(p, '\n');
        if (!p) return false;
        p++;
    }
    if (*p == '\0') return false;
    size_t length = strcspn(p, "\n");
    if (length >= size) length = size - 1;
    memcpy(out, p, length);
    out[length] = '\0';
    return true;
}

// Copies frame number `index` of frame_texts into out (at most size - 1 characters) in the
// report's form "path(+0x1a2b) [0x...]": backtrace_symbols_fd writes the address right
// after the closing parenthesis, so a space goes in between. A frame without a module
// ("[0x...]") is copied as it is; so is a text cut too short to hold its address. false
// when there is no such frame.
bool frame_text(int index, char *out, size_t size) {
    if (!nth_line(frame_texts, index, out, size)) return false;
    char *address = strrchr(out, '[');
    size_t length = strlen(out);
    if (address && address > out && address[-1] == ')' && length + 1 < size) {
        memmove(address + 1, address, length + 1 - static_cast<size_t>(address - out));
        *address = ' ';
    }
    return true;
}

// Fills frame_texts with the text of each frame, one per line, without allocating.
// Returns false when the texts cannot be obtained.
bool capture_frame_texts(void *const *frames, int count) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) return false;
    backtrace_symbols_fd(frames, count, fds[1]);
    close(fds[1]);
    size_t used = 0;
    ssize_t n;
    while (used + 1 < sizeof frame_texts && (n = read(fds[0], frame_texts + used, sizeof frame_texts - 1 - used)) > 0)
        used += static_cast<size_t>(n);
    frame_texts[used] = '\0';
    close(fds[0]);
    return used > 0;
}

void report_frame(size_t index, const char *text) {
    report("#%-2zu %s\n", index, text);

    static char module[512];
    unsigned long offset = 0;
    if (sscanf(text, "%511[^(](+%lx)", module, &offset) != 2) return;
    report("    Address: 0x%lx in %s\n", offset, module);

    static char command[1024];
    snprintf(command, sizeof command, "addr2line -e %s -f -C 0x%lx", module, offset);
    alarm(kWatchdogSeconds);
    int output = -1;
    pid_t pid = start_with_output(command, &output);
    if (pid < 0) {
        report("    addr2line command failed. Install addr2line or try manually:\n");
        report("    %s\n", command);
        return;
    }
    static char function[256];
    static char location[512];
    int lines = crash_report_read_symbol(output, function, sizeof function, location, sizeof location);
    close(output);
    wait_child(pid);
    if (lines == 0) {
        report("    Could not resolve symbols. Try: %s\n", command);
        return;
    }
    if (lines == 2) report("    Function: %s\n    Location: %s\n", function, location);
}

void handle_watchdog(int) { _exit(1); }

// Installs the watchdog's handler. SIGALRM keeps its default action until a report begins;
// sigaction is async-signal-safe, so the report installs it when it first arms the alarm.
void install_watchdog() {
    struct sigaction watchdog {};
    watchdog.sa_handler = handle_watchdog;
    sigemptyset(&watchdog.sa_mask);
    sigaction(SIGALRM, &watchdog, nullptr);
}


}  // namespace

int crash_report_read_symbol(int fd, char *function, size_t function_size, char *location, size_t location_size) {
    char *const lines[2] = {function, location};
    const size_t sizes[2] = {function_size, location_size};
    function[0] = '\0';
    location[0] = '\0';
    int line = 0;          // the line being read; 2 once both are in
    size_t kept = 0;       // characters of it kept
    bool started = false;  // some byte of it has been read
    char chunk[256];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the second line the rest is only drained, so that the command can end.
        for (ssize_t i = 0; i < n && line < 2; i++) {
            if (chunk[i] == '\n') {
                lines[line][kept] = '\0';
                line++;
                kept = 0;
                started = false;
                continue;
            }
            started = true;
            if (kept + 1 < sizes[line]) lines[line][kept++] = chunk[i];
        }
    }
    if (line < 2 && started) {
        lines[line][kept] = '\0';
        line++;
    }
    return line;
}

void crash_report_install() {
    // The first back-trace loads the unwinder; doing it now keeps dlopen and its
    // allocations out of the handler.
    void *frames[2];
    backtrace(frames, 2);

    stack_t stack{};
    stack.ss_sp = main_alt_stack;
    stack.ss_size = sizeof main_alt_stack;
    sigaltstack(&stack, nullptr);

    for (int signal_number : {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS}) {
        struct sigaction action {};
        action.sa_handler = handle_crash_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_ONSTACK | SA_NODEFER;
        sigaction(signal_number, &action, nullptr);
    }
}

void handle_crash_signal(int signal_number) {
    pid_t self = current_thread_id();
    pid_t expected = 0;
    if (!reporting_thread.compare_exchange_strong(expected, self)) {
        // A fault inside the report itself: end now. Another thread's report: let it
        // finish (it ends the process).
        if (expected == self) _exit(1);
        for (;;) pause();
    }
    install_watchdog();
    alarm(kWatchdogSeconds);

    void *frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    bool have_texts = count > 0 && capture_frame_texts(frames, count);

    report("\n======== CRASH DETECTED ========\n");
    report("Signal %d: %s\n", signal_number, signal_name(signal_number));
    report("The program crashed unexpectedly.\n\n");
    report("Stack trace (most recent call first):\n");
    if (have_texts) {
        static char text[1024];
        for (int i = 0; i < count; i++) {
            if (!frame_text(i, text, sizeof text)) break;
            report_frame(static_cast<size_t>(i), text);
        }
    } else {
        // Without texts, the raw return addresses are all there is to show.
        for (int i = 0; i < count; i++) report("#%-2d [%p]\n", i, frames[i]);
    }

    report("\nMemory Map (first 10 entries):\n");
    static char command[256];
    snprintf(command, sizeof command, "cat /proc/%d/maps | grep -v '/dev/' | head -10 >&2", static_cast<int>(getpid()));
    alarm(kWatchdogSeconds);
    pid_t pid = start_shell(command, -1);
    if (pid > 0) wait_child(pid);

    report("\nPlease report this crash along with the steps to reproduce it.\n");
    report("=====================================\n");
    exit(1);
}
