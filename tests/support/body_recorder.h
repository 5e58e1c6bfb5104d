// A queue callback for broker client tests: records the bodies delivered to it, in order,
// and lets the test wait for them. Pass record as the callback and a Recorder as its user
// data. The callback runs on the broker thread; the test thread waits and reads.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "broker/rabbitmq_handler.h"

struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> bodies;  // guarded by lock

    // Appends the body and wakes a waiting test.
    void add(const MessageBody *body);
    // Waits until at least n bodies arrived (or the timeout passed); the bodies seen by then.
    std::vector<std::string> wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // The bodies seen so far.
    std::vector<std::string> seen();
};

// The QueueCallback that records into the Recorder given as user data.
void record(const MessageBody *body, void *user_data);
