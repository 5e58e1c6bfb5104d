/*
 * Replaces the log's sink for the life of a capture, gathers the text of one level under a mutex
 * and hands it over on request, whole or split into lines.
 */
#include "support/capture.h"

OutputCapture::OutputCapture(int fd) : level_(fd == 2 ? LOG_ERROR : LOG_INFO) {
    log_sink_current(&previous_, &previous_context_);
    log_set_sink(sink, this);
}

OutputCapture::~OutputCapture() { log_set_sink(previous_, previous_context_); }

void OutputCapture::sink(LogLevel level, const char *text, size_t length, void *context) {
    auto *capture = static_cast<OutputCapture *>(context);
    // The level is fixed at construction, so this test needs no lock; other levels go on to the
    // previous sink, or the default one if there was none.
    if (level != capture->level_) {
        (capture->previous_ ? capture->previous_ : log_sink_default)(level, text, length, capture->previous_context_);
        return;
    }
    std::lock_guard guard(capture->lock_);
    capture->text_.append(text, length);
}

std::string OutputCapture::take() {
    std::lock_guard guard(lock_);
    std::string text;
    text.swap(text_);
    return text;
}

std::vector<std::string> OutputCapture::take_lines() { return split_lines(take()); }

// "a\n\nb" gives "a", "" and "b"; empty text gives no lines.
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
