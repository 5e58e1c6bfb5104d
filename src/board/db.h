// The configuration database: finding and opening it, testing for tables, the statement
// and column helpers of its readers, and loading the channel and I/O configuration
// (channels with calibrations, inputs, outputs) into the store.
#pragma once
#include <sqlite3.h>

#include "util/raii.h"

// Opens the database at path (resolved to an absolute path, which must exist). nullptr,
// with the reason on stderr, when it cannot be resolved, found or opened.
[[nodiscard]] sqlite3 *db_open(const char *path);

// Closes a handle from db_open.
void db_close(sqlite3 *db);

// The first of the two database paths (kDbPathPrimary, then kDbPathSecondary) that
// db_open opens (it is closed again at once), or nullptr when neither does. Prints what
// db_open prints and nothing else.
[[nodiscard]] const char *db_probe();

// True when the database has a table of that name ("SQL error: %s" on stderr and false
// when the check fails).
[[nodiscard]] bool db_table_exists(sqlite3 *db, const char *name);

// The statement sql prepared on db, or an empty holder when it cannot be prepared (the
// callers then read nothing from it, silently).
[[nodiscard]] SqliteStmt db_prepare(sqlite3 *db, const char *sql);

// The text of a column of the current row, nullptr when it is NULL.
[[nodiscard]] const char *db_column_text(sqlite3_stmt *stmt, int column);

// Loads the channels with their calibrations, the digital inputs and the digital outputs,
// each from its table when the table exists, printing a line per table and per row.
// Returns false when none of the three tables exists (then nothing was loaded). Each row
// is written under adc_lock or io_lock. At start-up it runs before other threads exist;
// a reload calls it with config_lock held.
[[nodiscard]] bool db_load_io_config(sqlite3 *db);
