// A configuration reload as the unit and the end-to-end tests both drive it: the database
// another component writes over the first one, and the exact lines the agent prints when
// it reloads that database from /mnt/app/db/talvik.db.
#pragma once
#include <string>
#include <vector>

// Writes the reloaded database at path: channel 3 "Boiler" (C, enabled, avg_count 1) and
// fault 21 "Overheat" (no delay, enabled) with one condition, adc-3 greater_than 400 with
// a hysteresis of 10.
void write_reload_database(const std::string &path);

// The lines of a reload of that database, from "Reloading all configuration from database"
// to "Configuration reloaded from database", while the acquisition cycle runs.
const std::vector<std::string> &reload_lines();
