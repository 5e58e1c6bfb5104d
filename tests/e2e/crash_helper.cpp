// A small program that installs the agent's crash report and then crashes on purpose, for
// the crash report's end-to-end tests. It touches no device, broker, fwup or reboot.
//
//   crash_helper overflow-main     overflows the main thread's stack
//   crash_helper overflow-thread   overflows the stack of a thread that called
//                                  crash_report_thread_init() (as every agent thread does)
//   crash_helper overflow-fault-detection
//                                  overflows the stack of the fault detection thread, in a
//                                  fault callback that the thread runs
//   crash_helper fault-in-handler  segfaults, and faults again inside the report
//
// For fault-in-handler the program provides its own backtrace_symbols_fd, which the crash
// report calls only while it reports: references from the agent's static library bind to
// this definition, so the production code needs no test hook.
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/crash_report.h"
#include "fault/fault_monitor.h"
#include "fault/fault_table.h"

namespace {

volatile bool fault_in_handler = false;
volatile int *volatile null_pointer = nullptr;

// Recursion the compiler can neither flatten nor turn into a loop: each level keeps a
// frame with a buffer alive across the call. It never ends, on purpose.
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    int below = recurse(depth + 1);
    return below + frame[0];
}

void *overflow_thread(void *) {
    crash_report_thread_init();
    recurse(0);
    return nullptr;
}

// A fault callback that never returns: the detection thread overflows its stack in it.
int overflow_callback(IoFault *) { return recurse(0); }

// Starts the agent's fault detection thread on a table of one fault that holds at once
// (boolean_true on a value of 1.0, no delay) and whose callback overflows the stack. The
// detection thread ends the process through the crash report; 4 if it has not within 30 s.
int overflow_fault_detection() {
    static const float watched = 1.0f;
    FaultTable *table = fault_table_create(0);
    FaultMonitor *monitor = fault_monitor_create();
    if (!table || !monitor) return 3;
    IoFault fault{};
    fault.id = 1;
    fault.condition_operator = OP_BOOLEAN_TRUE;
    fault.monitored_value = &watched;
    fault.callback = overflow_callback;
    fault_table_add(table, &fault);
    fault_monitor_set_table(monitor, table);
    if (fault_monitor_start(monitor) != 0) return 3;
    sleep(30);
    return 4;
}

}  // namespace

extern "C" void backtrace_symbols_fd(void *const *frames, int count, int fd) {
    if (fault_in_handler) *null_pointer = 1;
    using Real = void (*)(void *const *, int, int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "backtrace_symbols_fd"));
    if (real) real(frames, count, fd);
}

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 2) {
        fprintf(stderr, "usage: crash_helper overflow-main|overflow-thread|overflow-fault-detection|"
                        "fault-in-handler\n");
        return 2;
    }
    const char *mode = argv[1];
    crash_report_install();
    if (strcmp(mode, "overflow-main") == 0) return recurse(0);
    if (strcmp(mode, "overflow-thread") == 0) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, overflow_thread, nullptr) != 0) return 3;
        pthread_join(thread, nullptr);
        return 0;
    }
    if (strcmp(mode, "overflow-fault-detection") == 0) return overflow_fault_detection();
    if (strcmp(mode, "fault-in-handler") == 0) {
        fault_in_handler = true;
        *null_pointer = 1;
        return 0;
    }
    return 2;
}
