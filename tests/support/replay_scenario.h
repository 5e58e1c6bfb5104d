// A capture played into the simulator for the agent running on it (talvik-boardsim
// replay), with what the agent did: its fault notifications in order, each with the time
// its line appeared against the replay's sweep 0, and the record of what it read (a
// capture of its own, --record). The end-to-end test of the replay and the replay's
// measurement (bench/replay_bench.cpp) use it: a capture replayed must raise the same
// faults, at the same places in the signal.
//
// Test main thread only (it starts one helper thread of its own for the CLI).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/agent_launcher.h"
#include "support/capture_fixture.h"

// One activation or clearing.
struct ReplayedFault {
    int fault_id = 0;
    bool active = false;
    int64_t t_us = 0;    // microseconds: noticed, from the replay's start; found by a check, from
                         // the capture's first trigger (its sweep 0 in a replay's record)
    uint32_t sweep = 0;  // found by a check: the sweep that made it
};

struct ReplayRun {
    bool ok = false;
    std::string error;               // why not, with the outputs
    std::string cli_output;          // talvik-boardsim replay's own lines
    uint64_t start_ns = 0;           // monotonic time the capture's sweep 0 played
    int64_t first_sweep_us = 0;      // how long after that the agent's first sweep began: the
                                     // record's sweep 0 (so a time in the record plus this
                                     // is a time of the capture played)
    std::vector<ReplayedFault> noticed;  // the agent's notifications, as its lines came
};

// Plays `capture` (a file) into the board of `sandbox` for `agent` (running on it, with
// its database) and writes what the agent read to `record`. The agent's lines are
// followed while it plays; a notification's time is when its line appeared, against the
// replay's start.
ReplayRun replay_into_agent(AgentSandbox &sandbox, AgentProcess &agent, const std::string &capture,
                            const std::string &record);

// The fault events `talvikctl capture check CAPTURE --db DB --json` finds (t_us from the
// capture's first trigger). Fails the test and gives none when it cannot run.
std::vector<ReplayedFault> checked_faults(const std::string &capture, const std::string &db);

// The sweep times of the capture in the file (none when it cannot be read), and the
// median time from one to the next (0 for fewer than two).
std::vector<uint32_t> capture_sweep_times(const std::string &capture);
uint32_t median_step_us(const std::vector<uint32_t> &times);

// One fault event of an original run and of its replay, on the original record's clock
// (its sweep 0, the first sweep of the original run's agent, played at the replay's start).
struct ReplayedEvent {
    int fault_id = 0;
    bool active = false;
    int64_t made_first_us = 0, made_second_us = 0;        // its place in the signal each agent read
    int64_t noticed_first_us = 0, noticed_second_us = 0;  // each agent's notification
    int64_t lost_us = 0;  // what either agent lost to pauses of its own among the readings
                          // that decided it (a reading not taken is not averaged)
};

// An original run (`first`, which recorded `original`) beside its replay (`second`, which
// played `original` and recorded `replayed`), with the configuration of
// write_replay_test_database at `db`. The four sequences of events (what each agent
// raised, and what the agent's own rules find in what each read), and when all four agree,
// the events side by side.
struct ReplayComparison {
    std::string raised_first, raised_second, made_first, made_second;  // "1+ 2- ..."
    uint32_t sweep_us = 0;  // the original record's median time from one sweep to the next
    std::vector<ReplayedEvent> events;
};
ReplayComparison compare_replay(const ReplayRun &first, const ReplayRun &second, const std::string &original,
                                const std::string &replayed, const std::string &db);

// The synthetic signal the replay is tried with, 2 s at 4000 sweeps a second: channel 2
// ("Temperature", 0.1 x - 20, window 4) stepping from 75 C to 81 C at 0.6 s and back at
// 1.1 s; channel 5 ("Pressure", 0.01 x, window 8) 6 bar and 3 bar by turns, 250 ms each;
// input 1 ("Door") open from 0.7 s to 1.4 s; a little noise on both channels, far from
// the thresholds; one request trigger at sweep 0. Every feature lasts 250 ms or more, so a
// pause of the agent on a loaded machine does not hide one, each change crosses its
// threshold once, and the faults' events lie 50 ms or more apart, so that one pass never
// sees two of them.
TestCapture replay_test_signal();

// Writes the configuration for it: the channels, the input, and the faults "Over
// temperature" (channel 2 above 80, clearing below 78), "Low pressure" (channel 5 below
// 3.5, clearing above 3.7) and "Door open" (input 1 high for 100 ms).
void write_replay_test_database(const std::string &path);
