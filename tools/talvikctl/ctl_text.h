// Small text helpers shared by talvikctl's tables and summaries.
#pragma once
#include <string>

// Appends printf-style formatted text to *out (one line's worth: at most 255 bytes).
void appendf(std::string *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
