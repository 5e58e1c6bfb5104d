// Small files talvikctl writes and reads for a fleet: the agent's setting, the password
// file of a user it admits. Single-threaded.
#pragma once
#include <sys/types.h>

#include <string>

// The whole file at `path`, "" when it cannot be read.
std::string ctl_read_text(const std::string &path);

// Writes `text` to `path` whole or not at all (a new file, synced, renamed over the old
// one), with `mode`, which the file has from its creation on (a secret is never readable
// by others, not even for a moment). false with errno set when it could not.
bool ctl_write_whole_file(const std::string &path, const std::string &text, mode_t mode);
