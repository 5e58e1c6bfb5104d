// The board system as a whole: its start-up from the configuration database (or the
// defaults) and its cleanup, the store and the fault subsystem together. The store
// (board/) knows nothing of faults and the fault subsystem (fault/) nothing of how the
// board is started; this is the one room above both that ties them up.
#pragma once

// Loads the configuration from the database at path, or the defaults when path is nullptr
// or the database cannot be opened: clears the fault sources, loads the channels, inputs
// and outputs (board_load_defaults when the database has none of their tables), creates
// the fault table when there is none and loads the IO faults. Prints its progress. At
// start-up it runs before other threads exist; a reload calls it with config_lock held,
// after generic_board_cleanup.
void generic_board_init(const char *path);

// Stops the fault detection thread and releases the fault monitor, the fault table and
// every ring, and switches every enabled output to logical 0. Prints its start and end
// lines. Records otherwise survive; the locks stay usable. Callers that may run beside the
// acquisition cycle hold config_lock.
void generic_board_cleanup();
