/*
 * Keeps published messages in a vector behind one mutex, so code under test can publish from its
 * threads while the test counts, reads, takes or refuses them.
 */
#include "support/recording_publisher.h"

void RecordingPublisher::refuse(bool refuse) {
    std::lock_guard guard(lock_);
    refuse_ = refuse;
}

size_t RecordingPublisher::size() const {
    std::lock_guard guard(lock_);
    return messages_.size();
}

RecordingPublisher::Message RecordingPublisher::at(size_t index) const {
    std::lock_guard guard(lock_);
    // An index past the end throws std::out_of_range.
    return messages_.at(index);
}

std::optional<RecordingPublisher::Message> RecordingPublisher::take() {
    std::lock_guard guard(lock_);
    if (messages_.empty()) return std::nullopt;
    Message first = std::move(messages_.front());
    messages_.erase(messages_.begin());
    return first;
}

int RecordingPublisher::publish(void *context, const char *queue, const char *body, size_t length) {
    // `context` is the object that publisher() paired with this function.
    auto *self = static_cast<RecordingPublisher *>(context);
    std::lock_guard guard(self->lock_);
    if (self->refuse_) return -1;
    self->messages_.push_back({queue, std::string(body, length)});
    return 0;
}
