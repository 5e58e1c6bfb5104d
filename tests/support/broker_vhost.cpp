// Leasing a virtual host of the test pool (flock on a lock file per host) and resetting it
// over AMQP. Test main thread only.
#include "support/broker_vhost.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "util/settings.h"

namespace {

// The agent's queues and exchange, deleted at every lease.
constexpr const char *kAgentQueues[] = {
    "fw_update_cmd", "fw_update_rsp", "reboot", "agent_update", "gpio_command", "gpio_response", "agent_fault",
    kQueueAgentCapture, kQueueCaptureRequest, kQueueCaptureResponse,
};
constexpr const char *kAgentExchange = "agent_data";

// Runs on every return from reset() once the connection exists, so early failures also close and
// free it.
struct ConnectionDeleter {
    void operator()(amqp_connection_state_t_ *conn) const {
        amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(conn);
    }
};
using Connection = std::unique_ptr<amqp_connection_state_t_, ConnectionDeleter>;

// Turns an RPC reply into text for error_. For a close sent by the broker that is its code and
// reason, such as "404 NOT_FOUND ...".
std::string reply_text(const amqp_rpc_reply_t &reply) {
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return "ok";
    case AMQP_RESPONSE_NONE:
        return "no reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD || reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            // Both carry reply_code and reply_text first.
            auto *close = static_cast<amqp_connection_close_t *>(reply.reply.decoded);
            // The reply text is a counted byte range with no terminating zero, hence the explicit
            // length.
            return std::to_string(close->reply_code) + " " +
                   std::string(static_cast<const char *>(close->reply_text.bytes), close->reply_text.len);
        }
        return "server exception";
    }
    return "unknown reply";
}

}  // namespace

// Tries each host of the pool once per round and sleeps 50 ms between rounds. The deadline is
// tested after a full round, so even a zero wait tries every host once.
BrokerVhost::BrokerVhost(std::chrono::milliseconds wait) {
    mkdir(kVhostLockDir, 01777);
    // mkdir's mode is cut down by the umask and an existing directory keeps its own, so the mode
    // is set again here.
    chmod(kVhostLockDir, 01777);  // shared by everyone's tests on this machine
    auto deadline = std::chrono::steady_clock::now() + wait;
    // Process 12345 starts at 12345 % 16 = 9, then tries 10 to 15 and wraps round to 0 to 8.
    int first = static_cast<int>(getpid()) % kVhostPoolSize;  // spreads parallel tests
    while (lock_fd_ < 0) {
        for (int k = 0; k < kVhostPoolSize && lock_fd_ < 0; ++k) {
            char name[64];
            snprintf(name, sizeof name, "%s%02d", kVhostPoolPrefix, (first + k) % kVhostPoolSize);
            std::string lock_path = std::string(kVhostLockDir) + "/" + name + ".lock";
            // O_CLOEXEC keeps the descriptor out of programs the test executes; an inherited copy
            // would hold the lease after this object has gone.
            int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            // LOCK_NB makes a host in use fail at once, so the loop can move on to the next one.
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                lock_fd_ = fd;
                name_ = name;
            } else {
                close(fd);
            }
        }
        if (lock_fd_ >= 0) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            error_ = "no free test virtual host in " + std::string(kVhostLockDir) + " within the time-out";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The lease is kept even when the reset fails; ok_ is then false and the destructor still
    // releases the lock.
    ok_ = reset();
}

BrokerVhost::~BrokerVhost() {
    if (lock_fd_ >= 0) close(lock_fd_);  // releases the flock
}

// Logs in to the leased host over a new connection and deletes the queues, then the exchange. The
// first failure stops it, leaving the remaining ones untouched and the reason in error_.
bool BrokerVhost::reset() {
    Connection conn(amqp_new_connection());
    amqp_socket_t *socket = amqp_tcp_socket_new(conn.get());
    if (!socket || amqp_socket_open(socket, "127.0.0.1", kBrokerPort) != AMQP_STATUS_OK) {
        error_ = "cannot reach the broker on 127.0.0.1:5672 (run scripts/start-broker)";
        return false;
    }
    char password[256];
    settings_broker_password(password, sizeof password);
    // The zeros ask for no channel limit of the client's own and no heartbeat; 131072 is the
    // largest frame size in bytes.
    amqp_rpc_reply_t reply = amqp_login(conn.get(), name_.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                        kBrokerUser, password);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        error_ = "cannot log in to virtual host " + name_ + " (" + reply_text(reply) +
                 "); scripts/start-broker creates the test virtual hosts";
        return false;
    }
    // A failed delete closes the channel; each delete gets a fresh one.
    amqp_channel_t channel = 1;
    // Opens a channel, deletes one queue or exchange and closes the channel. Each reply is fetched
    // straight after its call, because amqp_get_rpc_reply reports only the latest one.
    auto delete_one = [&](const char *what, bool queue) {
        amqp_channel_open(conn.get(), channel);
        reply = amqp_get_rpc_reply(conn.get());
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
            error_ = "channel open failed: " + reply_text(reply);
            return false;
        }
        if (queue) {
            // Both flags are 0, so the queue goes even if it has consumers or still holds
            // messages.
            amqp_queue_delete(conn.get(), channel, amqp_cstring_bytes(what), 0, 0);
        } else {
            amqp_exchange_delete(conn.get(), channel, amqp_cstring_bytes(what), 0);
        }
        reply = amqp_get_rpc_reply(conn.get());
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
            error_ = std::string("deleting ") + what + " in " + name_ + " failed: " + reply_text(reply);
            return false;
        }
        amqp_channel_close(conn.get(), channel, AMQP_REPLY_SUCCESS);
        // The ten queues use channels 1 to 10 and the exchange uses channel 11.
        ++channel;
        return true;
    };
    for (const char *queue : kAgentQueues) {
        if (!delete_one(queue, true)) return false;
    }
    return delete_one(kAgentExchange, false);
}
