// Captures what the code under test writes to stdout or stderr (through printf, puts,
// fprintf or write), so tests can assert on exact log lines.
#pragma once
#include <string>
#include <vector>

class OutputCapture {
  public:
    // fd is 1 (stdout) or 2 (stderr). Capturing starts at once.
    explicit OutputCapture(int fd = 1);
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    // Everything written since the start (or the last take), and restarts capturing.
    std::string take();
    // take(), split into lines without their line breaks.
    std::vector<std::string> take_lines();

  private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
};

// Splits text into lines without their line breaks (a final empty line is dropped).
std::vector<std::string> split_lines(const std::string &text);

// Runs fn with stdout captured and returns the lines it printed. Assertions made after
// it are not swallowed by the capture (gtest prints failures to stdout).
template <typename Fn> std::vector<std::string> stdout_lines_of(Fn &&fn) {
    OutputCapture out;
    fn();
    return out.take_lines();
}
