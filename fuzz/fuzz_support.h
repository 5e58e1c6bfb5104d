// Shared pieces of the libFuzzer targets: a silent log, the board store put back to its
// start state before every input (so a crash reproduces from its input alone), the split
// of one input into several messages, and the checks that stop the fuzzer on a broken
// invariant. The handlers' answers go to publishers of each target's own (their
// ControlContext, control/control_context.h): no broker client is made.
//
// Every target runs single-threaded: nothing here takes care of other threads.
#pragma once
#include <cstddef>
#include <cstdint>

// Stops the fuzzer with the failed condition and its place on stderr (abort, which
// libFuzzer reports as a crash and saves the input for).
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) fuzz_check_failed(#condition, __FILE__, __LINE__);                       \
    } while (0)
[[noreturn]] void fuzz_check_failed(const char *condition, const char *file, int line);

// Installs the silent log sink (util/log.h), unless TALVIK_FUZZ_VERBOSE is set (to see the
// agent's lines while reproducing one input). The lines are still formatted, so format
// faults show.
void fuzz_silent_log();

// The board store as at process start: no rings, no fault table, every record zero, the
// automatic fault ids from 1 again. Expects no fault monitor (the targets never start one).
// The targets call it before and after each input: before, so that every input starts
// from the same state; after, so that an input frees what it allocated (libFuzzer takes
// more allocations than releases for a possible leak and runs the input again under the
// leak checker).
void fuzz_reset_board();

// The separator between messages of one input: an input is one message, or several
// separated by this line, handled in order against the same board state.
inline constexpr const char kFuzzMessageSeparator[] = "\n----\n";

// Calls handle(bytes, length) for each message of the input, in order (at most
// max_messages; the rest is ignored).
void fuzz_for_each_message(const uint8_t *data, size_t size, size_t max_messages,
                           void (*handle)(const char *bytes, size_t length));

// Checks the configuration the store now holds: texts terminated within their fields,
// each ring as large as its channel's window, the fault table's records distinct and
// watching only board values, every calibration usable on a few readings, and a status
// report that is valid JSON.
void fuzz_check_board();

