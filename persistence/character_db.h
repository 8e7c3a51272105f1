// The character databases and their workers.
//
// There are two kinds of database: one state database per character and one
// page-load log database per character and ascension. A database is opened
// the first time an action is queued for it and then stays open, owned by one
// worker thread, until the process ends. Every access to a database is a
// DbAction queued for its worker; the worker runs its actions one at a time in
// queue order, so no two threads ever use one database at once.
//
// Both kinds are kept in WAL mode, so that a reader in another process (a
// player's sqlite3 session) never makes a write fail; a reader that keeps its
// transaction open only delays checkpoints. State databases commit with
// synchronous=FULL, page-load logs with NORMAL: a crash of the machine may
// lose the last rows of a log, never those of a committed state change.
//
// The worker of a page-load log commits in batches: it runs every action it
// finds queued (up to a limit) in one transaction, each inside a savepoint of
// its own, so that one failing action takes back only its own statements.
// Actions on a page-load log therefore must not begin or commit transactions
// themselves. A state database runs each action on its own.
//
// A DatabaseMap (one per kind) is safe for concurrent use: while one caller
// opens a database of a kind, every other queueing call of that kind waits;
// appending an action to an open database's queue never waits for the action.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/cells.h"
#include "persistence/db_query.h"
#include "client/records.h"

namespace quorvel {

// The statement that creates the page-load table; it holds for every
// page-load log database.
extern const char* const kPageloadsSchema;

enum class DbKind { PageLoadLog, State };

class DatabaseQueue;

// The map of open databases of one kind, from bare file name to queue.
// Entries are added and never removed. Each database it opens gets a worker
// thread of its own (and a page-load log a checkpoint thread), for the life
// of the process.
class DatabaseMap {
 public:
  explicit DatabaseMap(DbKind kind) : kind_(kind) {}
  DatabaseMap(const DatabaseMap&) = delete;
  DatabaseMap& operator=(const DatabaseMap&) = delete;

  // Queues `action` for the worker of `file_name` (a bare file name in the
  // kind's typed directory), opening the database and starting its worker
  // first when it is not open yet. Returns once the action is queued. A
  // failure to open reaches the caller; nothing is added then, and the next
  // call tries again.
  void queue(const std::string& file_name, DbAction action);

 private:
  DbKind kind_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<DatabaseQueue>> open_;
};

using DbRunner = std::function<void(const std::string& file_name, DbAction action)>;

void queue_log_db_action(DatabaseMap& map, const std::string& file_name, DbAction action);
void queue_state_db_action(DatabaseMap& map, const std::string& file_name, DbAction action);

// The file names of a character's databases. The character name goes through
// fileNameSafe, so ordinary names keep their plain file names.
std::string logDbFileName(std::string_view character_name, long long ascension);
std::string stateDbFileName(std::string_view character_name);

// The session runners stored in SessionDataType: each names the database from
// the session's last game-API status and hands the action to its runner
// without waiting. They fail, queueing nothing, while the session has no
// status yet.
std::function<void(const RefType&, DbAction)> makeWithLogDb(DbRunner log_runner);
std::function<void(const RefType&, DbAction)> makeWithStateDb(DbRunner state_runner);

// Waits, at most `timeout`, until every action queued on any database worker
// of the process has run. True when they all ran. Called at shutdown so that
// queued writes are not lost.
bool drainDatabaseWorkers(std::chrono::milliseconds timeout);

// The number of actions queued on the workers of the process and not yet
// finished (a committed batch counts as finished).
std::size_t queuedDatabaseActions();

// Queues `action` through `with_db` and waits for its outcome: its result, or
// the failure it raised, raised again here. The action runs on the worker;
// the waiting thread blocks until it has run.
template <typename T>
T runDbActionAndWait(const std::function<void(const RefType&, DbAction)>& with_db, const RefType& ref,
                     std::function<T(Database&)> action) {
  using Outcome = std::variant<std::exception_ptr, T>;
  auto slot = std::make_shared<LockedCell<Outcome>>();
  with_db(ref, [slot, action = std::move(action)](Database& db) {
    std::exception_ptr failure;
    try {
      slot->put(Outcome(std::in_place_index<1>, action(db)));
      return;
    } catch (...) {
      failure = std::current_exception();
    }
    // Handed over only once this thread's handler has let go of the
    // exception, so that the waiting thread alone owns it from then on.
    slot->put(Outcome(std::in_place_index<0>, std::move(failure)));
  });
  Outcome outcome = slot->take();
  if (outcome.index() == 0) std::rethrow_exception(std::get<0>(outcome));
  return std::move(std::get<1>(outcome));
}

}  // namespace quorvel
