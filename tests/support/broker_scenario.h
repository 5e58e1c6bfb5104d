// Helpers for the broker client's fault scenarios: the handler as a unique_ptr, a log of
// the lines it prints while it runs, numbered messages with their tally (accepted,
// delivered, lost, duplicated) and the figures line each scenario prints.
//
// Test main thread, except NumberedTally::accept, which publisher threads may call.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "broker/rabbitmq_handler.h"
#include "support/capture.h"

struct HandlerDeleter {
    void operator()(RabbitmqHandler *handler) const { rabbitmq_handler_destroy(handler); }
};
using HandlerPtr = std::unique_ptr<RabbitmqHandler, HandlerDeleter>;

// A handler for guest/guest at 127.0.0.1:port.
HandlerPtr make_handler(int port = 5672);

// Collects the lines printed to stdout while it lives.
class LineLog {
  public:
    // Waits until `line` has been printed `count` times in all; true when it was in time.
    bool wait_for(const std::string &line, int count, std::chrono::milliseconds timeout);
    // The same for lines starting with `prefix`.
    bool wait_for_prefix(const std::string &prefix, int count, std::chrono::milliseconds timeout);
    int occurrences(const std::string &line);
    int occurrences_of_prefix(const std::string &prefix);
    std::vector<std::string> lines();

  private:
    void collect();
    OutputCapture capture_;
    std::vector<std::string> lines_;
};

// Numbered message bodies "<run>:<n>" and what became of them.
class NumberedTally {
  public:
    explicit NumberedTally(std::string run) : run_(std::move(run)) {}
    std::string body(int64_t n) const { return run_ + ":" + std::to_string(n); }
    // Notes that message n was accepted by the handler (publish returned 0).
    void accept(int64_t n);
    // Notes a received body; false when it is not one of this run's.
    bool receive(const std::string &body);

    uint64_t accepted() const;
    uint64_t delivered() const;    // distinct accepted messages received
    uint64_t lost() const;         // accepted, never received
    uint64_t duplicated() const;   // receptions beyond the first of a message
    uint64_t reordered() const;    // first receptions of a number lower than an earlier one's
    bool all_delivered() const { return lost() == 0; }

  private:
    std::string run_;
    mutable std::mutex lock_;
    std::set<int64_t> accepted_;
    std::set<int64_t> received_;
    uint64_t receptions_ = 0;
    uint64_t reordered_ = 0;
    std::optional<int64_t> highest_;
};

// What a scenario reports: "figures: <name>: accepted A, delivered D, lost L, duplicated U,
// refused R, longest broker-thread stall S ms".
struct ScenarioFigures {
    std::string name;
    uint64_t accepted = 0;
    uint64_t delivered = 0;
    uint64_t lost = 0;
    uint64_t duplicated = 0;
    uint64_t refused = 0;
    int64_t longest_stall_ms = 0;
};
// Prints the figures line to stderr (stdout may be captured).
void print_figures(const ScenarioFigures &figures);
// The figures of a tally and the handler's counters.
ScenarioFigures figures_of(const std::string &name, const NumberedTally &tally, RabbitmqHandler *handler);
