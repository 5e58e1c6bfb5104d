// The straightforward forms of the agent's pacing and broker wake-up, put back into the
// real talvik-agent binary for side-by-side measurements, without a switch in the agent:
// this library is preloaded (LD_PRELOAD) into the agent and interposes two C library
// functions when TALVIK_BENCH_REVERT names them (a comma-separated list):
//
//   slack  prctl(PR_SET_TIMERSLACK, ...) does nothing and reports success, so the
//          acquisition thread keeps the default timer slack (50 us) and every pacing
//          sleep may end that much late, as it would without the call.
//   wake   eventfd() hands out the write end of a non-blocking pipe instead. Writes to it
//          succeed (until the pipe is full, after which they fail unnoticed), but it never
//          polls readable, so the broker thread sits out every 100 ms consume wait as if
//          no wake-up descriptor existed.
//
// Anything else is passed to the C library unchanged. Loaded only by bench/agent_bench.
// (The pacing's wait on the clock needs no interposing: the agent's own setting
// TALVIK_CYCLE_WAIT_MAX_US=0 turns it off, and agent_bench sets it for the word "wait".)
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Whether `what` is one of the comma-separated words of TALVIK_BENCH_REVERT.
bool reverted(const char *what) {
    const char *list = getenv("TALVIK_BENCH_REVERT");
    if (!list) return false;
    size_t length = strlen(what);
    for (const char *p = list; *p;) {
        const char *end = strchr(p, ',');
        size_t word = end ? static_cast<size_t>(end - p) : strlen(p);
        if (word == length && strncmp(p, what, length) == 0) return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int prctl(int option, ...) {
    va_list args;
    va_start(args, option);
    unsigned long a2 = va_arg(args, unsigned long);
    unsigned long a3 = va_arg(args, unsigned long);
    unsigned long a4 = va_arg(args, unsigned long);
    unsigned long a5 = va_arg(args, unsigned long);
    va_end(args);
    if (option == PR_SET_TIMERSLACK && reverted("slack")) return 0;
    using Real = int (*)(int, ...);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "prctl"));
    return real(option, a2, a3, a4, a5);
}

extern "C" __attribute__((visibility("default"))) int eventfd(unsigned int initval, int flags) {
    if (reverted("wake")) {
        int ends[2];
        int pipe_flags = O_NONBLOCK | ((flags & EFD_CLOEXEC) ? O_CLOEXEC : 0);
        if (pipe2(ends, pipe_flags) != 0) return -1;
        // The read end stays open (and unread) for the life of the process, so writes do
        // not raise SIGPIPE and poll reports nothing on the write end.
        return ends[1];
    }
    using Real = int (*)(unsigned int, int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "eventfd"));
    return real(initval, flags);
}
