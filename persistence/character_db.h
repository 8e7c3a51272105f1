// The character databases and their workers.
//
// There are two kinds of database: one state database per character and one
// page-load log database per character and ascension. A database is opened
// the first time an action is queued for it and then stays open, owned by one
// worker thread, until it is closed: for outside work on the file (a finished
// log's compression), when it has been idle a while, to make room within the
// descriptor budget, at a clean stop, or when its map goes. A closed database
// is opened again by its next action. Every access to a
// database is a DbAction queued for its worker; the worker runs its actions
// one at a time in queue order, so no two threads ever use one database at
// once. No code of the process opens a database file other than through
// SQLite while a connection may hold it: closing any descriptor of a file
// drops every POSIX lock the process holds on it, and SQLite relies on those.
//
// Both kinds are kept in WAL mode, so that a reader in another process (a
// player's sqlite3 session) never makes a write fail; a reader that keeps its
// transaction open only delays checkpoints. A file still in rollback mode
// whose switch to WAL meets another process's lock is switched, without
// waiting, at each later batch or action until it succeeds. State databases
// commit with synchronous=FULL, page-load logs with NORMAL: a crash of the
// machine may lose the last rows of a log, never those of a committed state
// change.
//
// The worker of a page-load log commits in batches: it runs every action it
// finds queued (up to a count, a size and a time) in one transaction started
// with BEGIN IMMEDIATE, each inside a savepoint of its own, so that one
// failing action takes back only its own statements. The batch keeps its
// actions until its commit: a batch that meets a lock it cannot wait out is
// rolled back and run again, whole, a few times. Actions on a page-load log
// therefore must not begin or commit transactions themselves, and may run
// more than once (only the last run is committed). A state database runs each
// action on its own. A log's WAL is folded back and truncated between
// batches once it passes a mark, and when the queue has been idle a second.
//
// Before each batch commit and each state action the worker checks that its
// file is still the one at its path; a file removed under the process is
// opened again there (a new file), with a printed line, and when that fails
// its actions fail with the reason, never reported as stored.
//
// A DatabaseMap (one per kind) is safe for concurrent use: opening one
// database never delays a call for another, and appending an action to an
// open database's queue never waits for the action.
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
struct DatabaseRoom;

// The map of open databases of one kind, from bare file name to queue.
// Each database it opens gets a worker thread of its own (and a page-load log
// a checkpoint thread) until it is closed. The map is known to the
// process-wide closing calls below for as long as it lives.
class DatabaseMap {
 public:
  explicit DatabaseMap(DbKind kind);
  ~DatabaseMap();  // closes every database, as closeAll
  DatabaseMap(const DatabaseMap&) = delete;
  DatabaseMap& operator=(const DatabaseMap&) = delete;

  DbKind kind() const { return kind_; }

  // Queues `action` for the worker of `file_name` (a bare file name in the
  // kind's typed directory), opening the database and starting its worker
  // first when it is not open yet. Returns once the action is queued. A
  // failure to open reaches the caller; nothing is added then, and the next
  // call tries again.
  void queue(const std::string& file_name, DbAction action);

  // Runs what is queued on every open database, then checkpoints (TRUNCATE)
  // and closes its connections; their threads end. Waits at most `limit`
  // for each database. A later queue call opens the database again.
  void closeAll(std::chrono::milliseconds limit = std::chrono::hours(1));

  // Closes `file_name` as closeAll does (waiting as long as it takes), and
  // from then on keeps the actions queued for it until the matching
  // release. Holds nest.
  void hold(const std::string& file_name);
  // Ends a hold; at the last one the kept actions are queued in order,
  // opening the database again.
  void release(const std::string& file_name);

 private:
  friend struct DatabaseRoom;
  struct Entry;
  // Called by an idle worker: detaches `queue` and runs `close` under the
  // open lock, unless something is queued or another caller holds the lock.
  bool retireIdle(const std::shared_ptr<Entry>& entry, DatabaseQueue& queue, const std::function<void()>& close);

  DbKind kind_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> open_;
};

// The closing of databases to keep within the descriptor budget.
struct DatabaseRoom {
  // The open database of `map` used least recently: its last use and name.
  static std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> leastRecentlyUsed(
      DatabaseMap& map);
  // Closes `file_name` as closeAll does, holding its open lock until it is
  // closed; false when it is not open or another caller holds that lock.
  static bool closeForRoom(DatabaseMap& map, const std::string& file_name);
};

// Runs `work` while no connection of the process is open on the database
// `file_name` of `kind`, in any map: each map's worker for it is drained and
// closed first, and actions queued for it meanwhile wait until `work` has
// returned (or failed; its failure is raised again).
void withDatabaseClosed(DbKind kind, const std::string& file_name, const std::function<void()>& work);

// Closes every database of every map, as DatabaseMap::closeAll; at a clean
// stop, after the drain, so that each database is one file again.
void closeDatabaseConnections(std::chrono::milliseconds limit);

// A database whose worker has had no action for this long is closed as
// DatabaseMap::closeAll closes it (everything queued run first, a TRUNCATE
// checkpoint, its threads end) and opened again by its next action. The
// server sets its session idle time; 60 s until then. Applies to idle spells
// that start afterwards.
inline constexpr std::chrono::milliseconds kDefaultDatabaseIdleClose{60000};
void setDatabaseIdleClose(std::chrono::milliseconds idle);

// The descriptors that the open databases of the process may hold together,
// so that game connections keep theirs: a state database holds 3 (file, WAL,
// shared memory), a page-load log 5 (its checkpoint connection adds a file
// and a WAL). Opening a database past it first closes the databases used
// least recently, each as closeAll closes it; when none can be closed it
// opens all the same. No bound until set.
void setDatabaseDescriptorBudget(std::size_t descriptors);

// The WAL size past which a page-load log's worker folds its WAL back and
// truncates it between batches (a batch also stays under a quarter of it).
// About SQLite's own automatic checkpoint: a larger WAL left the process's
// heap larger for good under a steady stream of pages. Tests lower it; it
// applies to batches that start afterwards.
inline constexpr std::size_t kDefaultWalCheckpointMark = 4u * 1024 * 1024;
void setWalCheckpointMark(std::size_t bytes);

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
