// A virtual host of the local broker for one end-to-end test, leased from the pool that
// scripts/start-broker prepares (talvik-e2e-00 .. talvik-e2e-15, full permissions for
// "guest"). Tests that each hold their own virtual host can run in parallel, and beside
// other people's work on the same broker, without seeing each other's messages.
//
// The lease is an exclusive flock on /tmp/talvik-e2e-vhosts/NAME.lock, held while the
// object lives (a test process that dies releases it with its descriptors). At lease time
// the agent's queues and its "agent_data" exchange are deleted in that virtual host, so a
// test starts without what an earlier one left.
//
// Used from the test's main thread.
#pragma once
#include <chrono>
#include <string>

inline constexpr const char *kVhostPoolPrefix = "talvik-e2e-";
inline constexpr int kVhostPoolSize = 16;
inline constexpr const char *kVhostLockDir = "/tmp/talvik-e2e-vhosts";

class BrokerVhost {
  public:
    // Leases a free virtual host, waiting at most `wait` for one, and resets it.
    explicit BrokerVhost(std::chrono::milliseconds wait = std::chrono::seconds(120));
    ~BrokerVhost();
    BrokerVhost(const BrokerVhost &) = delete;
    BrokerVhost &operator=(const BrokerVhost &) = delete;

    // True when a virtual host is leased and was reset; otherwise error() says why.
    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    // The leased virtual host's name (for TALVIK_BROKER_VHOST / --vhost).
    const std::string &name() const { return name_; }

    // Deletes the agent's queues ("fw_update_cmd", "fw_update_rsp", "reboot",
    // "agent_update", "gpio_command", "gpio_response", "agent_fault") and the exchange
    // "agent_data" in this virtual host. False, with error() set, on failure.
    bool reset();

  private:
    int lock_fd_ = -1;
    bool ok_ = false;
    std::string name_;
    std::string error_;
};
