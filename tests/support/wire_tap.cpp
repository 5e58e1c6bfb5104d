// The wire tap (see wire_tap.h): one thread that accepts on a loopback port, connects each
// client to the target and relays both ways with poll, noting when client bytes pass.
#include "support/wire_tap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "support/tcp_forwarder.h"

namespace {

sockaddr_in loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Copies what `from` has to `to` (blocking writes: the peers are local and read). false
// when `from` ended or either failed.
bool pass(int from, int to) {
    char buffer[65536];
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
        ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
        if (w <= 0) return false;
        done += w;
    }
    return true;
}

// A relayed connection: the client's socket and the one to the target.
struct Pair {
    int client;
    int server;
};

}  // namespace

WireTap::WireTap(int target_port) : port_(free_loopback_port()), target_port_(target_port) {}

WireTap::~WireTap() { stop(); }

bool WireTap::start() {
    if (listen_fd_ >= 0) return true;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback_address(port_);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (listen_fd_ < 0 || stop_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 16) != 0) {
        stop();
        return false;
    }
    relay_ = std::thread([this] { run(); });
    return true;
}

void WireTap::stop() {
    if (relay_.joinable()) {
        uint64_t one = 1;
        if (write(stop_fd_, &one, sizeof one) < 0) {
            // The eventfd cannot be full; nothing else to do.
        }
        relay_.join();
    }
    if (listen_fd_ >= 0) close(listen_fd_);
    if (stop_fd_ >= 0) close(stop_fd_);
    listen_fd_ = stop_fd_ = -1;
}

void WireTap::run() {
    std::vector<Pair> pairs;
    while (true) {
        std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const Pair &pair : pairs) {
            fds.push_back({pair.client, POLLIN, 0});
            fds.push_back({pair.server, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        std::vector<Pair> kept;
        for (size_t i = 0; i < pairs.size(); i++) {
            const pollfd &from_client = fds[2 + 2 * i];
            const pollfd &from_server = fds[3 + 2 * i];
            bool open = true;
            if (from_client.revents) {
                open = pass(pairs[i].client, pairs[i].server);
                if (open) {
                    std::lock_guard guard(lock_);
                    client_bytes_.push_back(Clock::now());
                }
            }
            if (open && from_server.revents) open = pass(pairs[i].server, pairs[i].client);
            if (open) {
                kept.push_back(pairs[i]);
            } else {
                close(pairs[i].client);
                close(pairs[i].server);
            }
        }
        pairs = kept;
        // Accepted after the pass over the polled pairs: a new pair has no entry in fds yet.
        if (fds[1].revents & POLLIN) {
            int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in target = loopback_address(target_port_);
            if (client >= 0 && server >= 0 && connect(server, reinterpret_cast<sockaddr *>(&target), sizeof target) == 0) {
                no_delay(client);
                no_delay(server);
                pairs.push_back({client, server});
            } else {
                if (client >= 0) close(client);
                if (server >= 0) close(server);
            }
        }
    }
    for (const Pair &pair : pairs) {
        close(pair.client);
        close(pair.server);
    }
}

WireTap::Clock::time_point WireTap::last_client_bytes() const {
    std::lock_guard guard(lock_);
    return client_bytes_.empty() ? Clock::time_point{} : client_bytes_.back();
}

std::chrono::milliseconds WireTap::longest_client_silence(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard guard(lock_);
    // The silence under way at `from` counts from the last passage before it.
    Clock::time_point since = from;
    for (Clock::time_point at : client_bytes_)
        if (at <= from) since = at;
    Clock::duration longest{};
    for (Clock::time_point at : client_bytes_) {
        if (at <= from) continue;
        if (at > to) break;
        longest = std::max(longest, at - since);
        since = at;
    }
    longest = std::max(longest, to - since);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}
