/*
 * Turns captured output and numbered message bodies into counts that a fault scenario can wait on
 * and report. LineLog drains its capture into a growing list before each query, so its counts
 * cover the whole life of the log. NumberedTally keeps accepted and received numbers in two sets
 * under one mutex and derives delivered, lost and duplicated from them on demand. figures_of joins
 * those counts with the handler's own statistics, and print_figures writes the result as one line.
 */
#include "support/broker_scenario.h"

#include <algorithm>
#include <cstdio>
#include <thread>

HandlerPtr make_handler(int port) { return HandlerPtr(rabbitmq_handler_create("127.0.0.1", port, "guest", "guest")); }

void LineLog::collect() {
    for (std::string &line : capture_.take_lines()) lines_.push_back(std::move(line));
}

int LineLog::occurrences(const std::string &line) {
    collect();
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
}

// rfind with position 0 can match only at the start of the line, so it is a prefix test that does
// not search further.
int LineLog::occurrences_of_prefix(const std::string &prefix) {
    collect();
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string &line) { return line.rfind(prefix, 0) == 0; }));
}

std::vector<std::string> LineLog::lines() {
    collect();
    return lines_;
}

// Polls every 10 ms and looks before testing the deadline, so a zero timeout still gets one check.
// Lines printed before the call count towards `count`.
bool LineLog::wait_for(const std::string &line, int count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (occurrences(line) >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool LineLog::wait_for_prefix(const std::string &prefix, int count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (occurrences_of_prefix(prefix) >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void NumberedTally::accept(int64_t n) {
    std::lock_guard<std::mutex> guard(lock_);
    accepted_.insert(n);
}

bool NumberedTally::receive(const std::string &body) {
    std::string prefix = run_ + ":";
    if (body.rfind(prefix, 0) != 0) return false;
    // std::stoll throws when what follows the prefix does not start with a number.
    int64_t n = std::stoll(body.substr(prefix.size()));
    std::lock_guard<std::mutex> guard(lock_);
    receptions_++;
    // Only a first reception can count as reordered. Receiving 1, 3, 2, 2 leaves 4 receptions, 3
    // distinct numbers, 1 duplicated and 1 reordered, with highest_ at 3.
    if (received_.insert(n).second) {
        if (highest_ && n < *highest_) reordered_++;
        if (!highest_ || n > *highest_) highest_ = n;
    }
    return true;
}

uint64_t NumberedTally::accepted() const {
    std::lock_guard<std::mutex> guard(lock_);
    return accepted_.size();
}

uint64_t NumberedTally::delivered() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<uint64_t>(std::count_if(accepted_.begin(), accepted_.end(),
                                               [&](int64_t n) { return received_.count(n) > 0; }));
}

// Takes no lock itself: both calls lock the non-recursive mutex in turn.
uint64_t NumberedTally::lost() const { return accepted() - delivered(); }

uint64_t NumberedTally::duplicated() const {
    std::lock_guard<std::mutex> guard(lock_);
    return receptions_ - received_.size();
}

uint64_t NumberedTally::reordered() const {
    std::lock_guard<std::mutex> guard(lock_);
    return reordered_;
}

void print_figures(const ScenarioFigures &f) {
    fprintf(stderr,
            "figures: %s: accepted %llu, delivered %llu, lost %llu, duplicated %llu, refused %llu, "
            "longest broker-thread stall %lld ms\n",
            f.name.c_str(), static_cast<unsigned long long>(f.accepted), static_cast<unsigned long long>(f.delivered),
            static_cast<unsigned long long>(f.lost), static_cast<unsigned long long>(f.duplicated),
            static_cast<unsigned long long>(f.refused), static_cast<long long>(f.longest_stall_ms));
}

ScenarioFigures figures_of(const std::string &name, const NumberedTally &tally, RabbitmqHandler *handler) {
    RabbitmqHandlerStats stats;
    rabbitmq_handler_stats(handler, &stats);
    ScenarioFigures figures;
    figures.name = name;
    figures.accepted = tally.accepted();
    figures.delivered = tally.delivered();
    figures.lost = tally.lost();
    figures.duplicated = tally.duplicated();
    figures.refused = stats.refused;
    figures.longest_stall_ms = stats.longest_stall_ms;
    return figures;
}
