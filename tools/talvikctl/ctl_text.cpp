/*
 * Formats through a fixed stack buffer, so text past 255 bytes is cut.
 */
#include "ctl_text.h"

#include <cstdarg>
#include <cstdio>

void appendf(std::string *out, const char *format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    *out += line;
}
