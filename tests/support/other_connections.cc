/*
 * Gives tests second connections to a SQLite database, from another process or from this one.
 * HeldTransaction feeds the sqlite3 client through a pipe and reads its answers back from a
 * temporary file. OpenWalLog writes rows through the library, and lookReadOnly() inspects a
 * database over a short-lived connection of its own. Library errors become exceptions in
 * OpenWalLog but text in the result of lookReadOnly().
 */
#include "tests/support/other_connections.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvel::testing {

namespace {

// Quotes one word for the shell that popen starts. Nothing can be escaped inside single quotes, so
// a quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

HeldTransaction::HeldTransaction(const std::string& db_path, const std::string& begin_sql) {
  static int counter = 0;
  // The process id keeps parallel test runs apart, the counter the objects within one process.
  out_path_ = "/tmp/held-transaction-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".out";
  // Errors go to the same file as answers, so a statement that fails also ends the constructor's
  // wait and shows in output().
  const std::string command = "sqlite3 " + quoted(db_path) + " > " + quoted(out_path_) + " 2>&1";
  pipe_ = ::popen(command.c_str(), "w");
  if (!pipe_) throw std::runtime_error("cannot start sqlite3");
  std::fputs((begin_sql + "\n").c_str(), pipe_);
  // Without the flush the statement could stay in the stdio buffer and the client would never see
  // it.
  std::fflush(pipe_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The statement has to print something: a bare "BEGIN;" is silent and would run into the time
  // limit.
  while (output().empty()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("sqlite3 answered nothing");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

HeldTransaction::~HeldTransaction() {
  // The pclose that follows flushes this and waits for the client to exit, so the file is unlinked
  // after its last write.
  std::fputs("COMMIT;\n.quit\n", pipe_);
  ::pclose(pipe_);
  ::unlink(out_path_.c_str());
}

std::string HeldTransaction::output() const {
  std::ifstream in(out_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK) throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void exec(sqlite3* db, const std::string& sql) { check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), sql.c_str()); }

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

OpenWalLog::OpenWalLog(const std::string& path) {
  check(db_, sqlite3_open(path.c_str(), &db_), "open");
  exec(db_, "PRAGMA journal_mode=WAL;");
  sqlite3_wal_autocheckpoint(db_, 0);
  exec(db_,
       "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
       "statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
       "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);");
}

OpenWalLog::~OpenWalLog() { close(); }

// May be called before the destructor, whose own call then does nothing. When the last connection
// to a WAL database closes, SQLite normally checkpoints and removes the "-wal" file.
void OpenWalLog::close() {
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

// The numbering runs on across calls: addRows(2) and then addRows(3) give the times 0, 1 and 2, 3,
// 4. Each insert commits by itself.
void OpenWalLog::addRows(int count, std::size_t page_bytes) {
  const std::string page(page_bytes, 'p');
  for (int i = 0; i < count; ++i, ++next_) {
    exec(db_, "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl, pagetext) VALUES('" +
                  std::to_string(next_) + "', 's', 'x', '/main.php', '" + page + "');");
  }
}

ReadOnlyLook lookReadOnly(const std::string& path) {
  sqlite3* db = nullptr;
  ReadOnlyLook look;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails; it carries the message and still
    // has to be closed.
    look.rows_and_check = std::string("cannot open: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return look;
  }
  for (const char* sql : {"SELECT count(*) FROM pageloads;", "PRAGMA integrity_check;"}) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      if (!look.rows_and_check.empty()) look.rows_and_check += "|";
      look.rows_and_check += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    } else {
      look.rows_and_check += std::string("error: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
  }
  // Looked for before the close, because closing may remove these files, and once more after it.
  look.side_files = exists(path + "-wal") || exists(path + "-shm");
  sqlite3_close(db);
  look.side_files = look.side_files || exists(path + "-wal") || exists(path + "-shm");
  return look;
}

}  // namespace quorvel::testing
