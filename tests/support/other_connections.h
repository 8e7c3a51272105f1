// Connections to a database other than the program's own worker.
//
// HeldTransaction: another process that holds a transaction open on a database for as long
// as the object lives, as a player's sqlite3 session or a viewer does. It is
// the sqlite3 command-line client, fed its statements through a pipe.
#pragma once

#include <cstdio>
#include <string>

struct sqlite3;

namespace quorvel::testing {

class HeldTransaction {
 public:
  // Runs `begin_sql` (for example "BEGIN; SELECT count(*) FROM pageloads;")
  // on `db_path` and returns once its output has arrived, so the
  // transaction is open. Raises std::runtime_error when the client cannot be
  // started or answers nothing within 10 s.
  HeldTransaction(const std::string& db_path, const std::string& begin_sql);
  ~HeldTransaction();  // ends the transaction and the client
  HeldTransaction(const HeldTransaction&) = delete;
  HeldTransaction& operator=(const HeldTransaction&) = delete;

  // Everything the client has printed so far (its answers and errors).
  std::string output() const;

 private:
  std::string out_path_;
  FILE* pipe_ = nullptr;
};

// A page-load log in WAL mode, written through a connection of this process
// that stays open with automatic checkpoints off, so that every row written
// sits in the "-wal" file beside the log, as while the program runs.
class OpenWalLog {
 public:
  explicit OpenWalLog(const std::string& path);
  ~OpenWalLog();
  OpenWalLog(const OpenWalLog&) = delete;
  OpenWalLog& operator=(const OpenWalLog&) = delete;
  // Adds `count` rows with time "0", "1", ... and a page text of `page_bytes`.
  void addRows(int count, std::size_t page_bytes = 1000);
  void close();

 private:
  sqlite3* db_ = nullptr;
  int next_ = 0;
};

// The row count and integrity check of the log at `path`, opened read-only:
// "<rows>|ok", then whether a "-wal" or "-shm" file stood beside it while it
// was open.
struct ReadOnlyLook {
  std::string rows_and_check;
  bool side_files = false;
};
ReadOnlyLook lookReadOnly(const std::string& path);

}  // namespace quorvel::testing
