// The reload scenario shared by the unit and the end-to-end tests (see reload_scenario.h).
#include "support/reload_scenario.h"

#include "support/db_fixture.h"

// These rows and reload_lines() must change together: the name, unit, delay and thresholds printed
// there are the ones written here. Fault 21, for example, also appears as 0x0015, since 16 + 5 is
// 21.
void write_reload_database(const std::string &path) {
    TestDatabase db(path);
    db.add_channel(3, 1, "Boiler", "C", 1);
    db.add_fault(21, "Overheat", 0, 1);
    // For greater_than the limit is the second threshold, 400; the first stays 0, which gives
    // "0.00-400.00" in the expected line.
    db.add_condition(21, "adc-3", "greater_than", 0, 400, 10);
}

// Built at the first call and kept until the program ends, so the reference stays valid. The line
// about the opened database occurs twice.
const std::vector<std::string> &reload_lines() {
    static const std::vector<std::string> lines = {
        "Reloading all configuration from database",
        "Cleaning up Generic Board System",
        "Generic Board System cleanup complete",
        "Opened database successfully: /mnt/app/db/talvik.db",
        "Initializing Generic Board System with Fault Management",
        "Opened database successfully: /mnt/app/db/talvik.db",
        "Loading ADC channel configuration from database",
        "  ADC Channel 3: Boiler (C) - ENABLED, curve: linear",
        "Loading Digital Input configuration from database",
        "Loading Digital Output configuration from database",
        "Loading IO fault configurations from database",
        "  Loading fault 21: Overheat (delay: 0ms)",
        "Added notification fault ID 0x0015: HIGH 'Overheat' on channel/pin 3 (threshold: 0.00, hysteresis: 10.00)",
        "    Condition: greater_than on adc-3 (thresholds: 0.00-400.00, hysteresis: 10.00)",
        "Loaded IO fault configurations from database",
        "Fault detection starting",
        "Configuration reloaded from database",
    };
    return lines;
}
