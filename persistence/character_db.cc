#include "persistence/character_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "client/game_api.h"
#include "base/threads.h"
#include "base/text.h"

namespace quorvel {

const char* const kPageloadsSchema =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
    "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

namespace {

// The number of actions queued on any worker and not yet finished, so that
// shutdown can wait for them.
class PendingActions {
 public:
  void add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
  }
  void done(long long n) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ -= n;
    if (count_ == 0) idle_.notify_all();
  }
  long long count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  bool waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  long long count_ = 0;
};

PendingActions& pendingActions() {
  // Never destroyed: detached workers may still touch it while the process ends.
  static auto* pending = new PendingActions;
  return *pending;
}

// A batch of page-load rows ends at this many actions or after this long,
// so that a kill loses little and the queue never waits long for a commit.
constexpr std::size_t kBatchActions = 500;
constexpr std::chrono::milliseconds kBatchTime{250};

void printActionFailure(const std::string& file_name) {
  printLine("database action failed on " + file_name + ": " + displayCurrentException());
}

// Runs one action; a failure is printed, never raised, so that the worker
// goes on with later actions and the callers waiting on them.
void runAlone(Database& db, DbAction& action, const std::string& file_name) {
  try {
    action(db);
  } catch (...) {
    printActionFailure(file_name);
  }
  action = nullptr;  // release what the action holds before it counts as done
}

// Runs one action of a batch inside a savepoint: when it fails, only its own
// statements are taken back and the batch goes on.
void runInSavepoint(Database& db, DbAction& action, const std::string& file_name) {
  dbExecute(db, "SAVEPOINT pageload;", {});
  try {
    action(db);
    dbExecute(db, "RELEASE pageload;", {});
  } catch (...) {
    printActionFailure(file_name);
    dbExecute(db, "ROLLBACK TO pageload;", {});
    dbExecute(db, "RELEASE pageload;", {});
  }
  action = nullptr;
}

// Opens the database's journal as the kind needs it. Without WAL (another
// process holds the file in a way that forbids the change) writes still go
// on, only they may wait for readers; that is printed.
void setJournal(Database& db, DbKind kind, const std::string& file_name) {
  try {
    auto rows = dbQuery(db, "PRAGMA journal_mode=WAL;", {});
    const std::string mode = rows.empty() || rows[0].empty() ? "" : rows[0][0].get().value_or("");
    if (mode != "wal") printLine("could not use WAL for " + file_name + ", journal mode is " + mode);
  } catch (...) {
    printLine("could not use WAL for " + file_name + ": " + displayCurrentException());
  }
  dbExecute(db, kind == DbKind::State ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;", {});
}

// Moves a page-load log's -wal into the file once a second on a connection
// of its own, so that the writer never waits for the disk flush a checkpoint
// makes: with synchronous=NORMAL its commits need none. Runs for the life of
// the process, like the worker.
void startCheckpointer(const std::string& file_name) {
  auto db = std::make_shared<Database>(openDb("sqlite3 log", file_name));
  startThread("checkpoint " + file_name, [db, file_name] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      try {
        dbQuery(*db, "PRAGMA wal_checkpoint(PASSIVE);", {});
      } catch (...) {
        printActionFailure(file_name);
      }
    }
  });
}

}  // namespace

// The queue of one open database. The worker that owns the database takes
// the actions out one by one; it runs for the life of the process.
class DatabaseQueue {
 public:
  void push(DbAction action) {
    pendingActions().add();
    actions_.write(std::move(action));
  }

  static void startWorker(std::shared_ptr<DatabaseQueue> queue, Database db, std::string file_name, DbKind kind) {
    auto owned = std::make_shared<Database>(std::move(db));
    startThread("database " + file_name, [queue = std::move(queue), owned, file_name, kind] {
      for (;;) {
        DbAction action = queue->actions_.read();
        if (kind == DbKind::PageLoadLog) {
          queue->runBatch(*owned, std::move(action), file_name);
        } else {
          runAlone(*owned, action, file_name);
          pendingActions().done(1);
        }
      }
    });
  }

 private:
  // Runs `first` and whatever is queued behind it in one transaction. The
  // actions count as done only once their batch is committed, so that a
  // drain at shutdown waits for the commit.
  void runBatch(Database& db, DbAction first, const std::string& file_name) {
    long long ran = 0;
    try {
      dbExecute(db, "BEGIN;", {});
    } catch (...) {
      printActionFailure(file_name);
      runAlone(db, first, file_name);
      pendingActions().done(1);
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    std::optional<DbAction> next(std::move(first));
    while (next) {
      try {
        runInSavepoint(db, *next, file_name);
      } catch (...) {
        // The savepoint itself failed: the transaction is not to be trusted.
        printActionFailure(file_name);
        ++ran;
        break;
      }
      ++ran;
      if (static_cast<std::size_t>(ran) >= kBatchActions || std::chrono::steady_clock::now() - start >= kBatchTime)
        break;
      next = actions_.read_for(std::chrono::milliseconds(0));
    }
    try {
      dbExecute(db, "COMMIT;", {});
    } catch (...) {
      printLine("database action failed on " + file_name + ": " + std::to_string(ran) +
                " actions not committed: " + displayCurrentException());
      if (sqlite3_get_autocommit(db.handle()) == 0) {
        try {
          dbExecute(db, "ROLLBACK;", {});
        } catch (...) {
          // Printed by dbExecute; the connection is rolled back on the next BEGIN failure at worst.
        }
      }
    }
    pendingActions().done(ran);
  }

  Channel<DbAction> actions_;
};

void DatabaseMap::queue(const std::string& file_name, DbAction action) {
  std::shared_ptr<DatabaseQueue> queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = open_.find(file_name);
    if (found != open_.end()) {
      queue = found->second;
    } else {
      const bool log_kind = kind_ == DbKind::PageLoadLog;
      printLine((log_kind ? "opening log db: " : "opening state db: ") + file_name);
      Database db = openDb(log_kind ? "sqlite3 log" : "state", file_name);
      setJournal(db, kind_, file_name);
      if (log_kind) {
        dbQuery(db, kPageloadsSchema, {});
        sqlite3_wal_autocheckpoint(db.handle(), 0);
        startCheckpointer(file_name);
      }
      queue = std::make_shared<DatabaseQueue>();
      DatabaseQueue::startWorker(queue, std::move(db), file_name, kind_);
      open_.emplace(file_name, queue);
    }
  }
  queue->push(std::move(action));
}

void queue_log_db_action(DatabaseMap& map, const std::string& file_name, DbAction action) {
  map.queue(file_name, std::move(action));
}

void queue_state_db_action(DatabaseMap& map, const std::string& file_name, DbAction action) {
  map.queue(file_name, std::move(action));
}

std::string logDbFileName(std::string_view character_name, long long ascension) {
  return fileNameSafe(character_name) + "-" + std::to_string(ascension) + ".ascension-log.sqlite3";
}

std::string stateDbFileName(std::string_view character_name) {
  return "character-" + fileNameSafe(character_name) + ".state.sqlite3";
}

namespace {

std::string lastStatusOrFail(const RefType& ref, const char* failure) {
  auto status = ref.session_data().last_api_status->get();
  if (!status) throw std::runtime_error(failure);
  return *status;
}

}  // namespace

std::function<void(const RefType&, DbAction)> makeWithLogDb(DbRunner log_runner) {
  return [log_runner = std::move(log_runner)](const RefType& ref, DbAction action) {
    ApiInfo info = parseApiInfo(
        lastStatusOrFail(ref, "Pattern match failure in do expression at QuorvelServer:110:81-93"));
    log_runner(logDbFileName(info.name(), info.current_ascension()), std::move(action));
  };
}

std::function<void(const RefType&, DbAction)> makeWithStateDb(DbRunner state_runner) {
  return [state_runner = std::move(state_runner)](const RefType& ref, DbAction action) {
    ApiInfo info = parseApiInfo(
        lastStatusOrFail(ref, "Pattern match failure in do expression at QuorvelServer:115:81-93"));
    state_runner(stateDbFileName(info.name()), std::move(action));
  };
}

bool drainDatabaseWorkers(std::chrono::milliseconds timeout) { return pendingActions().waitIdle(timeout); }

std::size_t queuedDatabaseActions() { return static_cast<std::size_t>(std::max(0LL, pendingActions().count())); }

}  // namespace quorvel
