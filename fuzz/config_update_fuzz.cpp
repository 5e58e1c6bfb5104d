// libFuzzer target: handle_config_update, the "agent_update" queue callback.
//
// An input is one message body, or several separated by kFuzzMessageSeparator, handled
// in order on a board that starts from the built-in defaults (everything disabled, an
// empty fault table), so sequences such as create / update / delete / reload meet the
// state their predecessors left. After every message the store's invariants and the
// status report are checked.
//
// reload_config reads the agent's fixed database paths. This target never lets it near
// them: the link wraps db_probe and generic_board_init (-Wl,--wrap, see CMakeLists.txt).
// The probe's wrapper finds the primary path on the odd-numbered reloads of an input and
// no database on the even-numbered ones (the defaults), so both roads are fuzzed and every
// input replays the same way; generic_board_init's wrapper sends the primary path to a
// database this process made from docs/schema.sql and scripts/demo-config.sql in a
// temporary folder. No fault monitor is started (no acquisition cycle
// runs here), and GPIO writes go to unrequested lines: they fail with a printed error and
// touch no device.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "board/db.h"
#include "control/config_update.h"
#include "fuzz_support.h"
#include "system/generic_board.h"
#include "util/settings.h"

// The functions behind the wrappers (the link fails when the wrap is missing, so the
// real paths can never be reached by a mistake in the build).
const char *real_db_probe() asm("__real__Z8db_probev");
[[maybe_unused]] __attribute__((used)) static const char *(*const kRealProbe)() = real_db_probe;
void real_generic_board_init(const char *path) asm("__real__Z18generic_board_initPKc");

namespace {

std::string folder;         // temporary folder of this process
std::string database_path;  // the reload's database
int probes;                 // reloads so far in this input (each probes once)

std::string read_file(const char *path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    FUZZ_CHECK(in.good() || in.eof());
    return text.str();
}

void make_database() {
    char templ[] = "/tmp/talvik-fuzz-XXXXXX";
    const char *dir = mkdtemp(templ);
    FUZZ_CHECK(dir != nullptr);
    folder = dir;
    database_path = folder + "/talvik.db";
    sqlite3 *db = nullptr;
    FUZZ_CHECK(sqlite3_open(database_path.c_str(), &db) == SQLITE_OK);
    std::string sql = read_file(TALVIK_SCHEMA_SQL) + read_file(TALVIK_DEMO_SQL);
    FUZZ_CHECK(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK);
    sqlite3_close(db);
    atexit([] {
        unlink(database_path.c_str());
        rmdir(folder.c_str());
    });
}

// Where a path that the reload asks for is looked up instead.
const char *redirect(const char *path) {
    if (!path) return nullptr;
    // Nothing else reaches the load from the handler: the probe gives the primary path
    // or none.
    FUZZ_CHECK(strcmp(path, kDbPathPrimary) == 0);
    return database_path.c_str();
}

void handle_one(const char *bytes, size_t length) {
    MessageBody body{length, bytes};
    handle_config_update(&body, nullptr);
    fuzz_check_board();
}

}  // namespace

extern "C" const char *__wrap__Z8db_probev() { return ++probes % 2 == 1 ? kDbPathPrimary : nullptr; }

extern "C" void __wrap__Z18generic_board_initPKc(const char *path) { real_generic_board_init(redirect(path)); }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_silent_log();
    make_database();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_reset_board();
    probes = 0;
    generic_board_init(nullptr);  // the built-in defaults and an empty fault table
    fuzz_for_each_message(data, size, 16, handle_one);
    fuzz_reset_board();
    return 0;
}
