// The board simulator: loaded with LD_PRELOAD, it puts an emulated I/O board behind
// "/dev/spidev0.0", "/dev/spidev0.1" and "/dev/gpiochip0".
//
// It interposes the open family, ioctl and close. Opening one of the three paths (while
// the device is not marked missing) hands out a real descriptor of /dev/null, remembered
// in a per-process table, so that closing it, polling it or inheriting it is harmless;
// a line request hands out another one for the line handle. ioctl on a remembered
// descriptor is answered here; everything else goes to the next definition (the C
// library, or a sanitizer's interceptor) found with dlsym(RTLD_NEXT).
//
// Answered requests, exactly those the agent uses:
//   spidev:   SPI_IOC_WR_MODE, SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_WR_MAX_SPEED_HZ,
//             SPI_IOC_MESSAGE(1) with a 3-byte MCP3008 frame
//   chip:     GPIO_GET_LINEHANDLE_IOCTL for one board line
//   handles:  GPIOHANDLE_SET_LINE_VALUES_IOCTL (outputs), GPIOHANDLE_GET_LINE_VALUES_IOCTL
// Any other request on a simulated descriptor fails with EINVAL and is counted as a
// protocol violation; so are settings and frames the agent must not use (they are still
// answered as the hardware would, so the agent's reaction shows too).
//
// The board, the injected faults and the counters live in a BoardSimState (see
// boardsim_client.h for which one and how to drive it). The descriptor table is this
// process's own (descriptors are per process); it is a fixed array of atomics so the
// ioctl path takes no lock. g_lock serialises only the choice of the state at open.
//
// A replay (boardsim_replay.h) armed in the state answers the reads of the channels and
// inputs it holds from a recorded capture, by the time of each read. The player's
// position is this process's own, under g_replay_lock, which a read takes only while a
// replay plays or the state's replay generation has changed.
//
// Built without sanitizers and with hidden symbols except the interposed functions.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "boardsim/boardsim_client.h"
#include "boardsim/boardsim_replay.h"

#define BOARDSIM_EXPORT extern "C" __attribute__((visibility("default")))

// Found by boardsim_preloaded() in the client library.
BOARDSIM_EXPORT const unsigned talvik_boardsim_preload_version = kBoardSimVersion;

namespace {

// --- The next definitions of the interposed functions --------------------------------

using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
using Open2Fn = int (*)(const char *, int);
using Openat2Fn = int (*)(int, const char *, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);

// Resolves `name` once; the pointer is published atomically so concurrent first calls
// are harmless (they resolve the same address).
template <typename Fn> Fn next_fn(std::atomic<void *> &cache, const char *name) {
    void *fn = cache.load(std::memory_order_acquire);
    if (!fn) {
        fn = dlsym(RTLD_NEXT, name);
        cache.store(fn, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(fn);
}

#define NEXT(type, name)                                  \
    ([]() {                                               \
        static constinit std::atomic<void *> cache{};     \
        return next_fn<type>(cache, #name);               \
    }())

int no_function() {
    errno = ENOSYS;
    return -1;
}

// --- Descriptor table ---------------------------------------------------------------

// Entry of a simulated descriptor: kind in bits 0-7, line offset in bits 8-15; 0 = not
// simulated.
enum FdKind : uint32_t {
    FD_NONE = 0,
    FD_SPI0 = 1,   // converter 0
    FD_SPI1 = 2,   // converter 1
    FD_CHIP = 3,   // the GPIO chip
    FD_LINE = 4,   // a line handle; offset in bits 8-15
};

constexpr int kMaxFds = 4096;
constinit std::atomic<uint32_t> g_fds[kMaxFds]{};

// Lines currently held by a handle in this process (bit per offset).
constinit std::atomic<uint64_t> g_held_lines{0};

// The state in use; chosen at each device open under g_lock.
constinit std::atomic<BoardSimState *> g_state{nullptr};
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
BoardSimState *g_file_state = nullptr;     // guarded by g_lock
char g_file_path[4096];                    // guarded by g_lock
dev_t g_file_dev = 0;                      // guarded by g_lock
ino_t g_file_ino = 0;                      // guarded by g_lock
BoardSimState *g_private_state = nullptr;  // guarded by g_lock
char g_refused_path[4096];                 // last path refused, to say so only once

uint32_t fd_entry(int fd) {
    if (fd < 0 || fd >= kMaxFds) return FD_NONE;
    return g_fds[fd].load(std::memory_order_acquire);
}

// Stores the bus times the environment sets (if any) into the state in use. A value that
// is not a whole number of nanoseconds within range is said once and left alone.
void apply_bus_time_settings(BoardSimState *state) {
    struct Setting {
        const char *name;
        std::atomic<uint32_t> BoardSimState::*field;
    };
    static constexpr Setting kSettings[] = {
        {kBoardSimSpiTransferNsEnv, &BoardSimState::spi_transfer_ns},
        {kBoardSimGpioIoctlNsEnv, &BoardSimState::gpio_ioctl_ns},
    };
    static bool said[2];
    for (size_t i = 0; i < 2; i++) {
        const char *text = getenv(kSettings[i].name);
        if (!text || !*text) continue;
        uint32_t ns = 0;
        if (boardsim_parse_bus_ns(text, &ns)) {
            (state->*kSettings[i].field).store(ns, std::memory_order_relaxed);
        } else if (!said[i]) {
            fprintf(stderr, "talvik-boardsim: ignoring %s=%s: not a whole number of nanoseconds from 0 to %u\n",
                    kSettings[i].name, text, kBoardSimMaxBusNs);
            said[i] = true;
        }
    }
}

// The state to use from now on: the file named by the environment, else the private one.
BoardSimState *choose_state() {
    pthread_mutex_lock(&g_lock);
    BoardSimState *state = nullptr;
    const char *path = getenv(kBoardSimStateEnv);
    if (path && *path) {
        // The same path may name a new file (removed and created again): compare the
        // file itself, not only its name.
        struct stat info;
        bool same_file = g_file_state && strcmp(path, g_file_path) == 0 && stat(path, &info) == 0 &&
                         info.st_dev == g_file_dev && info.st_ino == g_file_ino;
        if (same_file) {
            state = g_file_state;
        } else {
            state = boardsim_state_open(path);
            if (state) {
                // An earlier mapping stays mapped: a descriptor opened under it may be in
                // the middle of an ioctl on another thread.
                g_file_state = state;
                snprintf(g_file_path, sizeof g_file_path, "%s", path);
                if (stat(path, &info) == 0) {
                    g_file_dev = info.st_dev;
                    g_file_ino = info.st_ino;
                }
            } else if (strcmp(path, g_refused_path) != 0) {
                fprintf(stderr, "talvik-boardsim: cannot use state file %s: %s\n", path, strerror(errno));
                snprintf(g_refused_path, sizeof g_refused_path, "%s", path);
            }
        }
    }
    if (!state) {
        if (!g_private_state) {
            void *memory = mmap(nullptr, sizeof(BoardSimState), PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory != MAP_FAILED) {
                g_private_state = static_cast<BoardSimState *>(memory);
                boardsim_state_reset(g_private_state);
                g_private_state->size.store(sizeof(BoardSimState), std::memory_order_relaxed);
                g_private_state->version.store(kBoardSimVersion, std::memory_order_relaxed);
                g_private_state->magic.store(kBoardSimMagic, std::memory_order_relaxed);
            }
        }
        state = g_private_state;
    }
    if (state) {
        apply_bus_time_settings(state);
        g_state.store(state, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_lock);
    return state;
}

// A real descriptor to stand for a simulated one; -1 with errno on failure.
int stand_in_fd(int flags) {
    int fd = NEXT(OpenFn, open)("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) return -1;
    if (fd >= kMaxFds) {
        NEXT(CloseFn, close)(fd);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

// The simulated device behind path, or -1 when the path is not one of the board's.
int device_of(const char *path) {
    if (!path) return -1;
    for (uint32_t device = 0; device < 3; device++)
        if (strcmp(path, boardsim_device_path(device)) == 0) return static_cast<int>(device);
    return -1;
}

// Opens a simulated device: ENOENT when it is marked missing, else a stand-in descriptor.
int sim_open(int device, int flags) {
    BoardSimState *state = choose_state();
    if (!state) {
        errno = ENOMEM;
        return -1;
    }
    if (state->missing.load(std::memory_order_relaxed) & (1u << device)) {
        state->open_failures[device].fetch_add(1, std::memory_order_relaxed);
        errno = ENOENT;
        return -1;
    }
    if ((flags & O_ACCMODE) != O_RDWR)
        boardsim_record_violation(state, "%s opened with access mode %d instead of O_RDWR",
                                  boardsim_device_path(device), flags & O_ACCMODE);
    int fd = stand_in_fd(flags);
    if (fd < 0) return -1;
    static constexpr uint32_t kKinds[3] = {FD_SPI0, FD_SPI1, FD_CHIP};
    g_fds[fd].store(kKinds[device], std::memory_order_release);
    state->opens[device].fetch_add(1, std::memory_order_relaxed);
    return fd;
}

bool wants_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

int fail_einval() {
    errno = EINVAL;
    return -1;
}


// --- Replay of a recorded capture ----------------------------------------------------

// What this process plays (boardsim_replay.h). The agent reads the board in one order
// within a sweep (channels 0-15, then inputs 0-3, as keys 0-19), so a read whose key is
// not after the previous read's begins a sweep of the agent: all of that sweep's reads
// play the same capture sweep, the one playing when it began.
struct Player {
    BoardSimReplayHeader *replay;  // mapped; nullptr: nothing plays
    uint64_t start_ns;             // monotonic time of the capture's sweep 0
    int last_key;                  // the key of the last read
    uint32_t sweep;                // the capture sweep the agent's current sweep reads
    int8_t level[4];               // each input's level last played, -1 before the first
};

pthread_mutex_t g_replay_lock = PTHREAD_MUTEX_INITIALIZER;
Player g_player{nullptr, 0, INT_MAX, 0, {-1, -1, -1, -1}};  // guarded by g_replay_lock
constinit std::atomic<uint32_t> g_replay_seen{0};        // the state's generation taken up last
constinit std::atomic<bool> g_replay_playing{false};     // g_player.replay is set
char g_replay_refused[kBoardSimReplayPathMax];            // last replay refused, to say so once

// Whether a read must look at the replay: one plays, or the state armed or stopped one.
bool replay_pending(const BoardSimState *state) {
    return g_replay_playing.load(std::memory_order_relaxed) ||
           state->replay_generation.load(std::memory_order_relaxed) != g_replay_seen.load(std::memory_order_relaxed);
}

// Takes up the state's replay, or lets go of the one playing, when the state's generation
// changed. g_replay_lock held.
void take_up_replay(BoardSimState *state) {
    const uint32_t generation = state->replay_generation.load(std::memory_order_acquire);
    if (generation == g_replay_seen.load(std::memory_order_relaxed)) return;
    g_replay_seen.store(generation, std::memory_order_relaxed);
    boardsim_replay_unmap(g_player.replay);
    g_player = Player{nullptr, 0, INT_MAX, 0, {-1, -1, -1, -1}};
    g_replay_playing.store(false, std::memory_order_relaxed);
    const uint64_t start = state->replay_start_ns.load(std::memory_order_relaxed);
    char path[kBoardSimReplayPathMax];
    memcpy(path, state->replay_path, sizeof path);
    path[sizeof path - 1] = '\0';
    if (start == 0 || !path[0]) return;
    g_player.replay = boardsim_replay_map(path);
    if (!g_player.replay) {
        if (strcmp(path, g_replay_refused) != 0)
            fprintf(stderr, "talvik-boardsim: cannot play replay file %s: %s\n", path,
                    errno == EPROTO ? "not a replay file of this version" : strerror(errno));
        snprintf(g_replay_refused, sizeof g_replay_refused, "%s", path);
        return;
    }
    g_player.start_ns = start;
    g_replay_playing.store(true, std::memory_order_relaxed);
}

// A sweep of the agent begins at `now`: finds the capture sweep it plays and notes it in
// the log while the replay plays (from its start to one sweep period past its last sweep).
void begin_sweep(uint64_t now) {
    BoardSimReplayHeader *replay = g_player.replay;
    const int64_t elapsed = static_cast<int64_t>(now - g_player.start_ns);
    g_player.sweep = boardsim_replay_sweep_at(replay, elapsed, g_player.sweep);
    const uint32_t *times = boardsim_replay_times(replay);
    const uint32_t last = replay->sweep_count - 1;
    const uint64_t period_us = last > 0 ? (times[last] - times[0]) / last : 0;
    if (elapsed < 0 || static_cast<uint64_t>(elapsed) / 1000 > times[last] + period_us) return;
    const uint32_t count = replay->log_count.load(std::memory_order_relaxed);
    if (count >= replay->log_capacity) return;
    boardsim_replay_log(replay)[count] = BoardSimReplayRead{now, static_cast<int32_t>(g_player.sweep), 0};
    replay->log_count.store(count + 1, std::memory_order_release);
}

// What the replay answers for the read of `key` (0-15: that channel, 16-19: input key - 16)
// asked at monotonic `now`: the reading or level, kReplayFailed for a reading the capture
// does not have (the converter failed then), or kReplayNone when nothing plays for it (the
// board's own value stands). A value played also becomes the board's.
constexpr int kReplayNone = -2;
constexpr int kReplayFailed = -1;
int replay_read(BoardSimState *state, int key, uint64_t now) {
    pthread_mutex_lock(&g_replay_lock);
    take_up_replay(state);
    int answer = kReplayNone;
    if (BoardSimReplayHeader *replay = g_player.replay) {
        if (key <= g_player.last_key) begin_sweep(now);
        g_player.last_key = key;
        if (key < 16) {
            if (const int16_t *readings = boardsim_replay_readings(replay, static_cast<uint32_t>(key))) {
                answer = readings[g_player.sweep] < 0 ? kReplayFailed : readings[g_player.sweep];
                if (answer >= 0) state->readings[key].store(static_cast<uint32_t>(answer), std::memory_order_relaxed);
            }
        } else if (const int8_t *levels = boardsim_replay_levels(replay, static_cast<uint32_t>(key - 16))) {
            int8_t &held = g_player.level[key - 16];
            if (levels[g_player.sweep] >= 0) held = levels[g_player.sweep];
            answer = held < 0 ? kReplayNone : held;
            if (answer >= 0) state->inputs[key - 16].store(static_cast<uint32_t>(answer), std::memory_order_relaxed);
        }
    }
    pthread_mutex_unlock(&g_replay_lock);
    return answer;
}

// --- spidev -------------------------------------------------------------------------

int spi_ioctl(BoardSimState *state, uint32_t device, unsigned long request, void *arg) {
    const char *path = boardsim_device_path(device);
    if (!arg) {
        boardsim_record_violation(state, "%s: ioctl 0x%lx without an argument", path, request);
        errno = EFAULT;
        return -1;
    }
    uint32_t failing = state->spi_setting_fail[device].load(std::memory_order_relaxed);
    if ((request == SPI_IOC_WR_MODE && (failing & kBoardSimFailMode)) ||
        (request == SPI_IOC_WR_BITS_PER_WORD && (failing & kBoardSimFailBits)) ||
        (request == SPI_IOC_WR_MAX_SPEED_HZ && (failing & kBoardSimFailSpeed)))
        return fail_einval();
    switch (request) {
    case SPI_IOC_WR_MODE: {
        uint32_t mode = *static_cast<const uint8_t *>(arg);
        state->spi_mode[device].store(mode, std::memory_order_relaxed);
        if (mode != kBoardSimSpiMode) boardsim_record_violation(state, "%s: SPI mode %u set", path, mode);
        return 0;
    }
    case SPI_IOC_WR_BITS_PER_WORD: {
        uint32_t bits = *static_cast<const uint8_t *>(arg);
        state->spi_bits[device].store(bits, std::memory_order_relaxed);
        if (bits != kBoardSimSpiBits) boardsim_record_violation(state, "%s: %u bits per word set", path, bits);
        return 0;
    }
    case SPI_IOC_WR_MAX_SPEED_HZ: {
        uint32_t speed = *static_cast<const uint32_t *>(arg);
        state->spi_speed[device].store(speed, std::memory_order_relaxed);
        if (speed != kBoardSimSpiSpeed) boardsim_record_violation(state, "%s: speed %u Hz set", path, speed);
        return 0;
    }
    case SPI_IOC_MESSAGE(1):
        break;
    default:
        boardsim_record_violation(state, "%s: unsupported ioctl 0x%lx", path, request);
        return fail_einval();
    }

    const spi_ioc_transfer &transfer = *static_cast<const spi_ioc_transfer *>(arg);
    if (transfer.len != 3 || !transfer.tx_buf || !transfer.rx_buf) {
        boardsim_record_violation(state, "%s: transfer of %u bytes (tx %s, rx %s)", path, transfer.len,
                                  transfer.tx_buf ? "set" : "null", transfer.rx_buf ? "set" : "null");
        return fail_einval();
    }
    if (transfer.speed_hz != kBoardSimSpiSpeed || transfer.bits_per_word != kBoardSimSpiBits ||
        transfer.cs_change != 0 || transfer.delay_usecs != 0 || transfer.tx_nbits != 0 ||
        transfer.rx_nbits != 0 || transfer.word_delay_usecs != 0 || transfer.pad != 0)
        boardsim_record_violation(state,
                                  "%s: transfer descriptor speed %u bits %u cs_change %u delay %u "
                                  "nbits %u/%u word_delay %u pad %u",
                                  path, transfer.speed_hz, transfer.bits_per_word, transfer.cs_change,
                                  transfer.delay_usecs, transfer.tx_nbits, transfer.rx_nbits,
                                  transfer.word_delay_usecs, transfer.pad);

    // A replay plays what the capture held when the transfer was asked for.
    const uint64_t asked_ns = replay_pending(state) ? boardsim_now_ns() : 0;

    // The transfer holds its caller as long as the bus takes, failed or not.
    boardsim_busy_wait_ns(state->spi_transfer_ns.load(std::memory_order_relaxed));

    // Injected transfer errors: -1 always, n > 0 the next n transfers.
    int32_t fail = state->spi_fail[device].load(std::memory_order_relaxed);
    while (fail > 0 && !state->spi_fail[device].compare_exchange_weak(fail, fail - 1, std::memory_order_relaxed)) {
    }
    if (fail != 0) {
        state->transfer_failures[device].fetch_add(1, std::memory_order_relaxed);
        errno = EIO;
        return -1;
    }

    const uint8_t *tx = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(transfer.tx_buf));
    uint8_t *rx = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(transfer.rx_buf));
    uint8_t sent[3] = {tx[0], tx[1], tx[2]};
    uint32_t chip_channel = (sent[1] >> 4) & 0x07;
    uint32_t channel = device * 8 + chip_channel;
    bool aligned = sent[0] == 0x01;
    if (!aligned || (sent[1] & 0x80) == 0 || (sent[1] & 0x0F) != 0 || sent[2] != 0x00)
        boardsim_record_violation(state, "%s: frame %02x %02x %02x", path, sent[0], sent[1], sent[2]);

    // Without the start bit in byte 0 the converter never sees a command: nothing comes
    // back. Otherwise bits 9-8 of the reading in byte 1 and bits 7-0 in byte 2; injected
    // junk fills byte 0 and the bits of byte 1 a reader must ignore.
    const int played = asked_ns ? replay_read(state, static_cast<int>(channel), asked_ns) : kReplayNone;
    if (played == kReplayFailed) {
        state->transfer_failures[device].fetch_add(1, std::memory_order_relaxed);
        errno = EIO;
        return -1;
    }
    uint32_t reading = (played >= 0 ? static_cast<uint32_t>(played) : state->readings[channel].load(std::memory_order_relaxed)) & 0x3FF;
    uint32_t junk = state->rx_junk[device].load(std::memory_order_relaxed);
    rx[0] = static_cast<uint8_t>(junk);
    rx[1] = static_cast<uint8_t>((aligned ? (reading >> 8) & 0x03 : 0) | (junk & 0xFC));
    rx[2] = static_cast<uint8_t>(aligned ? reading & 0xFF : 0);

    state->last_frame[device].store((uint32_t{sent[0]} << 16) | (uint32_t{sent[1]} << 8) | sent[2],
                                    std::memory_order_relaxed);
    state->channel_reads[channel].fetch_add(1, std::memory_order_relaxed);
    state->transfers[device].fetch_add(1, std::memory_order_release);
    return 3;  // spidev answers with the number of bytes transferred
}

// --- GPIO chip and line handles -----------------------------------------------------

// Stores an output's level and records the change, if it is one.
void set_output(BoardSimState *state, int output, uint32_t level) {
    uint32_t old = state->outputs[output].exchange(level, std::memory_order_acq_rel);
    if (old != level) boardsim_record_output_change(state, static_cast<uint32_t>(output), level);
}

int chip_ioctl(BoardSimState *state, unsigned long request, void *arg) {
    const char *path = boardsim_device_path(BOARDSIM_CHIP);
    if (request != GPIO_GET_LINEHANDLE_IOCTL) {
        boardsim_record_violation(state, "%s: unsupported ioctl 0x%lx", path, request);
        return fail_einval();
    }
    if (!arg) {
        boardsim_record_violation(state, "%s: line request without an argument", path);
        errno = EFAULT;
        return -1;
    }
    gpiohandle_request &req = *static_cast<gpiohandle_request *>(arg);
    if (req.lines != 1) {
        boardsim_record_violation(state, "%s: line request for %u lines", path, req.lines);
        return fail_einval();
    }
    uint32_t line = req.lineoffsets[0];
    int output = boardsim_output_of_line(line);
    int input = boardsim_input_of_line(line);
    if (output < 0 && input < 0) {
        boardsim_record_violation(state, "%s: request for line %u, which the board does not use", path, line);
        return fail_einval();
    }
    uint32_t expected = output >= 0 ? kBoardSimOutputFlags : kBoardSimInputFlags;
    if (req.flags != expected)
        boardsim_record_violation(state, "%s: line %u requested with flags 0x%x instead of 0x%x", path, line,
                                  req.flags, expected);
    if (state->line_request_fail.load(std::memory_order_relaxed) & (uint64_t{1} << line)) {
        state->line_request_failures[line].fetch_add(1, std::memory_order_relaxed);
        errno = EBUSY;
        return -1;
    }
    uint64_t bit = uint64_t{1} << line;
    if (g_held_lines.fetch_or(bit, std::memory_order_acq_rel) & bit) {
        boardsim_record_violation(state, "%s: line %u requested while already held", path, line);
        errno = EBUSY;
        return -1;
    }
    int fd = stand_in_fd(O_CLOEXEC);
    if (fd < 0) {
        g_held_lines.fetch_and(~bit, std::memory_order_acq_rel);
        return -1;
    }
    g_fds[fd].store(FD_LINE | (line << 8), std::memory_order_release);
    req.fd = fd;
    state->line_flags[line].store(req.flags, std::memory_order_relaxed);
    state->line_requests[line].fetch_add(1, std::memory_order_relaxed);
    state->opens[BOARDSIM_LINES].fetch_add(1, std::memory_order_relaxed);
    // An output line takes the request's default value the moment it is granted.
    if (output >= 0) set_output(state, output, req.default_values[0] ? 1 : 0);
    return 0;
}

int line_ioctl(BoardSimState *state, uint32_t line, unsigned long request, void *arg) {
    int output = boardsim_output_of_line(line);
    int input = boardsim_input_of_line(line);
    if (request != GPIOHANDLE_SET_LINE_VALUES_IOCTL && request != GPIOHANDLE_GET_LINE_VALUES_IOCTL) {
        boardsim_record_violation(state, "line %u: unsupported ioctl 0x%lx", line, request);
        return fail_einval();
    }
    if (!arg) {
        boardsim_record_violation(state, "line %u: value ioctl without an argument", line);
        errno = EFAULT;
        return -1;
    }
    gpiohandle_data &data = *static_cast<gpiohandle_data *>(arg);
    const uint64_t asked_ns = input >= 0 && replay_pending(state) ? boardsim_now_ns() : 0;
    boardsim_busy_wait_ns(state->gpio_ioctl_ns.load(std::memory_order_relaxed));
    if (request == GPIOHANDLE_GET_LINE_VALUES_IOCTL) {
        uint32_t level;
        if (input >= 0) {
            const int played = asked_ns ? replay_read(state, 16 + input, asked_ns) : kReplayNone;
            level = (played >= 0 ? static_cast<uint32_t>(played) : state->inputs[input].load(std::memory_order_relaxed))
                        ? 1
                        : 0;
            state->input_reads[input].fetch_add(1, std::memory_order_relaxed);
        } else {
            level = state->outputs[output].load(std::memory_order_relaxed) ? 1 : 0;
        }
        memset(&data, 0, sizeof data);
        data.values[0] = static_cast<uint8_t>(level);
        return 0;
    }
    if (output < 0) {
        // The kernel refuses to set a line requested as an input.
        boardsim_record_violation(state, "line %u: value set on an input line", line);
        errno = EPERM;
        return -1;
    }
    for (size_t i = 1; i < sizeof data.values; i++) {
        if (data.values[i] != 0) {
            boardsim_record_violation(state, "line %u: value set with byte %zu = %u", line, i, data.values[i]);
            break;
        }
    }
    while (state->output_hold.load(std::memory_order_relaxed) != 0) {
        timespec millisecond{0, 1000000};
        nanosleep(&millisecond, nullptr);
    }
    state->output_writes[output].fetch_add(1, std::memory_order_relaxed);
    set_output(state, output, data.values[0] ? 1 : 0);
    return 0;
}

// Whether request is one of the board requests, which only simulated descriptors get.
bool is_board_request(unsigned long request) {
    switch (request) {
    case SPI_IOC_WR_MODE:
    case SPI_IOC_WR_BITS_PER_WORD:
    case SPI_IOC_WR_MAX_SPEED_HZ:
    case SPI_IOC_MESSAGE(1):
    case GPIO_GET_LINEHANDLE_IOCTL:
    case GPIOHANDLE_SET_LINE_VALUES_IOCTL:
    case GPIOHANDLE_GET_LINE_VALUES_IOCTL:
        return true;
    default:
        return false;
    }
}

}  // namespace

// --- Interposed functions -----------------------------------------------------------

BOARDSIM_EXPORT int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    int device = device_of(path);
    if (device >= 0) return sim_open(device, flags);
    OpenFn next = NEXT(OpenFn, open);
    return next ? next(path, flags, mode) : no_function();
}

BOARDSIM_EXPORT int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    int device = device_of(path);
    if (device >= 0) return sim_open(device, flags);
    OpenFn next = NEXT(OpenFn, open64);
    return next ? next(path, flags, mode) : no_function();
}

BOARDSIM_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    int device = device_of(path);
    if (device >= 0) return sim_open(device, flags);
    OpenatFn next = NEXT(OpenatFn, openat);
    return next ? next(dirfd, path, flags, mode) : no_function();
}

BOARDSIM_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    int device = device_of(path);
    if (device >= 0) return sim_open(device, flags);
    OpenatFn next = NEXT(OpenatFn, openat64);
    return next ? next(dirfd, path, flags, mode) : no_function();
}

// The fortified entry points (_FORTIFY_SOURCE) for calls whose flags are not constant.
BOARDSIM_EXPORT int __open_2(const char *path, int flags) {
    int device = device_of(path);
    if (device >= 0) return sim_open(device, flags);
    Open2Fn next = NEXT(Open2Fn, __open_2);
    return next ? next(path, flags) : no_function();
}

BOARDSIM_EXPORT int __open64_2(const char *path, int flags) {
    int device = device_of(path);
    if (device >= 0) return sim_open(device, flags);
    Open2Fn next = NEXT(Open2Fn, __open64_2);
    return next ? next(path, flags) : no_function();
}

BOARDSIM_EXPORT int __openat_2(int dirfd, const char *path, int flags) {
    int device = device_of(path);
    if (device >= 0) return sim_open(device, flags);
    Openat2Fn next = NEXT(Openat2Fn, __openat_2);
    return next ? next(dirfd, path, flags) : no_function();
}

BOARDSIM_EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
    int device = device_of(path);
    if (device >= 0) return sim_open(device, flags);
    Openat2Fn next = NEXT(Openat2Fn, __openat64_2);
    return next ? next(dirfd, path, flags) : no_function();
}

BOARDSIM_EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);

    uint32_t entry = fd_entry(fd);
    BoardSimState *state = g_state.load(std::memory_order_acquire);
    if (entry != FD_NONE && state) {
        switch (entry & 0xFF) {
        case FD_SPI0:
            return spi_ioctl(state, 0, request, arg);
        case FD_SPI1:
            return spi_ioctl(state, 1, request, arg);
        case FD_CHIP:
            return chip_ioctl(state, request, arg);
        case FD_LINE:
            return line_ioctl(state, entry >> 8, request, arg);
        }
    }
    // A board request on an open descriptor that is none of the board's (a stale or
    // mixed-up descriptor) is a violation; -1 and other closed descriptors are the
    // agent's normal "not open" path and fail with EBADF below, as on the board.
    if (fd >= 0 && state && is_board_request(request))
        boardsim_record_violation(state, "board ioctl 0x%lx on descriptor %d, which is no board device", request, fd);
    IoctlFn next = NEXT(IoctlFn, ioctl);
    return next ? next(fd, request, arg) : no_function();
}

BOARDSIM_EXPORT int close(int fd) {
    if (fd >= 0 && fd < kMaxFds) {
        uint32_t entry = g_fds[fd].exchange(FD_NONE, std::memory_order_acq_rel);
        BoardSimState *state = g_state.load(std::memory_order_acquire);
        if (entry != FD_NONE && state) {
            switch (entry & 0xFF) {
            case FD_SPI0:
                state->closes[BOARDSIM_SPI0].fetch_add(1, std::memory_order_relaxed);
                break;
            case FD_SPI1:
                state->closes[BOARDSIM_SPI1].fetch_add(1, std::memory_order_relaxed);
                break;
            case FD_CHIP:
                state->closes[BOARDSIM_CHIP].fetch_add(1, std::memory_order_relaxed);
                break;
            case FD_LINE:
                g_held_lines.fetch_and(~(uint64_t{1} << (entry >> 8)), std::memory_order_acq_rel);
                state->closes[BOARDSIM_LINES].fetch_add(1, std::memory_order_relaxed);
                break;
            }
        }
    }
    CloseFn next = NEXT(CloseFn, close);
    return next ? next(fd) : no_function();
}
