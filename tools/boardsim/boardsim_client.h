// The board simulator's shared state and the small API that tests, the end-to-end
// harness and the talvik-boardsim CLI use to drive it.
//
// The simulator itself is libtalvik-boardsim.so, loaded into a process with LD_PRELOAD.
// It answers for "/dev/spidev0.0", "/dev/spidev0.1" and "/dev/gpiochip0" and keeps the
// emulated board in a BoardSimState. Which state it uses is decided each time one of
// those devices is opened:
//   - TALVIK_BOARDSIM_STATE set and not empty: the state file at that path, mapped
//     shared, so any number of processes (the agent, a test, the CLI) see the same board.
//     A missing file is created with the defaults; a file of another layout is refused
//     (the simulator then prints one line to stderr and uses a private state).
//   - otherwise: a private, anonymous state of this process with the defaults (all
//     readings, inputs and outputs 0, no faults), so processes that never set up a board
//     still get a quiet, working one.
// The variable is read again at every device open, so an in-process test can switch to
// a state of its own (boardsim_state_install) before the code under test opens a device.
//
// Every field of BoardSimState is a lock-free atomic (address-free, so it works across
// processes), except the violation texts, which are diagnostics only (a reader may see a
// text that is being rewritten). Any process may write any field at any time; the
// simulator reads the board and fault fields at every ioctl.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Name of the environment variable that names the state file.
inline constexpr const char *kBoardSimStateEnv = "TALVIK_BOARDSIM_STATE";

// Bus time: how long one SPI transfer (and, optionally, one GPIO line-value ioctl) holds
// its caller, in nanoseconds. When set (a whole number, 0-1000000000), the simulator
// stores it into the state in use at every device open, so an agent started with it runs
// on a board of that speed from its first transfer. The CLI's `timing` command changes it
// while the agent runs. 24000 ns models the board's converters at 1 MHz (24 clocks).
inline constexpr const char *kBoardSimSpiTransferNsEnv = "TALVIK_BOARDSIM_SPI_TRANSFER_NS";
inline constexpr const char *kBoardSimGpioIoctlNsEnv = "TALVIK_BOARDSIM_GPIO_IOCTL_NS";
inline constexpr uint32_t kBoardSimMaxBusNs = 1000000000;
// One 3-byte MCP3008 transfer at 1 MHz: 24 clocks.
inline constexpr uint32_t kBoardSimRealSpiTransferNs = 24000;

inline constexpr uint32_t kBoardSimMagic = 0x31534254;  // "TBS1" in memory order
inline constexpr uint32_t kBoardSimVersion = 5;

// The emulated devices, as indexes of the per-device counters and bits of `missing`.
enum BoardSimDevice : uint32_t {
    BOARDSIM_SPI0 = 0,   // "/dev/spidev0.0", converter 0, ADC channels 0-7
    BOARDSIM_SPI1 = 1,   // "/dev/spidev0.1", converter 1, ADC channels 8-15
    BOARDSIM_CHIP = 2,   // "/dev/gpiochip0"
    BOARDSIM_LINES = 3,  // line handles handed out by the chip (opens/closes counters only)
};

inline constexpr int kBoardSimEventSlots = 16;     // output changes kept per output
inline constexpr int kBoardSimViolationSlots = 8;  // violation texts kept
inline constexpr int kBoardSimViolationText = 120;
inline constexpr int kBoardSimMaxLine = 64;        // line offsets 0-63 are tracked
inline constexpr int kBoardSimReplayPathMax = 256; // bytes of a replay file's path, NUL included

// The board's lines: digital output n is line kBoardSimOutputLines[n], digital input n
// is line kBoardSimInputLines[n].
inline constexpr uint32_t kBoardSimOutputLines[4] = {24, 16, 20, 21};
inline constexpr uint32_t kBoardSimInputLines[4] = {27, 17, 4, 5};

// Settings the agent must use; anything else is counted as a violation.
inline constexpr uint32_t kBoardSimSpiMode = 0;
inline constexpr uint32_t kBoardSimSpiBits = 8;
inline constexpr uint32_t kBoardSimSpiSpeed = 1000000;
inline constexpr uint32_t kBoardSimOutputFlags = 0x02;  // GPIOHANDLE_REQUEST_OUTPUT
inline constexpr uint32_t kBoardSimInputFlags = 0x41;   // INPUT | BIAS_PULL_DOWN

// Bits of spi_setting_fail.
inline constexpr uint32_t kBoardSimFailMode = 1;
inline constexpr uint32_t kBoardSimFailBits = 2;
inline constexpr uint32_t kBoardSimFailSpeed = 4;

// One change of an output's level. Written by the simulator: time and level first, then
// seq (release), so a reader that sees seq == n + 1 in slot n % kBoardSimEventSlots sees
// the n-th change (counting from 0).
struct BoardSimOutputEvent {
    std::atomic<uint64_t> seq;      // 1 + number of the change, 0 while the slot is empty
    std::atomic<uint64_t> time_ns;  // CLOCK_MONOTONIC (the same clock in every process)
    std::atomic<uint32_t> level;    // the new level, 0 or 1
};

struct BoardSimState {
    // Header, checked when a file is attached.
    std::atomic<uint32_t> magic;    // kBoardSimMagic
    std::atomic<uint32_t> version;  // kBoardSimVersion
    std::atomic<uint32_t> size;     // sizeof(BoardSimState)

    // --- The board: set by tests and the CLI, read by the simulator.
    std::atomic<uint32_t> readings[16];  // converter reading of ADC channel 0-15, 0-1023
                                         // (only the low 10 bits are sent)
    std::atomic<uint32_t> inputs[4];     // level of digital input 0-3 (lines 27,17,4,5)
    // Bus time (see kBoardSimSpiTransferNsEnv): an answered or failed SPI_IOC_MESSAGE
    // holds its caller spi_transfer_ns, a line-value ioctl gpio_ioctl_ns, spent in a busy
    // wait on the monotonic clock as a polled spidev transfer spends it. 0: no time.
    std::atomic<uint32_t> spi_transfer_ns;
    std::atomic<uint32_t> gpio_ioctl_ns;
    // While nonzero, a line-value set on an output does not return: it waits (sleeping a
    // millisecond at a time) until a test clears it, as a call into a stuck driver would.
    // A command that drives an output then hangs.
    std::atomic<uint32_t> output_hold;

    // --- The outputs: written by the simulator when the agent sets a line; a test may
    // also preset them (a line request sets its output to the request's default, 0).
    std::atomic<uint32_t> outputs[4];    // level of digital output 0-3 (lines 24,16,20,21)

    // --- Fault injection: set by tests and the CLI.
    std::atomic<uint32_t> missing;            // bit (1 << BoardSimDevice): open fails ENOENT
    std::atomic<int32_t> spi_fail[2];         // per converter: 0 none, -1 every transfer
                                              // fails with EIO, n > 0 the next n fail
    std::atomic<uint64_t> line_request_fail;  // bit (1 << offset): the line request of that
                                              // line fails with EBUSY
    std::atomic<uint32_t> rx_junk[2];         // per converter: received byte 0 = junk and
                                              // byte 1 |= junk & 0xFC (bits a reader must
                                              // ignore); 0 = clean frames
    std::atomic<uint32_t> spi_setting_fail[2];  // per converter: bit 0 mode, bit 1 bits per
                                                // word, bit 2 speed: that setting fails
                                                // with EINVAL

    // --- Counters: written by the simulator.
    std::atomic<uint32_t> opens[4];          // successful opens per BoardSimDevice (line
                                             // handles: successful line requests)
    std::atomic<uint32_t> open_failures[3];  // failed opens (device missing) per device
    std::atomic<uint32_t> closes[4];         // closes per BoardSimDevice
    std::atomic<uint32_t> spi_mode[2];       // last value set per converter, ~0u if never
    std::atomic<uint32_t> spi_bits[2];
    std::atomic<uint32_t> spi_speed[2];
    std::atomic<uint64_t> transfers[2];          // answered transfers per converter
    std::atomic<uint64_t> transfer_failures[2];  // transfers failed by spi_fail
    std::atomic<uint32_t> last_frame[2];         // bytes sent in the last answered transfer,
                                                 // (b0 << 16) | (b1 << 8) | b2
    std::atomic<uint64_t> channel_reads[16];     // answered transfers per ADC channel
    std::atomic<uint32_t> line_requests[kBoardSimMaxLine];       // successful requests
    std::atomic<uint32_t> line_request_failures[kBoardSimMaxLine];  // failed by injection
    std::atomic<uint32_t> line_flags[kBoardSimMaxLine];          // flags of the last request
    std::atomic<uint64_t> input_reads[4];     // GET_LINE_VALUES on input handles
    std::atomic<uint64_t> output_writes[4];   // SET_LINE_VALUES on output handles
    std::atomic<uint64_t> output_changes[4];  // level changes (writes and requests)
    BoardSimOutputEvent output_events[4][kBoardSimEventSlots];

    // --- Replay of a recorded capture (boardsim_replay.h): set by the CLI, read by the
    // simulator at the agent's reads. The path and the start are written first, then the
    // generation is changed (release); the simulator takes the replay up when it sees a new
    // generation.
    std::atomic<uint32_t> replay_generation;
    std::atomic<uint64_t> replay_start_ns;         // monotonic time of the capture's sweep 0; 0: none
    char replay_path[kBoardSimReplayPathMax];      // the replay file, NUL-terminated

    // --- Protocol violations: anything the agent must not do (see the simulator).
    std::atomic<uint32_t> violations;  // count
    std::atomic<uint32_t> violation_seq[kBoardSimViolationSlots];  // 1 + number of the text
    char violation_texts[kBoardSimViolationSlots][kBoardSimViolationText];
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// --- State files and mappings -------------------------------------------------------

// Creates the state file at path with the defaults, or, when it exists and has this
// layout, resets it in place (processes that have it mapped see the reset at once).
// Returns the mapping, or nullptr with errno set (a file of another layout: EPROTO).
BoardSimState *boardsim_state_create(const char *path);

// Maps an existing state file. nullptr with errno set when it is missing (ENOENT),
// cannot be mapped, or has another layout (EPROTO).
BoardSimState *boardsim_state_attach(const char *path);

// boardsim_state_attach, or boardsim_state_create when the file does not exist yet
// (safe when several processes race to create it).
BoardSimState *boardsim_state_open(const char *path);

// Unmaps a state obtained from the functions above. nullptr is ignored.
void boardsim_state_detach(BoardSimState *state);

// Sets every field to the defaults: readings, inputs and outputs 0, no bus time, no
// faults, no replay, counters and violations 0, SPI settings "never set".
void boardsim_state_reset(BoardSimState *state);

// For in-process tests: boardsim_state_create(path), then sets TALVIK_BOARDSIM_STATE to
// path in this process's environment, so the preloaded simulator uses that state from
// the next device open on (and child processes inherit it). nullptr with errno on error.
BoardSimState *boardsim_state_install(const char *path);

// True when the simulator library is loaded into this process (LD_PRELOAD).
bool boardsim_preloaded();

// --- Board access ---------------------------------------------------------------------

// The device file of a BoardSimDevice 0-2 ("/dev/spidev0.0", ...); nullptr otherwise.
const char *boardsim_device_path(uint32_t device);

// The digital input (0-3) or output (0-3) on line offset `line`; -1 if none.
int boardsim_input_of_line(uint32_t line);
int boardsim_output_of_line(uint32_t line);

// The three bytes of the last frame sent to converter `device` (0 or 1).
void boardsim_last_frame(const BoardSimState *state, uint32_t device, uint8_t out[3]);

// The `back`-th most recent change of output `output` (0 the latest). False when there is
// no such change (never happened or already overwritten).
struct BoardSimChange {
    uint64_t time_ns;
    uint32_t level;
};
bool boardsim_output_change(const BoardSimState *state, uint32_t output, uint32_t back,
                            BoardSimChange *out);

// The text of the `back`-th most recent violation (0 the latest) into out (size bytes);
// false when there is none.
bool boardsim_violation_text(const BoardSimState *state, uint32_t back, char *out, size_t size);

// Records a violation: counts it and keeps the formatted text. Used by the simulator.
void boardsim_record_violation(BoardSimState *state, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Records a level change of output `output` at the current monotonic time. Used by the
// simulator; the caller has already stored the new level.
void boardsim_record_output_change(BoardSimState *state, uint32_t output, uint32_t level);

// CLOCK_MONOTONIC in nanoseconds.
uint64_t boardsim_now_ns();

// Holds the calling thread for `ns` nanoseconds in a busy wait on the monotonic clock.
void boardsim_busy_wait_ns(uint32_t ns);

// Parses a bus time in nanoseconds (a whole decimal number 0-kBoardSimMaxBusNs); false
// when the text is not one.
bool boardsim_parse_bus_ns(const char *text, uint32_t *out);

// Prints everything (board, faults, counters, violations) in the CLI's `show` format.
void boardsim_state_print(const BoardSimState *state, FILE *out);
