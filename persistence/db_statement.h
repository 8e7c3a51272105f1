// One prepared SQL statement with typed binds and typed column reads: the
// only place where statements meet the SQLite C API.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "persistence/db_query.h"

struct sqlite3_stmt;

namespace quorvel {

// How SQLite stores one column value of a result row.
enum class DbType { Integer, Float, Text, Blob, Null };

// A statement prepared on a borrowed Database, which must outlive it;
// finalized on destruction. Failures raise SqliteError with SQLite's text.
// One thread at a time.
class DbStatement {
 public:
  DbStatement(Database& db, std::string_view sql);
  ~DbStatement();
  DbStatement(const DbStatement&) = delete;
  DbStatement& operator=(const DbStatement&) = delete;

  // True for a text holding no statement (only blanks or comments), which
  // has nothing to bind and no rows.
  bool empty() const { return stmt_ == nullptr; }

  // Positions count from 1.
  void bindText(int position, std::string_view value);
  void bindInteger(int position, std::int64_t value);
  void bindNull(int position);

  // Runs to the next row: true while there is one, false once done.
  bool step();

  // The current row's columns.
  int columns() const;
  DbType type(int column) const;
  std::int64_t integer(int column) const;
  // The bytes of a text column (SQLite's text form of any other value).
  std::string text(int column) const;

 private:
  [[noreturn]] void fail(int rc) const;

  Database& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace quorvel
