// The tally of a fleet's boards behind `talvikctl fleet boards`: which board is online and
// which stale, by the period of its own reports.
#include "talvikctl/ctl_boards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two of the three faults are active, which gives the 2 in the faults column. The same body also
// goes out under agent_fault and gpio_response, where the row still shows no report: the routing
// key's name decides what counts as a status report, not the message_type.
constexpr const char *kReport =
    R"({"message_type":"system_status","faults":[{"id":1,"active":true},{"id":2,"active":false},{"id":3,"active":true}]})";

// Arrivals of one board's copies: (seconds after the start, routing key name).
struct Arrival {
    double at;
    const char *name;
};

TEST(CtlBoards, OnlineOrStaleByThreePeriodsOfItsOwnReports) {
    // Reports 0.5 s apart allow an age of 1.5 s: 0.3 s is online, 1.6 s stale. Reports 5 s apart
    // allow 15 s, so 14.9 s is still online. The rate divides the reports by the whole time: 4 in
    // 3.3 s is 1.21.
    const struct {
        const char *what;
        std::vector<Arrival> arrivals;
        double end;  // seconds after the start when the table is made
        const char *row;
        // Both the expected return value and, with a single board, the choice of the summary line.
        int stale;
    } cases[] = {
        {"reports every 0.5 s up to the end",
         {{0.2, "agent_data"}, {0.7, "agent_data"}, {1.2, "agent_data"}, {1.7, "agent_data"}}, 2.0,
         "b                               0.3 s  online       2       2.00\n", 0},
        {"reports every 0.5 s that stopped 1.6 s ago",
         {{0.2, "agent_data"}, {0.7, "agent_data"}, {1.2, "agent_data"}, {1.7, "agent_data"}}, 3.3,
         "b                               1.6 s  stale        2       1.21\n", 1},
        {"just within three periods",
         {{0.0, "agent_data"}, {5.0, "agent_data"}}, 19.9,
         "b                              14.9 s  online       2       0.10\n", 0},
        {"one report in the whole time: its period is at least that long",
         {{9.0, "agent_data"}}, 15.0, "b                               6.0 s  online       2       0.07\n", 0},
        {"notifications and answers only", {{1.0, "agent_fault"}, {2.0, "gpio_response"}}, 15.0,
         "b                                   -  stale        -       0.00  (no status report)\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CtlBoards boards;
        for (const Arrival &arrival : c.arrivals)
            ctl_boards_take(&boards, std::string("b.") + arrival.name, kReport, 100 + arrival.at);
        std::string table;
        EXPECT_EQ(ctl_boards_render(boards, c.end, 100 + c.end, &table), c.stale);
        EXPECT_EQ(table, "board                     last report  state   faults  reports/s\n" + std::string(c.row) +
                             "1 boards: " + (c.stale ? "0 online, 1 stale\n" : "1 online, 0 stale\n"));
    }
}

TEST(CtlBoards, EachBoardByItsRoutingKey) {
    CtlBoards boards;
    ctl_boards_take(&boards, "board-17.agent_data", R"({"message_type":"system_status","faults":[]})", 1.0);
    ctl_boards_take(&boards, "board-18.agent_fault", "{}", 1.5);
    // Counts as a report by its key and moves last_report, but replaces the known fault count of 0
    // with -1.
    ctl_boards_take(&boards, "board-17.agent_data", "not JSON", 2.0);
    // A key without a dot, or with nothing before it, adds no board.
    ctl_boards_take(&boards, "no-board", "{}", 2.0);
    ctl_boards_take(&boards, ".agent_data", "{}", 2.0);
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards["board-17"].reports, 2);
    EXPECT_EQ(boards["board-17"].first_report, 1.0);
    EXPECT_EQ(boards["board-17"].last_report, 2.0);
    EXPECT_EQ(boards["board-17"].active_faults, -1) << "the last report said nothing of faults";
    EXPECT_EQ(boards["board-18"].reports, 0);
    EXPECT_EQ(boards["board-18"].others, 1);
    std::string table;
    // board-17 reported 1 s apart and 0.5 s ago, so it is online; board-18 has sent no status
    // report and is the one stale board.
    EXPECT_EQ(ctl_boards_render(boards, 2.0, 2.5, &table), 1);
    EXPECT_NE(table.find("2 boards: 1 online, 1 stale\n"), std::string::npos) << table;
}

}  // namespace
