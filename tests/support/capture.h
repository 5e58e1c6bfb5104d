// Captures the lines the code under test writes through the log (util/log.h), so tests
// can assert on exact log lines: while a capture lives, it is the log's sink for one of
// the two streams the default sink writes, and passes the other stream's lines on to the
// sink it replaced. Captures nest (each restores the one before when it ends) and take
// lines from every thread.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"

class OutputCapture {
  public:
    // fd 1 takes what the default sink writes to stdout (LOG_INFO lines), fd 2 what it
    // writes to stderr (LOG_ERROR lines). Capturing starts at once.
    explicit OutputCapture(int fd = 1);
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    // Everything written since the start (or the last take), and restarts capturing.
    std::string take();
    // take(), split into lines without their line breaks.
    std::vector<std::string> take_lines();

  private:
    static void sink(LogLevel level, const char *text, size_t length, void *context);

    LogLevel level_;
    LogSink previous_ = nullptr;
    void *previous_context_ = nullptr;
    std::mutex lock_;
    std::string text_;  // guarded by lock_
};

// Splits text into lines without their line breaks (a final empty line is dropped).
std::vector<std::string> split_lines(const std::string &text);

// Runs fn with stdout captured and returns the lines it printed. Assertions made after
// it go to gtest's own output, which no capture takes.
template <typename Fn> std::vector<std::string> stdout_lines_of(Fn &&fn) {
    OutputCapture out;
    fn();
    return out.take_lines();
}
