#include "persistence/db_copy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/fd.h"
#include "persistence/db_query.h"

namespace quorvel {

bool isWalDatabase(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  unsigned char header[20] = {};
  const ssize_t n = ::pread(fd.get(), header, sizeof header, 0);
  static const char kMagic[] = "SQLite format 3";  // 16 bytes with its NUL
  if (n != static_cast<ssize_t>(sizeof header)) return false;
  for (int i = 0; i < 16; ++i)
    if (header[i] != static_cast<unsigned char>(kMagic[i])) return false;
  // The file format's write and read versions: 2 means WAL.
  return header[18] == 2 && header[19] == 2;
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
