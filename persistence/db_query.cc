#include "persistence/db_query.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/settings.h"

namespace quorvel {

namespace {

// A prepared statement, finalized on every path out.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(rc);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Null for a text holding no statement (only blanks or comments).
  sqlite3_stmt* get() const { return stmt_; }

  [[noreturn]] void fail(int rc) const { throw SqliteError(rc, sqlite3_errmsg(db_)); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

DbValue readColumn(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return DbValue::text(std::to_string(sqlite3_column_int64(stmt, column)));
    case SQLITE_TEXT: {
      auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return DbValue::text(std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
    }
    case SQLITE_NULL:
      return DbValue::null();
    default:
      return DbValue::unexpected();
  }
}

std::vector<DbRow> runStatement(sqlite3* db, std::string_view sql, const DbParams& params) {
  Statement stmt(db, sql);
  std::vector<DbRow> rows;
  if (!stmt.get()) return rows;
  for (std::size_t i = 0; i < params.size(); ++i) {
    int position = static_cast<int>(i + 1);
    const DbParam& p = params[i];
    int rc = p ? sqlite3_bind_text64(stmt.get(), position, p->data(), p->size(), SQLITE_TRANSIENT, SQLITE_UTF8)
               : sqlite3_bind_null(stmt.get(), position);
    if (rc != SQLITE_OK) stmt.fail(rc);
  }
  for (;;) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) stmt.fail(rc);
    int columns = sqlite3_column_count(stmt.get());
    DbRow row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) row.push_back(readColumn(stmt.get(), c));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::atomic<long long>& busyTimeoutMs() {
  static std::atomic<long long> ms{kDefaultBusyTimeout.count()};
  return ms;
}

bool isBusy(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// COMMIT (or END) keeps its transaction open when it fails as busy, so it
// may be tried again; any other statement inside a transaction may not.
bool isCommit(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return word == "COMMIT" || word == "END";
}

void printFailure(std::string_view sql) {
  std::string report = "db exception: " + displayCurrentException() + "\n  for query: ";
  report.append(sql);
  printLine(report);
}

}  // namespace

void setDbBusyTimeout(std::chrono::milliseconds timeout) { busyTimeoutMs().store(timeout.count()); }

Database::~Database() { sqlite3_close_v2(handle_); }

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return openDbFile(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Database openDbFile(const std::string& path, int flags) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  Database db(handle);
  if (rc != SQLITE_OK) {
    std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    throw SqliteError(rc, message);
  }
  sqlite3_busy_timeout(handle, static_cast<int>(busyTimeoutMs().load()));
  return db;
}

std::vector<DbRow> dbQuery(Database& db, std::string_view sql, const DbParams& params) {
  const bool own_transaction = sqlite3_get_autocommit(db.handle()) != 0;
  for (int attempt = 0;; ++attempt) {
    try {
      return runStatement(db.handle(), sql, params);
    } catch (const SqliteError& e) {
      if (attempt < kDbBusyRetries && isBusy(e.code()) && (own_transaction || isCommit(sql))) {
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

}  // namespace quorvel
