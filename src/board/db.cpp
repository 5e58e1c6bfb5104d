// The configuration database: finding and opening it, testing for tables, the statement
// and column helpers its readers share, and loading the channels with their calibrations
// and the digital inputs and outputs into the board store. (The IO faults of the same
// database are loaded by fault/fault_loader; the board system's start-up,
// system/generic_board, runs both.)
//
// The agent only reads the database: it runs SELECT statements and nothing else. The file
// belongs to another component of the installation, which creates and writes it.
//
// DESIGN: the load runs on the main thread at start-up, before other threads exist, and on
// the broker thread for a configuration reload, with config_lock held and the fault
// detection thread stopped. Each record is still written under its own lock (adc_lock for
// a channel row, io_lock for an input or output row), one row at a time, so the records
// are never touched outside the locks that guard them. Lines are printed after the lock
// is released.
#include "board/db.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "board/board_internal.h"
#include "util/atomic_field.h"
#include "util/log.h"
#include "util/raii.h"
#include "util/settings.h"
#include "util/text.h"

// The statements, exactly as run. The table check is formatted with the table name.
static constexpr const char *kTableCheckSql =
    "SELECT name FROM sqlite_master WHERE type='table' AND name='%q';";
static constexpr const char *kChannelsSql =
    "SELECT ac.id, ac.enabled, ac.name, ac.units, ac.avg_count, ct.name as curve_type, "
    "cal.coefficients, cal.id as cal_id, cal.zero_clamp_threshold, cal.points "
    "FROM adc_channels ac "
    "LEFT JOIN calibrations cal ON ac.id = cal.channel_id "
    "LEFT JOIN curve_types ct ON cal.curve_type_id = ct.id ORDER BY ac.id;";
static constexpr const char *kInputsSql =
    "SELECT id, enabled, name, invert_logic FROM digital_inputs ORDER BY id;";
static constexpr const char *kOutputsSql =
    "SELECT id, enabled, name, invert_logic FROM digital_outputs ORDER BY id;";

// Column positions of the channels statement.
enum ChannelColumn : int {
    COL_CH_ID = 0,
    COL_CH_ENABLED = 1,
    COL_CH_NAME = 2,
    COL_CH_UNITS = 3,
    COL_CH_AVG_COUNT = 4,
    COL_CH_CURVE_TYPE = 5,
    COL_CH_COEFFICIENTS = 6,
    COL_CH_CAL_ID = 7,
    COL_CH_ZERO_CLAMP = 8,
    COL_CH_POINTS = 9,
};

// Column positions of the inputs and outputs statements.
enum IoColumn : int {
    COL_IO_ID = 0,
    COL_IO_ENABLED = 1,
    COL_IO_NAME = 2,
    COL_IO_INVERT = 3,
};

sqlite3 *db_open(const char *path) {
    char resolved[4096];
    static_assert(PATH_MAX <= sizeof resolved, "realpath writes up to PATH_MAX bytes");
    if (!path || !realpath(path, resolved)) {
        log_line(LOG_ERROR, "Error resolving full path for: %s", path ? path : "(null)");
        return nullptr;
    }
    struct stat st;
    if (stat(resolved, &st) != 0) {
        log_line(LOG_ERROR, "Database file does not exist: %s", resolved);
        return nullptr;
    }
    // sqlite3_open as the rest of the installation opens the file. The agent never
    // writes: every statement it runs is a SELECT.
    sqlite3 *db = nullptr;
    if (sqlite3_open(resolved, &db) != SQLITE_OK) {
        log_line(LOG_ERROR, "Can't open database: %s", sqlite3_errmsg(db));
        // A failed open still allocates a handle (for the error text); release it.
        sqlite3_close(db);
        return nullptr;
    }
    log_line(LOG_INFO, "Opened database successfully: %s", resolved);
    return db;
}

void db_close(sqlite3 *db) { sqlite3_close(db); }

// sqlite3_exec row callback of the table check: counts the rows.
static int count_rows(void *counter, int, char **, char **) {
    ++*static_cast<int *>(counter);
    return 0;
}

bool db_table_exists(sqlite3 *db, const char *name) {
    // The name is quoted with %q (single quotes doubled), so whatever it holds stays one
    // string literal; for names without quotes the statement is the plain format's text.
    // A statement that does not fit its 255 characters is not run at all, since a cut
    // one could name another table.
    char sql[256];
    char *full = sqlite3_mprintf(kTableCheckSql, name ? name : "");
    if (!full) {
        log_line(LOG_ERROR, "SQL error: %s", "out of memory");
        return false;
    }
    size_t length = strlen(full);
    if (length >= sizeof sql) {
        sqlite3_free(full);
        log_line(LOG_ERROR, "SQL error: %s", "table name too long");
        return false;
    }
    memcpy(sql, full, length + 1);
    sqlite3_free(full);

    int rows = 0;
    char *error = nullptr;
    if (sqlite3_exec(db, sql, count_rows, &rows, &error) != SQLITE_OK) {
        log_line(LOG_ERROR, "SQL error: %s", error ? error : sqlite3_errmsg(db));
        sqlite3_free(error);
        return false;
    }
    return rows > 0;
}

const char *db_column_text(sqlite3_stmt *stmt, int column) {
    return reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
}

SqliteStmt db_prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    return SqliteStmt(raw);
}

const char *db_probe() {
    for (const char *path : {kDbPathPrimary, kDbPathSecondary}) {
        if (sqlite3 *db = db_open(path)) {
            db_close(db);
            return path;
        }
    }
    return nullptr;
}

// A coefficient member of the coefficients object: 1.0 or 0 when missing (by member), the
// number in single precision, NaN when the member is not a number.
static float coefficient(const cJSON *object, const char *member, float missing) {
    const cJSON *item = cJSON_GetObjectItem(object, member);
    if (!item) return missing;
    return static_cast<float>(cJSON_GetNumberValue(item));
}

// The calibration of a channel row, applied to the calibration the channel holds now
// (points that the row leaves alone keep their values). Sets *fscale_points when the
// row carried F-scale points (the F-scale line is printed for them).
static void load_calibration(sqlite3_stmt *stmt, Calibration &cal, bool *fscale_points) {
    *fscale_points = false;
    if (sqlite3_column_type(stmt, COL_CH_CAL_ID) == SQLITE_NULL) {
        calib_set_neutral(&cal);
        calib_set_default_points(&cal);
        return;
    }

    int32_t curve = calib_curve_from_name(db_column_text(stmt, COL_CH_CURVE_TYPE));
    cal.curve_type = curve < 0 ? CURVE_LINEAR : curve;

    const char *coefficients = db_column_text(stmt, COL_CH_COEFFICIENTS);
    CjsonPtr json(coefficients ? cJSON_Parse(coefficients) : nullptr);
    if (json) {
        cal.a = coefficient(json.get(), "a", 1.0f);
        cal.b = coefficient(json.get(), "b", 0.0f);
        cal.c = coefficient(json.get(), "c", 0.0f);
    } else {
        cal.a = 1.0f;
        cal.b = 0.0f;
        cal.c = 0.0f;
    }

    cal.zero_clamp_threshold =
        sqlite3_column_type(stmt, COL_CH_ZERO_CLAMP) == SQLITE_NULL
            ? 0.0f
            : static_cast<float>(sqlite3_column_double(stmt, COL_CH_ZERO_CLAMP));

    const char *points_text = db_column_text(stmt, COL_CH_POINTS);
    if (!points_text) {
        calib_set_default_points(&cal);
        return;
    }
    CjsonPtr points(cJSON_Parse(points_text));
    if (!points || !cJSON_IsArray(points.get())) return;  // left as they are
    if (cal.curve_type != CURVE_FSCALE || cJSON_GetArraySize(points.get()) < 2) {
        calib_set_default_points(&cal);
        return;
    }
    const cJSON *first = cJSON_GetArrayItem(points.get(), 0);
    const cJSON *second = cJSON_GetArrayItem(points.get(), 1);
    const cJSON *raw1 = cJSON_GetObjectItem(first, "rawValue");
    const cJSON *measured1 = cJSON_GetObjectItem(first, "measuredValue");
    const cJSON *raw2 = cJSON_GetObjectItem(second, "rawValue");
    const cJSON *measured2 = cJSON_GetObjectItem(second, "measuredValue");
    if (!raw1 || !measured1 || !raw2 || !measured2) return;  // left as they are
    cal.points[0] = {static_cast<float>(cJSON_GetNumberValue(raw1)),
                     static_cast<float>(cJSON_GetNumberValue(measured1))};
    cal.points[1] = {static_cast<float>(cJSON_GetNumberValue(raw2)),
                     static_cast<float>(cJSON_GetNumberValue(measured2))};
    *fscale_points = true;
}

// One row of the channels statement: replaces the channel's configuration and gives it a
// new, empty ring; value and raw_value are left as they are. Takes adc_lock.
static void load_channel_row(sqlite3_stmt *stmt) {
    // Compared as a 64-bit number, so that an id such as 2^32 is out of range rather than
    // channel 0.
    sqlite3_int64 id = sqlite3_column_int64(stmt, COL_CH_ID);
    if (id < 0 || id > 15) return;
    int channel = static_cast<int>(id);

    AdcChannel shown;  // what the lines below print, copied under the lock
    bool fscale_points = false;
    {
        std::lock_guard guard(board_config.adc_lock);
        AdcChannel &ch = board_config.adc_channels[channel];
        ch.enabled = sqlite3_column_int(stmt, COL_CH_ENABLED) != 0 ? 1 : 0;
        text_copy(ch.name, db_column_text(stmt, COL_CH_NAME));
        text_copy(ch.units, db_column_text(stmt, COL_CH_UNITS));
        // The low 16 bits of 4 x avg_count, computed without signed overflow.
        uint32_t avg_count = static_cast<uint32_t>(sqlite3_column_int(stmt, COL_CH_AVG_COUNT));
        ch.avg_samples = static_cast<uint16_t>((avg_count * 4u) & 0xFFFFu);
        load_calibration(stmt, ch.calibration, &fscale_points);
        sample_ring_free(ch.ring);
        ch.ring = sample_ring_new(ch.avg_samples);
        memcpy(shown.name, ch.name, sizeof shown.name);
        memcpy(shown.units, ch.units, sizeof shown.units);
        shown.enabled = ch.enabled;
        shown.calibration = ch.calibration;
    }

    const Calibration &cal = shown.calibration;
    if (fscale_points)
        log_line(LOG_INFO, "    F-scale points: (%f, %f) to (%f, %f), curve: %f", cal.points[0].raw,
               cal.points[0].measured, cal.points[1].raw, cal.points[1].measured, cal.a);
    const char *curve = calib_curve_name(cal.curve_type);
    log_line(LOG_INFO, "  ADC Channel %d: %s (%s) - %s, curve: %s", channel, shown.name, shown.units,
           shown.enabled ? "ENABLED" : "DISABLED", curve ? curve : "linear");
}

// One row of the inputs or outputs statement: replaces the record (state 0, value 0.0);
// drives no line. Takes io_lock.
template <typename Io>
static void load_io_row(sqlite3_stmt *stmt, Io (&records)[4], const char *label) {
    sqlite3_int64 id = sqlite3_column_int64(stmt, COL_IO_ID);
    if (id < 0 || id > 3) return;
    int index = static_cast<int>(id);

    char name[sizeof records[0].name];
    bool enabled;
    bool inverted;
    {
        std::lock_guard guard(board_config.io_lock);
        Io &io = records[index];
        io.enabled = sqlite3_column_int(stmt, COL_IO_ENABLED) != 0 ? 1 : 0;
        text_copy(io.name, db_column_text(stmt, COL_IO_NAME));
        io.invert_logic = sqlite3_column_int(stmt, COL_IO_INVERT) != 0 ? 1 : 0;
        io.state = 0;
        atomic_store_relaxed(io.value, 0.0f);
        memcpy(name, io.name, sizeof name);
        enabled = io.enabled != 0;
        inverted = io.invert_logic != 0;
    }
    log_line(LOG_INFO, "  %s %d: %s - %s %s", label, index, name, enabled ? "ENABLED" : "DISABLED",
           inverted ? "(INVERTED)" : "");
}

// Prepares sql and hands every row to row_fn. A statement that fails to prepare
// contributes nothing, silently.
template <typename RowFn> static void load_rows(sqlite3 *db, const char *sql, RowFn row_fn) {
    SqliteStmt stmt = db_prepare(db, sql);
    if (!stmt) return;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) row_fn(stmt.get());
}

bool db_load_io_config(sqlite3 *db) {
    bool any_io_table = false;
    if (db_table_exists(db, "adc_channels")) {
        any_io_table = true;
        log_line(LOG_INFO, "Loading ADC channel configuration from database");
        load_rows(db, kChannelsSql, load_channel_row);
    }
    if (db_table_exists(db, "digital_inputs")) {
        any_io_table = true;
        log_line(LOG_INFO, "Loading Digital Input configuration from database");
        load_rows(db, kInputsSql, [](sqlite3_stmt *stmt) {
            load_io_row(stmt, board_config.digital_inputs, "Digital Input");
        });
    }
    if (db_table_exists(db, "digital_outputs")) {
        any_io_table = true;
        log_line(LOG_INFO, "Loading Digital Output configuration from database");
        load_rows(db, kOutputsSql, [](sqlite3_stmt *stmt) {
            load_io_row(stmt, board_config.digital_outputs, "Digital Output");
        });
    }
    return any_io_table;
}
