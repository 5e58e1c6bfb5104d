// The boards of a fleet as `talvikctl fleet boards` tallies them from the copies it reads
// on the central exchange: per board its status reports (how many, the first and last
// arrival, the faults active in the last one) and its other messages; then a table with,
// per board, the last report's age, online or stale, faults and reports a second. Pure
// functions of what they are given, so they are easy to test.
#pragma once
#include <map>
#include <string>

// A board is stale when its last report is older than this many of its periods.
inline constexpr double kCtlStalePeriods = 3;

struct CtlBoardSeen {
    long reports = 0;
    double first_report = -1, last_report = -1;  // arrival times, seconds
    int active_faults = -1;                      // in its last report; -1: none seen
    long others = 0;                             // notifications and answers
};

using CtlBoards = std::map<std::string, CtlBoardSeen>;  // by board identity

// Takes one copy: routing key "<board>.<name>", its body, arrived at `now` (seconds). A
// key without a board is skipped.
void ctl_boards_take(CtlBoards *boards, const std::string &routing_key, const std::string &body, double now);

// Appends the table of `boards` after listening `listened` seconds up to `now` to *out:
// one row per board (name, age of its last report, online or stale, active faults,
// reports a second) and a summary line. A board's period is the mean time between its
// reports, or the whole time listened when it sent one; it is stale when its last report
// is older than kCtlStalePeriods periods, or it sent none. The number of stale boards.
int ctl_boards_render(const CtlBoards &boards, double listened, double now, std::string *out);
