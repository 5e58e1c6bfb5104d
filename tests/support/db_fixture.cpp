/*
 * Creates SQLite databases for tests and fills their tables row by row. TestDatabase owns the
 * connection and can run the schema script on opening. Its add_ methods pass values through
 * Statement, a small wrapper that binds parameters in call order and runs the SQL. SQL and file
 * errors are reported as non-fatal test failures, so a test carries on after one. Rows that refer
 * to a named type get its id from lookup_id, which adds the name if it is absent.
 */
#include "support/db_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#ifndef TALVIK_SCHEMA_SQL
#error "TALVIK_SCHEMA_SQL must name docs/schema.sql"
#endif

namespace {

// A prepared statement with its parameters bound in order; reports failures.
class Statement {
  public:
    // If preparing fails, stmt_ stays null: SQLite then rejects the binds, run() returns nullopt
    // and finalizing does nothing.
    Statement(sqlite3 *db, const char *sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db) << "\n  " << sql;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    // SQLite numbers parameters from 1, hence the increment before use. A null pointer binds SQL
    // NULL and still takes up a position. SQLITE_TRANSIENT makes SQLite copy the text, so it need
    // not outlive the call.
    Statement &text(const char *value) {
        if (value)
            sqlite3_bind_text(stmt_, ++index_, value, -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(stmt_, ++index_);
        return *this;
    }
    // nullopt becomes SQL NULL, which keeps an absent value distinct from 0.
    Statement &integer(std::optional<long long> value) {
        if (value)
            sqlite3_bind_int64(stmt_, ++index_, *value);
        else
            sqlite3_bind_null(stmt_, ++index_);
        return *this;
    }
    Statement &real(std::optional<double> value) {
        if (value)
            sqlite3_bind_double(stmt_, ++index_, *value);
        else
            sqlite3_bind_null(stmt_, ++index_);
        return *this;
    }
    // Runs the statement to its end; the first column of its first row as an integer,
    // or nullopt when it gives no row (or fails, which is a test failure).
    std::optional<long long> run() {
        if (!stmt_) return std::nullopt;
        std::optional<long long> first;
        int rc;
        // Steps on after the first row, so the statement completes and an error in a later step is
        // still reported.
        while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW)
            if (!first) first = sqlite3_column_int64(stmt_, 0);
        if (rc != SQLITE_DONE) ADD_FAILURE() << "step failed: " << sqlite3_errmsg(db_);
        return first;
    }

  private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
    int index_ = 0;
};

}  // namespace

const char *test_db_schema_path() { return TALVIK_SCHEMA_SQL; }

// Reads the whole script into memory. An unreadable file gives an empty string along with the test
// failure.
std::string test_db_schema_sql() {
    std::ifstream file(test_db_schema_path());
    if (!file) {
        ADD_FAILURE() << "cannot read " << test_db_schema_path();
        return {};
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Truncates an existing file, so the path ends up naming a file of zero bytes with no schema in
// it.
void test_db_create_empty_file(const std::string &path) {
    std::ofstream file(path, std::ios::trunc);
    if (!file) ADD_FAILURE() << "cannot create " << path;
}

// Opens the file, creating it when absent. Existing contents are kept, so the schema script runs
// on top of whatever is there.
TestDatabase::TestDatabase(const std::string &path, bool with_schema) : path_(path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // SQLite normally supplies a handle even when opening fails; it holds the message, and the
        // destructor closes it.
        ADD_FAILURE() << "cannot create database " << path << ": " << sqlite3_errmsg(db_);
        return;
    }
    if (with_schema) exec(test_db_schema_sql());
}

// Closing succeeds only once every statement is finalized. The methods here use temporary
// Statements, which end with their own expression.
TestDatabase::~TestDatabase() { sqlite3_close(db_); }

// Runs one or more statements separated by semicolons and stops at the first that fails; those
// before it keep their effect unless a transaction covers them.
bool TestDatabase::exec(const std::string &sql) {
    char *error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        ADD_FAILURE() << "SQL failed: " << (error ? error : sqlite3_errmsg(db_)) << "\n  " << sql;
        // The message was allocated by SQLite and must go back through sqlite3_free, which accepts
        // null.
        sqlite3_free(error);
        return false;
    }
    return true;
}

void TestDatabase::drop_table(const char *name) {
    // A table name cannot be a bound parameter, so it is formatted in; %w doubles any double quote
    // inside it.
    char *sql = sqlite3_mprintf("DROP TABLE \"%w\";", name);
    exec(sql);
    sqlite3_free(sql);
}

// Binds follow the order of the column list. Swapping two calls would store values in the wrong
// columns, often without an error.
void TestDatabase::add_channel(long long id, int enabled, const char *name, const char *units,
                               int avg_count) {
    Statement(db_, "INSERT INTO adc_channels (id, enabled, name, units, avg_count) VALUES (?, ?, ?, ?, ?);")
        .integer(id)
        .integer(enabled)
        .text(name)
        .text(units)
        .integer(avg_count)
        .run();
}

// Finds the id of `name`, inserting the name only when no row has it. Asking twice for one name
// therefore gives the same id and adds one row at most.
long long TestDatabase::lookup_id(const char *table, const char *name) {
    char *select = sqlite3_mprintf("SELECT id FROM \"%w\" WHERE name = ?;", table);
    char *insert = sqlite3_mprintf("INSERT INTO \"%w\" (name) VALUES (?) RETURNING id;", table);
    std::optional<long long> id = Statement(db_, select).text(name).run();
    // Tests for a missing row, not for the value, so an existing id of 0 is returned as it is.
    // RETURNING makes the insert yield its new id as a row.
    if (!id) id = Statement(db_, insert).text(name).run();
    sqlite3_free(select);
    sqlite3_free(insert);
    if (!id) ADD_FAILURE() << "no id for " << name << " in " << table;
    return id.value_or(-1);
}

// Any of curve, coefficients, zero_clamp and points may be absent and is then stored as NULL.
void TestDatabase::add_calibration(long long channel_id, const char *curve, const char *coefficients,
                                   std::optional<double> zero_clamp, const char *points) {
    std::optional<long long> curve_id;
    // Without a curve no lookup is made, so curve_types gains no row.
    if (curve) curve_id = lookup_id("curve_types", curve);
    Statement(db_,
              "INSERT INTO calibrations (channel_id, curve_type_id, coefficients, "
              "zero_clamp_threshold, points) VALUES (?, ?, ?, ?, ?);")
        .integer(channel_id)
        .integer(curve_id)
        .text(coefficients)
        .real(zero_clamp)
        .text(points)
        .run();
}

// The flags are plain integers bound unchanged, so a test can try values other than 0 and 1 as far
// as the schema allows.
void TestDatabase::add_input(long long id, int enabled, const char *name, int invert_logic) {
    Statement(db_, "INSERT INTO digital_inputs (id, enabled, name, invert_logic) VALUES (?, ?, ?, ?);")
        .integer(id)
        .integer(enabled)
        .text(name)
        .integer(invert_logic)
        .run();
}

void TestDatabase::add_output(long long id, int enabled, const char *name, int invert_logic) {
    Statement(db_, "INSERT INTO digital_outputs (id, enabled, name, invert_logic) VALUES (?, ?, ?, ?);")
        .integer(id)
        .integer(enabled)
        .text(name)
        .integer(invert_logic)
        .run();
}

// Adds the fault alone. Its conditions are separate rows, tied to it by passing the same id to
// add_condition.
void TestDatabase::add_fault(long long id, const char *name, int delay_ms, int enabled) {
    Statement(db_, "INSERT INTO io_faults (id, name, delay_ms, enabled) VALUES (?, ?, ?, ?);")
        .integer(id)
        .text(name)
        .integer(delay_ms)
        .integer(enabled)
        .run();
}

// Returns the new row's id, or -1 after a failed insert. The operator is looked up first because
// the row stores its id, and an unknown operator name is added to condition_operators.
long long TestDatabase::add_condition(long long fault_id, const char *input_source, const char *op,
                                      double threshold_min, double threshold_max, double hysteresis) {
    long long op_id = lookup_id("condition_operators", op);
    std::optional<long long> id =
        Statement(db_,
                  "INSERT INTO input_conditions (io_fault_id, input_source, condition_operator_id, "
                  "threshold_min, threshold_max, hysteresis) VALUES (?, ?, ?, ?, ?, ?) RETURNING id;")
            .integer(fault_id)
            .text(input_source)
            .integer(op_id)
            .real(threshold_min)
            .real(threshold_max)
            .real(hysteresis)
            .run();
    return id.value_or(-1);
}
