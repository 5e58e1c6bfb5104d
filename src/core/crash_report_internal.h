// The crash report's pieces that its tests look at directly. Not for other modules.
#pragma once
#include <cstddef>

// Reads addr2line's answer from fd to its end: the first line (the function name) into
// function, the second (the location) into location, each without its line break and cut
// to the buffer's size minus one characters. The rest of a line longer than its buffer is
// read and dropped, so the next line is read whole from its start (a long C++ template
// name does not push the location out). A last line without a line break counts; further
// lines are dropped. Each size is at least 1. Returns how many of the two lines were read
// (0, 1 or 2); a buffer whose line was not read holds the empty text. Uses only read(2):
// safe in a signal handler.
[[nodiscard]] int crash_report_read_symbol(int fd, char *function, size_t function_size, char *location, size_t location_size);
