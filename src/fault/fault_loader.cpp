// Loading the IO faults from the configuration database: every enabled row of io_faults
// with its input conditions becomes notification faults, one fault_add_notification call
// per condition (so a fault with a non-zero id keeps only its last condition).
//
// Runs inside generic_board_init (system/generic_board): on the main thread at start-up, on the broker thread
// during a reload. It takes no lock itself; fault_add_notification takes fault_lock and
// the ADC or I/O lock it needs. The database is only read.
#include "fault/fault_loader.h"

#include <cstdint>

#include "board/db.h"
#include "fault/fault_condition.h"
#include "fault/fault_ops.h"
#include "fault/fault_table.h"
#include "util/log.h"
#include "util/raii.h"

// The statements, exactly as run.
static constexpr const char *kFaultsSql =
    "SELECT f.id, f.name, f.delay_ms, f.enabled FROM io_faults f WHERE f.enabled = 1 "
    "ORDER BY f.id;";
static constexpr const char *kConditionsSql =
    "SELECT ic.input_source, co.name as condition_operator, ic.threshold_min, "
    "ic.threshold_max, ic.hysteresis FROM input_conditions ic JOIN condition_operators co "
    "ON ic.condition_operator_id = co.id WHERE ic.io_fault_id = ? ORDER BY ic.id;";

// Column positions of the faults statement.
enum FaultColumn : int {
    COL_FAULT_ID = 0,
    COL_FAULT_NAME = 1,
    COL_FAULT_DELAY = 2,
    COL_FAULT_ENABLED = 3,  // selected, but only enabled rows come back; not read
};

// Column positions of the conditions statement.
enum ConditionColumn : int {
    COL_COND_SOURCE = 0,
    COL_COND_OPERATOR = 1,
    COL_COND_MIN = 2,
    COL_COND_MAX = 3,
    COL_COND_HYSTERESIS = 4,
};

// The ConditionCode of an operator name for a source kind; an unknown name prints the
// warning and gives greater_than's code.
static uint32_t operator_code(const char *name, ConditionSourceKind kind) {
    uint32_t code = 0;
    if (!condition_code_from_database(name, kind, &code))
        log_line(LOG_INFO, "    Warning: Unknown condition operator '%s', defaulting to greater_than", name);
    return code;
}

// A text column; the empty text when it is NULL.
static const char *column_text_or_empty(sqlite3_stmt *stmt, int column) {
    const char *text = db_column_text(stmt, column);
    return text ? text : "";
}

// Installs one fault for every condition of fault id.
static void load_conditions(sqlite3 *db, int id, int delay, const char *name) {
    SqliteStmt stmt = db_prepare(db, kConditionsSql);
    if (!stmt) return;
    sqlite3_bind_int(stmt.get(), 1, id);
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        const char *source = column_text_or_empty(stmt.get(), COL_COND_SOURCE);
        const char *op = column_text_or_empty(stmt.get(), COL_COND_OPERATOR);
        double threshold_min = sqlite3_column_double(stmt.get(), COL_COND_MIN);
        double threshold_max = sqlite3_column_double(stmt.get(), COL_COND_MAX);
        double hysteresis = sqlite3_column_double(stmt.get(), COL_COND_HYSTERESIS);

        uint8_t number = 0;
        ConditionSourceKind kind = condition_source_decode(source, &number);
        uint32_t code = operator_code(op, kind);
        // -1 only without a fault table, and the load made one before reading the rows.
        (void)fault_add_notification(number, code, static_cast<uint32_t>(delay), static_cast<uint16_t>(id), name,
                                     static_cast<float>(threshold_min), static_cast<float>(threshold_max),
                                     static_cast<float>(hysteresis));
        log_line(LOG_INFO, "    Condition: %s on %s (thresholds: %.2f-%.2f, hysteresis: %.2f)", op, source,
               threshold_min, threshold_max, hysteresis);
    }
}

void load_io_faults(sqlite3 *db) {
    SqliteStmt faults = db_prepare(db, kFaultsSql);
    if (!faults) return;
    while (sqlite3_step(faults.get()) == SQLITE_ROW) {
        int id = sqlite3_column_int(faults.get(), COL_FAULT_ID);
        const char *text = db_column_text(faults.get(), COL_FAULT_NAME);
        int delay = sqlite3_column_int(faults.get(), COL_FAULT_DELAY);
        log_line(LOG_INFO, "  Loading fault %d: %s (delay: %dms)", id, text ? text : "Unnamed", delay);
        // The name stays valid while the faults statement is not stepped again; an empty
        // name makes the fault operations name the fault Fault_%04X.
        load_conditions(db, id, delay, text ? text : "");
    }
}
