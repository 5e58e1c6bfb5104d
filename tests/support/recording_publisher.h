// A Publisher (util/publisher.h) for tests: keeps every message it is handed, in order,
// or refuses them all. Any thread.
#pragma once
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/publisher.h"

class RecordingPublisher {
  public:
    struct Message {
        std::string queue;
        std::string body;
    };

    // The publisher to hand to the code under test; valid while this object lives.
    [[nodiscard]] Publisher publisher() { return Publisher{publish, this}; }
    // Every message from now on is refused (-1), or accepted again.
    void refuse(bool refuse);

    [[nodiscard]] size_t size() const;
    [[nodiscard]] Message at(size_t index) const;
    // The oldest message not yet taken, removed; none when there is none.
    [[nodiscard]] std::optional<Message> take();

  private:
    static int publish(void *context, const char *queue, const char *body, size_t length);

    mutable std::mutex lock_;
    std::vector<Message> messages_;  // guarded by lock_
    bool refuse_ = false;            // guarded by lock_
};
