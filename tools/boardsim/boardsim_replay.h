// Replaying a recorded capture on the simulated board: the replay file that holds what to
// play (each sweep's time, each channel's readings, each input's line levels) and the
// record of what the agent read, and the few state fields that arm and stop a replay.
//
// `talvik-boardsim replay CAPTURE` writes the replay file from a capture and arms it in the
// state; the simulator (the preloaded library, in the agent's process) maps it at the
// agent's next read and from then on answers every read from it by the time of the read:
// the agent's sweep that begins at monotonic time t reads the capture's sweep i whose time
// since the replay's start is the last at or before t - start, for every channel and input
// of that sweep alike (a sweep of the agent begins at a read that is not after the previous
// read in board order: channels 0-15, then inputs 0-3). Before the start it reads sweep 0,
// after the end the last sweep. A reading of -1 (not read in the capture) fails the
// transfer with EIO, as the converter failed then; an input's -1 keeps its level. The
// simulator notes each of the agent's sweeps during the replay (its time and the capture
// sweep it read) in the file's log, so a replay can be compared with the capture sweep by
// sweep.
//
// The file is built once by the CLI (before it is armed) and read by the simulator, except
// the log, which only the simulator writes (its count published with release). The state
// fields are set by the CLI: path and start first, then the generation (release).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "boardsim/boardsim_client.h"

inline constexpr uint32_t kBoardSimReplayMagic = 0x52534254;  // "TBSR" in memory order
inline constexpr uint32_t kBoardSimReplayVersion = 1;

struct BoardSimReplayHeader {
    uint32_t magic;         // kBoardSimReplayMagic
    uint32_t version;       // kBoardSimReplayVersion
    uint64_t size;          // bytes of the whole file
    uint32_t sweep_count;   // 1 or more
    uint32_t channel_mask;  // bit c: channel c's readings are in the file
    uint32_t input_mask;    // bit i: input i's levels are in the file
    uint32_t log_capacity;  // sweeps of the agent the log holds
    uint64_t times_offset;     // uint32_t[sweep_count]: microseconds after sweep 0, not decreasing
    uint64_t readings_offset;  // int16_t[sweep_count] per channel of the mask, in channel order: 0-1023, -1
    uint64_t levels_offset;    // int8_t[sweep_count] per input of the mask, in input order: 0, 1, -1
    uint64_t log_offset;       // BoardSimReplayRead[log_capacity]
    std::atomic<uint32_t> log_count;  // entries written (at most log_capacity); simulator only
    uint32_t reserved;
};

// One sweep of the agent during the replay.
struct BoardSimReplayRead {
    uint64_t time_ns;  // CLOCK_MONOTONIC at the sweep's first read
    int32_t sweep;     // the capture's sweep it read
    uint32_t reserved;
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Bytes of a replay file of `sweeps` sweeps, `channels` channels and `inputs` inputs
// with a log of `log_capacity` sweeps.
size_t boardsim_replay_size(uint32_t sweeps, uint32_t channels, uint32_t inputs, uint32_t log_capacity);

// Lays a replay out in `memory` (size bytes, zeroed, at least boardsim_replay_size of the
// same counts): the header, and every array zero. nullptr when it does not fit.
BoardSimReplayHeader *boardsim_replay_init(void *memory, size_t size, uint32_t sweeps, uint32_t channel_mask,
                                           uint32_t input_mask, uint32_t log_capacity);

// Whether `size` bytes at `memory` hold a replay of this version whose arrays lie within
// them and whose times do not go back.
bool boardsim_replay_valid(const void *memory, size_t size);

// The arrays; nullptr for a channel or input the replay does not hold.
uint32_t *boardsim_replay_times(BoardSimReplayHeader *replay);
int16_t *boardsim_replay_readings(BoardSimReplayHeader *replay, uint32_t channel);
int8_t *boardsim_replay_levels(BoardSimReplayHeader *replay, uint32_t input);
BoardSimReplayRead *boardsim_replay_log(BoardSimReplayHeader *replay);

// The capture sweep playing `elapsed_ns` after the start: the last whose time is at or
// before it (0 before the start). `hint` is where to begin looking (the sweep found last,
// as times only go forward), 0 if none.
uint32_t boardsim_replay_sweep_at(BoardSimReplayHeader *replay, int64_t elapsed_ns, uint32_t hint);

// Maps the replay file at `path` (shared, read and write). nullptr with errno set when it
// cannot be mapped or is no valid replay (EPROTO). Unmap with boardsim_replay_unmap.
BoardSimReplayHeader *boardsim_replay_map(const char *path);
void boardsim_replay_unmap(BoardSimReplayHeader *replay);

// Arms the replay file at `path` on the state: its sweep 0 plays at monotonic `start_ns`
// (> 0). The simulator takes it at the agent's next read. false when the path is too long.
bool boardsim_replay_arm(BoardSimState *state, const char *path, uint64_t start_ns);

// Stops a replay: the simulator lets go of the file at the agent's next read, and the
// board keeps the readings and levels last played.
void boardsim_replay_stop(BoardSimState *state);
