// The board system as a whole: the board store (board/) and the fault engine (fault/)
// started, run, reloaded, read and released together. The store knows nothing of faults
// and the fault engine nothing of how the board is started; this is the one room above
// both that ties them up, under the store's config_lock, which keeps a reload apart from
// the acquisition cycle's sweeps and from every snapshot.
#pragma once

#include "board/board.h"
#include "fault/fault_engine.h"
#include "util/publisher.h"

// Loads the configuration from the database at path, or the defaults when path is nullptr
// or the database cannot be opened: clears the fault sources, loads the channels, inputs
// and outputs (board_load_defaults when the database has none of their tables), creates
// the fault table when there is none and loads the IO faults. Prints its progress. At
// start-up it runs before other threads exist; a reload runs it with config_lock held,
// after generic_board_cleanup.
void generic_board_init(const char *path);

// Stops the fault detection thread and releases the fault monitor, the fault table and
// every ring, and switches every enabled output to logical 0. Prints its start and end
// lines. Records otherwise survive; the locks stay usable. Runs at shutdown (after every
// other thread that uses the store has stopped) or inside a reload.
void generic_board_cleanup();

// The acquisition cycle's entry, under config_lock: fault notifications go to `publisher`
// (borrowed until generic_board_end_run; nullptr: printed, not published) and the fault
// detection thread starts on the current table. Main thread.
void generic_board_begin_run(const Publisher *publisher);

// The acquisition cycle's exit, under config_lock: notifications are no longer published
// and whatever detection thread is current stops. Main thread.
void generic_board_end_run();

// The configuration reload, under config_lock as one step for the acquisition cycle and
// every snapshot: cleans the board system up, loads it again from the database that
// find_database gives (nullptr: the defaults) and restarts the fault detection thread
// while the acquisition cycle runs. Broker thread (a queue callback).
void generic_board_reload(const char *(*find_database)());

// The whole board system at one time, for the status report and the metrics.
struct BoardSystemSnapshot {
    BoardSnapshot board;
    FaultSnapshot faults;
};

// Copies every record of the store and every fault under config_lock (the store's records
// one group after another, then the faults), so no reload falls between them. With
// `for_cycle` set the lock is taken as the acquisition cycle takes it (after every other
// waiting thread). false when the fault copy cannot be allocated. Release with
// generic_board_snapshot_release. Any thread that holds none of the board system's locks.
[[nodiscard]] bool generic_board_snapshot(BoardSystemSnapshot *out, bool for_cycle);
void generic_board_snapshot_release(BoardSystemSnapshot *snapshot);
