// A TCP forwarder for broker fault tests: socat listening on 127.0.0.1:<port> and relaying
// each connection to a target (the local broker by default), with Nagle's delays off on
// both sides. A client pointed at port() sees the broker "up" while the forwarder runs
// and "down" after stop(), which also ends every connection it relays, so the shared
// broker itself is never disturbed. drop_connections() ends the relayed connections but
// keeps listening (a dropped link); freeze() stops the forwarder in its tracks with
// SIGSTOP (a broker that stops answering and reading) until thaw().
#pragma once
#include <sys/types.h>

#include <string>

class TcpForwarder {
  public:
    // Picks a free loopback port; nothing listens until start(). With buffer_bytes > 0
    // the forwarder's sockets get receive and send buffers of about that size (so that a
    // frozen forwarder soon stops taking data).
    explicit TcpForwarder(int target_port = 5672, int buffer_bytes = 0);
    ~TcpForwarder();  // stop()
    TcpForwarder(const TcpForwarder &) = delete;
    TcpForwarder &operator=(const TcpForwarder &) = delete;

    int port() const { return port_; }
    // From the next start() on, the forwarder is a TLS interceptor (a man in the middle):
    // it ends each client's TLS with the certificate `cert_file` and key `key_file` (asking
    // no client certificate) and speaks TLS of its own to the target, whose certificate it
    // checks against `target_ca_file`. Empty `cert_file`: a plain forwarder again.
    void intercept_tls(const std::string &cert_file, const std::string &key_file, const std::string &target_ca_file);
    // Starts socat in a process group of its own and waits until the port accepts
    // connections. true when it does within about 2 s.
    bool start();
    // Kills the forwarder's process group (the listener and every relay) and reaps it.
    void stop();
    bool running() const { return pid_ > 0; }
    // Kills the processes relaying connections (members of the forwarder's process group
    // other than the listener); the listener goes on accepting. The number killed.
    int drop_connections();
    // SIGSTOP / SIGCONT to the listener and every relay.
    void freeze();
    void thaw();

  private:
    int port_ = 0;
    int target_port_;
    int buffer_bytes_;
    std::string cert_file_, key_file_, target_ca_file_;
    pid_t pid_ = -1;
};

// A loopback TCP port on which nothing listens at the moment of the call.
int free_loopback_port();
