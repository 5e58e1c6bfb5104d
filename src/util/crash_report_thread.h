// The crash report's per-thread set-up: every thread the agent starts gives itself an
// alternate signal stack first, so that the crash report (core/crash_report.h) still runs
// when that thread overflows its own stack. Kept apart from the report so that every
// thread, in whatever layer it starts, reaches it without reaching up to the agent core.
#pragma once
#include <cstddef>

// Size of each alternate signal stack (the main thread's, which the report installs, and
// every other thread's).
inline constexpr size_t kCrashAltStackSize = 64 * 1024;

// Gives the calling thread its own alternate signal stack, so that a stack overflow on
// that thread is still reported. Every thread the agent starts calls it first; a second
// call on the same thread does nothing. The stack is released when the thread ends. A
// stack that cannot be mapped is silently left out (the thread then runs without one).
void crash_report_thread_init();
