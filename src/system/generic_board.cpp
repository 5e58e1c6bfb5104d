// The board system's start-up, run, reload, snapshot and cleanup: the board store's
// configuration and the fault engine's table, sources and detection thread, set up and
// released together.
//
// DESIGN: config_lock (the store's, board/board_internal.h) is taken here for every step
// that must be whole for the acquisition cycle: the cycle's entry and exit, a reload, and
// a snapshot. generic_board_init runs on the main thread at start-up, before other
// threads exist, and on the broker thread inside a reload, with config_lock held and the
// fault detection thread stopped (by generic_board_cleanup, which the reload runs first).
// Every record is still written under the lock that guards it: the fault lock for the
// fault sources and the fault table (taken by the engine), adc_lock and io_lock for the
// channel and I/O rows (taken by the database loader and the store), the fault lock and
// then the ADC or I/O lock for each installed fault (taken by the fault operations). The
// shutdown's cleanup runs on the main thread after the broker client is gone.
#include "system/generic_board.h"

#include <mutex>

#include "board/board_internal.h"
#include "board/db.h"
#include "fault/fault_loader.h"
#include "util/log.h"

void generic_board_init(const char *path) {
    log_line(LOG_INFO, "Initializing Generic Board System with Fault Management");
    fault_engine_clear_sources();

    sqlite3 *db = path ? db_open(path) : nullptr;
    if (!db) {
        board_load_defaults();
        (void)fault_engine_ensure_table();
        return;
    }

    if (!db_load_io_config(db)) board_load_defaults();

    if (!fault_engine_ensure_table()) {
        db_close(db);
        return;
    }

    if (db_table_exists(db, "io_faults")) {
        log_line(LOG_INFO, "Loading IO fault configurations from database");
        load_io_faults(db);
        log_line(LOG_INFO, "Loaded IO fault configurations from database");
    }
    db_close(db);
}

void generic_board_cleanup() {
    log_line(LOG_INFO, "Cleaning up Generic Board System");
    fault_engine_stop_detection();
    fault_engine_free_table();
    board_release_io();
    log_line(LOG_INFO, "Generic Board System cleanup complete");
}

void generic_board_begin_run(const Publisher *publisher) {
    std::lock_guard guard(board_config.config_lock);
    fault_engine_set_publisher(publisher);
    fault_engine_begin_detection();
}

void generic_board_end_run() {
    // Under config_lock, so a reload never frees the table a stopping monitor walks. The
    // publisher goes first: a fault that changes in the last pass is printed, not sent.
    std::lock_guard guard(board_config.config_lock);
    fault_engine_set_publisher(nullptr);
    fault_engine_end_detection();
}

void generic_board_reload(const char *(*find_database)()) {
    std::lock_guard guard(board_config.config_lock);
    generic_board_cleanup();
    generic_board_init(find_database ? find_database() : nullptr);
    // Cleanup stopped the detection thread; the reloaded faults need a new one.
    fault_engine_restart_detection();
}

// The snapshot's copies, with config_lock held.
static bool snapshot_locked(BoardSystemSnapshot *out) {
    board_snapshot(&out->board);
    return fault_engine_snapshot(&out->faults);
}

bool generic_board_snapshot(BoardSystemSnapshot *out, bool for_cycle) {
    if (for_cycle) {
        HandoffBusyGuard guard(board_config.config_lock);
        return snapshot_locked(out);
    }
    std::lock_guard guard(board_config.config_lock);
    return snapshot_locked(out);
}

void generic_board_snapshot_release(BoardSystemSnapshot *snapshot) {
    if (snapshot) fault_snapshot_release(&snapshot->faults);
}
