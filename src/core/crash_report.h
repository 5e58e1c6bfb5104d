// The crash report written to standard error when the agent receives a fatal signal:
// the signal, a back-trace whose frames in the agent's own executable are resolved to
// function and source line with addr2line, and the start of the memory map. The process
// then ends with exit status 1.
//
// The handler is written to finish even when the fault happened inside the allocator or
// while stderr was locked: it formats into static buffers, writes with write(2), runs its
// commands with vfork/exec, and a watchdog ends the process with status 1 if the report
// still hangs. A fault inside the handler itself ends the process with status 1 at once.
#pragma once

// Every thread the agent starts prepares itself for the report with
// crash_report_thread_init (util/crash_report_thread.h).
#include "util/crash_report_thread.h"

// Prepares the handler before any crash can happen (loads the back-trace machinery, gives
// the calling thread an alternate signal stack) and installs handle_crash_signal for
// SIGSEGV, SIGABRT, SIGFPE, SIGILL and SIGBUS, in that order. Called once by main.
void crash_report_install();

// The signal handler: writes the report and ends the process with exit status 1.
void handle_crash_signal(int signal_number);
