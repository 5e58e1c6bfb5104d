// `talvikctl capture check`: what the fault rules of a configuration database would have
// done with a capture's signal, without a board or a broker. Everything that decides is the
// agent's own code, linked from its library: the configuration is loaded by the agent's
// start-up loader (generic_board_init: channels, calibrations, inputs and faults exactly as
// the agent would hold them), every channel's value is its moving average (signal/
// sample_ring) through its calibration (calib_apply), and every fault is evaluated by the
// agent's detection (fault_detection_evaluate) with its hysteresis and delay.
//
// When: the agent evaluates its faults in a detection pass every 10 ms, not at every sweep,
// so when it notices a change depends on where its passes fall. The check evaluates first
// at every sweep (and at the moment each delay runs out, which a pass need not wait for a
// sweep to see): the events it lists carry the time of the sweep whose reading made the
// change, or of the delay's end, the earliest moment any pass could notice it. Then it runs the rules again with
// passes every 10 ms, once for each phase of those passes against the sweeps (one phase per
// sweep period, at most 64), and says whether every phase gives the same events and how long
// after the listed times they were noticed: a condition that holds for less than a pass
// period may be seen in some phases and missed in others, on the board as well.
//
// The start: the capture does not carry the readings before its first sweep, nor the
// faults' states; every channel's averaging window starts full of its first reading (as a
// replay's lead-in holds the first readings), and a fault starts active only when the
// capture's first event of it is its clearing.
//
// Single-threaded; the loading uses the agent's process-wide store and fault engine, so it
// must not run beside another user of them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"
#include "ctl_capture_file.h"
#include "fault/fault_engine.h"

// A configuration as the check uses it: the agent's own records after loading a database
// (the store's channels and inputs, rings left out; every fault with its source).
struct CtlCheckConfig {
    BoardSnapshot board{};
    std::vector<FaultView> faults;  // in the order of the agent's fault table
};

// Loads the configuration database at `path` with the agent's start-up loader, its lines
// silenced. false with the reason in *error when the file is not a database the agent can
// read (the agent itself would fall back to its defaults).
bool ctl_check_load_database(const std::string &path, CtlCheckConfig *out, std::string *error);

// Where the channels' calibrations and averaging windows come from.
enum class CtlCheckCalibration {
    database,  // the database's, as an agent running it would compute the values
    capture,   // the capture's, in force when it was recorded; only the faults are the database's
};

struct CtlCheckOptions {
    CtlCheckCalibration calibration = CtlCheckCalibration::database;
    uint32_t pass_period_us = 10000;  // the agent's detection pass period
    uint32_t max_phases = 64;
};

// An activation or clearing.
struct CtlCheckEvent {
    uint16_t fault_id = 0;
    bool active = false;     // true: activates, false: clears
    uint32_t sweep = 0;      // the sweep whose values made the change (the last at or before the pass)
    int64_t pass_us = 0;     // the pass's time, microseconds from sweep 0 (the sweep's own, or a
                             // delay's end, in the evaluation at every sweep)
    float value = 0;         // the watched value then
};

struct CtlCheckResult {
    std::vector<CtlCheckEvent> events;           // passes at every sweep
    std::vector<std::string> notes;              // what the reader should know (sources missing...)
    uint32_t evaluated_faults = 0;
    // Passes every pass_period_us, one run per phase.
    uint32_t phases = 0;
    uint32_t agreeing_phases = 0;                // phases that give exactly `events` (fault and kind)
    std::vector<int64_t> lag_min_us, lag_max_us; // per event, over the agreeing phases: pass minus sweep time
    bool phase_differs = false;                  // some phase does not agree
    std::vector<CtlCheckEvent> other_events;     // the events of the first phase that does not agree
    int64_t other_phase_us = 0;                  // that phase's offset
};

// Runs the configuration's fault rules over the capture.
CtlCheckResult ctl_check_run(const Capture &capture, const CtlCheckConfig &config, const CtlCheckOptions &options);

// The report: the configuration's notes, the events with their sweeps, times and values,
// what the 10 ms passes do, and how the capture's own recorded fault events compare.
std::string ctl_check_report(const Capture &capture, const CtlCheckConfig &config, const CtlCheckResult &result,
                             const CtlCheckOptions &options);

// The same as one compact JSON object (for scripts): {"capture_id", "events": [{"fault_id",
// "fault_name", "active", "sweep", "t_us", "value"}], "phases", "agreeing_phases",
// "notes": [...]}; "t_us" is the event's time in microseconds from the first trigger's sweep.
std::string ctl_check_json(const Capture &capture, const CtlCheckConfig &config, const CtlCheckResult &result);
