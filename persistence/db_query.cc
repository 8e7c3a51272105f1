/*
 * Runs SQL on SQLite connections, turns result rows into text values and decides how a held lock
 * is dealt with. A connection is opened with the process-wide busy timeout, then dbQuery,
 * dbExecuteOnce and dbQueryNoWait check its unusable mark and pass the statement to runStatement;
 * they differ in retrying, printing and waiting. dbWriteTransaction builds on the single-attempt
 * form, so that it alone decides when the whole transaction runs again. The busy timeout is the
 * only state shared between connections.
 */
#include "persistence/db_query.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/fd.h"
#include "base/settings.h"
#include "persistence/db_statement.h"

namespace quorvel {

namespace {

// A float or blob column raises nothing here; the failure comes when the caller first reads that
// value, so a query may return columns nobody looks at.
DbValue readColumn(const DbStatement& stmt, int column) {
  switch (stmt.type(column)) {
    case DbType::Integer:
      return DbValue::text(std::to_string(stmt.integer(column)));
    case DbType::Text:
      return DbValue::text(stmt.text(column));
    case DbType::Null:
      return DbValue::null();
    default:
      return DbValue::unexpected();
  }
}

std::vector<DbRow> runStatement(Database& db, std::string_view sql, const DbParams& params) {
  DbStatement stmt(db, sql);
  std::vector<DbRow> rows;
  if (stmt.empty()) return rows;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int position = static_cast<int>(i + 1);
    if (const DbParam& p = params[i]) {
      // Counted per attempt: a 10-byte text whose statement is retried once adds 20. NULL adds
      // nothing.
      db.addBoundBytes(p->size());
      stmt.bindText(position, *p);
    } else {
      stmt.bindNull(position);
    }
  }
  while (stmt.step()) {
    const int columns = stmt.columns();
    DbRow row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) row.push_back(readColumn(stmt, c));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::atomic<long long>& busyTimeoutMs() {
  static std::atomic<long long> ms{kDefaultBusyTimeout.count()};
  return ms;
}

// SQLite's extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and
// 517 & 0xff is 5, SQLITE_BUSY.
bool isBusy(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// COMMIT (or END) keeps its transaction open when it fails as busy, so it
// may be tried again; any other statement inside a transaction may not.
bool isCommit(std::string_view sql) {
  // Takes the first word, in any case: " commit;" gives COMMIT. SQL that opens with a comment
  // gives an empty word and so counts as no commit.
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return word == "COMMIT" || word == "END";
}

// Call it from inside a catch block, since the text comes from the exception being handled.
void printFailure(std::string_view sql) {
  std::string report = "db exception: " + displayCurrentException() + "\n  for query: ";
  report.append(sql);
  printLine(report);
}

}  // namespace

void setDbBusyTimeout(std::chrono::milliseconds timeout) { busyTimeoutMs().store(timeout.count()); }

// A moved-from Database holds null, which sqlite3_close_v2 accepts as a no-op.
Database::~Database() { sqlite3_close_v2(handle_); }

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
    bound_bytes_ = other.bound_bytes_;
    unusable_ = std::move(other.unusable_);
  }
  return *this;
}

void DbValue::check() const {
  if (kind_ == Kind::Unexpected) throw InternalError("Unexpected database contents");
}

std::optional<std::string> DbValue::get() const {
  check();
  if (kind_ == Kind::Null) return std::nullopt;
  return value_;
}

bool DbValue::isNull() const {
  check();
  return kind_ == Kind::Null;
}

Database openDb(std::string_view pathType, std::string_view fileName) {
  std::string path = filePathFor(pathType, fileName);
  // SQLite would create a missing file with the umask's permissions; create
  // it private first. Any failure here is left for SQLite's open to report.
  Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  return openDbFile(path, DbAccess::ReadWriteCreate);
}

Database openDbFile(const std::string& path, DbAccess access) {
  int flags = SQLITE_OPEN_READONLY;
  if (access == DbAccess::ReadWrite) flags = SQLITE_OPEN_READWRITE;
  if (access == DbAccess::ReadWriteCreate) flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  // SQLite usually hands back a handle even when opening fails, and it must still be closed.
  // Wrapping it before the check lets the throw below do that.
  Database db(handle);
  if (rc != SQLITE_OK) {
    std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    throw SqliteError(rc, message);
  }
  sqlite3_busy_timeout(handle, static_cast<int>(busyTimeoutMs().load()));
  return db;
}

std::vector<DbRow> dbQuery(Database& db, std::string_view sql, const DbParams& params) {
  if (!db.unusableReason().empty()) {
    // Thrown and caught on the spot so that printFailure has a current exception to show.
    try {
      throw InternalError(db.unusableReason());
    } catch (...) {
      printFailure(sql);
      throw;
    }
  }
  // Nonzero autocommit means no explicit transaction is open.
  const bool own_transaction = sqlite3_get_autocommit(db.handle()) != 0;
  for (int attempt = 0;; ++attempt) {
    try {
      return runStatement(db, sql, params);
    } catch (const SqliteError& e) {
      if (attempt < kDbBusyRetries && isBusy(e.code()) && (own_transaction || isCommit(sql))) {
        // The pauses are 50, 100 and 200 ms, on top of the busy timeout SQLite may spend in each
        // attempt.
        std::this_thread::sleep_for(std::chrono::milliseconds(50LL << attempt));
        continue;
      }
      printFailure(sql);
      throw;
    } catch (...) {
      printFailure(sql);
      throw;
    }
  }
}

void dbExecute(Database& db, std::string_view sql, const DbParams& params) { dbQuery(db, sql, params); }

void dbExecuteOnce(Database& db, std::string_view sql) {
  try {
    if (!db.unusableReason().empty()) throw InternalError(db.unusableReason());
    runStatement(db, sql, {});
  } catch (...) {
    printFailure(sql);
    throw;
  }
}

std::vector<DbRow> dbQueryNoWait(Database& db, std::string_view sql) {
  if (!db.unusableReason().empty()) throw InternalError(db.unusableReason());
  sqlite3_busy_timeout(db.handle(), 0);
  // Restores on a throw too, and to the current process setting, which may differ from the one at
  // opening.
  struct Restore {
    Database& db;
    ~Restore() { sqlite3_busy_timeout(db.handle(), static_cast<int>(busyTimeoutMs().load())); }
  } restore{db};
  return runStatement(db, sql, {});
}

bool isBusyError(const SqliteError& e) { return isBusy(e.code()); }

// Call it with no transaction open: a nested BEGIN fails, and the handler would then roll back the
// outer one. The body may run four times, so its effects outside the database must bear repeating.
void dbWriteTransaction(Database& db, const std::function<void()>& body) {
  for (int attempt = 0;; ++attempt) {
    try {
      dbExecuteOnce(db, "BEGIN IMMEDIATE;");
      body();
      dbExecuteOnce(db, "COMMIT;");
      return;
    } catch (...) {
      // Leave the connection usable for the actions queued after this one.
      if (sqlite3_get_autocommit(db.handle()) == 0) {
        try {
          dbExecute(db, "ROLLBACK;", {});
        } catch (...) {
          // dbExecute has printed it; the transaction's own failure matters more.
        }
      }
      // Rethrowing inside a nested try sorts the failure by type; once that handler ends, the
      // original is current again for the throw below.
      bool busy = false;
      try {
        throw;
      } catch (const SqliteError& e) {
        busy = isBusy(e.code());
      } catch (...) {
      }
      if (!busy || attempt >= kDbBusyRetries) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(50LL << attempt));
    }
  }
}

bool dbFileMoved(Database& db) {
  int moved = 0;
  // When SQLite cannot answer, the file counts as still in place.
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

}  // namespace quorvel
