// The crash report written to stderr when the agent receives a fatal signal.
#pragma once

// Prepares what the handler needs before any crash can happen (alternate signal stack,
// the back-trace machinery) and installs handle_crash_signal for SIGSEGV, SIGABRT,
// SIGFPE, SIGILL and SIGBUS, in that order.
void crash_report_install();

// Writes the crash report (signal, back-trace resolved with addr2line, memory map) to
// stderr and ends the process with exit status 1.
void handle_crash_signal(int signal_number);
