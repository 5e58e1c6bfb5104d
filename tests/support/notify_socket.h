// A stand-in for systemd's notification socket: a Unix datagram socket the test binds
// (hand its path to the code under test as NOTIFY_SOCKET) and a thread that collects
// every datagram with the time it arrived and the sending process's id, as the service
// manager would see them (SO_PASSCRED).
//
// Used from the test's main thread; the collecting runs on a thread of its own.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One datagram: its assignments ("READY=1", "STATUS=..."), one per element.
struct NotifyMessage {
    std::chrono::steady_clock::time_point at;
    pid_t sender = 0;  // 0 when the credentials did not come with it
    std::vector<std::string> assignments;

    // Whether an assignment equals `assignment`, and the value of the first "KEY=...".
    bool has(const std::string &assignment) const;
    std::string value(const std::string &key) const;
};

class NotifySocket {
  public:
    // Binds the socket at `path` (an existing file there is removed first) and starts
    // collecting; ok() tells whether that worked.
    explicit NotifySocket(std::string path);
    ~NotifySocket();  // stops collecting, removes the socket file
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }

    // Every datagram so far, oldest first.
    std::vector<NotifyMessage> messages() const;
    // Waits until `done` holds for the datagrams so far; false on time-out.
    bool wait_for(const std::function<bool(const std::vector<NotifyMessage> &)> &done,
                  std::chrono::milliseconds timeout) const;
    // Waits for a datagram with `assignment` that arrived at or after `since`; false on
    // time-out.
    bool wait_for_assignment(const std::string &assignment, std::chrono::milliseconds timeout,
                             std::chrono::steady_clock::time_point since = {}) const;

    // Stops collecting and fills the socket's queue with empty datagrams of this process,
    // as a service manager too busy to read would leave it: a process that notifies now
    // blocks in its send until release(). false when the queue could not be filled.
    bool hold();
    // Collects again (the filler datagrams are collected too, with this process as their
    // sender), which lets a blocked sender go on.
    void release();

  private:
    void run();
    std::string path_;
    int fd_ = -1;
    int stop_fd_ = -1;  // an eventfd that ends the collecting thread
    int wake_fd_ = -1;  // an eventfd that tells the collecting thread to look at held_
    std::atomic<bool> held_{false};
    mutable std::mutex lock_;
    std::vector<NotifyMessage> messages_;  // guarded by lock_
    std::thread collector_;
};

// The datagrams of `messages` that arrived in [from, to) and carry `assignment`.
size_t count_assignment(const std::vector<NotifyMessage> &messages, const std::string &assignment,
                        std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

// The longest time between two datagrams carrying `assignment` that arrived in [from, to),
// the edges of the span included (so a span without any gives to - from).
std::chrono::milliseconds longest_gap(const std::vector<NotifyMessage> &messages, const std::string &assignment,
                                      std::chrono::steady_clock::time_point from,
                                      std::chrono::steady_clock::time_point to);
