/*
 * Wraps one SQLite statement: the constructor compiles the text, the bind methods fill its
 * placeholders, step moves from row to row, and the column readers look at the row last reached.
 * Preparing, binding and stepping throw through fail; the column readers report no errors.
 */
#include "persistence/db_statement.h"

#include <sqlite3.h>

namespace quorvel {

DbStatement::DbStatement(Database& db, std::string_view sql) : db_(db) {
  const int rc = sqlite3_prepare_v2(db_.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  // On an error SQLite leaves stmt_ null, so throwing here, which skips the destructor, leaks no
  // statement.
  if (rc != SQLITE_OK) fail(rc);
}

DbStatement::~DbStatement() { sqlite3_finalize(stmt_); }

void DbStatement::fail(int rc) const { throw SqliteError(rc, sqlite3_errmsg(db_.handle())); }

void DbStatement::bindText(int position, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call.
  const int rc = sqlite3_bind_text64(stmt_, position, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
}

void DbStatement::bindInteger(int position, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, position, static_cast<sqlite3_int64>(value));
  if (rc != SQLITE_OK) fail(rc);
}

void DbStatement::bindNull(int position) {
  const int rc = sqlite3_bind_null(stmt_, position);
  if (rc != SQLITE_OK) fail(rc);
}

bool DbStatement::step() {
  if (!stmt_) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(rc);
}

int DbStatement::columns() const { return sqlite3_column_count(stmt_); }

DbType DbStatement::type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return DbType::Integer;
    case SQLITE_FLOAT:
      return DbType::Float;
    case SQLITE_TEXT:
      return DbType::Text;
    case SQLITE_BLOB:
      return DbType::Blob;
    default:
      return DbType::Null;
  }
}

std::int64_t DbStatement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string DbStatement::text(int column) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!bytes) return {};
  // The length is asked for after sqlite3_column_text, so it counts the converted text, and zero
  // bytes inside it survive.
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

}  // namespace quorvel
