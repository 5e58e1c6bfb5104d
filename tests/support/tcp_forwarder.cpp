/*
 * Runs socat as a child process and steers it with signals. start() forks it into a process group
 * whose id is pid_, then probes the port until a connection succeeds. socat forks a relay for each
 * connection and these inherit the group, so freeze(), thaw() and stop() signal -pid_, the whole
 * group, while drop_connections() searches /proc for members other than the leader. A pid_ above 0
 * marks a started forwarder; without it the signalling calls do nothing.
 */
#include "support/tcp_forwarder.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The probe is a real connection: socat accepts it and forks a relay for it, which ends after the
// close here.
bool accepts_connections(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address = loopback(port);
    bool accepted = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

}  // namespace

int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    int port = -1;
    // Binding port 0 makes the kernel choose a free port, and getsockname reads the choice back;
    // if either fails the result stays -1.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

TcpForwarder::TcpForwarder(int target_port, int buffer_bytes)
    : port_(free_loopback_port()), target_port_(target_port), buffer_bytes_(buffer_bytes) {}

TcpForwarder::~TcpForwarder() { stop(); }

bool TcpForwarder::start() {
    if (pid_ > 0) return true;
    std::string listen = "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork,nodelay";
    std::string target = "TCP:127.0.0.1:" + std::to_string(target_port_) + ",nodelay";
    if (!cert_file_.empty()) {
        listen = "OPENSSL-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork,nodelay,cert=" +
                 cert_file_ + ",key=" + key_file_ + ",verify=0";
        target = "OPENSSL:127.0.0.1:" + std::to_string(target_port_) + ",nodelay,cafile=" + target_ca_file_ +
                 ",verify=1,commonname=localhost";
    }
    if (buffer_bytes_ > 0) {
        std::string buffers = ",rcvbuf=" + std::to_string(buffer_bytes_) + ",sndbuf=" + std::to_string(buffer_bytes_);
        listen += buffers;
        target += buffers;
    }
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setpgid(0, 0);
        execlp("socat", "socat", listen.c_str(), target.c_str(), static_cast<char *>(nullptr));
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, and the parent's waitpid then sees the child end.
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so stop() cannot race the child's own call
    pid_ = pid;
    // 200 tries 10 ms apart give the 2 s. After a time-out pid_ stays set, so stop() still ends
    // the child.
    for (int i = 0; i < 200; i++) {
        if (accepts_connections(port_)) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {  // socat gave up (port taken, not installed)
            pid_ = -1;
            return false;
        }
        usleep(10000);
    }
    return false;
}

void TcpForwarder::intercept_tls(const std::string &cert_file, const std::string &key_file,
                                 const std::string &target_ca_file) {
    cert_file_ = cert_file;
    key_file_ = key_file;
    target_ca_file_ = target_ca_file;
}

// True once process pid is stopped (state T in /proc/PID/stat), waiting at most 1 s.
static bool wait_stopped(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 1000; i++) {
        FILE *file = fopen(path.c_str(), "r");
        if (!file) return false;
        char text[512] = "";
        size_t n = fread(text, 1, sizeof text - 1, file);
        fclose(file);
        text[n] = '\0';
        // The name in parentheses may itself hold spaces or a ')', so the last ')' is the one to
        // count from: in "812 (socat) T 1" end[2] is 'T'.
        const char *end = strrchr(text, ')');
        if (end && end[1] == ' ' && (end[2] == 'T' || end[2] == 't')) return true;
        usleep(1000);
    }
    return false;
}

int TcpForwarder::drop_connections() {
    if (pid_ <= 0) return 0;
    // The listener is stopped meanwhile, so a connection it would accept during the scan
    // (a client reconnecting at once) is not dropped as well; it is accepted afterwards.
    kill(pid_, SIGSTOP);
    wait_stopped(pid_);
    int killed = 0;
    if (DIR *proc = opendir("/proc")) {
        while (dirent *entry = readdir(proc)) {
            // atoi gives 0 for entries that are not processes, such as "self", and they are
            // skipped.
            pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
            if (pid <= 0 || pid == pid_) continue;
            if (getpgid(pid) == pid_ && kill(pid, SIGKILL) == 0) killed++;
        }
        closedir(proc);
    }
    kill(pid_, SIGCONT);
    return killed;
}

void TcpForwarder::freeze() {
    if (pid_ > 0) kill(-pid_, SIGSTOP);
}

void TcpForwarder::thaw() {
    if (pid_ > 0) kill(-pid_, SIGCONT);
}

void TcpForwarder::stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(-pid_, SIGCONT);
    int status = 0;
    // Reaps the listener, the only direct child; clearing pid_ then lets start() run again on the
    // same port.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}
