/*
 * Empties the global fault engine and board configuration in place, each part under its own lock,
 * one lock at a time.
 */
#include "support/store_reset.h"

#include <cstring>
#include <mutex>

#include "board/board.h"
#include "board/board_internal.h"
#include "fault/fault_engine_internal.h"
#include "fault/fault_table.h"

void test_store_reset() {
    {
        std::lock_guard guard(fault_engine.lock);
        fault_table_free(fault_engine.table);
        fault_engine.table = nullptr;
        memset(fault_engine.sources, 0, sizeof fault_engine.sources);
    }
    {
        std::lock_guard guard(board_config.adc_lock);
        for (AdcChannel &ch : board_config.adc_channels) {
            // Freed before the memset, which wipes the pointer and would leak the ring.
            sample_ring_free(ch.ring);
            memset(&ch, 0, sizeof ch);
        }
    }
    std::lock_guard guard(board_config.io_lock);
    memset(board_config.digital_inputs, 0, sizeof board_config.digital_inputs);
    memset(board_config.digital_outputs, 0, sizeof board_config.digital_outputs);
}
