// `talvik-boardsim replay` (see boardsim_cli.h and boardsim_replay.h): a capture decoded
// with the agent's own codec becomes a replay file beside the state file, armed to start
// after a lead-in that fills the agent's averaging windows with the capture's first
// readings; the simulator in the agent's process plays it; afterwards the simulator's log
// of the agent's sweeps says which capture sweep each read, and --record writes that as a
// capture of its own (what the agent read, at the times it read it).
//
// Single-threaded; the stop flag is set from signal handlers.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "boardsim/boardsim_cli.h"
#include "boardsim/boardsim_replay.h"
#include "capture/capture_format.h"
#include "util/text.h"

namespace {

constexpr uint32_t kDefaultLeadInMs = 1000;
constexpr uint32_t kMaxLeadInMs = 60000;
constexpr double kDefaultWaitAgentS = 10;
// How long past its last sweep a replay keeps playing before it is stopped.
constexpr uint64_t kTailNs = 100000000;

std::atomic<bool> stop_requested{false};
void handle_stop(int) { stop_requested.store(true); }

// A decoded capture that releases its arrays.
struct OwnedCapture {
    Capture record{};
    ~OwnedCapture() { capture_release(&record); }
};

bool read_whole(const char *path, std::string *out) {
    FILE *file = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    if (!file) return false;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) out->append(buffer, got);
    const bool ok = !ferror(file);
    if (file != stdin) fclose(file);
    return ok;
}

// Every read of the board the agent has made so far (transfers and input reads).
uint64_t board_reads(const BoardSimState *state) {
    uint64_t total = state->transfers[0].load() + state->transfers[1].load();
    for (const auto &reads : state->input_reads) total += reads.load();
    return total;
}

// Waits until the agent reads the board (its reads counted in the state go up). false
// when it does not within `seconds` or a stop was asked for.
bool wait_for_agent(const BoardSimState *state, double seconds) {
    const uint64_t before = board_reads(state);
    const uint64_t deadline = boardsim_now_ns() + static_cast<uint64_t>(seconds * 1e9);
    while (boardsim_now_ns() < deadline && !stop_requested.load()) {
        if (board_reads(state) != before) return true;
        timespec pause{0, 10000000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// Sleeps until monotonic `until_ns` or a stop.
void sleep_until(uint64_t until_ns) {
    while (!stop_requested.load()) {
        const uint64_t now = boardsim_now_ns();
        if (now >= until_ns) return;
        const uint64_t left = std::min<uint64_t>(until_ns - now, 50000000);
        timespec pause{0, static_cast<long>(left)};
        nanosleep(&pause, nullptr);
    }
}

// The median time from one sweep to the next, in microseconds (0 for one sweep).
uint32_t median_step_us(const Capture &capture) {
    if (capture.sweep_count < 2) return 0;
    std::vector<uint32_t> steps(capture.sweep_count - 1);
    for (uint32_t i = 1; i < capture.sweep_count; i++) steps[i - 1] = capture.sweep_time_us[i] - capture.sweep_time_us[i - 1];
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    return steps[steps.size() / 2];
}

// Writes the replay file for `capture` at `path` (through a temporary file renamed over
// it, so a simulator that still maps an earlier one keeps it whole). false with errno set.
bool write_replay(const Capture &capture, const std::string &path, uint32_t log_capacity) {
    uint32_t channel_mask = 0, input_mask = 0;
    for (uint32_t c = 0; c < capture.channel_count; c++) channel_mask |= 1u << capture.channels[c].id;
    for (uint32_t i = 0; i < capture.input_count; i++) input_mask |= 1u << capture.inputs[i].id;
    const size_t size = boardsim_replay_size(capture.sweep_count, capture.channel_count, capture.input_count,
                                             log_capacity);
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    void *memory = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0)
        memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int saved = errno;
    close(fd);
    BoardSimReplayHeader *replay = memory == MAP_FAILED ? nullptr
                                                        : boardsim_replay_init(memory, size, capture.sweep_count,
                                                                               channel_mask, input_mask, log_capacity);
    if (replay) {
        memcpy(boardsim_replay_times(replay), capture.sweep_time_us, capture.sweep_count * sizeof(uint32_t));
        for (uint32_t c = 0; c < capture.channel_count; c++)
            memcpy(boardsim_replay_readings(replay, capture.channels[c].id), capture.channels[c].raw,
                   capture.sweep_count * sizeof(int16_t));
        for (uint32_t i = 0; i < capture.input_count; i++) {
            // The logical state recorded, back to the line's level through the inversion then.
            const CaptureInput &input = capture.inputs[i];
            int8_t *levels = boardsim_replay_levels(replay, input.id);
            for (uint32_t s = 0; s < capture.sweep_count; s++)
                levels[s] = input.state[s] < 0 ? -1 : static_cast<int8_t>(input.state[s] ^ (input.invert_logic ? 1 : 0));
        }
    }
    if (memory != MAP_FAILED) munmap(memory, size);
    if (!replay || rename(temp.c_str(), path.c_str()) != 0) {
        saved = replay ? errno : (saved ? saved : EINVAL);
        unlink(temp.c_str());
        errno = saved;
        return false;
    }
    return true;
}

// Sets the board to the capture's first readings and levels, as the lead-in plays them.
void preset_board(BoardSimState *state, const Capture &capture) {
    for (uint32_t c = 0; c < capture.channel_count; c++) {
        const CaptureChannel &channel = capture.channels[c];
        for (uint32_t s = 0; s < capture.sweep_count; s++) {
            if (channel.raw[s] < 0) continue;
            state->readings[channel.id].store(static_cast<uint32_t>(channel.raw[s]));
            break;
        }
    }
    for (uint32_t i = 0; i < capture.input_count; i++) {
        const CaptureInput &input = capture.inputs[i];
        for (uint32_t s = 0; s < capture.sweep_count; s++) {
            if (input.state[s] < 0) continue;
            state->inputs[input.id].store(static_cast<uint32_t>(input.state[s] ^ (input.invert_logic ? 1 : 0)));
            break;
        }
    }
}

// How the agent's sweeps followed the capture's, from the simulator's log.
struct Followed {
    uint32_t agent_sweeps = 0;  // sweeps of the agent during the replay
    uint32_t read = 0;          // capture sweeps read by at least one of them
    uint32_t repeated = 0;      // agent sweeps that read a capture sweep read before
    int64_t late_min_us = 0, late_max_us = 0;  // how long after its capture sweep's time each began
    int64_t first_us = 0;       // how long after sweep 0 played the first of them began
};

Followed follow(BoardSimReplayHeader *replay, uint64_t start_ns) {
    Followed f;
    const uint32_t count = std::min(replay->log_count.load(std::memory_order_acquire), replay->log_capacity);
    const BoardSimReplayRead *log = boardsim_replay_log(replay);
    const uint32_t *times = boardsim_replay_times(replay);
    std::vector<bool> seen(replay->sweep_count, false);
    f.agent_sweeps = count;
    if (count) f.first_us = static_cast<int64_t>(log[0].time_ns - start_ns) / 1000;
    for (uint32_t k = 0; k < count; k++) {
        const uint32_t sweep = static_cast<uint32_t>(log[k].sweep);
        if (sweep >= replay->sweep_count) continue;
        if (seen[sweep]) f.repeated++;
        else f.read++;
        seen[sweep] = true;
        const int64_t late = static_cast<int64_t>(log[k].time_ns - start_ns) / 1000 - times[sweep];
        if (k == 0 || late < f.late_min_us) f.late_min_us = late;
        if (k == 0 || late > f.late_max_us) f.late_max_us = late;
    }
    return f;
}

// The capture the agent read: one sweep per sweep of the agent in the log, at its time,
// with the readings and states of the capture sweep it read; the triggers at the first of
// its sweeps that read their sweeps or a later one. Its id is the capture's with "-replay".
bool write_record(const Capture &capture, BoardSimReplayHeader *replay, const char *path) {
    const uint32_t count = std::min(replay->log_count.load(std::memory_order_acquire), replay->log_capacity);
    const BoardSimReplayRead *log = boardsim_replay_log(replay);
    if (count == 0) return false;
    OwnedCapture played;
    Capture &r = played.record;
    r = capture;
    r.sweep_time_us = nullptr;
    for (uint32_t c = 0; c < r.channel_count; c++) r.channels[c].raw = nullptr;
    for (uint32_t i = 0; i < r.input_count; i++) r.inputs[i].state = nullptr;
    if (!capture_allocate(&r, count)) return false;
    std::string id = std::string(capture.id) + "-replay";
    text_copy(r.id, id.size() <= kCaptureIdMaxLength ? id.c_str() : id.substr(id.size() - kCaptureIdMaxLength).c_str());
    // Wall-clock microseconds of a monotonic time, from one reading of both clocks.
    timespec wall{}, mono{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const int64_t wall_minus_mono_us = (static_cast<int64_t>(wall.tv_sec) - mono.tv_sec) * 1000000 +
                                       (wall.tv_nsec - mono.tv_nsec) / 1000;
    for (uint32_t k = 0; k < count; k++) {
        const uint32_t s = static_cast<uint32_t>(log[k].sweep);
        r.sweep_time_us[k] = static_cast<uint32_t>((log[k].time_ns - log[0].time_ns) / 1000);
        for (uint32_t c = 0; c < r.channel_count; c++) r.channels[c].raw[k] = capture.channels[c].raw[s];
        for (uint32_t i = 0; i < r.input_count; i++) r.inputs[i].state[k] = capture.inputs[i].state[s];
    }
    r.trigger_count = 0;
    for (uint32_t t = 0; t < capture.trigger_count; t++) {
        uint32_t k = 0;
        while (k < count && static_cast<uint32_t>(log[k].sweep) < capture.triggers[t].sweep) k++;
        if (k == count) continue;
        r.triggers[r.trigger_count] = capture.triggers[t];
        r.triggers[r.trigger_count++].sweep = k;
    }
    if (r.trigger_count == 0) {
        r.triggers[0] = CaptureTrigger{};
        r.triggers[0].kind = CaptureTriggerKind::request;
        text_copy(r.triggers[0].request.id, "replay");
        r.trigger_count = 1;
    }
    r.trigger_time_us = static_cast<int64_t>(log[r.triggers[0].sweep].time_ns / 1000) + wall_minus_mono_us;
    r.timestamp = wall.tv_sec;
    size_t length = 0;
    char *body = capture_encode(&r, &length);
    if (!body) return false;
    FILE *out = fopen(path, "wb");
    bool ok = out && fwrite(body, 1, length, out) == length;
    if (out) ok = fclose(out) == 0 && ok;
    free(body);
    return ok;
}

struct ReplayOptions {
    const char *capture = nullptr;
    const char *record = nullptr;
    long lead_in_ms = -1;  // -1: chosen from the capture
    double wait_agent_s = kDefaultWaitAgentS;
};

int parse_options(int argc, char **argv, ReplayOptions *options) {
    for (int i = 0; i < argc; i++) {
        char *end = nullptr;
        if (strcmp(argv[i], "--lead-in") == 0 && i + 1 < argc) {
            options->lead_in_ms = strtol(argv[++i], &end, 10);
            if (*end || options->lead_in_ms < 0 || options->lead_in_ms > static_cast<long>(kMaxLeadInMs))
                return boardsim_usage_error("replay: --lead-in is 0-%s ms", "60000");
        } else if (strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
            options->record = argv[++i];
        } else if (strcmp(argv[i], "--wait-agent") == 0 && i + 1 < argc) {
            options->wait_agent_s = strtod(argv[++i], &end);
            if (*end || !(options->wait_agent_s > 0) || options->wait_agent_s > 3600)
                return boardsim_usage_error("replay: --wait-agent is 0-3600 seconds%s");
        } else if (argv[i][0] == '-' && argv[i][1] == '-') {
            return boardsim_usage_error("replay: unknown option or missing value: %s", argv[i]);
        } else if (!options->capture) {
            options->capture = argv[i];
        } else {
            return boardsim_usage_error("replay: unexpected argument %s", argv[i]);
        }
    }
    if (!options->capture) return boardsim_usage_error("replay CAPTURE: which capture?%s");
    return kBoardSimExitOk;
}

int fail(const char *format, const char *detail) {
    fprintf(stderr, "talvik-boardsim replay: ");
    fprintf(stderr, format, detail);
    fputc('\n', stderr);
    return kBoardSimExitReplay;
}

}  // namespace

int boardsim_cli_replay(BoardSimState *state, const char *state_path, int argc, char **argv) {
    ReplayOptions options;
    if (int usage = parse_options(argc, argv, &options); usage != kBoardSimExitOk) return usage;
    std::string body;
    if (!read_whole(options.capture, &body)) return fail("cannot read %s", options.capture);
    OwnedCapture capture;
    char reason[256];
    if (capture_decode(body.data(), body.size(), &capture.record, reason, sizeof reason) != 0)
        return fail("not a capture: %s", reason);
    const Capture &c = capture.record;

    struct sigaction action {};
    action.sa_handler = handle_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // Beside the state file, named absolutely: the agent runs elsewhere (in a sandbox).
    char *absolute = realpath(state_path, nullptr);
    if (!absolute) return fail("cannot find the state file: %s", strerror(errno));
    const std::string replay_path = std::string(absolute) + ".replay";
    free(absolute);
    // Room for the agent sweeping twice as often as the capture did, and then some.
    const uint32_t log_capacity = 2 * c.sweep_count + 1000;
    if (!write_replay(c, replay_path, log_capacity)) return fail("cannot write the replay file: %s", strerror(errno));
    if (!wait_for_agent(state, options.wait_agent_s))
        return fail("no agent reads the board of %s (start it on the simulator first)", state_path);

    // The lead-in fills the agent's averaging windows with the first readings: at least
    // twice the longest window of the capture.
    const uint32_t step_us = median_step_us(c);
    uint64_t lead_in_ms = kDefaultLeadInMs;
    for (uint32_t ch = 0; ch < c.channel_count; ch++)
        lead_in_ms = std::max<uint64_t>(lead_in_ms, 2ull * c.channels[ch].avg_samples * step_us / 1000);
    if (options.lead_in_ms >= 0) lead_in_ms = static_cast<uint64_t>(options.lead_in_ms);
    preset_board(state, c);
    const uint64_t start_ns = boardsim_now_ns() + lead_in_ms * 1000000;
    if (!boardsim_replay_arm(state, replay_path.c_str(), start_ns)) return fail("the replay file's path is too long: %s", replay_path.c_str());
    const uint32_t length_us = c.sweep_time_us[c.sweep_count - 1];
    const uint32_t trigger_us = c.sweep_time_us[c.triggers[0].sweep];
    printf("Replaying capture %s of board \"%s\": %u sweeps over %.6f s, its first trigger at %.6f s; sweep 0 plays "
           "at monotonic %llu ns, after a lead-in of %llu ms\n",
           c.id, c.board, c.sweep_count, length_us / 1e6, trigger_us / 1e6, static_cast<unsigned long long>(start_ns),
           static_cast<unsigned long long>(lead_in_ms));
    fflush(stdout);
    sleep_until(start_ns + uint64_t{length_us} * 1000 + kTailNs);
    boardsim_replay_stop(state);
    const bool stopped_early = stop_requested.load();

    BoardSimReplayHeader *replay = boardsim_replay_map(replay_path.c_str());
    if (!replay) return fail("cannot read the replay's log: %s", strerror(errno));
    const Followed f = follow(replay, start_ns);
    printf("%s: the agent swept %u times and read %u of the %u sweeps (%u not read, %u read twice or more); each of "
           "its sweeps began %lld to %lld us after the capture sweep it read, the first %lld us after sweep 0 played\n",
           stopped_early ? "Stopped early" : "Replayed", f.agent_sweeps, f.read, c.sweep_count, c.sweep_count - f.read,
           f.repeated, static_cast<long long>(f.late_min_us), static_cast<long long>(f.late_max_us),
           static_cast<long long>(f.first_us));
    int status = f.agent_sweeps ? kBoardSimExitOk : kBoardSimExitReplay;
    if (options.record) {
        if (write_record(c, replay, options.record))
            printf("What the agent read: %s\n", options.record);
        else
            status = fail("cannot write %s", options.record);
    }
    boardsim_replay_unmap(replay);
    return status;
}
