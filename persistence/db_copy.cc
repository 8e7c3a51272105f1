#include "persistence/db_copy.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "persistence/db_query.h"
#include "persistence/db_statement.h"

namespace quorvel {

DbFileMode databaseFileMode(const std::string& path) {
  try {
    // Read-write like the backup below, so that a -wal left by a process
    // that was killed is recovered rather than refused; nothing is written.
    Database db = openDbFile(path, DbAccess::ReadWrite);
    {
      // Reading the first page is what tells SQLite the file's mode.
      DbStatement pages(db, "PRAGMA page_count;");
      if (!pages.step() || pages.integer(0) == 0) return DbFileMode::Empty;
    }
    DbStatement mode(db, "PRAGMA journal_mode;");
    return mode.step() && mode.text(0) == "wal" ? DbFileMode::Wal : DbFileMode::Rollback;
  } catch (const SqliteError& e) {
    const int primary = e.code() & 0xff;
    if (primary == SQLITE_NOTADB || primary == SQLITE_CANTOPEN) return DbFileMode::NotADatabase;
    throw;
  }
}

void backupDatabase(const std::string& source_path, const std::string& target_path) {
  // Read-write, so that a -wal left by a process that was killed is
  // recovered rather than refused; nothing is written to the source.
  Database source = openDbFile(source_path, DbAccess::ReadWrite);
  Database target = openDbFile(target_path, DbAccess::ReadWriteCreate);
  sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
  if (!backup) throw SqliteError(sqlite3_errcode(target.handle()), sqlite3_errmsg(target.handle()));
  int rc = SQLITE_OK;
  for (int busy = 0;;) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_DONE) break;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && busy++ < kDbBusyRetries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50LL << busy));
      continue;
    }
    break;
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw SqliteError(rc, sqlite3_errstr(rc));
  // The pages came with the source's WAL mark in their header.
  dbExecute(target, "PRAGMA journal_mode=DELETE;", {});
}

}  // namespace quorvel
