// `talvikctl capture check`: a configuration database's fault rules over a capture, with
// the agent's own loader, averaging, calibration and detection. The events are checked
// against what the signal does by construction (the sweep at which the average first
// crosses a threshold, a delay counted from an input's edge), the 10 ms passes in every
// phase, the capture's own recorded events, and what the check cannot know.
#include <gtest/gtest.h>

#include <string>

#include "ctl_capture_check.h"
#include "fault/fault_condition.h"
#include "support/capture_fixture.h"
#include "support/capture_parse.h"
#include "support/db_fixture.h"
#include "support/tempdir.h"

namespace {

constexpr uint32_t kSweeps = 12000;  // 3 s at 4000 sweeps a second

// The temperature's readings: 980 (78 C), a ramp from sweep 7900 to 1020 (82 C) at sweep
// 8100, held to 10000, then down to 960 (76 C) by 10200.
int16_t temperature(uint32_t i) {
    if (i < 7900) return 980;
    if (i < 8100) return static_cast<int16_t>(980 + (i - 7900) / 5);
    if (i < 10000) return 1020;
    if (i < 10200) return static_cast<int16_t>(1020 - (i - 10000) * 60 / 200);
    return 960;
}

// The capture as the board recorded it: channel 2 averaged over 4 readings, the door
// (input 1) opening at sweep 9000, and the fault's activation and clearing as the
// board's passes saw them.
TestCapture board_capture() {
    TestCapture c;
    c.sweep_time_us = test_sweep_times(kSweeps);
    TestCaptureChannel t = test_linear_channel(2, "Temperature", "C", 4, 0.1f, -20.0f);
    for (uint32_t i = 0; i < kSweeps; i++) t.raw.push_back(temperature(i));
    c.channels = {t};
    TestCaptureInput door;
    door.id = 1;
    door.name = "Door";
    for (uint32_t i = 0; i < kSweeps; i++) door.state.push_back(i >= 9000 ? 1 : 0);
    c.inputs = {door};
    c.triggers = {test_fault_trigger(8020, 1, "Over temperature", true, true, 2, OP_GREATER_THAN, 0, 80, 2, 0),
                  test_fault_trigger(10120, 1, "Over temperature", false, true, 2, OP_GREATER_THAN, 0, 80, 2, 0)};
    return c;
}

// The configuration: the temperature averaged over 40 readings (avg_count 10), the fault
// above 80 C clearing below 78 C, the door open for 100 ms, and a fault on a channel the
// capture does not hold.
void write_database(const std::string &path, int avg_count = 10) {
    TestDatabase db(path);
    db.add_channel(2, 1, "Temperature", "C", avg_count);
    db.add_calibration(2, "linear", R"({"a":0.1,"b":-20,"c":0})", std::nullopt, nullptr);
    db.add_input(1, 1, "Door", 0);
    db.add_fault(1, "Over temperature", 0, 1);
    db.add_condition(1, "adc-2", "greater_than", 0, 80, 2);
    db.add_fault(2, "Door open", 100, 1);
    db.add_condition(2, "gpio-1", "greater_than", 0, 0, 0);
    db.add_fault(3, "Far sensor", 0, 1);
    db.add_condition(3, "adc-9", "greater_than", 0, 10, 0);
}

// The first sweep from `from` on at which the mean of the last `window` readings (the
// window full of the first reading before sweep 0), through 0.1 x - 20 in single
// precision, satisfies `test`.
template <typename Test> uint32_t first_sweep(uint32_t window, uint32_t from, Test test) {
    for (uint32_t i = from; i < kSweeps; i++) {
        int64_t total = 0;
        for (uint32_t k = 0; k < window; k++) total += i >= k ? temperature(i - k) : temperature(0);
        const float mean = static_cast<float>(static_cast<double>(total) / window);
        if (test(0.1f * mean - 20.0f)) return i;
    }
    return kSweeps;
}

struct Checked {
    CtlCheckConfig config;
    CtlCheckResult result;
    std::string report;
};

Checked check(const TestCapture &description, const std::string &db, CtlCheckOptions options = {}) {
    Checked out;
    std::string error;
    EXPECT_TRUE(ctl_check_load_database(db, &out.config, &error)) << error;
    CtlCapturePtr capture = test_capture_parse(description);
    if (!capture) return out;
    out.result = ctl_check_run(capture->record, out.config, options);
    out.report = ctl_check_report(capture->record, out.config, out.result, options);
    return out;
}

}  // namespace

TEST(CtlCaptureCheck, TheDatabasesFaultsActivateAndClearWhereTheSignalMakesThem) {
    TempDir dir;
    write_database(dir.file("talvik.db"));
    const Checked c = check(board_capture(), dir.file("talvik.db"));

    const uint32_t above = first_sweep(40, 0, [](float v) { return v > 80.0f; });
    const uint32_t below = first_sweep(40, above, [](float v) { return v < 78.0f; });
    ASSERT_LT(below, kSweeps);
    // The door opened at sweep 9000 (t = 2.25 s); 100 ms later is sweep 9400.
    ASSERT_EQ(c.result.events.size(), 3u) << c.report;
    EXPECT_EQ(c.result.events[0].fault_id, 1);
    EXPECT_TRUE(c.result.events[0].active);
    EXPECT_EQ(c.result.events[0].sweep, above);
    EXPECT_GT(c.result.events[0].value, 80.0f);
    EXPECT_EQ(c.result.events[1].fault_id, 2);
    EXPECT_TRUE(c.result.events[1].active);
    EXPECT_EQ(c.result.events[1].sweep, 9400u);
    EXPECT_EQ(c.result.events[2].fault_id, 1);
    EXPECT_FALSE(c.result.events[2].active);
    EXPECT_EQ(c.result.events[2].sweep, below);
    EXPECT_EQ(c.result.evaluated_faults, 2u);

    // Every phase of the 10 ms passes sees the same: the fault without delay within one
    // pass, the delayed one within two.
    EXPECT_EQ(c.result.phases, 40u);
    EXPECT_EQ(c.result.agreeing_phases, 40u);
    for (size_t k = 0; k < c.result.events.size(); k++) {
        EXPECT_GE(c.result.lag_min_us[k], 0) << k;
        EXPECT_LE(c.result.lag_max_us[k], k == 1 ? 20000 : 10000) << k;
    }

    const char *expected[] = {
        "Values: the database's calibrations and averaging windows.\n",
        "Note: channel 2: the database averages 40 readings through linear a=0.1 b=-20; the capture was "
        "recorded with 4 through linear a=0.1 b=-20.\n",
        "Note: fault 3 \"Far sensor\" watches adc-9, which the capture does not hold: not evaluated.\n",
        "2 of 3 faults evaluated: 3 events, each at the sweep whose reading made it (a delay: where it ran out)\n",
        "     9400   +0.345000  2 \"Door open\"                        activates  1\n",
        "The agent's detection pass, every 10 ms: in each of its 40 phases against the sweeps the same events, "
        "noticed 0.00 to ",
        // The board's passes saw the activation at 8020 and the clearing at 10120, and
        // nothing of the door, which had no such fault then.
        "The board's own events in the capture (from its first trigger on) differ:\n",
    };
    for (const char *line : expected) EXPECT_NE(c.report.find(line), std::string::npos) << line << "\nin\n" << c.report;
}

// With the capture's own window of 4 readings the crossing comes earlier, and the
// capture's recorded events then agree with the check's.
TEST(CtlCaptureCheck, TheCapturesCalibrationsGiveTheBoardsOwnEvents) {
    TempDir dir;
    write_database(dir.file("talvik.db"));
    TestCapture capture = board_capture();
    CtlCheckOptions options;
    options.calibration = CtlCheckCalibration::capture;
    const Checked c = check(capture, dir.file("talvik.db"), options);
    const uint32_t above = first_sweep(4, 0, [](float v) { return v > 80.0f; });
    const uint32_t below = first_sweep(4, above, [](float v) { return v < 78.0f; });
    ASSERT_GE(c.result.events.size(), 2u) << c.report;
    EXPECT_EQ(c.result.events[0].sweep, above);
    EXPECT_EQ(c.result.events.back().sweep, below);
    EXPECT_LT(above, first_sweep(40, 0, [](float v) { return v > 80.0f; }));
    EXPECT_EQ(c.report.find("Note: channel 2"), std::string::npos) << c.report;

    // The board's two events, and no door event in a capture of the fault alone.
    capture.inputs.clear();
    const Checked alone = check(capture, dir.file("talvik.db"), options);
    EXPECT_NE(alone.report.find("The board's own events in the capture (from its first trigger on): the same 2, recorded "), std::string::npos)
        << alone.report;
    EXPECT_NE(alone.report.find("Note: fault 2 \"Door open\" watches gpio-1, which the capture does not hold"),
              std::string::npos)
        << alone.report;
}

// A spike of 2 ms from 77 C above the threshold: evaluated at every sweep the fault activates and
// clears, but a pass every 10 ms sees it only in the phases that fall inside it.
TEST(CtlCaptureCheck, AConditionShorterThanAPassIsSeenInSomePhasesOnly) {
    TempDir dir;
    write_database(dir.file("talvik.db"), 1);  // a window of 4 readings
    TestCapture capture = board_capture();
    capture.inputs.clear();
    for (uint32_t i = 0; i < kSweeps; i++) capture.channels[0].raw[i] = i >= 6000 && i < 6008 ? 1010 : 970;
    capture.triggers = {test_request_trigger(6000, "spike")};
    const Checked c = check(capture, dir.file("talvik.db"));
    ASSERT_EQ(c.result.events.size(), 2u) << c.report;
    EXPECT_TRUE(c.result.events[0].active);
    EXPECT_FALSE(c.result.events[1].active);
    EXPECT_GT(c.result.agreeing_phases, 0u) << c.report;
    EXPECT_LT(c.result.agreeing_phases, c.result.phases) << c.report;
    EXPECT_TRUE(c.result.phase_differs);
    EXPECT_TRUE(c.result.other_events.empty());
    EXPECT_NE(c.report.find(" phases against the sweeps give other events (a condition held for less than a pass);"),
              std::string::npos)
        << c.report;
    EXPECT_NE(c.report.find("The capture holds no event of these faults.\n"), std::string::npos) << c.report;
}

// A capture that begins with a fault's clearing: the fault was active before it, and the
// check starts it so, so that the clearing is found.
TEST(CtlCaptureCheck, AFaultWhoseFirstRecordedEventIsItsClearingStartsActive) {
    TempDir dir;
    write_database(dir.file("talvik.db"), 1);
    TestCapture capture = board_capture();
    capture.inputs.clear();
    for (uint32_t i = 0; i < kSweeps; i++) capture.channels[0].raw[i] = i < 5000 ? 1020 : 960;
    capture.triggers = {test_fault_trigger(5010, 1, "Over temperature", false, true, 2, OP_GREATER_THAN, 0, 80, 2, 0)};
    const Checked c = check(capture, dir.file("talvik.db"));
    ASSERT_EQ(c.result.events.size(), 1u) << c.report;
    EXPECT_FALSE(c.result.events[0].active);
    // The window of 4 at sweep 5002: 1020, 960, 960, 960, a mean of 975: 77.5 C, below 78.
    EXPECT_EQ(c.result.events[0].sweep, 5002u);
    EXPECT_NE(c.report.find("Note: fault 1 \"Over temperature\" starts active: the capture's first event of it is "
                            "its clearing.\n"),
              std::string::npos)
        << c.report;
}

// A delay that runs out between two sweeps: with sweeps 300 us apart the door's 100 ms
// from its opening at sweep 9000 (2.7 s) end at 2.8 s, a third of a sweep after sweep
// 9333. The event is listed there, at the delay's end, not at the next sweep.
TEST(CtlCaptureCheck, ADelayIsListedWhereItRunsOut) {
    TempDir dir;
    write_database(dir.file("talvik.db"));
    TestCapture capture = board_capture();
    capture.sweep_time_us = test_sweep_times(kSweeps, 300);
    capture.channels.clear();
    capture.triggers = {test_request_trigger(0, "door")};
    const Checked c = check(capture, dir.file("talvik.db"));
    ASSERT_EQ(c.result.events.size(), 1u) << c.report;
    EXPECT_EQ(c.result.events[0].fault_id, 2);
    EXPECT_EQ(c.result.events[0].sweep, 9333u);
    EXPECT_EQ(c.result.events[0].pass_us, 9000 * 300 + 100000);
    EXPECT_NE(c.report.find("     9333   +2.800000  2 \"Door open\""), std::string::npos) << c.report;
}

TEST(CtlCaptureCheck, WhatIsNotADatabaseIsRefused) {
    TempDir dir;
    CtlCheckConfig config;
    std::string error;
    EXPECT_FALSE(ctl_check_load_database(dir.file("missing.db"), &config, &error));
    EXPECT_NE(error.find("cannot read " + dir.file("missing.db")), std::string::npos) << error;
    FILE *junk = fopen(dir.file("junk.db").c_str(), "w");
    ASSERT_TRUE(junk);
    fputs("this is not a database, not even close to one, but long enough to be read as a header\n", junk);
    fclose(junk);
    EXPECT_FALSE(ctl_check_load_database(dir.file("junk.db"), &config, &error));
    EXPECT_NE(error.find("is not a configuration database"), std::string::npos) << error;
}
