// The configuration database: opening it, testing for tables, and loading the whole
// configuration (channels with calibrations, inputs, outputs, IO faults) into the store.
#pragma once
#include <sqlite3.h>

// Opens the database at path (resolved to an absolute path, which must exist). nullptr,
// with the reason on stderr, when it cannot be resolved, found or opened.
sqlite3 *db_open(const char *path);

// Closes a handle from db_open.
void db_close(sqlite3 *db);

// True when the database has a table of that name ("SQL error: %s" on stderr and false
// when the check fails).
bool db_table_exists(sqlite3 *db, const char *name);

// Loads the configuration from the database at path, or the defaults when path is nullptr
// or the database cannot be opened; creates the fault table when there is none and loads
// the IO faults. At start-up it runs before other threads exist; a reload calls it with
// config_lock held.
void generic_board_init(const char *path);
