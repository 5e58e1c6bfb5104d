// The board system's start-up and cleanup: the board store's configuration and the fault
// subsystem's table, sources and detection thread, set up and released together.
//
// DESIGN: generic_board_init runs on the main thread at start-up, before other threads
// exist, and on the broker thread for a configuration reload, with config_lock held and
// the fault detection thread stopped (by generic_board_cleanup, which the reload runs
// first). Every record is still written under the lock that guards it: fault_lock for the
// fault sources and the fault table reference (taken here), adc_lock and io_lock for the
// channel and I/O rows (taken by the database loader and the store), fault_lock and then
// the ADC or I/O lock for each installed fault (taken by the fault operations). The
// shutdown's cleanup runs on the main thread after the broker client is gone.
#include "system/generic_board.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "board/board.h"
#include "board/db.h"
#include "fault/fault_detection.h"
#include "fault/fault_loader.h"
#include "fault/fault_table.h"

// Creates the empty fault table when there is none. False when it cannot be created.
static bool ensure_fault_table() {
    std::lock_guard guard(board_config.fault_lock);
    if (!board_config.fault_table) board_config.fault_table = fault_table_create(0);
    return board_config.fault_table != nullptr;
}

void generic_board_init(const char *path) {
    printf("Initializing Generic Board System with Fault Management\n");
    {
        std::lock_guard guard(board_config.fault_lock);
        memset(fault_sources, 0, sizeof fault_sources);
    }

    sqlite3 *db = path ? db_open(path) : nullptr;
    if (!db) {
        board_load_defaults();
        ensure_fault_table();
        return;
    }

    if (!db_load_io_config(db)) board_load_defaults();

    if (!ensure_fault_table()) {
        db_close(db);
        return;
    }

    if (db_table_exists(db, "io_faults")) {
        printf("Loading IO fault configurations from database\n");
        load_io_faults(db);
        printf("Loaded IO fault configurations from database\n");
    }
    db_close(db);
}

void generic_board_cleanup() {
    printf("Cleaning up Generic Board System\n");

    fault_detection_stop();

    {
        std::lock_guard guard(board_config.fault_lock);
        fault_table_free(board_config.fault_table);
        board_config.fault_table = nullptr;
    }

    board_release_io();

    printf("Generic Board System cleanup complete\n");
}
