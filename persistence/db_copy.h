// Copies of a database that may be open elsewhere, in this process or in
// another, with part of its content still in its "-wal" file.
//
// A plain byte copy of such a file misses every row that sits in the -wal,
// and a copy of a file in WAL mode needs a -wal and -shm of its own when it
// is opened, even read-only. These copies hold everything committed and
// stand alone.
#pragma once

#include <string>

namespace quorvel {

// What SQLite makes of the file at `path`: no database (missing, or bytes
// that are no database), an empty one (no page yet: a file just made, which
// a connection of this process may already hold), a database in rollback
// mode, or one in WAL mode (the mode stays in the file after its last connection closes).
// Asked of SQLite itself, never by reading the file: the process may hold
// the file through SQLite, and closing any other descriptor of it would drop
// the process's locks. Raises SqliteError when SQLite cannot tell (a lock
// held past the busy timeout).
enum class DbFileMode { NotADatabase, Empty, Rollback, Wal };
DbFileMode databaseFileMode(const std::string& path);

// Writes a consistent copy of the database at `source_path`, with every
// committed row (also those in its -wal), to `target_path`, which must be
// missing or empty, through SQLite's backup API. The copy uses a rollback journal,
// so opening it, also read-only, leaves no file beside it. Readers and the
// writer of the source go on meanwhile. Raises SqliteError on failure; a
// partial target is left for the caller to remove.
void backupDatabase(const std::string& source_path, const std::string& target_path);

}  // namespace quorvel
