// Small files of a fleet: read whole, written whole or not at all. Single-threaded.
#include "ctl_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

std::string ctl_read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ctl_write_whole_file(const std::string &path, const std::string &text, mode_t mode) {
    std::string temporary = path + ".new";
    // A file of that name left behind may have another mode: created afresh, the new one has
    // `mode` (or less, by the umask, which fchmod undoes) from the start.
    unlink(temporary.c_str());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fchmod(fd, mode) == 0 &&
              fsync(fd) == 0;
    int saved = errno;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        saved = errno;
        unlink(temporary.c_str());
        errno = saved;
    }
    return ok;
}
