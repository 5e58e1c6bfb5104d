// The log (see log.h): lines formatted on the caller's stack and handed whole to the sink
// under the log's lock.
#include "util/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// Lines up to this length (line break included) are formatted on the stack.
constexpr size_t kStackLine = 512;

// The installed sink and its context; nullptr is the default sink. Guarded by lock, which
// is also held while a line is handed over, so a sink is never called after it has been
// replaced.
constinit std::mutex lock;
constinit LogSink current_sink = nullptr;
constinit void *current_context = nullptr;

void hand_over(LogLevel level, const char *text, size_t length) {
    std::lock_guard guard(lock);
    LogSink sink = current_sink ? current_sink : log_sink_default;
    sink(level, text, length, current_context);
}

}  // namespace

// log_line with its arguments as a va_list.
__attribute__((format(printf, 2, 0))) static void log_line_v(LogLevel level, const char *format, va_list args) {
    char line[kStackLine];
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    size_t length = static_cast<size_t>(n);
    if (length < sizeof line - 1) {
        va_end(again);
        line[length] = '\n';
        hand_over(level, line, length + 1);
        return;
    }
    // Longer than the stack's line: formatted again into a buffer of its own size.
    char *long_line = static_cast<char *>(malloc(length + 2));
    if (!long_line) {
        va_end(again);
        line[sizeof line - 2] = '\n';
        hand_over(level, line, sizeof line - 1);
        return;
    }
    vsnprintf(long_line, length + 1, format, again);
    va_end(again);
    long_line[length] = '\n';
    hand_over(level, long_line, length + 1);
    free(long_line);
}

void log_line(LogLevel level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_line_v(level, format, args);
    va_end(args);
}

void log_set_sink(LogSink sink, void *context) {
    std::lock_guard guard(lock);
    current_sink = sink;
    current_context = sink ? context : nullptr;
}

void log_sink_current(LogSink *sink, void **context) {
    std::lock_guard guard(lock);
    *sink = current_sink;
    *context = current_context;
}

void log_sink_default(LogLevel level, const char *text, size_t length, void *) {
    FILE *stream = level == LOG_ERROR ? stderr : stdout;
    fwrite(text, 1, length, stream);
    fflush(stream);
}

void log_sink_silent(LogLevel, const char *, size_t, void *) {}
