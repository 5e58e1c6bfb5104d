// Loading the IO faults and their input conditions from the configuration database, one
// notification fault per input condition.
#pragma once
#include <sqlite3.h>

// Installs every enabled fault of the open database through fault_add_notification.
void load_io_faults(sqlite3 *db);
