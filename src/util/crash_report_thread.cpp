// Alternate signal stacks for the agent's threads: mapped by crash_report_thread_init on
// the thread itself, released by the thread's own thread_local destructor when it ends.
// Each thread touches only its own stack; nothing is shared.
#include "util/crash_report_thread.h"

#include <sys/mman.h>

#include <csignal>

namespace {

// A thread's alternate signal stack, released when the thread ends (firmware workers come
// and go; each would otherwise leave its stack mapped). Not while running on it: a report
// written on this thread ends with exit(), which runs this destructor from the handler.
struct ThreadAltStack {
    void *memory = nullptr;
    ~ThreadAltStack() {
        if (!memory) return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK)) return;
        if (current.ss_sp == memory) {
            stack_t disabled{};
            disabled.ss_flags = SS_DISABLE;
            sigaltstack(&disabled, nullptr);
        }
        munmap(memory, kCrashAltStackSize);
    }
};
thread_local ThreadAltStack thread_alt_stack;

}  // namespace

void crash_report_thread_init() {
    if (thread_alt_stack.memory) return;
    void *memory = mmap(nullptr, kCrashAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kCrashAltStackSize;
    if (sigaltstack(&stack, nullptr) < 0) {
        munmap(memory, kCrashAltStackSize);
        return;
    }
    thread_alt_stack.memory = memory;
}
