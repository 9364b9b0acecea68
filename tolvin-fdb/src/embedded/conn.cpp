#include "embedded/conn.hpp"

#include <algorithm>
#include <thread>

#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb::embedded {

namespace {

const char* sql_text(Sql which) {
  switch (which) {
    case Sql::Begin: return "BEGIN";
    case Sql::BeginImmediate: return "BEGIN IMMEDIATE";
    case Sql::Commit: return "COMMIT";
    case Sql::Rollback: return "ROLLBACK";
    case Sql::Version: return "SELECT version FROM meta WHERE id = 0";
    // A value longer than the engine keeps inline lives in `large`, its row
    // in kv holding its id and an empty value; readers see the value itself.
    case Sql::Get:
      return "SELECT ifnull(large.value, kv.value) FROM kv LEFT JOIN large ON large.id = kv.large WHERE kv.key = ?1";
    case Sql::ScanFwd:
      return "SELECT kv.key, ifnull(large.value, kv.value) FROM kv LEFT JOIN large ON large.id = kv.large"
             " WHERE kv.key >= ?1 AND kv.key < ?2 ORDER BY kv.key";
    case Sql::ScanRev:
      return "SELECT kv.key, ifnull(large.value, kv.value) FROM kv LEFT JOIN large ON large.id = kv.large"
             " WHERE kv.key >= ?1 AND kv.key < ?2 ORDER BY kv.key DESC";
    case Sql::ScanSizes:
      return "SELECT kv.key, length(kv.key) + ifnull(length(large.value), length(kv.value))"
             " FROM kv LEFT JOIN large ON large.id = kv.large WHERE kv.key >= ?1 AND kv.key < ?2 ORDER BY kv.key";
    // ?3: the id of the value in `large`, NULL for a value kept inline. The
    // schema's triggers delete the large value a row stops pointing at.
    case Sql::Put:
      return "INSERT INTO kv(key, value, large) VALUES(?1, ?2, ?3)"
             " ON CONFLICT(key) DO UPDATE SET value = excluded.value, large = excluded.large";
    case Sql::PutLarge: return "INSERT INTO large(value) VALUES(?1)";
    case Sql::Del: return "DELETE FROM kv WHERE key = ?1";
    case Sql::DelRange: return "DELETE FROM kv WHERE key >= ?1 AND key < ?2";
    case Sql::RecNewest: return "SELECT max(version) FROM commits";
    case Sql::RecOldest: return "SELECT min(version) FROM commits";
    case Sql::RecordsSince: return "SELECT version, wall_ms, ranges FROM commits WHERE version > ?1 ORDER BY version";
    case Sql::InsertRecord: return "INSERT INTO commits(version, wall_ms, ranges) VALUES(?1, ?2, ?3)";
    case Sql::Prune: return "DELETE FROM commits WHERE version <= ?1";
    case Sql::SetVersion: return "UPDATE meta SET version = ?1 WHERE id = 0";
    case Sql::Count_: break;
  }
  return "";
}

// Short sleeps instead of SQLite's default back-off (whole milliseconds that
// grow to 100 ms): committers of other processes hold the lock for well under
// a millisecond.
int on_busy(void* arg, int attempts) {
  auto* conn = static_cast<Conn*>(arg);
  auto now = Clock::now();
  if (now >= conn->deadline) return 0;
  auto pause = std::chrono::microseconds(attempts < 10 ? 50 : attempts < 100 ? 250 : 1000);
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(conn->deadline - now);
  std::this_thread::sleep_for(std::min(pause, left));
  return 1;
}

}  // namespace

Conn::Conn(const std::string& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(code::io_error, "embedded engine: cannot open " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(db_, 0);
  sqlite3_busy_handler(db_, &on_busy, this);
}

Conn::~Conn() {
  for (auto* s : stmts_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

sqlite3_stmt* Conn::stmt(Sql which) {
  auto& slot = stmts_[static_cast<size_t>(which)];
  if (!slot) {
    int rc = sqlite3_prepare_v3(db_, sql_text(which), -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
    if (rc != SQLITE_OK) fail(rc, sql_text(which));
  }
  return slot;
}

void Conn::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc, sql);
}

void Conn::run(Sql which) {
  StmtScope s(stmt(which));
  int rc = sqlite3_step(s.get());
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(rc, sql_text(which));
}

int64_t Conn::query_int(Sql which, int64_t fallback) {
  StmtScope s(stmt(which));
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    if (sqlite3_column_type(s.get(), 0) == SQLITE_NULL) return fallback;
    return sqlite3_column_int64(s.get(), 0);
  }
  if (rc == SQLITE_DONE) return fallback;
  fail(rc, sql_text(which));
}

void Conn::fail(int rc, std::string_view what) {
  if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) throw Busy{};
  std::string msg = "embedded engine: ";
  msg += what;
  msg += ": ";
  msg += sqlite3_errmsg(db_);
  throw Error(code::io_error, msg);
}

}  // namespace tolvin::fdb::embedded
