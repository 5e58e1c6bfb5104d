// The replay file and the state's replay fields (see boardsim_replay.h). Built into the
// preloaded simulator and into the client library, like boardsim_state.cpp; no state of
// its own.
#include "boardsim/boardsim_replay.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Rounds up to the next multiple of 8 by adding 7 and clearing the low three bits: 84 becomes 88,
// while 88 stays 88.
constexpr uint64_t align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

uint32_t bits(uint32_t mask) { return static_cast<uint32_t>(__builtin_popcount(mask)); }

// The place of `id` among the set bits of `mask` below it.
uint32_t rank(uint32_t mask, uint32_t id) { return bits(mask & ((1u << id) - 1)); }

// The offsets of a layout of these counts, from the header on.
struct Layout {
    uint64_t times, readings, levels, log, end;
};
// Places the arrays one after another, each start rounded up so the log's 64-bit times are
// aligned. The 64-bit factors keep the products from wrapping at 32 bits. With a 72-byte header, 3
// sweeps, 2 channels, 1 input and 4 log entries, times start at 72, readings at 88, levels at 104
// and the log at 112, and the end is 176.
Layout layout(uint32_t sweeps, uint32_t channels, uint32_t inputs, uint32_t log_capacity) {
    Layout l{};
    l.times = align8(sizeof(BoardSimReplayHeader));
    l.readings = align8(l.times + uint64_t{sweeps} * sizeof(uint32_t));
    l.levels = align8(l.readings + uint64_t{sweeps} * channels * sizeof(int16_t));
    l.log = align8(l.levels + uint64_t{sweeps} * inputs);
    l.end = l.log + uint64_t{log_capacity} * sizeof(BoardSimReplayRead);
    return l;
}

char *base(BoardSimReplayHeader *replay) { return reinterpret_cast<char *>(replay); }

}  // namespace

size_t boardsim_replay_size(uint32_t sweeps, uint32_t channels, uint32_t inputs, uint32_t log_capacity) {
    return static_cast<size_t>(layout(sweeps, channels, inputs, log_capacity).end);
}

BoardSimReplayHeader *boardsim_replay_init(void *memory, size_t size, uint32_t sweeps, uint32_t channel_mask,
                                           uint32_t input_mask, uint32_t log_capacity) {
    // At least one sweep is required because the lookup reads times[0] unconditionally. The masks
    // may name channels 0-15 and inputs 0-3.
    if (sweeps == 0 || channel_mask > 0xFFFF || input_mask > 0xF) return nullptr;
    const Layout l = layout(sweeps, bits(channel_mask), bits(input_mask), log_capacity);
    if (!memory || size < l.end) return nullptr;
    // Clears just the laid-out bytes, not the rest of a larger buffer. All-zero times already
    // count as not decreasing.
    memset(memory, 0, static_cast<size_t>(l.end));
    auto *replay = static_cast<BoardSimReplayHeader *>(memory);
    replay->magic = kBoardSimReplayMagic;
    replay->version = kBoardSimReplayVersion;
    replay->size = l.end;
    replay->sweep_count = sweeps;
    replay->channel_mask = channel_mask;
    replay->input_mask = input_mask;
    replay->log_capacity = log_capacity;
    replay->times_offset = l.times;
    replay->readings_offset = l.readings;
    replay->levels_offset = l.levels;
    replay->log_offset = l.log;
    replay->log_count.store(0, std::memory_order_relaxed);
    return replay;
}

bool boardsim_replay_valid(const void *memory, size_t size) {
    // The header must fit before any of its fields can be read.
    if (!memory || size < sizeof(BoardSimReplayHeader)) return false;
    const auto *replay = static_cast<const BoardSimReplayHeader *>(memory);
    if (replay->magic != kBoardSimReplayMagic || replay->version != kBoardSimReplayVersion || replay->sweep_count == 0 ||
        replay->channel_mask > 0xFFFF || replay->input_mask > 0xF)
        return false;
    // The layout is recomputed from the counts and must match the stored size and offsets exactly,
    // so the accessors can use those offsets without checking them again. Extra bytes after the
    // end are accepted.
    const Layout l = layout(replay->sweep_count, bits(replay->channel_mask), bits(replay->input_mask),
                            replay->log_capacity);
    if (replay->size != l.end || size < l.end || replay->times_offset != l.times ||
        replay->readings_offset != l.readings || replay->levels_offset != l.levels || replay->log_offset != l.log)
        return false;
    const auto *times = reinterpret_cast<const uint32_t *>(static_cast<const char *>(memory) + l.times);
    // Equal neighbouring times pass; the forward walk in boardsim_replay_sweep_at relies on this
    // order.
    for (uint32_t i = 1; i < replay->sweep_count; i++)
        if (times[i] < times[i - 1]) return false;
    return true;
}

uint32_t *boardsim_replay_times(BoardSimReplayHeader *replay) {
    return reinterpret_cast<uint32_t *>(base(replay) + replay->times_offset);
}

int16_t *boardsim_replay_readings(BoardSimReplayHeader *replay, uint32_t channel) {
    // The range test comes first, since shifting by 32 or more would be undefined.
    if (channel > 15 || !(replay->channel_mask & (1u << channel))) return nullptr;
    // Each channel's readings are contiguous, and channels missing from the mask take no room.
    // With mask 0x0B, channel 3 has two set bits below it, so its readings begin at 2 *
    // sweep_count.
    return reinterpret_cast<int16_t *>(base(replay) + replay->readings_offset) +
           uint64_t{rank(replay->channel_mask, channel)} * replay->sweep_count;
}

int8_t *boardsim_replay_levels(BoardSimReplayHeader *replay, uint32_t input) {
    if (input > 3 || !(replay->input_mask & (1u << input))) return nullptr;
    return reinterpret_cast<int8_t *>(base(replay) + replay->levels_offset) +
           uint64_t{rank(replay->input_mask, input)} * replay->sweep_count;
}

BoardSimReplayRead *boardsim_replay_log(BoardSimReplayHeader *replay) {
    return reinterpret_cast<BoardSimReplayRead *>(base(replay) + replay->log_offset);
}

uint32_t boardsim_replay_sweep_at(BoardSimReplayHeader *replay, int64_t elapsed_ns, uint32_t hint) {
    if (elapsed_ns < 0) return 0;
    const uint32_t *times = boardsim_replay_times(replay);
    // Dropping the fraction of a microsecond cannot change the result, as the stored times are
    // whole microseconds.
    const uint64_t elapsed_us = static_cast<uint64_t>(elapsed_ns) / 1000;
    uint32_t sweep = hint < replay->sweep_count ? hint : 0;
    // A hint that lies past the wanted time restarts the walk from 0. With times 0, 100, 100, 250
    // and 100 us elapsed, hint 3 is dropped and the walk ends at sweep 2, the last of the equal
    // times.
    if (times[sweep] > elapsed_us) sweep = 0;
    while (sweep + 1 < replay->sweep_count && times[sweep + 1] <= elapsed_us) sweep++;
    return sweep;
}

BoardSimReplayHeader *boardsim_replay_map(const char *path) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    void *memory = MAP_FAILED;
    if (fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(sizeof(BoardSimReplayHeader)))
        memory = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Kept because close may change errno; the mapping itself outlives the descriptor.
    int saved = errno;
    close(fd);
    if (memory == MAP_FAILED) {
        errno = saved ? saved : EPROTO;
        return nullptr;
    }
    if (!boardsim_replay_valid(memory, static_cast<size_t>(info.st_size))) {
        munmap(memory, static_cast<size_t>(info.st_size));
        // Set after munmap, so that call cannot overwrite it.
        errno = EPROTO;
        return nullptr;
    }
    return static_cast<BoardSimReplayHeader *>(memory);
}

void boardsim_replay_unmap(BoardSimReplayHeader *replay) {
    if (replay) munmap(replay, static_cast<size_t>(replay->size));
}

bool boardsim_replay_arm(BoardSimState *state, const char *path, uint64_t start_ns) {
    const size_t length = strlen(path);
    // A path as long as the field is refused, leaving room for the terminating zero. Start 0 is
    // refused because boardsim_replay_stop stores it to mean no replay.
    if (length >= sizeof state->replay_path || start_ns == 0) return false;
    memset(state->replay_path, 0, sizeof state->replay_path);
    memcpy(state->replay_path, path, length);
    state->replay_start_ns.store(start_ns, std::memory_order_relaxed);
    // The release increment comes last, so a reader that acquires the new generation also sees the
    // path and start written above.
    state->replay_generation.fetch_add(1, std::memory_order_release);
    return true;
}

void boardsim_replay_stop(BoardSimState *state) {
    // The path stays in the state; the zero start together with a new generation signals the stop.
    state->replay_start_ns.store(0, std::memory_order_relaxed);
    state->replay_generation.fetch_add(1, std::memory_order_release);
}
