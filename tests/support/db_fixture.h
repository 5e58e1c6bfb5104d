// Configuration database files for tests and demos: a file created with the schema of
// docs/schema.sql (the one description of the tables the agent reads) and helpers that
// insert channels, calibrations, inputs, outputs, faults and conditions.
//
// A null text argument stores SQL NULL. Every failing statement is reported as a test
// failure (ADD_FAILURE) with the SQLite error text.
#pragma once
#include <sqlite3.h>

#include <optional>
#include <string>

// The path of docs/schema.sql in the source tree.
const char *test_db_schema_path();

// The contents of docs/schema.sql.
std::string test_db_schema_sql();

// Creates (or truncates to) an empty file at path: a database without any table.
void test_db_create_empty_file(const std::string &path);

class TestDatabase {
  public:
    // Creates the database file at path (which must not exist yet) and, when with_schema,
    // runs the schema script on it. The file stays after the object is gone; the handle is
    // closed.
    explicit TestDatabase(const std::string &path, bool with_schema = true);
    ~TestDatabase();
    TestDatabase(const TestDatabase &) = delete;
    TestDatabase &operator=(const TestDatabase &) = delete;

    const std::string &path() const { return path_; }
    sqlite3 *handle() const { return db_; }

    // Runs sql (one or more statements); false and a test failure when it fails.
    bool exec(const std::string &sql);
    // DROP TABLE name.
    void drop_table(const char *name);

    void add_channel(long long id, int enabled, const char *name, const char *units, int avg_count);
    // A calibration of channel_id whose curve has the given name (added to curve_types
    // when it is not there yet; a null curve refers to no curve_types row). A missing
    // zero clamp is stored as NULL.
    void add_calibration(long long channel_id, const char *curve, const char *coefficients,
                         std::optional<double> zero_clamp, const char *points);
    void add_input(long long id, int enabled, const char *name, int invert_logic);
    void add_output(long long id, int enabled, const char *name, int invert_logic);
    void add_fault(long long id, const char *name, int delay_ms, int enabled);
    // A condition of fault_id whose operator has the given name (added to
    // condition_operators when it is not there yet). Returns the condition's row id.
    long long add_condition(long long fault_id, const char *input_source, const char *op,
                            double threshold_min, double threshold_max, double hysteresis);

    // The id of the row of table (curve_types or condition_operators) with that name,
    // inserting the row when it is not there yet.
    long long lookup_id(const char *table, const char *name);

  private:
    std::string path_;
    sqlite3 *db_ = nullptr;
};
