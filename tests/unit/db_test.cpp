/*
 * Checks how the board's configuration is opened and loaded from an SQLite file: path resolution
 * in db_open, the table lookup, and the rules by which generic_board_init turns rows into records
 * of the global store. Tests build real database files in a temporary directory, run the loader
 * with its output captured, then compare the exact printed lines and the contents of board_config
 * and fault_engine. Because that store is global, the load tests share a fixture that resets it
 * before and after each of them. The last tests check that a load leaves no half-written record
 * visible to a reader holding the locks, and that the database file is not changed.
 */
#include "board/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/board_internal.h"
#include "fault/fault_engine_internal.h"
#include "fault/fault_table.h"
#include "support/capture.h"
#include "support/db_fixture.h"
#include "support/store_reset.h"
#include "support/tempdir.h"
#include "system/generic_board.h"

namespace {

using Lines = std::vector<std::string>;

// The file must exist when this is called, since std::filesystem::canonical throws for a missing
// one. Expected lines use it because db_open prints the resolved path, which also differs from the
// given one when the temporary directory itself lies behind a link.
std::string canonical(const std::string &path) { return std::filesystem::canonical(path).string(); }

// ---------------------------------------------------------------------------------------
// db_open

struct OpenCase {
    const char *what;
    std::string path;       // given to db_open
    bool opens;
    Lines out;              // exact stdout lines
    Lines err;              // exact stderr lines
};

// Opens the same database under three spellings, which must all report the one resolved path, and
// then three paths that cannot be opened. A path that does not resolve and a path that SQLite
// refuses give different error lines.
TEST(DbOpen, ResolvesChecksAndOpens) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("real/sub"));
    const std::string real = dir.file("real/config.db");
    { TestDatabase db(real); }
    // Taken only after the block above has created the file and closed it, because a missing file
    // has no canonical path.
    const std::string resolved = canonical(real);
    ASSERT_EQ(symlink(real.c_str(), dir.file("link.db").c_str()), 0);
    // symlink succeeds although gone.db does not exist, which is what leaves the link dangling.
    ASSERT_EQ(symlink(dir.file("gone.db").c_str(), dir.file("dangling.db").c_str()), 0);

    // The directory resolves like a file, so it passes the first check and fails only in SQLite;
    // that is why its error carries SQLite's text and not the path.
    const OpenCase cases[] = {
        {"plain file", real, true, {"Opened database successfully: " + resolved}, {}},
        {"through a symbolic link", dir.file("link.db"), true,
         {"Opened database successfully: " + resolved}, {}},
        {"with a dot-dot component", dir.file("real/sub/../config.db"), true,
         {"Opened database successfully: " + resolved}, {}},
        {"missing file", dir.file("missing.db"), false, {},
         {"Error resolving full path for: " + dir.file("missing.db")}},
        {"dangling symbolic link", dir.file("dangling.db"), false, {},
         {"Error resolving full path for: " + dir.file("dangling.db")}},
        {"directory", dir.file("real/sub"), false, {},
         {"Can't open database: unable to open database file"}},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.what);
        Lines out_lines, err_lines;
        sqlite3 *db;
        {
            // Both captures end with this block, so that messages from the expectations below are
            // not taken for output of db_open.
            OutputCapture out(1);
            OutputCapture err(2);
            db = db_open(c.path.c_str());
            out_lines = out.take_lines();
            err_lines = err.take_lines();
        }
        EXPECT_EQ(out_lines, c.out);
        EXPECT_EQ(err_lines, c.err);
        EXPECT_EQ(db != nullptr, c.opens);
        if (db) {
            // A database that SQLite had created anew would be empty, so finding this table shows
            // that the fixture's own file was opened.
            EXPECT_TRUE(db_table_exists(db, "adc_channels"));  // the schema is there
            db_close(db);
        }
    }
}

// SQLite's plain open call creates a file that is missing. A mistyped path must give an error
// instead of an empty database, so the test looks at the directory as well as at the result.
TEST(DbOpen, DoesNotCreateAMissingFile) {
    TempDir dir;
    sqlite3 *db;
    {
        OutputCapture err(2);
        db = db_open(dir.file("absent.db").c_str());
    }
    EXPECT_EQ(db, nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.file("absent.db")));
}

// ---------------------------------------------------------------------------------------
// db_table_exists

TEST(DbTableExists, FindsTablesOnlyAndKeepsTheNameInsideItsLiteral) {
    TempDir dir;
    TestDatabase fixture(dir.file("t.db"));
    // SQLite lists views in the same schema table as tables, so a lookup by name alone would find
    // this one; the check has to compare the type too.
    fixture.exec("CREATE VIEW channel_view AS SELECT * FROM adc_channels;");
    sqlite3 *db;
    {
        // Takes the line db_open prints on success out of the test's output; this test has nothing
        // to check in it.
        OutputCapture out(1);
        db = db_open(fixture.path().c_str());
    }
    ASSERT_NE(db, nullptr);

    struct Case {
        const char *name;
        bool exists;
    } const cases[] = {
        {"adc_channels", true},
        {"io_faults", true},
        {"ADC_CHANNELS", false},   // the comparison in the statement is exact
        {"no_such_table", false},
        {"channel_view", false},   // a view is not a table
        {"", false},
        // A quote in the name cannot end the string literal: with the name pasted in
        // unquoted this would match every table.
        {"x' OR '1'='1", false},
        {"adc_channels'; DROP TABLE adc_channels; --", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool exists;
        Lines err_lines;
        {
            OutputCapture err(2);
            exists = db_table_exists(db, c.name);
            err_lines = err.take_lines();
        }
        EXPECT_EQ(exists, c.exists);
        // A name that broke the statement's syntax would also count as missing, but would print an
        // SQL error. The empty list shows that the quoted names were looked up as ordinary text.
        EXPECT_EQ(err_lines, Lines{});
    }
    EXPECT_TRUE(db_table_exists(db, "adc_channels"));  // nothing was dropped
    db_close(db);
}

// A check that cannot be carried out returns false, the same as for a missing table, and only the
// line on stderr tells the two apart. One failure comes from SQLite, the other from the length
// limit before a statement is run.
TEST(DbTableExists, FailedCheckPrintsTheErrorAndCountsAsMissing) {
    TempDir dir;
    const std::string path = dir.file("garbage.db");
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before db_open reads it.
    std::ofstream(path) << "this is not a database file, only some text of enough length\n";
    sqlite3 *db;
    // Both are set only if db_open gave a handle. The ASSERT_NE after the block ends the test
    // otherwise, before either is read.
    bool exists, long_exists;
    Lines err_lines, long_err_lines;
    {
        OutputCapture out(1);
        OutputCapture err(2);
        db = db_open(path.c_str());  // opening is lazy and succeeds
        if (db) {
            exists = db_table_exists(db, "adc_channels");
            // Lines are taken after each call, so each error is compared on its own.
            err_lines = err.take_lines();
            // A name that would not fit the 255-character statement is not run cut short.
            long_exists = db_table_exists(db, std::string(250, 'n').c_str());
            // The name takes 250 of the 255 characters, which leaves 5 for all the rest of the
            // statement.
            long_err_lines = err.take_lines();
        }
    }
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(exists);
    EXPECT_EQ(err_lines, Lines{"SQL error: file is not a database"});
    EXPECT_FALSE(long_exists);
    EXPECT_EQ(long_err_lines, Lines{"SQL error: table name too long"});
    db_close(db);
}

// ---------------------------------------------------------------------------------------
// generic_board_init

const char *kTables[] = {"adc_channels",    "calibrations", "curve_types",        "digital_inputs",
                         "digital_outputs", "io_faults",    "input_conditions",  "condition_operators"};

// Drops every table of the schema but the ones named.
void keep_only(TestDatabase &db, std::initializer_list<const char *> keep) {
    for (const char *table : kTables) {
        bool kept = false;
        // Names are compared by their text. A name in keep that is not in kTables has no effect,
        // so a misspelt one shows up as a table that was dropped.
        for (const char *k : keep) kept = kept || strcmp(k, table) == 0;
        if (!kept) db.drop_table(table);
    }
}

// The lines of a load from a database with the whole schema and no faults.
Lines full_load(const std::string &db_path, const Lines &channels, const Lines &inputs = {},
                const Lines &outputs = {}) {
    // The four sections come in a fixed order, and each heading is printed as soon as its table
    // exists, even with no rows. With no faults the last two lines follow each other directly.
    Lines lines = {"Initializing Generic Board System with Fault Management",
                   "Opened database successfully: " + canonical(db_path),
                   "Loading ADC channel configuration from database"};
    lines.insert(lines.end(), channels.begin(), channels.end());
    lines.push_back("Loading Digital Input configuration from database");
    lines.insert(lines.end(), inputs.begin(), inputs.end());
    lines.push_back("Loading Digital Output configuration from database");
    lines.insert(lines.end(), outputs.begin(), outputs.end());
    lines.push_back("Loading IO fault configurations from database");
    lines.push_back("Loaded IO fault configurations from database");
    return lines;
}

// Reads the live store without taking adc_lock, which is fine only while no other thread runs the
// loader. The index is not checked and must be 0 to 15.
const AdcChannel &channel(int i) { return board_config.adc_channels[i]; }

// Compares floats exactly. That works because the tests use small whole numbers, which a float
// holds without rounding.
void expect_points(const Calibration &cal, float raw1, float measured1, float raw2, float measured2) {
    EXPECT_EQ(cal.points[0].raw, raw1);
    EXPECT_EQ(cal.points[0].measured, measured1);
    EXPECT_EQ(cal.points[1].raw, raw2);
    EXPECT_EQ(cal.points[1].measured, measured2);
}

// The calibration of a channel that has no usable coefficients. The points are left out because
// they follow rules of their own; cases check them with expect_points.
void expect_neutral(const Calibration &cal) {
    EXPECT_EQ(cal.curve_type, CURVE_LINEAR);
    EXPECT_EQ(cal.a, 1.0f);
    EXPECT_EQ(cal.b, 0.0f);
    EXPECT_EQ(cal.c, 0.0f);
    EXPECT_EQ(cal.zero_clamp_threshold, 0.0f);
}

// Looks at one channel, one input and one output as samples of the defaults. Indexes other than 0
// are used so that the number in the generated name is checked too.
void expect_default_store() {
    const AdcChannel &ch = channel(7);
    EXPECT_STREQ(ch.name, "ADC_CH_7");
    EXPECT_STREQ(ch.units, "Raw");
    EXPECT_EQ(ch.enabled, 0);
    EXPECT_EQ(ch.avg_samples, 2000);
    // A failed ASSERT returns only from this helper, so the calling case goes on with its next
    // check.
    ASSERT_NE(ch.ring, nullptr);
    EXPECT_EQ(ch.ring->capacity, 2000u);
    expect_neutral(ch.calibration);
    EXPECT_STREQ(board_config.digital_inputs[2].name, "INPUT_2");
    EXPECT_STREQ(board_config.digital_outputs[3].name, "OUTPUT_3");
}

// The table must exist even when no fault was loaded; a null pointer is not the same as an empty
// table here.
void expect_empty_fault_table() {
    ASSERT_NE(fault_engine.table, nullptr);
    EXPECT_EQ(fault_engine.table->count, 0);
}

// One load, run in the order before, build, generic_board_init, then lines and check. The
// functions that take a path get it at run time because each case has a temporary directory of its
// own.
struct InitCase {
    const char *what;
    // Prepares the store before the load (after it was reset).
    std::function<void()> before;
    // Builds the database file at the path; nullptr: no path is given to generic_board_init.
    std::function<void(const std::string &path)> build;
    // The exact stdout lines, given the database path.
    std::function<Lines(const std::string &path)> lines;
    // Exact stderr lines, in which the first '@' of a line stands for the database path, not known
    // when the table of cases is written.
    Lines err;
    std::function<void()> check;
};

void no_setup() {}

// board_config and fault_engine outlive a test. The reset before gives a known start, and the
// reset after keeps records from reaching whichever test runs next.
class GenericBoardInit : public ::testing::Test {
  protected:
    void SetUp() override { test_store_reset(); }
    void TearDown() override { test_store_reset(); }
};

// Each case is a database, the exact output of loading it and the records that must result.
// Defaults are used only when none of the I/O tables is found; as soon as one exists, whatever the
// database does not mention stays as it was.
TEST_F(GenericBoardInit, LoadsTheDatabaseByTheRowRules) {
    // Two complete points, used by the fscale case that accepts them and by the linear case that
    // ignores them. The lambdas capture this by reference, which holds since they run before the
    // test returns.
    const char *kFscalePoints =
        R"([{"rawValue":100,"measuredValue":0},{"rawValue":900,"measuredValue":50}])";
    const InitCase cases[] = {
        {"no path: defaults and an empty fault table", no_setup, nullptr,
         [](const std::string &) {
             return Lines{"Initializing Generic Board System with Fault Management",
                          "Loading default configuration"};
         },
         {},
         [] {
             expect_default_store();
             expect_empty_fault_table();
         }},
        {"path of a missing file: defaults", no_setup, [](const std::string &) {},
         [](const std::string &) {
             // The build function does nothing but is present, so a path is passed. The failed
             // open shows only on stderr, and stdout is the same as without a path.
             return Lines{"Initializing Generic Board System with Fault Management",
                          "Loading default configuration"};
         },
         {"Error resolving full path for: @"},
         [] {
             expect_default_store();
             expect_empty_fault_table();
         }},
        {"empty file: defaults, none of the loading lines", no_setup,
         [](const std::string &path) { test_db_create_empty_file(path); },
         [](const std::string &path) {
             // SQLite accepts a file of zero bytes as a database without tables. The open
             // therefore succeeds and the table checks answer no without an error.
             return Lines{"Initializing Generic Board System with Fault Management",
                          "Opened database successfully: " + canonical(path),
                          "Loading default configuration"};
         },
         {},
         [] {
             expect_default_store();
             expect_empty_fault_table();
         }},
        {"file that is no database: every check fails, defaults", no_setup,
         [](const std::string &path) {
             std::ofstream(path) << "this is not a database file, only some text of enough length\n";
         },
         [](const std::string &path) {
             // The open succeeds because SQLite looks at the file's contents only when a statement
             // runs. Each of the four table checks then prints the error and counts as a missing
             // table, so the result is the same as for an empty file.
             return Lines{"Initializing Generic Board System with Fault Management",
                          "Opened database successfully: " + canonical(path),
                          "Loading default configuration"};
         },
         Lines(4, "SQL error: file is not a database"),
         [] {
             expect_default_store();
             expect_empty_fault_table();
         }},
        {"channels without the calibration tables: the statement fails, nothing loads", no_setup,
         [](const std::string &path) {
             TestDatabase db(path);
             // The loader's statement for channels also uses the calibration tables, so dropping
             // them makes the whole statement fail although the channel row itself is good.
             keep_only(db, {"adc_channels"});
             db.add_channel(2, 1, "Pressure", "bar", 125);
         },
         [](const std::string &path) {
             // The heading is printed before the statement runs, so it appears without any channel
             // line after it. The failure prints nothing on stderr.
             return Lines{"Initializing Generic Board System with Fault Management",
                          "Opened database successfully: " + canonical(path),
                          "Loading ADC channel configuration from database"};
         },
         {},
         [] {
             // No defaults either: the table exists.
             EXPECT_STREQ(channel(2).name, "");
             EXPECT_EQ(channel(2).ring, nullptr);
             expect_empty_fault_table();
         }},
        {"only the channel tables; avg_count 125 without calibration", no_setup,
         [](const std::string &path) {
             TestDatabase db(path);
             // The other three sections print no heading at all when their table is missing, which
             // is why the expected lines end with the channel.
             keep_only(db, {"adc_channels", "calibrations", "curve_types"});
             db.add_channel(2, 1, "Pressure", "bar", 125);
         },
         [](const std::string &path) {
             return Lines{"Initializing Generic Board System with Fault Management",
                          "Opened database successfully: " + canonical(path),
                          "Loading ADC channel configuration from database",
                          "  ADC Channel 2: Pressure (bar) - ENABLED, curve: linear"};
         },
         {},
         [] {
             const AdcChannel &ch = channel(2);
             EXPECT_EQ(ch.enabled, 1);
             EXPECT_STREQ(ch.name, "Pressure");
             EXPECT_STREQ(ch.units, "bar");
             // avg_samples is four times avg_count: 125 * 4 = 500. The ring's capacity must be the
             // same number.
             EXPECT_EQ(ch.avg_samples, 500);
             ASSERT_NE(ch.ring, nullptr);
             EXPECT_EQ(ch.ring->capacity, 500u);
             EXPECT_EQ(ch.ring->count, 0u);
             expect_neutral(ch.calibration);
             // Without a calibration row the points become (0, 0) and (1023, 1023), so raw and
             // measured are equal at both ends.
             expect_points(ch.calibration, 0, 0, 1023, 1023);
             // Channels, inputs and outputs the database does not mention keep their
             // (zeroed) records: no defaults, since one I/O table exists.
             EXPECT_STREQ(channel(0).name, "");
             EXPECT_EQ(channel(0).ring, nullptr);
             EXPECT_STREQ(board_config.digital_inputs[0].name, "");
             EXPECT_STREQ(board_config.digital_outputs[0].name, "");
             expect_empty_fault_table();
         }},
        {"fscale with coefficients and points", no_setup,
         [&](const std::string &path) {
             TestDatabase db(path);
             db.add_channel(0, 1, "Level", "mm", 500);
             db.add_calibration(0, "fscale", R"({"a":2})", 1.5, kFscalePoints);
         },
         [](const std::string &path) {
             // The points line comes before the channel's own line and prints floats with six
             // decimals. Its curve value is coefficient a, here 2.
             return full_load(path,
                              {"    F-scale points: (100.000000, 0.000000) to (900.000000, 50.000000), "
                               "curve: 2.000000",
                               "  ADC Channel 0: Level (mm) - ENABLED, curve: fscale"});
         },
         {},
         [] {
             const Calibration &cal = channel(0).calibration;
             EXPECT_EQ(cal.curve_type, CURVE_FSCALE);
             EXPECT_EQ(cal.a, 2.0f);
             // The JSON has only a; the members that are missing take the neutral 0.
             EXPECT_EQ(cal.b, 0.0f);
             EXPECT_EQ(cal.c, 0.0f);
             EXPECT_EQ(cal.zero_clamp_threshold, 1.5f);
             expect_points(cal, 100, 0, 900, 50);
             // 500 * 4 = 2000.
             EXPECT_EQ(channel(0).avg_samples, 2000);
         }},
        {"fscale points with a key missing are left as they are", [] {
             // Set before the load to values that are neither the defaults nor those in the
             // database, so that points left alone can be told from points written again.
             board_config.adc_channels[1].calibration.points[0] = {5, 6};
             board_config.adc_channels[1].calibration.points[1] = {7, 8};
         },
         [](const std::string &path) {
             TestDatabase db(path);
             db.add_channel(1, 0, "Flow", "l/min", 10);
             db.add_calibration(1, "fscale", R"({"a":-3})", std::nullopt,
                                R"([{"rawValue":1,"measuredValue":2},{"rawValue":3}])");
         },
         [](const std::string &path) {
             // No points line is printed, because the points were not taken. The disabled channel
             // is still loaded in full.
             return full_load(path, {"  ADC Channel 1: Flow (l/min) - DISABLED, curve: fscale"});
         },
         {},
         [] {
             EXPECT_EQ(channel(1).calibration.a, -3.0f);
             // The first point, (1, 2), is complete but is not taken either: both points are
             // replaced or neither is.
             expect_points(channel(1).calibration, 5, 6, 7, 8);
         }},
        {"points that are not JSON, or not an array, are left as they are", [] {
             // Two ways for the text to be unusable: channel 3 has broken JSON, channel 4 has
             // valid JSON that is an object and not an array.
             board_config.adc_channels[3].calibration.points[0] = {5, 6};
             board_config.adc_channels[3].calibration.points[1] = {7, 8};
             board_config.adc_channels[4].calibration.points[0] = {1, 2};
             board_config.adc_channels[4].calibration.points[1] = {3, 4};
         },
         [](const std::string &path) {
             TestDatabase db(path);
             db.add_channel(3, 1, "T1", "C", 1);
             db.add_calibration(3, "linear", R"({"a":2,"b":-1})", std::nullopt, "[{broken");
             db.add_channel(4, 1, "T2", "C", 1);
             db.add_calibration(4, "fscale", nullptr, std::nullopt, R"({"rawValue":1})");
         },
         [](const std::string &path) {
             return full_load(path, {"  ADC Channel 3: T1 (C) - ENABLED, curve: linear",
                                     "  ADC Channel 4: T2 (C) - ENABLED, curve: fscale"});
         },
         {},
         [] {
             // The coefficients are parsed apart from the points, so a broken points text does not
             // cost the channel its a and b.
             EXPECT_EQ(channel(3).calibration.a, 2.0f);
             EXPECT_EQ(channel(3).calibration.b, -1.0f);
             expect_points(channel(3).calibration, 5, 6, 7, 8);
             EXPECT_EQ(channel(4).calibration.a, 1.0f);  // NULL coefficients: neutral
             expect_points(channel(4).calibration, 1, 2, 3, 4);
         }},
        {"linear with two points, fscale with one: default points", [] {
             // Nonzero start values show that the defaults are really written over the old points,
             // in contrast to the cases above.
             board_config.adc_channels[5].calibration.points[0] = {5, 6};
             board_config.adc_channels[6].calibration.points[0] = {5, 6};
         },
         [&](const std::string &path) {
             TestDatabase db(path);
             db.add_channel(5, 1, "A", "V", 1);
             db.add_calibration(5, "linear", R"({"a":1})", std::nullopt, kFscalePoints);
             db.add_channel(6, 1, "B", "V", 1);
             db.add_calibration(6, "fscale", R"({"a":1})", std::nullopt,
                                R"([{"rawValue":1,"measuredValue":2}])");
         },
         [](const std::string &path) {
             return full_load(path, {"  ADC Channel 5: A (V) - ENABLED, curve: linear",
                                     "  ADC Channel 6: B (V) - ENABLED, curve: fscale"});
         },
         {},
         [] {
             // An array that parses but cannot be used for the curve gives the defaults: a linear
             // curve ignores its two points, and fscale needs two but finds one. Only unusable
             // text, or a point with a key missing, leaves the old points.
             expect_points(channel(5).calibration, 0, 0, 1023, 1023);
             expect_points(channel(6).calibration, 0, 0, 1023, 1023);
         }},
        {"curve names are matched exactly; coefficient members are not", no_setup,
         [](const std::string &path) {
             // One channel per rule, so that a wrong result points to its rule: the case of the
             // curve name, the case of the coefficient members, a missing member, text that is not
             // JSON, and no curve at all.
             TestDatabase db(path);
             db.add_channel(0, 1, "c0", "", 1);
             db.add_calibration(0, "Linear", R"({"A":3,"B":4,"C":5})", std::nullopt, nullptr);
             db.add_channel(1, 1, "c1", "", 1);
             db.add_calibration(1, "Power", R"({"a":2,"b":0.5})", std::nullopt, nullptr);
             db.add_channel(2, 1, "c2", "", 1);
             db.add_calibration(2, "power", R"({"a":2,"b":0.5,"c":1})", 0.0, nullptr);
             db.add_channel(3, 1, "c3", "", 1);
             db.add_calibration(3, "exponential", R"({"b":2})", std::nullopt, nullptr);
             db.add_channel(4, 1, "c4", "", 1);
             db.add_calibration(4, "logarithmic", "not json", std::nullopt, nullptr);
             db.add_channel(5, 1, "c5", "", 1);
             db.add_calibration(5, nullptr, R"({"a":7})", std::nullopt, nullptr);
         },
         [](const std::string &path) {
             // The printed curve is the one the loader settled on, not the text in the database:
             // "Linear", "Power" and a missing name are all printed as linear.
             return full_load(path, {"  ADC Channel 0: c0 () - ENABLED, curve: linear",
                                     "  ADC Channel 1: c1 () - ENABLED, curve: linear",
                                     "  ADC Channel 2: c2 () - ENABLED, curve: power",
                                     "  ADC Channel 3: c3 () - ENABLED, curve: exponential",
                                     "  ADC Channel 4: c4 () - ENABLED, curve: logarithmic",
                                     "  ADC Channel 5: c5 () - ENABLED, curve: linear"});
         },
         {},
         [] {
             struct Want {
                 int channel;
                 int32_t curve;
                 float a, b, c;
             } const wants[] = {
                 {0, CURVE_LINEAR, 3, 4, 5},       // "Linear" is no known name; {"A":3} is a
                 {1, CURVE_LINEAR, 2, 0.5f, 0},    // "Power" too
                 {2, CURVE_POWER, 2, 0.5f, 1},
                 {3, CURVE_EXPONENTIAL, 1, 2, 0},  // missing a: 1
                 {4, CURVE_LOGARITHMIC, 1, 0, 0},  // coefficients not JSON: neutral
                 {5, CURVE_LINEAR, 7, 0, 0},       // no curve_types row
             };
             // An unknown curve name changes only the curve type; the coefficients stored with it
             // are still used, as channels 0 and 1 show.
             for (const Want &w : wants) {
                 SCOPED_TRACE(w.channel);
                 const Calibration &cal = channel(w.channel).calibration;
                 EXPECT_EQ(cal.curve_type, w.curve);
                 EXPECT_EQ(cal.a, w.a);
                 EXPECT_EQ(cal.b, w.b);
                 EXPECT_EQ(cal.c, w.c);
                 expect_points(cal, 0, 0, 1023, 1023);  // NULL points: the defaults
             }
         }},
        {"a coefficient that is not a number is NaN", no_setup,
         [](const std::string &path) {
             TestDatabase db(path);
             db.add_channel(9, 1, "n", "u", 1);
             // These members are present with a value of the wrong type. That differs from a
             // missing member, which takes the neutral 1 or 0.
             db.add_calibration(9, "linear", R"({"a":"x","b":null,"c":[1]})", std::nullopt, nullptr);
         },
         [](const std::string &path) {
             return full_load(path, {"  ADC Channel 9: n (u) - ENABLED, curve: linear"});
         },
         {},
         [] {
             const Calibration &cal = channel(9).calibration;
             // NaN is not equal to itself, so EXPECT_EQ could not check this.
             EXPECT_TRUE(std::isnan(cal.a));
             EXPECT_TRUE(std::isnan(cal.b));
             EXPECT_TRUE(std::isnan(cal.c));
         }},
        {"ids out of range are skipped; long texts are cut; NULL texts are empty", no_setup,
         [](const std::string &path) {
             TestDatabase db(path);
             // -1 and 16 lie just outside the valid ids 0 to 15.
             db.add_channel(-1, 1, "below", "x", 1);
             db.add_channel(16, 1, "above", "x", 1);
             // 4294967296 is 2^32, whose low 32 bits are 0. The range must be checked on the full
             // 64-bit id, or this row would land in channel 0.
             db.add_channel(4294967296LL, 1, "wraps to 0 as 32 bits", "x", 1);
             // The name has 40 characters and is cut to 31; the units have 20 and are cut to 15.
             db.add_channel(15, 1, "0123456789012345678901234567890123456789",
                            "0123456789ABCDEFGHIJ", 1);
             // Added after channel 15 but expected before it in the output: rows are loaded in the
             // order of their ids, not in the order they were inserted.
             db.add_channel(8, 0, nullptr, nullptr, 4);
             db.add_input(-1, 1, "below", 0);
             db.add_input(4, 1, "above", 0);
             db.add_output(4, 1, "above", 0);
         },
         [](const std::string &path) {
             // Skipped rows leave no line behind, neither here nor on stderr.
             return full_load(path,
                              {"  ADC Channel 8:  () - DISABLED, curve: linear",
                               "  ADC Channel 15: 0123456789012345678901234567890 (0123456789ABCDE) - "
                               "ENABLED, curve: linear"});
         },
         {},
         [] {
             // Covers channel 0 as well, where the id of 2^32 would show up if it were cut to 32
             // bits.
             for (int i = 0; i < 16; i++) {
                 if (i == 8 || i == 15) continue;
                 SCOPED_TRACE(i);
                 EXPECT_EQ(channel(i).enabled, 0);
                 EXPECT_EQ(channel(i).ring, nullptr);
             }
             EXPECT_STREQ(channel(15).name, "0123456789012345678901234567890");
             EXPECT_STREQ(channel(15).units, "0123456789ABCDE");
             EXPECT_STREQ(channel(8).name, "");
             EXPECT_STREQ(channel(8).units, "");
             // 4 * 4 = 16. The disabled channel gets its window too.
             EXPECT_EQ(channel(8).avg_samples, 16);
             for (int i = 0; i < 4; i++) {
                 EXPECT_EQ(board_config.digital_inputs[i].enabled, 0);
                 EXPECT_EQ(board_config.digital_outputs[i].enabled, 0);
             }
         }},
        {"avg_count 16384 gives avg_samples 0 and an empty ring", no_setup,
         [](const std::string &path) {
             // The product is kept in 16 bits: 16384 * 4 = 65536 becomes 0, and 16385 * 4 = 65540
             // becomes 4.
             TestDatabase db(path);
             db.add_channel(1, 1, "zero", "u", 16384);
             db.add_channel(2, 1, "wide", "u", 16385);
         },
         [](const std::string &path) {
             return full_load(path, {"  ADC Channel 1: zero (u) - ENABLED, curve: linear",
                                     "  ADC Channel 2: wide (u) - ENABLED, curve: linear"});
         },
         {},
         [] {
             EXPECT_EQ(channel(1).avg_samples, 0);
             // A window of 0 still gets a ring object, so code that tests only for a null ring
             // will meet one of capacity 0.
             ASSERT_NE(channel(1).ring, nullptr);
             EXPECT_EQ(channel(1).ring->capacity, 0u);
             EXPECT_EQ(channel(2).avg_samples, 4);
         }},
        {"a channel's old ring is replaced by a new, empty one; values are kept", [] {
             // The old ring is full and its capacity of 8 differs from the new 3 * 4 = 12, so a
             // ring that was reused or only emptied would be noticed.
             AdcChannel &ch = board_config.adc_channels[0];
             ch.ring = sample_ring_new(8);
             for (int i = 0; i < 8; i++) sample_ring_push(ch.ring, 100);
             ch.value = 12.5f;
             ch.raw_value = 100.0f;
         },
         [](const std::string &path) {
             TestDatabase db(path);
             db.add_channel(0, 1, "again", "u", 3);
         },
         [](const std::string &path) {
             return full_load(path, {"  ADC Channel 0: again (u) - ENABLED, curve: linear"});
         },
         {},
         [] {
             ASSERT_NE(channel(0).ring, nullptr);
             EXPECT_EQ(channel(0).ring->capacity, 12u);
             EXPECT_EQ(channel(0).ring->count, 0u);
             // The last reading survives the reload although the samples behind it are gone.
             EXPECT_EQ(channel(0).value, 12.5f);
             EXPECT_EQ(channel(0).raw_value, 100.0f);
         }},
        {"inputs and outputs: invert_logic 2 is inverted; state and value are reset", [] {
             // Nonzero values from before the load, so that the zeros checked below must have been
             // written by it.
             board_config.digital_inputs[1].state = 1;
             board_config.digital_inputs[1].value = 1.0f;
             board_config.digital_outputs[2].state = 1;
             board_config.digital_outputs[2].value = 1.0f;
         },
         [](const std::string &path) {
             TestDatabase db(path);
             // Input 1 is inserted before input 0, yet the expected lines list 0 first: inputs are
             // loaded by id as well.
             db.add_input(1, 1, "Door", 2);
             db.add_input(0, 0, "Start", 0);
             db.add_output(2, 1, "Lamp", 1);
             db.add_output(3, 0, nullptr, 0);
         },
         [](const std::string &path) {
             // The text for inversion follows a space that is printed in either case, so lines
             // without it end in a space.
             return full_load(path, {},
                              {"  Digital Input 0: Start - DISABLED ",
                               "  Digital Input 1: Door - ENABLED (INVERTED)"},
                              {"  Digital Output 2: Lamp - ENABLED (INVERTED)",
                               "  Digital Output 3:  - DISABLED "});
         },
         {},
         [] {
             const DigitalInput &in = board_config.digital_inputs[1];
             EXPECT_EQ(in.enabled, 1);
             // Stored as 1 although the row says 2: any nonzero value is not copied but reduced to
             // a flag here.
             EXPECT_EQ(in.invert_logic, 1);
             EXPECT_EQ(in.state, 0);
             EXPECT_EQ(in.value, 0.0f);
             // The output is loaded with state 0 and no line is written (a write would
             // have printed its failure, since no line handle is open here).
             const DigitalOutput &out = board_config.digital_outputs[2];
             EXPECT_EQ(out.enabled, 1);
             EXPECT_EQ(out.invert_logic, 1);
             EXPECT_EQ(out.state, 0);
             EXPECT_EQ(out.value, 0.0f);
             // A NULL name gives an empty text, not the default OUTPUT_3.
             EXPECT_STREQ(board_config.digital_outputs[3].name, "");
             // Channels were not in the database and keep their zeroed records.
             EXPECT_EQ(channel(0).ring, nullptr);
         }},
    };

    for (const InitCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The reset has to come before c.before(), or it would wipe the values the case has just
        // prepared.
        test_store_reset();
        c.before();
        TempDir dir;
        const std::string path = dir.file("talvik.db");
        // A case without a build function creates no file, and nullptr is passed for the path
        // below.
        if (c.build) c.build(path);
        Lines want_err;
        // The line is copied, since the case is const and the path is put into the copy.
        for (std::string line : c.err) {
            if (size_t at = line.find('@'); at != std::string::npos) line.replace(at, 1, path);
            want_err.push_back(line);
        }

        Lines out_lines, err_lines;
        {
            OutputCapture out(1);
            OutputCapture err(2);
            generic_board_init(c.build ? path.c_str() : nullptr);
            out_lines = out.take_lines();
            err_lines = err.take_lines();
        }
        // The expected lines are built only now because most of them call canonical, which needs
        // the file on disk.
        EXPECT_EQ(out_lines, c.lines(path));
        EXPECT_EQ(err_lines, want_err);
        c.check();
    }
}

TEST_F(GenericBoardInit, ClearsFaultSourcesAndKeepsAnExistingFaultTable) {
    // Fills the sources with values that differ from a cleared record, so that a load that skipped
    // one would be seen.
    for (FaultSource &source : fault_engine.sources) {
        source.channel_or_pin = 9;
        source.is_adc_source = true;
        strcpy(source.name, "old");
    }
    FaultTable *existing = fault_table_create(0);
    fault_engine.table = existing;

    {
        OutputCapture out(1);
        generic_board_init(nullptr);
    }

    // Compares the pointer and not the contents: a load must not swap the table for a new one when
    // there is one already.
    EXPECT_EQ(fault_engine.table, existing);
    for (const FaultSource &source : fault_engine.sources) {
        EXPECT_EQ(source.channel_or_pin, 0);
        EXPECT_FALSE(source.is_adc_source);
        EXPECT_STREQ(source.name, "");
    }
}

TEST_F(GenericBoardInit, CreatesTheFaultTableAndLoadsTheFaultsBetweenItsLines) {
    TempDir dir;
    const std::string path = dir.file("talvik.db");
    {
        TestDatabase db(path);
        // Leaves out the channel and output tables, so their sections are missing from the
        // expected lines.
        keep_only(db, {"digital_inputs", "io_faults", "input_conditions", "condition_operators"});
        db.add_input(2, 1, "Door", 0);
        db.add_fault(4, "Door open", 500, 1);
        // The input is named by the text gpio-2, and the 2 must lead to the digital input with id
        // 2.
        db.add_condition(4, "gpio-2", "boolean_true", 0, 0, 0);
    }
    Lines out_lines;
    {
        OutputCapture out(1);
        generic_board_init(path.c_str());
        out_lines = out.take_lines();
    }
    // The inputs come before the faults, and the lines for each fault stand between the two lines
    // of the fault section.
    EXPECT_EQ(out_lines,
              (Lines{"Initializing Generic Board System with Fault Management",
                     "Opened database successfully: " + canonical(path),
                     "Loading Digital Input configuration from database",
                     "  Digital Input 2: Door - ENABLED ",
                     "Loading IO fault configurations from database",
                     "  Loading fault 4: Door open (delay: 500ms)",
                     "Added notification fault ID 0x0004: HIGH 'Door open' on channel/pin 2 (threshold: 0.00)",
                     "    Condition: boolean_true on gpio-2 (thresholds: 0.00-0.00, hysteresis: 0.00)",
                     "Loaded IO fault configurations from database"}));
    ASSERT_NE(fault_engine.table, nullptr);
    ASSERT_EQ(fault_engine.table->count, 1);
    EXPECT_EQ(fault_engine.table->items[0].id, 4);
    // The fault watches the value inside the store through a pointer, so the input's record has to
    // stay at its address for as long as the fault exists.
    EXPECT_EQ(fault_engine.table->items[0].monitored_value, &board_config.digital_inputs[2].value);
}

// A reload runs the loader on the broker thread. Each channel row is written whole under
// adc_lock and each input or output row under io_lock, so a thread that reads under those
// locks never sees a channel whose ring does not match its window (and ThreadSanitizer
// sees no unguarded write).
TEST_F(GenericBoardInit, WritesEachRecordWholeUnderItsLock) {
    TempDir dir;
    const std::string path = dir.file("talvik.db");
    {
        TestDatabase db(path);
        // Each channel gets a window of its own, from 10 * 4 = 40 to 25 * 4 = 100 samples.
        for (int i = 0; i < 16; i++) db.add_channel(i, 1, "ch", "u", 10 + i);
        // Every input is enabled and inverted, so an input seen as enabled but not inverted can
        // only be a record written halfway.
        for (int i = 0; i < 4; i++) db.add_input(i, 1, "in", 1);
    }
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::thread reader([&] {
        while (!done.load()) {
            {
                // The inner block lets go of adc_lock before io_lock is taken, so the reader holds
                // one lock at a time and cannot deadlock with the loader over their order.
                std::lock_guard guard(board_config.adc_lock);
                for (const AdcChannel &ch : board_config.adc_channels)
                    if (ch.ring && ch.ring->capacity != ch.avg_samples) mismatches++;
            }
            std::lock_guard guard(board_config.io_lock);
            for (const DigitalInput &in : board_config.digital_inputs)
                if (in.enabled && !in.invert_logic) mismatches++;
        }
    });
    {
        OutputCapture out(1);
        // From the second round on, the loader replaces rings that the reader may already be
        // looking at; the first round only fills an empty store.
        for (int round = 0; round < 20; round++) generic_board_init(path.c_str());
    }
    // Must be set before the join, since the reader loops until it sees the flag.
    done = true;
    reader.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Channel 15 has avg_count 10 + 15 = 25, and 25 * 4 = 100. It shows that the loads really
    // happened and the reader had something to compare.
    EXPECT_EQ(channel(15).ring->capacity, 100u);
}

TEST_F(GenericBoardInit, NeverWritesTheDatabase) {
    TempDir dir;
    const std::string path = dir.file("talvik.db");
    {
        TestDatabase db(path);
        // Rows for a channel, its calibration, an input and a fault, so the load does real work on
        // the file.
        db.add_channel(0, 1, "c", "u", 1);
        db.add_calibration(0, "fscale", R"({"a":1})", std::nullopt,
                           R"([{"rawValue":0,"measuredValue":0},{"rawValue":10,"measuredValue":1}])");
        db.add_input(0, 1, "i", 0);
        db.add_fault(3, "f", 0, 0);
    }
    // Makes the file read-only once the fixture has closed it. Root is not bound by the mode, so
    // the size and time are compared as well.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    Lines err_lines;
    {
        OutputCapture out(1);
        OutputCapture err(2);
        generic_board_init(path.c_str());
        err_lines = err.take_lines();
    }
    // Read permission is enough for the whole load: nothing was refused.
    EXPECT_EQ(err_lines, Lines{});

    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    // The nanoseconds matter because the load can finish within the second in which the file was
    // last written.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // SQLite names its rollback journal and write-ahead log after the database with these
    // suffixes; neither may remain beside the file.
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

}  // namespace
