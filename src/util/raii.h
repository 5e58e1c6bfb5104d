// One deleter per C resource the agent holds: cJSON trees and printed texts, SQLite
// handles and statements, pipes from popen and file descriptors. RAII is used only at
// these edges.
#pragma once
#include <cjson/cJSON.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

struct CjsonDeleter {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using CjsonPtr = std::unique_ptr<cJSON, CjsonDeleter>;

// A text printed by cJSON_Print / cJSON_PrintUnformatted.
struct CjsonTextDeleter {
    void operator()(char *text) const { cJSON_free(text); }
};
using CjsonText = std::unique_ptr<char, CjsonTextDeleter>;

struct SqliteDeleter {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteDeleter>;

struct SqliteStmtDeleter {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteStmtDeleter>;

struct PipeDeleter {
    void operator()(FILE *pipe) const { pclose(pipe); }
};
using PipePtr = std::unique_ptr<FILE, PipeDeleter>;

// An owned file descriptor; -1 is empty.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};
