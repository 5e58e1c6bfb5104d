#include "support/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

OutputCapture::OutputCapture(int fd) : fd_(fd) {
    fflush(fd_ == 1 ? stdout : stderr);
    char path[] = "/tmp/talvik-capture-XXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    saved_ = dup(fd_);
    dup2(file_, fd_);
}

OutputCapture::~OutputCapture() {
    fflush(fd_ == 1 ? stdout : stderr);
    dup2(saved_, fd_);
    close(saved_);
    close(file_);
}

std::string OutputCapture::take() {
    fflush(fd_ == 1 ? stdout : stderr);
    std::string text;
    char buffer[4096];
    lseek(file_, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(file_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    if (ftruncate(file_, 0) != 0) abort();
    lseek(file_, 0, SEEK_SET);
    return text;
}

std::vector<std::string> OutputCapture::take_lines() { return split_lines(take()); }

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
