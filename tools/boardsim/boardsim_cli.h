// The pieces of the talvik-boardsim program (boardsim_cli.cpp) that live in files of their
// own: its exit statuses, its usage error, and the replay command (boardsim_cli_replay.cpp).
// Single-threaded.
#pragma once
#include "boardsim/boardsim_client.h"

// Exit statuses.
inline constexpr int kBoardSimExitOk = 0;
inline constexpr int kBoardSimExitState = 1;       // the state file cannot be created or used
inline constexpr int kBoardSimExitUsage = 2;       // unknown command, wrong arguments
inline constexpr int kBoardSimExitViolations = 3;  // `violations` found some
inline constexpr int kBoardSimExitTimeout = 4;     // `wait-output` timed out
inline constexpr int kBoardSimExitReplay = 5;      // `replay` could not play the capture

// Prints "talvik-boardsim: " and `format` with `detail` filled in, and a pointer to --help,
// on stderr; returns kBoardSimExitUsage.
int boardsim_usage_error(const char *format, const char *detail = "");

// `replay CAPTURE [--lead-in MS] [--record FILE] [--wait-agent SECONDS]`: plays a recorded
// capture's raw readings and input states into the simulated board at their recorded
// times (boardsim_replay.h), for an agent running on the simulator, and says how closely
// the agent's sweeps followed the capture's. Runs on an attached state whose file is
// `state_path`; argv holds the command's own arguments (argc of them). SIGINT or SIGTERM
// ends a replay early.
int boardsim_cli_replay(BoardSimState *state, const char *state_path, int argc, char **argv);
