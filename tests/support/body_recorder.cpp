// The recording queue callback of the broker client tests (see body_recorder.h).
#include "support/body_recorder.h"

void Recorder::add(const MessageBody *body) {
    std::lock_guard<std::mutex> guard(lock);
    // Copies by length, so zero bytes inside a body are kept and the message is not referred to
    // afterwards.
    bodies.emplace_back(body->bytes, body->length);
    changed.notify_all();
}

std::vector<std::string> Recorder::wait_for(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate also runs before sleeping, so bodies recorded before the call count towards n.
    changed.wait_for(guard, timeout, [&] { return bodies.size() >= n; });
    return bodies;
}

std::vector<std::string> Recorder::seen() {
    std::lock_guard<std::mutex> guard(lock);
    return bodies;
}

void record(const MessageBody *body, void *user_data) { static_cast<Recorder *>(user_data)->add(body); }
