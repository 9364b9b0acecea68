#pragma once
// One SQLite connection of the embedded engine, with its prepared statements.
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace tolvin::fdb::embedded {

using Clock = std::chrono::steady_clock;

// Statements of the cell file: the data (kv, with the values too long to
// keep inline in large), the commit records (commits) and the newest
// committed version (meta).
enum class Sql : int {
  Begin,
  BeginImmediate,
  Commit,
  Rollback,
  Version,  // the newest committed version, inside the snapshot
  Get,
  ScanFwd,
  ScanRev,
  ScanSizes,
  Put,
  PutLarge,
  Del,
  DelRange,
  RecNewest,  // the writer's from here on
  RecOldest,
  RecordsSince,
  InsertRecord,
  Prune,
  SetVersion,
  Count_
};

// Thrown by the statement helpers when SQLite gives up waiting for a lock.
struct Busy {};

class Conn {
 public:
  // Opens (creating when missing) the database file; no schema work.
  explicit Conn(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* db() { return db_; }
  sqlite3_stmt* stmt(Sql which);
  void exec(const char* sql);
  // Runs a statement that returns no rows.
  void run(Sql which);
  // Runs a single-column integer query; `fallback` when it yields NULL or nothing.
  int64_t query_int(Sql which, int64_t fallback);

  // Busy waits give up at this point (a transaction's timeout, or a cap).
  Clock::time_point deadline = Clock::time_point::max();
  bool in_txn = false;

  // Throws fdb::Error (or Busy for SQLITE_BUSY) describing a failed call.
  [[noreturn]] void fail(int rc, std::string_view what);

 private:
  sqlite3* db_ = nullptr;
  std::array<sqlite3_stmt*, static_cast<size_t>(Sql::Count_)> stmts_{};
};

inline void bind_blob(sqlite3_stmt* s, int i, std::string_view v) {
  // A null pointer would bind NULL, not an empty blob.
  sqlite3_bind_blob(s, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

inline std::string_view column_blob(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

// Resets a statement and drops its bindings when the scope ends.
class StmtScope {
 public:
  explicit StmtScope(sqlite3_stmt* s) : s_(s) {}
  ~StmtScope() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  StmtScope(const StmtScope&) = delete;
  StmtScope& operator=(const StmtScope&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

}  // namespace tolvin::fdb::embedded
