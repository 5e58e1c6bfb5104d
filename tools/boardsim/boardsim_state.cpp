// The board simulator's state file: creating, mapping and resetting it, the records the
// simulator appends (violations, output changes), and the printed summary.
//
// Built twice: into the preloaded simulator (without sanitizers, symbols hidden) and into
// the boardsim_client library that tests, the harness and the CLI link. Every field is
// an atomic in a MAP_SHARED mapping, so no lock is needed between processes; the only
// multi-field records (violation texts, output changes) are published through a
// sequence number stored last.
#include "boardsim/boardsim_client.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The array's length is deduced from the field itself, so a field that grows in the struct stays
// wholly covered. T is deduced from both arguments when a value is given, so its type must match
// the field's exactly: ~0u fits arrays of 32-bit unsigned atomics. The stores are relaxed;
// boardsim_state_reset ends with release stores.
template <typename T, size_t N> void zero_all(std::atomic<T> (&fields)[N], T value = 0) {
    for (std::atomic<T> &field : fields) field.store(value, std::memory_order_relaxed);
}

// The acquire load of magic pairs with the release store that ends an initialisation: a process
// that sees the magic also sees the version, the size and the fields written before it.
bool layout_matches(const BoardSimState *state) {
    return state->magic.load(std::memory_order_acquire) == kBoardSimMagic &&
           state->version.load(std::memory_order_relaxed) == kBoardSimVersion &&
           state->size.load(std::memory_order_relaxed) == sizeof(BoardSimState);
}

// Maps fd; nullptr with errno set when the file does not have exactly the state's size.
BoardSimState *map_fd(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) return nullptr;
    // Checked before mapping, because touching a page that lies wholly beyond the end of a shorter
    // file raises SIGBUS. A longer file is refused as well.
    if (static_cast<size_t>(info.st_size) != sizeof(BoardSimState)) {
        errno = EPROTO;
        return nullptr;
    }
    // The mapping outlives the descriptor, so the callers close fd right after this call.
    void *memory = mmap(nullptr, sizeof(BoardSimState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) return nullptr;
    return static_cast<BoardSimState *>(memory);
}

// Creates a new, initialised state file under a temporary name and links it to path, so
// no process ever maps a half-initialised file. When another process created path first,
// that file is attached instead (and reset when `reset_existing`).
BoardSimState *create_new(const char *path, bool reset_existing) {
    char temp[PATH_MAX];
    // snprintf returns the length it needed, so a result equal to the buffer size already means a
    // cut text. The suffix adds 7 characters: with a PATH_MAX of 4096, a path of 4088 characters
    // just fits and one of 4089 gives ENAMETOOLONG.
    if (snprintf(temp, sizeof temp, "%s.XXXXXX", path) >= static_cast<int>(sizeof temp)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // The temporary file lies in the same directory as path, since a hard link cannot cross file
    // systems.
    int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0) return nullptr;
    BoardSimState *state = nullptr;
    if (ftruncate(fd, sizeof(BoardSimState)) == 0) state = map_fd(fd);
    // close and unlink may change errno, so the reason for a failed ftruncate or mapping is kept
    // across them.
    int saved = errno;
    close(fd);
    if (!state) {
        unlink(temp);
        errno = saved;
        return nullptr;
    }
    // The contents come first and the magic last, the order layout_matches relies on. The file has
    // no public name yet, so nobody sees these steps.
    boardsim_state_reset(state);
    state->size.store(sizeof(BoardSimState), std::memory_order_relaxed);
    state->version.store(kBoardSimVersion, std::memory_order_relaxed);
    state->magic.store(kBoardSimMagic, std::memory_order_release);
    // link fails with EEXIST instead of replacing the target as rename would, so when several
    // processes race, one wins and no one's mapped file is swapped for another.
    int linked = link(temp, path);
    saved = errno;
    // Drops just the temporary name. After a successful link the file lives on under path;
    // otherwise the mapping is its last use and the detach below frees it.
    unlink(temp);
    if (linked == 0) return state;
    boardsim_state_detach(state);
    if (saved != EEXIST) {
        errno = saved;
        return nullptr;
    }
    // Another process won the race. Its file gets the same size and layout checks as one found at
    // the start, so this can still return nullptr.
    state = boardsim_state_attach(path);
    if (state && reset_existing) boardsim_state_reset(state);
    return state;
}

// An existing empty file (from mktemp, say) becomes a state file in place; any other
// file of the wrong size or layout is refused with EPROTO.
BoardSimState *init_empty_file(const char *path) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    BoardSimState *state = nullptr;
    if (fstat(fd, &info) != 0) {
        // errno says why
    } else if (info.st_size != 0) {
        // boardsim_state_create comes here on every EPROTO, including a file of the right size
        // with a foreign magic or version. Refusing whatever is not empty keeps such a file's
        // contents untouched.
        errno = EPROTO;
    } else if (ftruncate(fd, sizeof(BoardSimState)) == 0) {
        state = map_fd(fd);
    }
    int saved = errno;
    close(fd);
    if (!state) {
        errno = saved;
        return nullptr;
    }
    // Unlike in create_new, the file already has its public name here. Until the magic is stored
    // last, another process that attaches gets EPROTO from layout_matches rather than a
    // half-filled state.
    boardsim_state_reset(state);
    state->size.store(sizeof(BoardSimState), std::memory_order_relaxed);
    state->version.store(kBoardSimVersion, std::memory_order_relaxed);
    state->magic.store(kBoardSimMagic, std::memory_order_release);
    return state;
}

}  // namespace

BoardSimState *boardsim_state_attach(const char *path) {
    // open would report an empty path as ENOENT, which boardsim_state_create and
    // boardsim_state_open take as the request to make a new file. EINVAL stops them.
    if (!path || !*path) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    BoardSimState *state = map_fd(fd);
    int saved = errno;
    close(fd);
    if (!state) {
        errno = saved;
        return nullptr;
    }
    if (!layout_matches(state)) {
        boardsim_state_detach(state);
        // Set after the detach, because munmap may change errno and the callers choose their next
        // step by it.
        errno = EPROTO;
        return nullptr;
    }
    return state;
}

// Tries to attach first and picks the next step from errno: ENOENT makes a new file, EPROTO may be
// an empty file to fill in place, and any other error goes back to the caller. Resetting an
// existing file also clears it for the processes that have it mapped.
BoardSimState *boardsim_state_create(const char *path) {
    BoardSimState *state = boardsim_state_attach(path);
    if (state) {
        boardsim_state_reset(state);
        return state;
    }
    // With true, a file that another process made since the attach is reset too, just as if the
    // attach had found it.
    if (errno == ENOENT) return create_new(path, true);
    if (errno == EPROTO) return init_empty_file(path);
    return nullptr;
}

// The variant that keeps what is there: an existing state is returned with its counters and
// settings. An existing empty file is refused with EPROTO here, where boardsim_state_create would
// fill it.
BoardSimState *boardsim_state_open(const char *path) {
    BoardSimState *state = boardsim_state_attach(path);
    if (state || errno != ENOENT) return state;
    return create_new(path, false);
}

// Ends this process's mapping only; the file and the mappings of other processes stay. Null is
// accepted, so error paths need no check.
void boardsim_state_detach(BoardSimState *state) {
    if (state) munmap(state, sizeof(BoardSimState));
}

// Works on a live mapping: each store is atomic but the whole is not, so a process running
// meanwhile can see old and new fields side by side. The magic, version and size are left alone,
// so the file stays attachable during a reset.
void boardsim_state_reset(BoardSimState *state) {
    zero_all(state->readings);
    zero_all(state->inputs);
    zero_all(state->outputs);
    state->spi_transfer_ns.store(0, std::memory_order_relaxed);
    state->gpio_ioctl_ns.store(0, std::memory_order_relaxed);
    state->output_hold.store(0, std::memory_order_relaxed);
    state->missing.store(0, std::memory_order_relaxed);
    zero_all(state->spi_fail);
    state->line_request_fail.store(0, std::memory_order_relaxed);
    zero_all(state->rx_junk);
    zero_all(state->spi_setting_fail);
    zero_all(state->opens);
    zero_all(state->open_failures);
    zero_all(state->closes);
    // All ones stands for a setting nobody has made, which print_setting shows as "-". Zero would
    // not do, as 0 is a valid SPI mode.
    zero_all(state->spi_mode, ~0u);
    zero_all(state->spi_bits, ~0u);
    zero_all(state->spi_speed, ~0u);
    zero_all(state->transfers);
    zero_all(state->transfer_failures);
    zero_all(state->last_frame);
    zero_all(state->channel_reads);
    zero_all(state->line_requests);
    zero_all(state->line_request_failures);
    zero_all(state->line_flags);
    zero_all(state->input_reads);
    zero_all(state->output_writes);
    zero_all(state->output_changes);
    for (auto &events : state->output_events) {
        for (BoardSimOutputEvent &event : events) {
            // Published events carry their number plus one, so 0 can never match a real one and
            // marks the slot as empty.
            event.seq.store(0, std::memory_order_relaxed);
            event.time_ns.store(0, std::memory_order_relaxed);
            event.level.store(0, std::memory_order_relaxed);
        }
    }
    state->replay_start_ns.store(0, std::memory_order_relaxed);
    memset(state->replay_path, 0, sizeof state->replay_path);
    // Counted up instead of zeroed, so a process that compares generations notices the reset. The
    // release store comes after the path and start time are cleared.
    state->replay_generation.fetch_add(1, std::memory_order_release);
    // The old texts stay in memory, but with their sequence numbers at 0 boardsim_violation_text
    // refuses them.
    zero_all(state->violation_seq);
    state->violations.store(0, std::memory_order_release);
}

// Creates or resets the state and then names it in the environment, which processes started from
// here inherit. If setenv fails the mapping is released, but the file remains, already reset.
BoardSimState *boardsim_state_install(const char *path) {
    BoardSimState *state = boardsim_state_create(path);
    if (state && setenv(kBoardSimStateEnv, path, 1) != 0) {
        int saved = errno;
        boardsim_state_detach(state);
        errno = saved;
        return nullptr;
    }
    return state;
}

// Searches the objects in the global symbol scope, so the answer rests on the simulator exporting
// this one name although its other symbols are hidden.
bool boardsim_preloaded() { return dlsym(RTLD_DEFAULT, "talvik_boardsim_preload_version") != nullptr; }

const char *boardsim_device_path(uint32_t device) {
    // Indexed by BoardSimDevice.
    static constexpr const char *kPaths[3] = {
        "/dev/spidev0.0",  // converter 0
        "/dev/spidev0.1",  // converter 1
        "/dev/gpiochip0",  // the GPIO chip
    };
    // Null for a number past the GPIO chip, so callers must check before printing it.
    return device < 3 ? kPaths[device] : nullptr;
}

int boardsim_input_of_line(uint32_t line) {
    for (int i = 0; i < 4; i++)
        if (kBoardSimInputLines[i] == line) return i;
    return -1;
}

int boardsim_output_of_line(uint32_t line) {
    for (int i = 0; i < 4; i++)
        if (kBoardSimOutputLines[i] == line) return i;
    return -1;
}

// The frame is kept as 24 bits in one atomic, first byte highest, so the three bytes belong to the
// same store: 0x068000 gives 06 80 00. A device that is no converter gives three zeros, the same
// as a converter after a reset.
void boardsim_last_frame(const BoardSimState *state, uint32_t device, uint8_t out[3]) {
    uint32_t frame = device < 2 ? state->last_frame[device].load(std::memory_order_relaxed) : 0;
    out[0] = static_cast<uint8_t>(frame >> 16);
    out[1] = static_cast<uint8_t>(frame >> 8);
    out[2] = static_cast<uint8_t>(frame);
}

// Counts backwards from the newest change: with 10 changes recorded, back 0 is number 9 and its
// slot must hold sequence 10. False when there is no such change, when its slot has been reused or
// when it is still being written.
bool boardsim_output_change(const BoardSimState *state, uint32_t output, uint32_t back,
                            BoardSimChange *out) {
    if (output > 3 || !out) return false;
    uint64_t total = state->output_changes[output].load(std::memory_order_acquire);
    // Only the last kBoardSimEventSlots changes can still be in the ring; older ones have been
    // overwritten.
    if (back >= total || back >= static_cast<uint32_t>(kBoardSimEventSlots)) return false;
    uint64_t n = total - 1 - back;
    const BoardSimOutputEvent &event = state->output_events[output][n % kBoardSimEventSlots];
    if (event.seq.load(std::memory_order_acquire) != n + 1) return false;
    out->time_ns = event.time_ns.load(std::memory_order_relaxed);
    out->level = event.level.load(std::memory_order_relaxed);
    // A writer that took the slot over during the copy has changed seq. *out is already filled by
    // then, so callers may use it only when this returns true.
    return event.seq.load(std::memory_order_acquire) == n + 1;
}

// Works like boardsim_output_change, for texts. A text longer than the buffer is cut to size - 1
// characters, and a buffer of size 1 receives an empty string.
bool boardsim_violation_text(const BoardSimState *state, uint32_t back, char *out, size_t size) {
    if (!out || size == 0) return false;
    uint32_t total = state->violations.load(std::memory_order_acquire);
    if (back >= total || back >= static_cast<uint32_t>(kBoardSimViolationSlots)) return false;
    uint32_t n = total - 1 - back;
    uint32_t slot = n % kBoardSimViolationSlots;
    if (state->violation_seq[slot].load(std::memory_order_acquire) != n + 1) return false;
    // The bound leaves out the slot's last byte, so a text caught while being rewritten cannot
    // lead the scan past the slot.
    size_t length = strnlen(state->violation_texts[slot], kBoardSimViolationText - 1);
    if (length > size - 1) length = size - 1;
    memcpy(out, state->violation_texts[slot], length);
    out[length] = '\0';
    return state->violation_seq[slot].load(std::memory_order_acquire) == n + 1;
}

// fetch_add gives each caller its own number, even across processes. The total rises before the
// text is ready, so readers go by the slot's sequence number: 0 while the text is being written, n
// + 1 when it is complete. Text beyond the slot's size is cut.
void boardsim_record_violation(BoardSimState *state, const char *format, ...) {
    uint32_t n = state->violations.fetch_add(1, std::memory_order_acq_rel);
    uint32_t slot = n % kBoardSimViolationSlots;
    state->violation_seq[slot].store(0, std::memory_order_release);
    va_list args;
    va_start(args, format);
    vsnprintf(state->violation_texts[slot], kBoardSimViolationText, format, args);
    va_end(args);
    state->violation_seq[slot].store(n + 1, std::memory_order_release);
}

// Follows the same steps as boardsim_record_violation. The output must be 0 to 3, as it indexes
// the arrays unchecked, and the level is not compared with the previous one: the caller decides
// what counts as a change.
void boardsim_record_output_change(BoardSimState *state, uint32_t output, uint32_t level) {
    uint64_t n = state->output_changes[output].fetch_add(1, std::memory_order_acq_rel);
    BoardSimOutputEvent &event = state->output_events[output][n % kBoardSimEventSlots];
    event.seq.store(0, std::memory_order_release);
    event.time_ns.store(boardsim_now_ns(), std::memory_order_relaxed);
    event.level.store(level, std::memory_order_relaxed);
    event.seq.store(n + 1, std::memory_order_release);
}

// The monotonic clock is shared by the processes of one machine and does not jump when the wall
// clock is set, so times stored by one process can be compared in another. 12 s and 5 ns give
// 12000000005.
uint64_t boardsim_now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Spins on the clock instead of sleeping, since a sleep can overrun a short delay by far more than
// the delay itself. It keeps a processor busy for the whole time.
void boardsim_busy_wait_ns(uint32_t ns) {
    if (ns == 0) return;
    uint64_t until = boardsim_now_ns() + ns;
    while (boardsim_now_ns() < until) {
    }
}

bool boardsim_parse_bus_ns(const char *text, uint32_t *out) {
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so
    // the first character must be a digit.
    if (!text || *text < '0' || *text > '9') return false;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success. The test below also
    // refuses trailing text: "250" is accepted, "250ns" is not, and *out stays as it was on a
    // refusal.
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > kBoardSimMaxBusNs) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

namespace {

void print_setting(FILE *out, const char *name, uint32_t value) {
    if (value == ~0u)
        fprintf(out, " %s -", name);
    else
        fprintf(out, " %s %u", name, value);
}

}  // namespace

void boardsim_state_print(const BoardSimState *state, FILE *out) {
    // Every field is read on its own, so while a simulation runs the summary is not a snapshot of
    // one moment.
    auto load = [](const auto &field) { return field.load(std::memory_order_relaxed); };

    fprintf(out, "adc:");
    for (const auto &reading : state->readings) fprintf(out, " %u", load(reading));
    fprintf(out, "\ninputs:");
    for (const auto &level : state->inputs) fprintf(out, " %u", load(level));
    fprintf(out, "\noutputs:");
    for (const auto &level : state->outputs) fprintf(out, " %u", load(level));
    fprintf(out, "\nbus time: spi %u ns, gpio %u ns%s\n", load(state->spi_transfer_ns), load(state->gpio_ioctl_ns),
            load(state->output_hold) ? "; output writes held" : "");

    uint32_t missing = load(state->missing);
    fprintf(out, "faults: missing");
    if (!missing) fprintf(out, " none");
    // One bit per device, bit 0 first: a value of 5 lists converter 0 and the GPIO chip.
    for (uint32_t device = 0; device < 3; device++)
        if (missing & (1u << device)) fprintf(out, " %s", boardsim_device_path(device));
    for (int device = 0; device < 2; device++) {
        // The sign chooses the meaning: negative fails every transfer, a positive number is how
        // many of the next ones fail, and 0 is off.
        int32_t fail = load(state->spi_fail[device]);
        if (fail < 0)
            fprintf(out, "; spi-error%d always", device);
        else if (fail > 0)
            fprintf(out, "; spi-error%d next %d", device, fail);
        else
            fprintf(out, "; spi-error%d off", device);
    }
    uint64_t failing = load(state->line_request_fail);
    fprintf(out, "; line-request-fail");
    if (!failing) fprintf(out, " none");
    for (int line = 0; line < kBoardSimMaxLine; line++)
        if (failing & (uint64_t{1} << line)) fprintf(out, " %d", line);
    fprintf(out, "; junk0 0x%02x; junk1 0x%02x", load(state->rx_junk[0]), load(state->rx_junk[1]));
    for (int device = 0; device < 2; device++) {
        uint32_t settings = load(state->spi_setting_fail[device]);
        fprintf(out, "; spi-setting%d", device);
        if (!settings) fprintf(out, " off");
        if (settings & kBoardSimFailMode) fprintf(out, " mode");
        if (settings & kBoardSimFailBits) fprintf(out, " bits");
        if (settings & kBoardSimFailSpeed) fprintf(out, " speed");
    }
    fprintf(out, "\n");

    for (uint32_t device = 0; device < 2; device++) {
        uint8_t frame[3];
        boardsim_last_frame(state, device, frame);
        fprintf(out, "%s: opens %u closes %u open-failures %u", boardsim_device_path(device),
                load(state->opens[device]), load(state->closes[device]), load(state->open_failures[device]));
        print_setting(out, "mode", load(state->spi_mode[device]));
        print_setting(out, "bits", load(state->spi_bits[device]));
        print_setting(out, "speed", load(state->spi_speed[device]));
        fprintf(out, " transfers %llu failed %llu last-frame %02x %02x %02x\n",
                static_cast<unsigned long long>(load(state->transfers[device])),
                static_cast<unsigned long long>(load(state->transfer_failures[device])), frame[0], frame[1],
                frame[2]);
    }
    fprintf(out, "%s: opens %u closes %u open-failures %u\n", boardsim_device_path(BOARDSIM_CHIP),
            load(state->opens[BOARDSIM_CHIP]), load(state->closes[BOARDSIM_CHIP]),
            load(state->open_failures[BOARDSIM_CHIP]));
    fprintf(out, "line-handles: opened %u closed %u\n", load(state->opens[BOARDSIM_LINES]),
            load(state->closes[BOARDSIM_LINES]));
    for (int i = 0; i < 4; i++) {
        // Two indexes are in play: levels, writes and changes are kept per output 0 to 3, requests
        // and flags per GPIO line number.
        uint32_t line = kBoardSimOutputLines[i];
        fprintf(out, "output %d (line %u): level %u requests %u failed-requests %u flags 0x%02x writes %llu changes %llu\n",
                i, line, load(state->outputs[i]), load(state->line_requests[line]),
                load(state->line_request_failures[line]), load(state->line_flags[line]),
                static_cast<unsigned long long>(load(state->output_writes[i])),
                static_cast<unsigned long long>(load(state->output_changes[i])));
    }
    for (int i = 0; i < 4; i++) {
        uint32_t line = kBoardSimInputLines[i];
        fprintf(out, "input %d (line %u): level %u requests %u failed-requests %u flags 0x%02x reads %llu\n", i,
                line, load(state->inputs[i]), load(state->line_requests[line]),
                load(state->line_request_failures[line]), load(state->line_flags[line]),
                static_cast<unsigned long long>(load(state->input_reads[i])));
    }
    fprintf(out, "channel-reads:");
    for (const auto &reads : state->channel_reads)
        fprintf(out, " %llu", static_cast<unsigned long long>(load(reads)));
    fprintf(out, "\n");

    uint32_t violations = state->violations.load(std::memory_order_acquire);
    fprintf(out, "violations: %u\n", violations);
    char text[kBoardSimViolationText];
    // Goes from the oldest kept violation to the newest. The test comes before the decrement, so
    // the body sees kBoardSimViolationSlots - 1 down to 0; with two violations recorded, just 1
    // and 0 print.
    for (uint32_t back = kBoardSimViolationSlots; back-- > 0;)
        if (boardsim_violation_text(state, back, text, sizeof text)) fprintf(out, "  %s\n", text);
}
