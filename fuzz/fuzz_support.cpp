// Shared pieces of the libFuzzer targets (see fuzz_support.h). Single-threaded: the
// targets call the handlers and loaders on the fuzzer's own thread and start no other.
#include "fuzz_support.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "board/board.h"
#include "board/board_internal.h"
#include "core/status_report.h"
#include "fault/fault_engine_internal.h"
#include "fault/fault_ops.h"
#include "fault/fault_table.h"
#include "signal/calib.h"
#include "support/store_reset.h"
#include "util/log.h"
#include "util/raii.h"

void fuzz_check_failed(const char *condition, const char *file, int line) {
    fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
    abort();
}

void fuzz_silent_log() {
    if (getenv("TALVIK_FUZZ_VERBOSE")) return;
    log_set_sink(log_sink_silent, nullptr);
}

void fuzz_reset_board() {
    {
        std::lock_guard guard(fault_engine.lock);
        FUZZ_CHECK(fault_engine.monitor == nullptr);
        fault_engine.next_id = 1;
    }
    test_store_reset();
}

void fuzz_for_each_message(const uint8_t *data, size_t size, size_t max_messages,
                           void (*handle)(const char *bytes, size_t length)) {
    const char *bytes = reinterpret_cast<const char *>(data);
    const size_t separator = sizeof kFuzzMessageSeparator - 1;
    for (size_t handled = 0; handled < max_messages; handled++) {
        const void *found = memmem(bytes, size, kFuzzMessageSeparator, separator);
        size_t length = found ? static_cast<size_t>(static_cast<const char *>(found) - bytes) : size;
        handle(bytes, length);
        if (!found) return;
        bytes += length + separator;
        size -= length + separator;
    }
}

// True when the field holds its NUL within its size.
template <size_t N> static bool terminated(const char (&field)[N]) { return memchr(field, '\0', N) != nullptr; }

// Whether p is the address of one of the values a fault may watch.
static bool is_board_value(const float *p) {
    for (const AdcChannel &ch : board_config.adc_channels)
        if (p == &ch.value) return true;
    for (const DigitalInput &in : board_config.digital_inputs)
        if (p == &in.value) return true;
    return false;
}

void fuzz_check_board() {
    {
        std::lock_guard guard(board_config.adc_lock);
        for (const AdcChannel &ch : board_config.adc_channels) {
            FUZZ_CHECK(terminated(ch.name));
            FUZZ_CHECK(terminated(ch.units));
            if (ch.ring) FUZZ_CHECK(ch.ring->capacity == ch.avg_samples || ch.ring->capacity == 0);
            // The acquisition cycle applies the calibration to averages in 0..1023; any
            // configuration must survive that (NaN and infinities are results, not faults).
            for (float raw : {0.0f, 1.0f, 511.5f, 1023.0f}) (void)calib_apply(ch.calibration, raw);
        }
    }
    {
        std::lock_guard guard(board_config.io_lock);
        for (const DigitalInput &in : board_config.digital_inputs) FUZZ_CHECK(terminated(in.name));
        for (const DigitalOutput &out : board_config.digital_outputs) FUZZ_CHECK(terminated(out.name));
    }
    {
        std::lock_guard guard(fault_engine.lock);
        for (const FaultSource &source : fault_engine.sources) FUZZ_CHECK(terminated(source.name));
        const FaultTable *table = fault_engine.table;
        if (table) {
            FUZZ_CHECK(table->count <= table->capacity);
            FUZZ_CHECK((table->items == nullptr) == (table->capacity == 0));
            for (uint16_t i = 0; i < table->count; i++) {
                const IoFault &fault = table->items[i];
                FUZZ_CHECK(fault.condition_operator <= OP_OUT_OF_RANGE);
                FUZZ_CHECK(fault.monitored_value == nullptr || is_board_value(fault.monitored_value));
                for (uint16_t j = 0; j < i; j++) FUZZ_CHECK(table->items[j].id != fault.id);
            }
        }
    }
    // What the store holds goes out in the status report: it must always be valid JSON.
    char *report = status_report_build(1700000000);
    FUZZ_CHECK(report != nullptr);
    CjsonPtr parsed(cJSON_Parse(report));
    FUZZ_CHECK(cJSON_IsObject(parsed.get()));
    cJSON_free(report);
}
