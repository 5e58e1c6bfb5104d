// talvik-boardsim: the board simulator's control program. Creates and resets state files
// and reads or changes the emulated board while an agent runs on it, for a person at a
// terminal and for scripts. Single-threaded; every change is one atomic store into the
// shared state, seen by the simulator at the agent's next ioctl.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "boardsim/boardsim_cli.h"
#include "boardsim/boardsim_client.h"

namespace {

// Local names for the shared exit statuses. Scripts tell outcomes apart by these numbers, and
// kUsage spells them out as text, so a changed value has to be changed there too.
constexpr int kExitOk = kBoardSimExitOk;
constexpr int kExitState = kBoardSimExitState;
constexpr int kExitUsage = kBoardSimExitUsage;
constexpr int kExitViolations = kBoardSimExitViolations;
constexpr int kExitTimeout = kBoardSimExitTimeout;

// Written verbatim with fputs, to stdout, when help is asked for. The ranges and defaults quoted
// here are repeated as literals in the parse_number calls and their messages below, so the three
// must change together.
constexpr const char *kUsage =
    "Usage: talvik-boardsim [--state PATH] COMMAND [ARGUMENTS]\n"
    "\n"
    "Drives the emulated board of the talvik board simulator (libtalvik-boardsim.so,\n"
    "loaded into the agent with LD_PRELOAD). The board lives in a state file: PATH, or\n"
    "else the file named by TALVIK_BOARDSIM_STATE, the variable the simulator reads too.\n"
    "\n"
    "Commands:\n"
    "  create                    create the state file with the defaults (readings,\n"
    "                            inputs and outputs 0, no faults, counters 0), or reset\n"
    "                            an existing one in place\n"
    "  reset                     reset an existing state file in place\n"
    "  show                      print the board, the faults, the counters and the\n"
    "                            last violations\n"
    "  set-adc CH VALUE          converter reading of ADC channel CH (0-15, or all)\n"
    "                            to VALUE (0-1023)\n"
    "  get-adc CH                print the reading of ADC channel CH\n"
    "  set-input N LEVEL         level of digital input N (0-3 = lines 27, 17, 4, 5)\n"
    "                            to LEVEL (0 or 1)\n"
    "  get-input N               print the level of digital input N\n"
    "  get-output N              print the level of digital output N (0-3 = lines\n"
    "                            24, 16, 20, 21)\n"
    "  outputs                   print the levels of the four outputs\n"
    "  events N                  print the recent level changes of output N, oldest\n"
    "                            first, as \"MONOTONIC_NS LEVEL\" (and the gap to the\n"
    "                            previous change in ms)\n"
    "  wait-output N LEVEL [MS]  wait until output N has LEVEL, at most MS ms (default\n"
    "                            5000)\n"
    "  fault missing DEVICE on|off\n"
    "                            make DEVICE (spidev0.0, spidev0.1 or gpiochip0) missing:\n"
    "                            opening it fails with ENOENT\n"
    "  fault spi-error CONV always|off|COUNT\n"
    "                            transfers on converter CONV (0 or 1) fail with EIO:\n"
    "                            every one, none, or the next COUNT\n"
    "  fault line-request LINE on|off\n"
    "                            requesting line offset LINE fails with EBUSY\n"
    "  fault junk CONV MASK      converter CONV answers MASK (0-255) in received byte 0\n"
    "                            and MASK's bits 7-2 in byte 1 (0 = clean frames)\n"
    "  fault spi-setting CONV mode|bits|speed|off\n"
    "                            setting the SPI mode, bits per word or speed of\n"
    "                            converter CONV fails with EINVAL (off: none fails)\n"
    "  timing [spi NS] [gpio NS] bus time: one SPI transfer holds the agent NS\n"
    "                            nanoseconds (24000 models the board at 1 MHz), one\n"
    "                            GPIO line-value ioctl NS; without arguments, print\n"
    "                            both. TALVIK_BOARDSIM_SPI_TRANSFER_NS and\n"
    "                            TALVIK_BOARDSIM_GPIO_IOCTL_NS set them when the agent\n"
    "                            opens its devices\n"
    "  clear-faults              remove every injected fault\n"
    "  violations                print the number of protocol violations and the last\n"
    "                            texts\n"
    "  replay CAPTURE [--lead-in MS] [--record FILE] [--wait-agent SECONDS]\n"
    "                            play a capture (a file saved with `talvikctl capture\n"
    "                            save`; - reads standard input) into the board at its\n"
    "                            recorded times: each sweep of the agent reads the\n"
    "                            capture's sweep of that moment, for every channel and\n"
    "                            input the capture holds (a reading the capture lacks\n"
    "                            fails the transfer). Waits until the agent reads the\n"
    "                            board (at most --wait-agent, default 10 s), holds the\n"
    "                            first readings for the lead-in (default 1000 ms, or two\n"
    "                            of the longest averaging window), plays, keeps the last\n"
    "                            readings, and says how the agent's sweeps followed the\n"
    "                            capture's. --record FILE writes what the agent read, at\n"
    "                            the times it read it, as a capture\n"
    "  --help                    print this text\n"
    "\n"
    "Exit status: 0 success; 1 the state file cannot be created or used; 2 usage\n"
    "error; 3 violations found (violations); 4 time-out (wait-output); 5 the capture\n"
    "could not be played (replay).\n";

// Passes `detail` as the single argument of `format`, so a format needs exactly one %s. Messages
// with nothing to fill in end in %s for that reason. Returns the usage status, which lets callers
// report and leave in one statement.
int usage_error(const char *format, const char *detail = "") { return boardsim_usage_error(format, detail); }

// Parses a whole number within [low, high]: decimal, or in C notation (0x1F) for base 0.
bool parse_number(const char *text, long low, long high, long *out, int base = 10) {
    // An empty word must be turned away here: strtol would return 0 with `end` at the terminator,
    // and it would pass below as a valid 0.
    if (!text || !*text) return false;
    char *end = nullptr;
    // strtol sets errno on overflow but doesn't clear it on success, so a value left by an earlier
    // call would make a good number look out of range.
    errno = 0;
    long value = strtol(text, &end, base);
    // Refuses overflow, trailing characters ("12x") and values outside the bounds: with 0-1023,
    // "1023" passes and "1024" fails. `*out` is written only after this test, so a caller's preset
    // value survives a failure.
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    *out = value;
    return true;
}

// Accepts exactly "on" and "off", in lower case. `*on` is left untouched for anything else, null
// included.
bool parse_on_off(const char *text, bool *on) {
    if (!text) return false;
    if (strcmp(text, "on") == 0) {
        *on = true;
        return true;
    }
    if (strcmp(text, "off") == 0) {
        *on = false;
        return true;
    }
    return false;
}

// The device named on the command line, with or without "/dev/"; -1 if none.
int parse_device(const char *text) {
    if (!text) return -1;
    // Steps over the five characters of "/dev/". The loop skips the same number in each device
    // path, so "/dev/spidev0.0" and "spidev0.0" both compare as "spidev0.0". The index returned
    // doubles as the device's bit number in `missing`.
    if (strncmp(text, "/dev/", 5) == 0) text += 5;
    for (uint32_t device = 0; device < 3; device++)
        if (strcmp(text, boardsim_device_path(device) + 5) == 0) return static_cast<int>(device);
    return -1;
}

// `argv` starts at the fault's kind, so a complete fault command has argc 3. Each branch checks
// its count and words before it touches the state, so a usage error leaves the faults as they
// were.
int run_fault(BoardSimState *state, int argc, char **argv) {
    if (argc < 1) return usage_error("fault: which fault?%s");
    const char *kind = argv[0];
    long number = 0;
    bool on = false;
    if (strcmp(kind, "missing") == 0) {
        // A wrong argument count becomes device -1, and the test below then stops at `device < 0`
        // before it reads argv[2].
        int device = argc == 3 ? parse_device(argv[1]) : -1;
        if (device < 0 || !parse_on_off(argv[2], &on))
            return usage_error("fault missing DEVICE on|off: DEVICE is spidev0.0, spidev0.1 or gpiochip0%s");
        // The atomic OR and AND change one device's bit and keep the others. Device 2 has bit 1u
        // << 2 = 4: "on" turns a mask of 1 into 5, and "off" turns it back into 1.
        if (on)
            state->missing.fetch_or(1u << device);
        else
            state->missing.fetch_and(~(1u << device));
        return kExitOk;
    }
    if (strcmp(kind, "spi-error") == 0) {
        if (argc != 3 || !parse_number(argv[1], 0, 1, &number))
            return usage_error("fault spi-error CONV always|off|COUNT: CONV is 0 or 1%s");
        // One signed number carries the three settings: -1 for always, 0 for off, and a positive
        // count of transfers. The parser's upper limit, 2147483647, is the largest int32_t, so the
        // cast on storing keeps the value.
        long count = 0;
        if (strcmp(argv[2], "always") == 0)
            count = -1;
        else if (strcmp(argv[2], "off") == 0)
            count = 0;
        else if (!parse_number(argv[2], 1, 2147483647, &count))
            return usage_error("fault spi-error: '%s' is not always, off or a count", argv[2]);
        state->spi_fail[number].store(static_cast<int32_t>(count));
        return kExitOk;
    }
    if (strcmp(kind, "line-request") == 0) {
        if (argc != 3 || !parse_number(argv[1], 0, kBoardSimMaxLine - 1, &number) || !parse_on_off(argv[2], &on))
            return usage_error("fault line-request LINE on|off: LINE is a line offset 0-63%s");
        uint64_t bit = uint64_t{1} << number;
        if (on)
            state->line_request_fail.fetch_or(bit);
        else
            state->line_request_fail.fetch_and(~bit);
        return kExitOk;
    }
    if (strcmp(kind, "junk") == 0) {
        long mask = 0;
        // The mask is parsed with base 0, so "252" and "0xFC" mean the same. A leading zero
        // selects octal under that base: "010" is 8.
        if (argc != 3 || !parse_number(argv[1], 0, 1, &number) || !parse_number(argv[2], 0, 255, &mask, 0))
            return usage_error("fault junk CONV MASK: CONV is 0 or 1, MASK 0-255%s");
        // Replaces the earlier mask rather than adding to it, so storing 0 is what switches the
        // fault off.
        state->rx_junk[number].store(static_cast<uint32_t>(mask));
        return kExitOk;
    }
    if (strcmp(kind, "spi-setting") == 0) {
        // Indexed like the bits of spi_setting_fail.
        static constexpr const char *kSettings[3] = {"mode", "bits", "speed"};
        if (argc != 3 || !parse_number(argv[1], 0, 1, &number))
            return usage_error("fault spi-setting CONV mode|bits|speed|off: CONV is 0 or 1%s");
        if (strcmp(argv[2], "off") == 0) {
            // "off" drops the converter's three setting faults together; there is no word for
            // removing just one of them.
            state->spi_setting_fail[number].store(0);
            return kExitOk;
        }
        for (uint32_t bit = 0; bit < 3; bit++) {
            if (strcmp(argv[2], kSettings[bit]) == 0) {
                // Faults add up over several calls: "mode" and later "speed" leave bits 0 and 2
                // set, which is 1 + 4 = 5.
                state->spi_setting_fail[number].fetch_or(1u << bit);
                return kExitOk;
            }
        }
        return usage_error("fault spi-setting: '%s' is not mode, bits, speed or off", argv[2]);
    }
    return usage_error("fault: unknown fault '%s'", kind);
}

// Gathers the changes newest first, as boardsim_output_change is asked for them by how far back
// they lie, then prints the array backwards to get the oldest first.
int run_events(const BoardSimState *state, long output) {
    BoardSimChange changes[kBoardSimEventSlots];
    int count = 0;
    // Stops at the first position that yields no change, or when the array is full. `count` then
    // is the number of filled entries, and 0 prints nothing.
    while (count < kBoardSimEventSlots &&
           boardsim_output_change(state, static_cast<uint32_t>(output), static_cast<uint32_t>(count), &changes[count]))
        count++;
    for (int i = count - 1; i >= 0; i--) {
        printf("%llu %u", static_cast<unsigned long long>(changes[i].time_ns), changes[i].level);
        // The entry after i is the change before it in time, so the gap is entry i minus entry i +
        // 1; 1500000 ns prints as "+1.500 ms". The oldest entry has no predecessor here and gets
        // no gap.
        if (i + 1 < count)
            printf(" +%.3f ms", static_cast<double>(changes[i].time_ns - changes[i + 1].time_ns) / 1e6);
        printf("\n");
    }
    return kExitOk;
}

int run_wait_output(const BoardSimState *state, long output, long level, long timeout_ms) {
    // Widened before multiplying: the default of 5000 ms is already 5000000000 ns, more than 32
    // bits hold.
    uint64_t deadline = boardsim_now_ns() + static_cast<uint64_t>(timeout_ms) * 1000000u;
    for (;;) {
        // The level is tested before the deadline, so an MS of 0 still makes one check and
        // succeeds if the output is already there.
        if (state->outputs[output].load() == static_cast<uint32_t>(level)) return kExitOk;
        if (boardsim_now_ns() >= deadline) {
            fprintf(stderr, "talvik-boardsim: output %ld did not reach level %ld within %ld ms\n", output, level,
                    timeout_ms);
            return kExitTimeout;
        }
        // Polls about once a millisecond. A sleep cut short by a signal does no harm, since the
        // loop goes back to the level and the clock rather than counting sleeps.
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// timing [spi NS] [gpio NS]: sets the bus times given, or prints both.
int run_timing(BoardSimState *state, int argc, char **argv) {
    if (argc == 0) {
        printf("spi %u\ngpio %u\n", state->spi_transfer_ns.load(), state->gpio_ioctl_ns.load());
        return kExitOk;
    }
    // Starts from the current values, so a bus that isn't named is stored back as it was. The
    // pairs are applied to these copies first: "spi 24000 gpio x" fails on its second pair and
    // changes neither time.
    uint32_t spi = state->spi_transfer_ns.load();
    uint32_t gpio = state->gpio_ioctl_ns.load();
    // An odd count means a name without its NS. Refusing it here also keeps argv[i + 1] within
    // bounds in the loop.
    if (argc % 2 != 0) return usage_error("timing [spi NS] [gpio NS]: NS is 0-1000000000%s");
    for (int i = 0; i < argc; i += 2) {
        // An unknown name yields null and ends in the usage error. When a name is given twice, the
        // later pair overwrites the earlier.
        uint32_t *target = strcmp(argv[i], "spi") == 0 ? &spi : strcmp(argv[i], "gpio") == 0 ? &gpio : nullptr;
        if (!target || !boardsim_parse_bus_ns(argv[i + 1], target))
            return usage_error("timing [spi NS] [gpio NS]: NS is 0-1000000000%s");
    }
    state->spi_transfer_ns.store(spi);
    state->gpio_ioctl_ns.store(gpio);
    return kExitOk;
}

int run_violations(const BoardSimState *state) {
    // Read once, so that the number printed and the exit status agree even if the agent causes
    // another violation in between.
    uint32_t count = state->violations.load();
    printf("%u\n", count);
    char text[kBoardSimViolationText];
    // Counts down to 0, so the text furthest back comes first. The comparison uses the value
    // before the decrement, which lets an unsigned counter reach 0 and stop. Positions without a
    // text are skipped.
    for (uint32_t back = kBoardSimViolationSlots; back-- > 0;)
        if (boardsim_violation_text(state, back, text, sizeof text)) printf("%s\n", text);
    return count ? kExitViolations : kExitOk;
}

// Runs a command on an attached state.
int run_command(BoardSimState *state, const char *command, int argc, char **argv) {
    // `c` holds the default wait of wait-output, 5000 ms, and is overwritten only when a third
    // argument is given.
    long a = 0, b = 0, c = 5000;
    // Commands without arguments test argc in the condition itself, so `reset now` matches no
    // branch and ends at the usage error at the bottom.
    if (strcmp(command, "reset") == 0 && argc == 0) {
        boardsim_state_reset(state);
        return kExitOk;
    }
    if (strcmp(command, "show") == 0 && argc == 0) {
        boardsim_state_print(state, stdout);
        return kExitOk;
    }
    if (strcmp(command, "set-adc") == 0) {
        bool all = argc == 2 && strcmp(argv[0], "all") == 0;
        // With "all" the channel isn't parsed. Both words are checked before the first store, so a
        // bad VALUE changes no channel.
        if (argc != 2 || (!all && !parse_number(argv[0], 0, 15, &a)) || !parse_number(argv[1], 0, 1023, &b))
            return usage_error("set-adc CH VALUE: CH is 0-15 or all, VALUE 0-1023%s");
        // One loop serves both forms: 0 to 15 for "all", or a single pass with channel `a`.
        for (long channel = all ? 0 : a; channel <= (all ? 15 : a); channel++)
            state->readings[channel].store(static_cast<uint32_t>(b));
        return kExitOk;
    }
    if (strcmp(command, "get-adc") == 0) {
        if (argc != 1 || !parse_number(argv[0], 0, 15, &a)) return usage_error("get-adc CH: CH is 0-15%s");
        printf("%u\n", state->readings[a].load());
        return kExitOk;
    }
    if (strcmp(command, "set-input") == 0) {
        if (argc != 2 || !parse_number(argv[0], 0, 3, &a) || !parse_number(argv[1], 0, 1, &b))
            return usage_error("set-input N LEVEL: N is 0-3, LEVEL 0 or 1%s");
        state->inputs[a].store(static_cast<uint32_t>(b));
        return kExitOk;
    }
    if (strcmp(command, "get-input") == 0) {
        if (argc != 1 || !parse_number(argv[0], 0, 3, &a)) return usage_error("get-input N: N is 0-3%s");
        printf("%u\n", state->inputs[a].load());
        return kExitOk;
    }
    if (strcmp(command, "get-output") == 0) {
        if (argc != 1 || !parse_number(argv[0], 0, 3, &a)) return usage_error("get-output N: N is 0-3%s");
        printf("%u\n", state->outputs[a].load());
        return kExitOk;
    }
    if (strcmp(command, "outputs") == 0 && argc == 0) {
        printf("%u %u %u %u\n", state->outputs[0].load(), state->outputs[1].load(), state->outputs[2].load(),
               state->outputs[3].load());
        return kExitOk;
    }
    if (strcmp(command, "events") == 0) {
        if (argc != 1 || !parse_number(argv[0], 0, 3, &a)) return usage_error("events N: N is 0-3%s");
        return run_events(state, a);
    }
    if (strcmp(command, "wait-output") == 0) {
        if ((argc != 2 && argc != 3) || !parse_number(argv[0], 0, 3, &a) || !parse_number(argv[1], 0, 1, &b) ||
            (argc == 3 && !parse_number(argv[2], 0, 86400000, &c)))
            return usage_error("wait-output N LEVEL [MS]: N is 0-3, LEVEL 0 or 1, MS 0-86400000%s");
        return run_wait_output(state, a, b, c);
    }
    if (strcmp(command, "fault") == 0) return run_fault(state, argc, argv);
    if (strcmp(command, "timing") == 0) return run_timing(state, argc, argv);
    if (strcmp(command, "clear-faults") == 0 && argc == 0) {
        // Clears the fault fields only; readings, inputs, bus times and counters stay. A new kind
        // of fault needs its field added here.
        state->missing.store(0);
        state->spi_fail[0].store(0);
        state->spi_fail[1].store(0);
        state->line_request_fail.store(0);
        state->rx_junk[0].store(0);
        state->rx_junk[1].store(0);
        state->spi_setting_fail[0].store(0);
        state->spi_setting_fail[1].store(0);
        return kExitOk;
    }
    if (strcmp(command, "violations") == 0 && argc == 0) return run_violations(state);
    // main has already checked the name, so a command coming from there arrives here because of
    // its arguments.
    return usage_error("unknown command or wrong arguments: %s", command);
}

}  // namespace

// Shared with the replay command, hence outside the unnamed namespace. Writes to stderr, which
// keeps stdout clean for scripts that read a command's output.
int boardsim_usage_error(const char *format, const char *detail) {
    fprintf(stderr, "talvik-boardsim: ");
    fprintf(stderr, format, detail);
    fprintf(stderr, "\nTry 'talvik-boardsim --help'.\n");
    return kBoardSimExitUsage;
}

int main(int argc, char **argv) {
    const char *path = nullptr;
    int next = 1;
    // Handles only the words before the command. Later options, such as replay's --record, belong
    // to the command and are passed on to it.
    while (next < argc && strncmp(argv[next], "-", 1) == 0) {
        if (strcmp(argv[next], "--help") == 0 || strcmp(argv[next], "-h") == 0) {
            fputs(kUsage, stdout);
            return kExitOk;
        }
        // As the last word, --state has no value and falls through to the unknown-option error. If
        // it is given twice, the last path wins.
        if (strcmp(argv[next], "--state") == 0 && next + 1 < argc) {
            path = argv[next + 1];
            next += 2;
            continue;
        }
        return usage_error("unknown option %s", argv[next]);
    }
    if (next >= argc) return usage_error("no command given%s");
    const char *command = argv[next];
    if (strcmp(command, "help") == 0) {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    // Commands, so that a misspelt one is named as such before any state file matters.
    static constexpr const char *kCommands[] = {
        "create", "reset", "show", "set-adc", "get-adc", "set-input", "get-input", "get-output",
        "outputs", "events", "wait-output", "fault", "timing", "clear-faults", "violations", "replay",
    };
    bool known = false;
    for (const char *name : kCommands) known = known || strcmp(command, name) == 0;
    if (!known) return usage_error("unknown command %s", command);
    // The command line takes precedence over the environment. An empty path from either counts as
    // none.
    if (!path) path = getenv(kBoardSimStateEnv);
    if (!path || !*path) return usage_error("no state file: give --state PATH or set TALVIK_BOARDSIM_STATE%s");

    BoardSimState *state = nullptr;
    // Handled before the attach below, because the file needn't exist yet.
    if (strcmp(command, "create") == 0) {
        if (argc - next - 1 != 0) return usage_error("create takes no arguments%s");
        state = boardsim_state_create(path);
        if (!state) {
            fprintf(stderr, "talvik-boardsim: cannot create state file %s: %s\n", path,
                    errno == EPROTO ? "another file is in the way (not a state file of this version)" : strerror(errno));
            return kExitState;
        }
        boardsim_state_detach(state);
        return kExitOk;
    }
    state = boardsim_state_attach(path);
    if (!state) {
        // Saved at once, since later library calls may overwrite errno and the message uses it
        // more than once.
        int error = errno;
        fprintf(stderr, "talvik-boardsim: cannot use state file %s: %s%s\n", path,
                error == EPROTO ? "not a state file of this version" : strerror(error),
                error == ENOENT ? " (run 'talvik-boardsim create' first)" : "");
        return kExitState;
    }
    // Both callees get only the words after the command. For `talvik-boardsim --state f set-adc 3
    // 512`, argc is 6 and next is 3, which leaves 6 - 3 - 1 = 2 arguments starting at "3". Replay
    // also takes the path, as it puts its own file beside the state file.
    int status = strcmp(command, "replay") == 0 ? boardsim_cli_replay(state, path, argc - next - 1, argv + next + 1)
                                               : run_command(state, command, argc - next - 1, argv + next + 1);
    fflush(stdout);
    boardsim_state_detach(state);
    return status;
}
