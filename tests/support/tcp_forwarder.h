// A TCP forwarder for broker fault tests: socat listening on 127.0.0.1:<port> and relaying
// each connection to a target (the local broker by default), with Nagle's delays off on
// both sides. A client pointed at port() sees the broker "up" while the forwarder runs
// and "down" after stop(), which also ends every connection it relays, so the shared
// broker itself is never disturbed.
#pragma once
#include <sys/types.h>

class TcpForwarder {
  public:
    // Picks a free loopback port; nothing listens until start().
    explicit TcpForwarder(int target_port = 5672);
    ~TcpForwarder();  // stop()
    TcpForwarder(const TcpForwarder &) = delete;
    TcpForwarder &operator=(const TcpForwarder &) = delete;

    int port() const { return port_; }
    // Starts socat in a process group of its own and waits until the port accepts
    // connections. true when it does within about 2 s.
    bool start();
    // Kills the forwarder's process group (the listener and every relay) and reaps it.
    void stop();
    bool running() const { return pid_ > 0; }

  private:
    int port_ = 0;
    int target_port_;
    pid_t pid_ = -1;
};

// A loopback TCP port on which nothing listens at the moment of the call.
int free_loopback_port();
