// libFuzzer target: handle_config_update, the "agent_update" queue callback.
//
// An input is one message body, or several separated by kFuzzMessageSeparator, handled
// in order on a board that starts from the built-in defaults (everything disabled, an
// empty fault table), so sequences such as create / update / delete / reload meet the
// state their predecessors left. After every message the store's invariants and the
// status report are checked.
//
// reload_config finds its database through the handler's context, never at the agent's
// fixed paths: this target's finder names a database this process made from
// docs/schema.sql and scripts/demo-config.sql in a temporary folder on the odd-numbered
// reloads of an input and none on the even-numbered ones (the defaults), so both roads
// are fuzzed and every input replays the same way. No fault monitor is started (no acquisition cycle
// runs here), and GPIO writes go to unrequested lines: they fail with a printed error and
// touch no device.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "control/config_update.h"
#include "control/control_context.h"
#include "fuzz_support.h"
#include "system/generic_board.h"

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

// The reload's database: this process's on odd-numbered reloads, none on the others.
const char *find_database() { return ++probes % 2 == 1 ? database_path.c_str() : nullptr; }

ControlContext context{Publisher{}, nullptr, find_database};

void handle_one(const char *bytes, size_t length) {
    MessageBody body{length, bytes};
    handle_config_update(&body, &context);
    fuzz_check_board();
}

}  // namespace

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
