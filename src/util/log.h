// The agent's log: every line the library writes goes through log_line to one sink. The
// default sink writes each line to standard output (LOG_INFO) or standard error
// (LOG_ERROR) and flushes it at once, so a supervisor or a test reading the agent's output
// sees each line as it happens; tests install a sink that records the lines, fuzzers one
// that drops them. The texts themselves are the agent's (docs/protocol.md lists them):
// no time stamps, no level words added.
//
// Threads: any. A line is formatted on the caller's stack (or, when long, in a buffer of
// its own) and handed to the sink whole, under the log's own lock (a leaf: the sink takes
// nothing but its own stream or buffer), so lines of different threads never cut into
// each other and the sink can be changed while other threads log: log_set_sink returns
// once no line is being handed to the sink it replaces. Not for signal handlers.
#pragma once
#include <cstdarg>
#include <cstddef>

// Where a line goes by default: standard output, or standard error for the errors the
// agent has always written there (the database's, the fault table's).
enum LogLevel {
    LOG_INFO = 0,
    LOG_ERROR = 1,
};

// Receives one whole line: `length` bytes of text, its line break included (a line may
// hold more than one line break when the agent writes a record of two lines as one).
using LogSink = void (*)(LogLevel level, const char *text, size_t length, void *context);

// Formats a line as printf does and hands it, with a line break added, to the sink. A
// line too long for the stack is formatted into an allocated buffer; when that cannot
// be allocated the line is handed over cut to the stack's length.
void log_line(LogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Installs sink with context (nullptr: the default sink). Returns nothing; see
// log_sink_current to restore the one before.
void log_set_sink(LogSink sink, void *context);

// The sink and context now installed (the default as nullptr, nullptr), so a caller can
// put them back.
void log_sink_current(LogSink *sink, void **context);

// The default sink: writes the text to stdout (LOG_INFO) or stderr (LOG_ERROR) and
// flushes the stream.
void log_sink_default(LogLevel level, const char *text, size_t length, void *context);

// A sink that drops every line (the fuzzers' own).
void log_sink_silent(LogLevel level, const char *text, size_t length, void *context);
