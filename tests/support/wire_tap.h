// A TCP relay for tests of a client's silences: it listens on a loopback port, relays
// each connection to a target port (the local broker by default) and notes when bytes
// from the client pass, so a test can measure the longest time the client left its
// connection without a frame (a heartbeat included), as the broker sees it.
//
// One thread of its own accepts and relays every connection (poll); the test's thread
// reads the notes. Nothing it starts outlives the object.
#pragma once
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

class WireTap {
  public:
    using Clock = std::chrono::steady_clock;

    // Picks a free loopback port; nothing listens until start().
    explicit WireTap(int target_port = 5672);
    ~WireTap();  // stop()
    WireTap(const WireTap &) = delete;
    WireTap &operator=(const WireTap &) = delete;

    int port() const { return port_; }
    // Listens and starts relaying. false when the port cannot be bound.
    bool start();
    // Ends the relay and every connection it relays.
    void stop();

    // When bytes from a client last passed (the epoch of Clock when none has yet).
    Clock::time_point last_client_bytes() const;
    // The longest time within [from, to] during which no byte from any client passed:
    // the spans between two passages, and from `from` to the first and from the last to
    // `to`, each counted from the last passage before it.
    std::chrono::milliseconds longest_client_silence(Clock::time_point from, Clock::time_point to) const;

  private:
    void run();

    int port_;
    int target_port_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;  // an eventfd that ends the relay thread
    std::thread relay_;
    mutable std::mutex lock_;
    std::vector<Clock::time_point> client_bytes_;  // guarded by lock_
};
