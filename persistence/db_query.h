// The three operations every SQL statement goes through: open a database in a
// typed data directory, run a statement with text parameters collecting its
// rows as texts, run a statement for its effect. Statements with other binds
// or column types go through DbStatement (persistence/db_statement.h).
//
// A Database is used from one thread at a time (each database has its own
// worker); the operations hold no lock of their own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace quorvel {

// A failure reported by SQLite; what() is SQLite's own error text.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// An open SQLite connection, closed on destruction. Movable, not copyable.
class Database {
 public:
  explicit Database(sqlite3* handle) : handle_(handle) {}
  ~Database();
  Database(Database&& other) noexcept
      : handle_(other.handle_), bound_bytes_(other.bound_bytes_), unusable_(std::move(other.unusable_)) {
    other.handle_ = nullptr;
  }
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Borrowed; valid while this Database lives.
  sqlite3* handle() const { return handle_; }

  // The bytes of every parameter bound through dbQuery on this connection
  // so far; a batch of writes measures its size with it.
  std::size_t boundBytes() const { return bound_bytes_; }
  void addBoundBytes(std::size_t n) { bound_bytes_ += n; }

  // Marks the connection as one that must not be used: every later dbQuery
  // on it fails with `reason` (as InternalError), so that a write cannot be
  // reported as stored. Set by the owner when the file is gone.
  void markUnusable(std::string reason) { unusable_ = std::move(reason); }
  const std::string& unusableReason() const { return unusable_; }

 private:
  sqlite3* handle_;
  std::size_t bound_bytes_ = 0;
  std::string unusable_;
};

// A parameter: present values are bound as text, absent ones as NULL.
using DbParam = std::optional<std::string>;
using DbParams = std::vector<DbParam>;

// One column value of a result row: an integer as its decimal text, a text,
// or NULL (absent). A floating-point or blob value is held as unusable: any
// use of it fails with InternalError "Unexpected database contents".
class DbValue {
 public:
  static DbValue null() { return DbValue(Kind::Null, {}); }
  static DbValue text(std::string value) { return DbValue(Kind::Text, std::move(value)); }
  static DbValue unexpected() { return DbValue(Kind::Unexpected, {}); }

  std::optional<std::string> get() const;
  bool isNull() const;

 private:
  enum class Kind { Null, Text, Unexpected };
  DbValue(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
  void check() const;

  Kind kind_;
  std::string value_;
};

using DbRow = std::vector<DbValue>;

// How long a connection waits for a lock that another connection (of this
// or another process) holds before a statement fails as busy; set on every
// connection opened here. Tests shorten it; it applies to connections opened
// afterwards.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
void setDbBusyTimeout(std::chrono::milliseconds timeout);

// A statement that still finds the database busy or locked is tried this
// many more times, after a short pause that doubles each time (50 ms first).
inline constexpr int kDbBusyRetries = 3;

// Opens (creating it, mode 0600, when missing) filePathFor(pathType, fileName).
Database openDb(std::string_view pathType, std::string_view fileName);

// What a connection may do to its file.
enum class DbAccess {
  ReadOnly,         // read, never write (a missing file fails)
  ReadWrite,        // read and write an existing file
  ReadWriteCreate,  // the same, creating a missing file
};

// Opens the database file at `path`, with the busy timeout set. A failure is
// raised as SqliteError.
Database openDbFile(const std::string& path, DbAccess access);

// Runs one statement with its parameters bound by position (the first to 1)
// and returns every row in SQLite's order. A statement that fails because
// the database is busy or locked is tried again (kDbBusyRetries) when it can
// be: outside an explicit transaction, or a COMMIT. The failure that stays is
// printed once to standard output as "db exception: <display text>" and
// "  for query: <sql>", then raised again unchanged.
std::vector<DbRow> dbQuery(Database& db, std::string_view sql, const DbParams& params);

// dbQuery with the rows discarded.
void dbExecute(Database& db, std::string_view sql, const DbParams& params);

// Runs `sql` (no parameters, no rows) once, under the busy timeout, printing
// a failure as dbQuery does but never trying again itself: for the BEGIN and
// COMMIT of a transaction whose caller runs the whole of it again, so that
// the two retries do not multiply.
void dbExecuteOnce(Database& db, std::string_view sql);

// Runs `sql` once without waiting for any lock (busy timeout 0 for this one
// statement), without a retry and printing nothing: for statements that are
// tried again later by their caller (a journal-mode switch, a checkpoint).
// A failure is raised as SqliteError.
std::vector<DbRow> dbQueryNoWait(Database& db, std::string_view sql);

// Runs `body` inside a write transaction that starts with BEGIN IMMEDIATE,
// so that the write lock is taken (under the busy timeout) before the first
// read, and commits it. A transaction that fails because the database is
// busy or locked is rolled back and run again, whole, up to
// kDbBusyRetries more times; any other failure, or the last busy one, rolls
// back and is raised. `body` must not begin or end transactions itself.
void dbWriteTransaction(Database& db, const std::function<void()>& body);

// True when SQLite reports the failure as busy or locked.
bool isBusyError(const SqliteError& e);

// True when the connection's main file is no longer the file at its path:
// removed (no link left) or replaced.
bool dbFileMoved(Database& db);

}  // namespace quorvel
