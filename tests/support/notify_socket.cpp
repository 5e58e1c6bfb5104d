// The stand-in notification socket (see notify_socket.h).
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/capture.h"

using Clock = std::chrono::steady_clock;

// Collects datagrams from a bound Unix socket on a thread of its own and lets the test query them
// by assignment and arrival time. The constructor starts run(), which polls the socket and two
// eventfds, one to stop and one to re-read held_. Parsed messages are appended under lock_, and
// the queries work on copies taken under the same lock. hold() makes the thread ignore the socket
// and fills its queue; release() lets it read again.
bool NotifyMessage::has(const std::string &assignment) const {
    for (const std::string &each : assignments)
        if (each == assignment) return true;
    return false;
}

// The "=" is part of the compared prefix, so key "STATUS" does not match "STATUS2=x". A missing
// key and an empty value both give "".
std::string NotifyMessage::value(const std::string &key) const {
    for (const std::string &each : assignments)
        if (each.rfind(key + "=", 0) == 0) return each.substr(key.size() + 1);
    return "";
}

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero. This and the later early returns leave fd_ at
    // -1, which ok() reports.
    if (path_.size() >= sizeof address.sun_path) return;
    memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    // bind fails when a file already exists at the path.
    unlink(path_.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return;
    }
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The eventfd that did open stays in its member, and the destructor closes it.
    if (stop_fd_ < 0 || wake_fd_ < 0) {
        close(fd);
        return;
    }
    // The members are set before the thread starts, because run() reads them without a lock.
    fd_ = fd;
    collector_ = std::thread([this] { run(); });
}

NotifySocket::~NotifySocket() {
    if (collector_.joinable()) {
        uint64_t one = 1;
        if (write(stop_fd_, &one, sizeof one) != sizeof one) {
        }
        // The join comes before the closes, since the thread still polls these descriptors.
        collector_.join();
    }
    if (fd_ >= 0) close(fd_);
    if (stop_fd_ >= 0) close(stop_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    unlink(path_.c_str());
}

bool NotifySocket::hold() {
    if (fd_ < 0) return false;
    // The flag is set before the wake-up, so the woken thread finds the new value.
    held_.store(true);
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) != sizeof one) return false;
    // The collector looks at held_ within its next poll; a datagram it reads meanwhile
    // leaves room that the loop below takes up again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sender < 0) return false;
    bool full = false;
    // Even an empty datagram takes a place in the queue. EAGAIN from the non-blocking sender means
    // it is full; other errors do not count as full, and the limit ends the loop.
    for (int i = 0; i < 100000 && !full; i++) {
        ssize_t n = sendto(sender, "", 0, 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
        full = n < 0 && errno == EAGAIN;
    }
    close(sender);
    return full;
}

void NotifySocket::release() {
    held_.store(false);
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) != sizeof one) {
        // An eventfd counter cannot overflow here.
    }
}

void NotifySocket::run() {
    while (true) {
        bool held = held_.load();
        // While held, the socket is polled for no input, so its full queue does not keep waking
        // the thread.
        pollfd fds[3] = {{fd_, static_cast<short>(held ? 0 : POLLIN), 0}, {stop_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) continue;
        if (fds[1].revents & POLLIN) return;
        if (fds[2].revents & POLLIN) {
            uint64_t count;
            if (read(wake_fd_, &count, sizeof count) != sizeof count) {
                // Nothing to do: the flag is read again at the top.
            }
            // Back to the top even if a datagram is ready too, because held may be out of date.
            continue;
        }
        if (held || !(fds[0].revents & POLLIN)) continue;
        char buffer[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec io{buffer, sizeof buffer};
        msghdr header{};
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        // Without MSG_DONTWAIT, a receive that finds nothing would block the thread and keep it
        // from seeing the stop signal.
        ssize_t n = recvmsg(fd_, &header, MSG_DONTWAIT);
        if (n < 0) continue;
        NotifyMessage message;
        // This is the time of reading: datagrams queued during hold() are stamped after release().
        message.at = Clock::now();
        for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials;
                memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                message.sender = credentials.pid;
            }
        }
        std::string text(buffer, static_cast<size_t>(n));
        // "READY=1" with or without a final newline reaches split_lines in the same form; an empty
        // datagram stays empty.
        if (!text.empty() && text.back() != '\n') text += '\n';
        message.assignments = split_lines(text);
        std::lock_guard<std::mutex> guard(lock_);
        messages_.push_back(std::move(message));
    }
}

std::vector<NotifyMessage> NotifySocket::messages() const {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
}

bool NotifySocket::wait_for(const std::function<bool(const std::vector<NotifyMessage> &)> &done,
                            std::chrono::milliseconds timeout) const {
    Clock::time_point deadline = Clock::now() + timeout;
    while (true) {
        // The predicate runs on a copy without the lock held, and at least once even with a zero
        // timeout.
        if (done(messages())) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool NotifySocket::wait_for_assignment(const std::string &assignment, std::chrono::milliseconds timeout,
                                       Clock::time_point since) const {
    return wait_for(
        [&](const std::vector<NotifyMessage> &all) {
            for (const NotifyMessage &message : all)
                if (message.at >= since && message.has(assignment)) return true;
            return false;
        },
        timeout);
}

size_t count_assignment(const std::vector<NotifyMessage> &messages, const std::string &assignment, Clock::time_point from,
                        Clock::time_point to) {
    size_t n = 0;
    // The end is excluded, so adjoining spans do not count a datagram twice.
    for (const NotifyMessage &message : messages)
        n += message.at >= from && message.at < to && message.has(assignment);
    return n;
}

std::chrono::milliseconds longest_gap(const std::vector<NotifyMessage> &messages, const std::string &assignment,
                                      Clock::time_point from, Clock::time_point to) {
    Clock::duration longest{};
    // Measuring starts at the edge: for a span of 0 to 10 s with datagrams at 3 and 4 s, the gaps
    // are 3, 1 and 6 s, and the result is 6 s. The messages must be in time order.
    Clock::time_point last = from;
    for (const NotifyMessage &message : messages) {
        if (message.at < from || message.at >= to || !message.has(assignment)) continue;
        longest = std::max(longest, message.at - last);
        last = message.at;
    }
    longest = std::max(longest, to - last);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}
