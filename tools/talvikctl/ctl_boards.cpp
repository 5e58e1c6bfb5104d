// Tallying a fleet's boards from their copies, and the table of `talvikctl fleet boards`.
// No state of its own; any thread.
#include "ctl_boards.h"

#include <cjson/cJSON.h>

#include <cstdarg>
#include <cstdio>

#include "ctl_text.h"
#include "util/raii.h"
#include "util/settings.h"

namespace {

// The number of faults marked active in a status report, or -1 when it is none.
int active_faults(const std::string &body) {
    // A body that is not JSON leaves a null report; the cJSON lookups take null and find nothing,
    // so the result is -1 as for a report without faults.
    CjsonPtr report(cJSON_ParseWithLength(body.data(), body.size()));
    const cJSON *faults = cJSON_GetObjectItemCaseSensitive(report.get(), "faults");
    if (!cJSON_IsArray(faults)) return -1;
    int active = 0;
    const cJSON *fault = nullptr;
    // cJSON_IsTrue yields 1 or 0, so a fault whose "active" is missing or no boolean adds nothing.
    cJSON_ArrayForEach(fault, faults) active += cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(fault, "active"));
    return active;
}

}  // namespace

void ctl_boards_take(CtlBoards *boards, const std::string &routing_key, const std::string &body, double now) {
    size_t dot = routing_key.find('.');
    if (dot == 0 || dot == std::string::npos) return;
    // Adds the board at its first message, whatever kind that is, so a board heard only through
    // other messages still gets a row and counts as stale.
    CtlBoardSeen &board = (*boards)[routing_key.substr(0, dot)];
    if (routing_key.compare(dot + 1, std::string::npos, kExchangeAgentData) != 0) {
        board.others++;
        return;
    }
    if (board.reports++ == 0) board.first_report = now;
    board.last_report = now;
    board.active_faults = active_faults(body);
}

int ctl_boards_render(const CtlBoards &boards, double listened, double now, std::string *out) {
    appendf(out, "%-24s %12s  %-7s %6s  %9s\n", "board", "last report", "state", "faults", "reports/s");
    int stale = 0;
    for (const auto &[name, board] : boards) {
        // Reports span one period fewer than their number: 4 reports from 10 s to 40 s give 10 s,
        // so the board turns stale once the last is more than 30 s old.
        double period = board.reports >= 2
                            ? (board.last_report - board.first_report) / static_cast<double>(board.reports - 1)
                            : listened;
        double age = now - board.last_report;
        // Without a report the age means nothing, so that case is decided first.
        bool is_stale = board.reports == 0 || age > kCtlStalePeriods * period;
        stale += is_stale;
        char age_text[32] = "-", faults_text[16] = "-";
        if (board.reports > 0) snprintf(age_text, sizeof age_text, "%.1f s", age);
        if (board.active_faults >= 0) snprintf(faults_text, sizeof faults_text, "%d", board.active_faults);
        appendf(out, "%-24s %12s  %-7s %6s  %9.2f%s\n", name.c_str(), age_text, is_stale ? "stale" : "online",
                faults_text, listened > 0 ? static_cast<double>(board.reports) / listened : 0.0,
                board.reports == 0 ? "  (no status report)" : "");
    }
    appendf(out, "%zu boards: %zu online, %d stale\n", boards.size(), boards.size() - static_cast<size_t>(stale), stale);
    return stale;
}
