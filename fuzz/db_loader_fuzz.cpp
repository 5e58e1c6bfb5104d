// libFuzzer target: the configuration database loader (generic_board_init with
// load_io_faults), on databases whose tables hold random contents.
//
// The database belongs to another component of the installation, so the loader must cope
// with whatever its tables hold: any SQLite type in any column (integers beyond 32 bits,
// reals, texts that are not JSON or not the expected JSON, blobs, NULLs), duplicate rows,
// tables missing. Each input is turned into a fresh database file in a folder of this
// process, with the eight tables the loader reads declared without column types or
// constraints (so every column takes every value), and generic_board_init loads it into
// a board reset to its start state. Then the store's invariants and the status report
// are checked.
//
// Input layout:
//   byte 0        which tables exist: bit n for kTables[n]; a present curve_types or
//                 condition_operators table starts with the names the agent knows
//   then records  one byte choosing the table (mod 8), then one value per column
// Values: one byte kind (mod 8), then
//   0 NULL                        4 text: a length byte, then that many bytes
//   1 integer: 1 byte, signed     5 a word from kWords: one index byte
//   2 integer: 8 bytes            6 JSON text generated from the bytes that follow
//   3 real: 8 bytes (any double)  7 blob: a length byte, then that many bytes
// A missing byte reads as 0; records stop when the input ends.
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/db.h"
#include "fuzz_support.h"
#include "system/generic_board.h"

namespace {

struct TableShape {
    const char *name;
    const char *columns;  // as in CREATE TABLE, without types
    int column_count;
    const char *rows;     // rows the table starts with, or nullptr
};

// The tables the loader reads, with the columns it reads.
constexpr TableShape kTables[] = {
    {"adc_channels", "id, enabled, name, units, avg_count", 5, nullptr},
    {"curve_types", "id, name", 2,
     "(1,'linear'),(2,'logarithmic'),(3,'exponential'),(4,'power'),(5,'fscale')"},
    {"calibrations", "id, channel_id, curve_type_id, coefficients, zero_clamp_threshold, points", 6, nullptr},
    {"digital_inputs", "id, enabled, name, invert_logic", 4, nullptr},
    {"digital_outputs", "id, enabled, name, invert_logic", 4, nullptr},
    {"io_faults", "id, name, delay_ms, enabled", 4, nullptr},
    {"condition_operators", "id, name", 2,
     "(1,'greater_than'),(2,'less_than'),(3,'in_range'),(4,'out_of_range'),(5,'boolean_true'),"
     "(6,'boolean_false')"},
    {"input_conditions",
     "id, io_fault_id, input_source, condition_operator_id, threshold_min, threshold_max, hysteresis", 7, nullptr},
};

// Texts the loader compares against or parses, and a few awkward ones.
constexpr const char *kWords[] = {
    "linear", "logarithmic", "exponential", "power", "fscale", "Linear", "Power", "",
    "greater_than", "less_than", "in_range", "out_of_range", "boolean_true", "boolean_false", "GREATER_THAN",
    "adc-0", "adc-3", "adc-15", "adc-16", "adc-258", "adc--1", "adc-", "adc- 7", "adc-99999999999999999999",
    "gpio-0", "gpio-3", "gpio-4", "gpio-", "temp1",
    "Tank level", "mm", "a name of exactly thirty-one ch", "a name that is longer than thirty-one characters",
    "units too long!!", "Over temperature", "%s%n%d", "a", "b", "c", "A", "rawValue", "measuredValue",
    R"({"a":2,"b":-20,"c":0.5})", R"({"A":3})", R"([{"rawValue":100,"measuredValue":0},{"rawValue":900,"measuredValue":50}])",
    "[]", "{}", "null", "[1,2]",
};
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];

// The bytes of the input, read front to back; 0 once they are used up.
struct Reader {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    bool done() const { return pos >= size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) v = v << 8 | byte();
        return v;
    }
    std::string bytes(size_t n) {
        std::string out;
        while (n-- > 0 && !done()) out.push_back(static_cast<char>(byte()));
        return out;
    }
};

constexpr const char *kJsonKeys[] = {"a", "b", "c", "A", "rawValue", "measuredValue", "RAWVALUE", "x"};

void json_number(std::string &out, double v) {
    if (std::isnan(v)) {
        out += "null";
    } else if (std::isinf(v)) {
        out += v > 0 ? "1e999" : "-1e999";
    } else {
        char text[40];
        snprintf(text, sizeof text, "%.17g", v);
        out += text;
    }
}

// A JSON value made from the bytes: numbers, strings, literals, objects with the keys the
// loader looks for, arrays, and the two shapes it expects (points and coefficients).
void json_value(Reader &in, std::string &out, int depth) {
    uint8_t kind = in.byte() % 8;
    if (depth >= 3 && kind >= 4) kind = 0;
    switch (kind) {
    case 0:
        json_number(out, static_cast<int8_t>(in.byte()));
        break;
    case 1: {
        uint64_t bits = in.u64();
        double v;
        memcpy(&v, &bits, sizeof v);
        json_number(out, v);
        break;
    }
    case 2:
        out += '"';
        out += kJsonKeys[in.byte() % 8];
        out += '"';
        break;
    case 3: {
        static constexpr const char *kLiterals[] = {"null", "true", "false", "\"\""};
        out += kLiterals[in.byte() % 4];
        break;
    }
    case 4: {
        out += '{';
        int n = in.byte() % 5;
        for (int i = 0; i < n; i++) {
            if (i) out += ',';
            out += '"';
            out += kJsonKeys[in.byte() % 8];
            out += "\":";
            json_value(in, out, depth + 1);
        }
        out += '}';
        break;
    }
    case 5: {
        out += '[';
        int n = in.byte() % 5;
        for (int i = 0; i < n; i++) {
            if (i) out += ',';
            json_value(in, out, depth + 1);
        }
        out += ']';
        break;
    }
    case 6:  // F-scale points
        out += '[';
        for (int i = 0; i < 2; i++) {
            out += i ? ",{\"rawValue\":" : "{\"rawValue\":";
            json_value(in, out, depth + 1);
            out += ",\"measuredValue\":";
            json_value(in, out, depth + 1);
            out += '}';
        }
        out += ']';
        break;
    default:  // coefficients
        out += "{\"a\":";
        json_value(in, out, depth + 1);
        out += ",\"b\":";
        json_value(in, out, depth + 1);
        out += ",\"c\":";
        json_value(in, out, depth + 1);
        out += '}';
        break;
    }
}

// Binds the next value of the input to parameter `index` of stmt.
void bind_value(Reader &in, sqlite3_stmt *stmt, int index) {
    switch (in.byte() % 8) {
    case 0:
        sqlite3_bind_null(stmt, index);
        break;
    case 1:
        sqlite3_bind_int64(stmt, index, static_cast<int8_t>(in.byte()));
        break;
    case 2:
        sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(in.u64()));
        break;
    case 3: {
        uint64_t bits = in.u64();
        double v;
        memcpy(&v, &bits, sizeof v);
        sqlite3_bind_double(stmt, index, v);  // SQLite stores a NaN as NULL
        break;
    }
    case 4: {
        std::string text = in.bytes(in.byte());
        sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        break;
    }
    case 5:
        sqlite3_bind_text(stmt, index, kWords[in.byte() % kWordCount], -1, SQLITE_STATIC);
        break;
    case 6: {
        std::string json;
        json_value(in, json, 0);
        sqlite3_bind_text(stmt, index, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
        break;
    }
    default: {
        std::string blob = in.bytes(in.byte());
        sqlite3_bind_blob(stmt, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        break;
    }
    }
}

void exec(sqlite3 *db, const std::string &sql) {
    char *error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        fprintf(stderr, "%s: %s\n", sql.c_str(), error ? error : "?");
        FUZZ_CHECK(!"the fuzz database could not be built");
    }
}

std::string folder;
std::string database_path;

// Writes the database that the input describes to database_path.
void build_database(const uint8_t *data, size_t size) {
    unlink(database_path.c_str());
    sqlite3 *db = nullptr;
    FUZZ_CHECK(sqlite3_open(database_path.c_str(), &db) == SQLITE_OK);
    exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;");

    Reader in{data, size};
    uint8_t present = in.byte();
    sqlite3_stmt *insert[8] = {};
    for (int t = 0; t < 8; t++) {
        if (!(present & (1u << t))) continue;
        const TableShape &table = kTables[t];
        exec(db, std::string("CREATE TABLE ") + table.name + " (" + table.columns + ");");
        if (table.rows) exec(db, std::string("INSERT INTO ") + table.name + " (" + table.columns + ") VALUES " +
                                     table.rows + ";");
        std::string sql = std::string("INSERT INTO ") + table.name + " VALUES (?";
        for (int c = 1; c < table.column_count; c++) sql += ",?";
        sql += ");";
        FUZZ_CHECK(sqlite3_prepare_v2(db, sql.c_str(), -1, &insert[t], nullptr) == SQLITE_OK);
    }
    // Values of a row for a table that does not exist are read and dropped, so that the
    // same bytes describe the same rows whichever tables are present.
    sqlite3_stmt *scratch = nullptr;
    FUZZ_CHECK(sqlite3_prepare_v2(db, "SELECT ?;", -1, &scratch, nullptr) == SQLITE_OK);
    while (!in.done()) {
        int t = in.byte() % 8;
        sqlite3_stmt *stmt = insert[t];
        for (int c = 1; c <= kTables[t].column_count; c++) {
            if (stmt) {
                bind_value(in, stmt, c);
            } else {
                bind_value(in, scratch, 1);
                sqlite3_clear_bindings(scratch);
            }
        }
        if (stmt) {
            FUZZ_CHECK(sqlite3_step(stmt) == SQLITE_DONE);
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    }
    sqlite3_finalize(scratch);
    for (sqlite3_stmt *stmt : insert) sqlite3_finalize(stmt);
    exec(db, "COMMIT;");
    FUZZ_CHECK(sqlite3_close(db) == SQLITE_OK);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_silent_log();
    // A memory-backed folder when there is one: a database file is written per input.
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = std::string(base) + "/talvik-fuzz-db-XXXXXX";
    FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
    folder = templ;
    database_path = folder + "/talvik.db";
    atexit([] {
        unlink(database_path.c_str());
        rmdir(folder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    build_database(data, size);
    fuzz_reset_board();
    generic_board_init(database_path.c_str());
    fuzz_check_board();
    fuzz_reset_board();
    return 0;
}
