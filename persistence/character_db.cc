#include "persistence/character_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <vector>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/os_helpers.h"
#include "client/game_api.h"
#include "base/threads.h"
#include "base/text.h"
#include "base/settings.h"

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

// A batch of page-load rows ends at this many actions, at this many bytes
// (a quarter of the WAL mark, at most kBatchBytes) or after this long, so that
// a kill loses little and the queue never waits long for a commit. A batch
// keeps its rows until its commit, so the byte bound is also what it holds:
// large batches of large pages left the heap fragmented for good.
constexpr std::size_t kBatchActions = 500;
constexpr std::size_t kBatchBytes = 2u * 1024 * 1024;
constexpr std::chrono::milliseconds kBatchTime{250};

// A log whose queue has been empty this long has its WAL truncated.
constexpr std::chrono::seconds kIdleCheckpointAfter{1};

std::atomic<long long>& idleCloseMs() {
  static std::atomic<long long> ms{kDefaultDatabaseIdleClose.count()};
  return ms;
}

// The descriptors the open databases may hold, and those they hold now (as
// reserved when each was opened; given back once its threads have closed
// their connections).
std::atomic<std::size_t>& descriptorBudget() {
  static std::atomic<std::size_t> descriptors{SIZE_MAX};
  return descriptors;
}
std::atomic<std::size_t>& descriptorsInUse() {
  static std::atomic<std::size_t> descriptors{0};
  return descriptors;
}

std::size_t descriptorsOf(DbKind kind) { return kind == DbKind::PageLoadLog ? 5 : 3; }

// A share of the descriptor budget, given back when it goes.
class BudgetShare {
 public:
  explicit BudgetShare(std::size_t descriptors) : descriptors_(descriptors) { descriptorsInUse() += descriptors_; }
  ~BudgetShare() { descriptorsInUse() -= descriptors_; }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

 private:
  std::size_t descriptors_;
};

bool overBudget() { return descriptorsInUse().load() > descriptorBudget().load(); }

std::atomic<std::size_t>& walCheckpointMark() {
  static std::atomic<std::size_t> bytes{kDefaultWalCheckpointMark};
  return bytes;
}

void printActionFailure(const std::string& file_name) {
  printLine("database action failed on " + file_name + ": " + displayCurrentException());
}

bool isBusyFailure() {
  try {
    throw;
  } catch (const SqliteError& e) {
    return isBusyError(e);
  } catch (...) {
    return false;
  }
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

// A lock that the batch could not wait out: the whole batch is run again.
struct BatchBusy {};

// Runs one action of a batch inside a savepoint: when it fails, only its own
// statements are taken back and the batch goes on. A failure because the
// database is busy ends the batch instead, so that it is run again whole.
void runInSavepoint(Database& db, DbAction& action, const std::string& file_name) {
  dbExecute(db, "SAVEPOINT pageload;", {});
  try {
    action(db);
    dbExecute(db, "RELEASE pageload;", {});
  } catch (...) {
    if (isBusyFailure()) throw BatchBusy{};
    printActionFailure(file_name);
    dbExecute(db, "ROLLBACK TO pageload;", {});
    dbExecute(db, "RELEASE pageload;", {});
  }
}

void rollBackIfOpen(Database& db) {
  if (sqlite3_get_autocommit(db.handle()) != 0) return;
  try {
    dbExecute(db, "ROLLBACK;", {});
  } catch (...) {
    // Printed by dbExecute; the next BEGIN reports a connection left in a transaction.
  }
}

const char* pathTypeOf(DbKind kind) { return kind == DbKind::PageLoadLog ? "sqlite3 log" : "state"; }

// Opens a database of the kind, without its journal switch (the worker's).
Database openKind(DbKind kind, const std::string& file_name) {
  Database db = openDb(pathTypeOf(kind), file_name);
  dbExecute(db, kind == DbKind::State ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;", {});
  if (kind == DbKind::PageLoadLog) {
    dbQuery(db, kPageloadsSchema, {});
    sqlite3_wal_autocheckpoint(db.handle(), 0);
    dbQuery(db, "PRAGMA journal_size_limit=" + std::to_string(walCheckpointMark().load()) + ";", {});
  }
  return db;
}

// A truncating checkpoint that never waits: it gives up at once when a
// reader or the checkpoint thread is in the way. True when it completed.
bool truncateCheckpoint(Database& db) {
  try {
    auto rows = dbQueryNoWait(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    return !rows.empty() && !rows[0].empty() && rows[0][0].get() == "0";
  } catch (...) {
    return false;
  }
}

}  // namespace

// The queue of one open database, its worker and (for a page-load log) its
// checkpoint thread. Only the worker uses the worker's connection.
class DatabaseQueue {
 public:
  // Called by an idle worker with the closing of its connections: runs it
  // and returns true when nothing can be queued for this queue any more,
  // else returns false without running it.
  using IdleRetire = std::function<bool(DatabaseQueue&, const std::function<void()>& close)>;

  DatabaseQueue(std::string file_name, DbKind kind, std::unique_ptr<BudgetShare> share, IdleRetire retire)
      : file_name_(std::move(file_name)), kind_(kind), share_(std::move(share)), retire_(std::move(retire)) {}

  // Opens the database and starts its threads; `share` is held until they
  // have closed their connections. A failure to open is raised.
  static std::shared_ptr<DatabaseQueue> open(DbKind kind, const std::string& file_name,
                                             std::unique_ptr<BudgetShare> share, IdleRetire retire) {
    const bool log_kind = kind == DbKind::PageLoadLog;
    auto queue = std::make_shared<DatabaseQueue>(file_name, kind, std::move(share), std::move(retire));
    printLine((log_kind ? "opening log db: " : "opening state db: ") + file_name);
    queue->path_ = filePathFor(pathTypeOf(kind), file_name);
    if (log_kind && !pathExists(queue->path_) && pathExists(queue->path_ + ".bz2"))
      printLine("log db " + file_name + " is already compressed; keeping its new rows in a new " + file_name);
    queue->db_ = openKind(kind, file_name);
    queue->connected();
    // The checkpoint thread first: the worker ends it when it closes.
    if (log_kind) {
      auto checkpoint_db = std::make_shared<Database>(openDb(pathTypeOf(kind), file_name));
      startThread("checkpoint " + file_name, [queue, checkpoint_db] { queue->checkpoints(*checkpoint_db); });
      queue->has_checkpointer_ = true;
    }
    try {
      startThread("database " + file_name, [queue] { queue->work(); });
    } catch (...) {
      if (log_kind) {
        queue->checkpointer_stop_.write(true);
        queue->checkpointer_ended_.wait_filled_once_for(std::chrono::minutes(1));
      }
      throw;
    }
    return queue;
  }

  void push(DbAction action) {
    pendingActions().add();
    actions_.write(std::move(action));
  }

  // Lets the worker run what is queued, then ends both threads, each
  // closing its connection. Waits at most `limit`.
  void stop(std::chrono::milliseconds limit) {
    actions_.write(DbAction{});  // the stop mark: not an action
    worker_ended_.wait_filled_once_for(limit);
  }

  // Actions (and stop marks) queued and not yet taken by the worker.
  std::size_t waiting() const { return actions_.size(); }

 private:
  static int walHook(void* self, sqlite3*, const char*, int pages) {
    static_cast<DatabaseQueue*>(self)->wal_pages_ = pages;
    return SQLITE_OK;
  }

  // Set up after each open of the worker's connection.
  void connected() {
    wal_pending_ = true;
    ensureWal();
    if (kind_ == DbKind::PageLoadLog) {
      wal_pages_ = 0;
      sqlite3_wal_hook(db_.handle(), &DatabaseQueue::walHook, this);
      page_size_ = std::stoll(dbQuery(db_, "PRAGMA page_size;", {}).at(0).at(0).get().value_or("4096"));
    }
  }

  // The switch to WAL, tried without waiting: a file that another process
  // holds in rollback mode is switched at a later batch or action.
  void ensureWal() {
    if (!wal_pending_) return;
    std::string why;
    try {
      auto rows = dbQueryNoWait(db_, "PRAGMA journal_mode=WAL;");
      const std::string mode = rows.empty() || rows[0].empty() ? "" : rows[0][0].get().value_or("");
      if (mode == "wal") {
        wal_pending_ = false;
        if (wal_failure_printed_) printLine("using WAL for " + file_name_);
        return;
      }
      why = ", journal mode is " + mode;
    } catch (...) {
      why = ": " + displayCurrentException();
    }
    if (!wal_failure_printed_) printLine("could not use WAL for " + file_name_ + why);
    wal_failure_printed_ = true;
  }

  // A file removed (or replaced) under the process is opened again at its
  // path; when that fails the connection is marked so that every action
  // fails with the reason.
  void ensureFile() {
    if (!dbFileMoved(db_)) return;
    // Tried again at each later action; printed until it first fails.
    if (!reopen_failure_printed_) printLine("database file " + file_name_ + " was removed; opening it again");
    try {
      Database fresh = openKind(kind_, file_name_);
      db_ = std::move(fresh);
      wal_failure_printed_ = false;
      connected();
      reopen_failure_printed_ = false;
    } catch (...) {
      const std::string reason = "database file " + file_name_ + " was removed and could not be opened again: " +
                                 displayCurrentException();
      if (!reopen_failure_printed_) printLine(reason);
      reopen_failure_printed_ = true;
      db_.markUnusable(reason);
    }
  }

  void work() {
    auto last_action = std::chrono::steady_clock::now();
    for (;;) {
      const auto idle_close = std::chrono::milliseconds(idleCloseMs().load());
      const auto idle_for = std::chrono::steady_clock::now() - last_action;
      // At least a moment: a close that another caller's lock put off is
      // tried again soon, without spinning.
      const auto wait = std::clamp<std::chrono::steady_clock::duration>(idle_close - idle_for,
                                                                        std::chrono::milliseconds(20),
                                                                        kIdleCheckpointAfter);
      std::optional<DbAction> next = actions_.read_for(wait);
      if (!next) {
        const auto idle_now = std::chrono::steady_clock::now() - last_action;
        if (kind_ == DbKind::PageLoadLog && wal_pages_ > 0 && idle_now >= kIdleCheckpointAfter &&
            truncateCheckpoint(db_))
          wal_pages_ = 0;
        if (idle_now >= idle_close && retire_ && retire_(*this, [this] { closeConnections(); })) {
          worker_ended_.try_put(true);
          return;
        }
        continue;
      }
      if (!*next) break;
      ensureFile();
      ensureWal();
      if (kind_ == DbKind::PageLoadLog) {
        runBatch(std::move(*next));
        if (stop_seen_) break;
        const std::size_t wal_bytes = static_cast<std::size_t>(wal_pages_) * static_cast<std::size_t>(page_size_);
        const std::size_t mark = walCheckpointMark().load();
        if (wal_bytes >= mark) {
          // Half-way past the mark, the checkpoint is tried a few more times
          // over a moment: under load the checkpoint thread's own pass (or a
          // short read) can block it batch after batch while the WAL grows.
          // A reader that stays costs only that moment per batch.
          int tries = wal_bytes >= mark + mark / 2 ? 20 : 1;
          while (tries-- > 0) {
            if (truncateCheckpoint(db_)) {
              wal_pages_ = 0;
              break;
            }
            if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
      } else {
        runAlone(db_, *next, file_name_);
        pendingActions().done(1);
      }
      last_action = std::chrono::steady_clock::now();
    }
    closeConnections();
    worker_ended_.try_put(true);
  }

  // A clean close: everything folded into the file, which then stands alone
  // once the last connection of the process goes; the checkpoint thread ends
  // with its connection, and the descriptors count as free again.
  void closeConnections() {
    truncateCheckpoint(db_);
    db_ = Database(nullptr);
    if (has_checkpointer_) {
      checkpointer_stop_.write(true);
      checkpointer_ended_.wait_filled_once_for(std::chrono::minutes(1));
    }
    share_.reset();
  }

  // Moves a page-load log's -wal into the file once a second on a
  // connection of its own, so that the writer never waits for the disk
  // flush a checkpoint makes: with synchronous=NORMAL its commits need none.
  void checkpoints(Database& db) {
    while (!checkpointer_stop_.read_for(std::chrono::seconds(1))) {
      if (dbFileMoved(db)) {
        try {
          db = openDbFile(path_, DbAccess::ReadWrite);
        } catch (...) {
          continue;  // the worker makes the new file
        }
      }
      try {
        dbQuery(db, "PRAGMA wal_checkpoint(PASSIVE);", {});
      } catch (...) {
        printActionFailure(file_name_);
      }
    }
    db = Database(nullptr);
    checkpointer_ended_.try_put(true);
  }

  // Runs `first` and whatever is queued behind it in one transaction. The
  // actions are kept, and count as done, only once their batch is committed
  // (or finally given up), so that a drain at shutdown waits for the commit
  // and a batch that meets a lock is run again whole.
  void runBatch(DbAction first) {
    std::vector<DbAction> batch;
    batch.push_back(std::move(first));
    bool gathering = true;
    const std::size_t byte_limit = std::clamp<std::size_t>(walCheckpointMark().load() / 4, 1, kBatchBytes);
    for (int attempt = 0;; ++attempt) {
      try {
        if (attempt > 0) {
          ensureFile();
          ensureWal();  // a reader that blocked a rollback-mode commit may have gone
        }
        dbExecuteOnce(db_, "BEGIN IMMEDIATE;");
        const auto start = std::chrono::steady_clock::now();
        const std::size_t bytes_at_start = db_.boundBytes();
        for (std::size_t i = 0;; ++i) {
          if (i == batch.size()) {
            if (!gathering || batch.size() >= kBatchActions || db_.boundBytes() - bytes_at_start >= byte_limit ||
                std::chrono::steady_clock::now() - start >= kBatchTime)
              break;
            std::optional<DbAction> next = actions_.read_for(std::chrono::milliseconds(0));
            if (!next) break;
            if (!*next) {
              stop_seen_ = true;
              break;
            }
            batch.push_back(std::move(*next));
          }
          runInSavepoint(db_, batch[i], file_name_);
        }
        gathering = false;
        if (dbFileMoved(db_)) {
          rollBackIfOpen(db_);
          ensureFile();
          if (attempt < kDbBusyRetries) continue;
          throw std::runtime_error("database file " + file_name_ + " was removed");
        }
        dbExecuteOnce(db_, "COMMIT;");
        break;
      } catch (...) {
        gathering = false;
        rollBackIfOpen(db_);
        if (attempt >= kDbBusyRetries) {
          std::string why = "database is locked";
          try {
            throw;
          } catch (const BatchBusy&) {
          } catch (...) {
            why = displayCurrentException();
          }
          printLine("database action failed on " + file_name_ + ": " + std::to_string(batch.size()) +
                    " actions not committed: " + why);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50LL << attempt));
      }
    }
    const long long ran = static_cast<long long>(batch.size());
    batch.clear();  // release what the actions hold before they count as done
    pendingActions().done(ran);
  }

  const std::string file_name_;
  const DbKind kind_;
  std::unique_ptr<BudgetShare> share_;
  const IdleRetire retire_;
  std::string path_;
  Channel<DbAction> actions_;
  Database db_{nullptr};
  bool wal_pending_ = true;
  bool wal_failure_printed_ = false;
  bool reopen_failure_printed_ = false;
  bool stop_seen_ = false;
  int wal_pages_ = 0;
  long long page_size_ = 4096;
  bool has_checkpointer_ = false;
  Channel<bool> checkpointer_stop_;
  // Set once, when the thread has ended.
  LockedCell<bool> worker_ended_;
  LockedCell<bool> checkpointer_ended_;
};

namespace {

// Every map alive, for the process-wide closing calls.
std::mutex& registryMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::set<DatabaseMap*>& registry() {
  static auto* maps = new std::set<DatabaseMap*>;
  return *maps;
}

std::vector<DatabaseMap*> mapsOf(std::optional<DbKind> kind) {
  std::lock_guard<std::mutex> lock(registryMutex());
  std::vector<DatabaseMap*> out;
  for (DatabaseMap* map : registry())
    if (!kind || map->kind() == *kind) out.push_back(map);
  return out;
}

}  // namespace

struct DatabaseMap::Entry {
  // Held while the database is opened, and while it is closed for room or
  // when idle, so that its next action waits for the close to end.
  std::mutex open_mutex;
  // Guarded by the map's mutex:
  std::shared_ptr<DatabaseQueue> queue;
  int holds = 0;
  std::vector<DbAction> held;
  std::chrono::steady_clock::time_point last_used;
};

namespace {

// Closes the databases used least recently until the open ones fit the
// budget again, or none can be closed. Runs while the caller holds the open
// lock of a database that has no queue yet, never of one that has.
void makeRoomForDatabases() {
  for (int tries = 0; overBudget() && tries < 16; ++tries) {
    DatabaseMap* oldest_map = nullptr;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> oldest;
    for (DatabaseMap* map : mapsOf(std::nullopt)) {
      auto candidate = DatabaseRoom::leastRecentlyUsed(*map);
      if (candidate && (!oldest || candidate->first < oldest->first)) {
        oldest = std::move(candidate);
        oldest_map = map;
      }
    }
    if (!oldest_map) return;
    DatabaseRoom::closeForRoom(*oldest_map, oldest->second);
  }
}

}  // namespace

std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> DatabaseRoom::leastRecentlyUsed(
    DatabaseMap& map) {
  std::lock_guard<std::mutex> lock(map.mutex_);
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> oldest;
  for (const auto& [name, entry] : map.open_)
    if (entry->queue && (!oldest || entry->last_used < oldest->first)) oldest.emplace(entry->last_used, name);
  return oldest;
}

bool DatabaseRoom::closeForRoom(DatabaseMap& map, const std::string& file_name) {
  std::shared_ptr<DatabaseMap::Entry> entry;
  {
    std::lock_guard<std::mutex> lock(map.mutex_);
    auto found = map.open_.find(file_name);
    if (found == map.open_.end() || !found->second->queue) return false;
    entry = found->second;
  }
  // Another caller opening, closing or holding it: left to that caller.
  std::unique_lock<std::mutex> closing(entry->open_mutex, std::try_to_lock);
  if (!closing.owns_lock()) return false;
  std::shared_ptr<DatabaseQueue> queue;
  {
    std::lock_guard<std::mutex> lock(map.mutex_);
    queue = std::move(entry->queue);
  }
  if (!queue) return false;
  queue->stop(std::chrono::hours(1));  // runs what is queued first
  return true;
}

bool DatabaseMap::retireIdle(const std::shared_ptr<Entry>& entry, DatabaseQueue& queue,
                             const std::function<void()>& close) {
  // Never waits: whoever holds the lock may be waiting for this worker.
  std::unique_lock<std::mutex> closing(entry->open_mutex, std::try_to_lock);
  if (!closing.owns_lock()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entry->queue.get() != &queue || queue.waiting() > 0) return false;
    entry->queue = nullptr;
  }
  close();
  return true;
}

DatabaseMap::DatabaseMap(DbKind kind) : kind_(kind) {
  std::lock_guard<std::mutex> lock(registryMutex());
  registry().insert(this);
}

DatabaseMap::~DatabaseMap() {
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().erase(this);
  }
  closeAll();
}

void DatabaseMap::queue(const std::string& file_name, DbAction action) {
  if (!action) throw std::invalid_argument("empty database action");
  std::shared_ptr<Entry> entry;
  auto queuedAsIs = [&] {
    entry->last_used = std::chrono::steady_clock::now();
    if (entry->holds > 0) {
      pendingActions().add();
      entry->held.push_back(std::move(action));
      return true;
    }
    if (!entry->queue) return false;
    entry->queue->push(std::move(action));
    return true;
  };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Entry>& slot = open_[file_name];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
    if (queuedAsIs()) return;
  }
  // Opening waits for this database alone; calls for others go on.
  std::lock_guard<std::mutex> opening(entry->open_mutex);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queuedAsIs()) return;
  }
  auto share = std::make_unique<BudgetShare>(descriptorsOf(kind_));
  makeRoomForDatabases();
  std::weak_ptr<Entry> weak_entry = entry;
  auto retire = [this, weak_entry](DatabaseQueue& queue, const std::function<void()>& close) {
    std::shared_ptr<Entry> still = weak_entry.lock();
    return still && retireIdle(still, queue, close);
  };
  std::shared_ptr<DatabaseQueue> opened = DatabaseQueue::open(kind_, file_name, std::move(share), retire);
  std::lock_guard<std::mutex> lock(mutex_);
  entry->queue = std::move(opened);
  entry->queue->push(std::move(action));
}

void DatabaseMap::closeAll(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<DatabaseQueue>> queues;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [name, entry] : open_)
      if (entry->queue) queues.push_back(std::move(entry->queue));
  }
  for (auto& queue : queues) queue->stop(limit);
  // A database closing on its own (idle, or for room) holds its open lock
  // until its connections are closed.
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [name, entry] : open_) entries.push_back(entry);
  }
  for (auto& entry : entries) std::lock_guard<std::mutex> closed(entry->open_mutex);
}

void DatabaseMap::hold(const std::string& file_name) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Entry>& slot = open_[file_name];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  std::shared_ptr<DatabaseQueue> queue;
  {
    std::lock_guard<std::mutex> opening(entry->open_mutex);
    std::lock_guard<std::mutex> lock(mutex_);
    ++entry->holds;
    queue = std::move(entry->queue);
  }
  if (queue) queue->stop(std::chrono::hours(1));
}

void DatabaseMap::release(const std::string& file_name) {
  std::vector<DbAction> kept;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = open_.find(file_name);
    if (found == open_.end() || found->second->holds == 0) return;
    if (--found->second->holds > 0) return;
    kept.swap(found->second->held);
  }
  for (DbAction& action : kept) {
    try {
      queue(file_name, std::move(action));
    } catch (...) {
      printActionFailure(file_name);
    }
    pendingActions().done(1);
  }
}

void withDatabaseClosed(DbKind kind, const std::string& file_name, const std::function<void()>& work) {
  const std::vector<DatabaseMap*> maps = mapsOf(kind);
  for (DatabaseMap* map : maps) map->hold(file_name);
  struct Release {
    const std::vector<DatabaseMap*>& maps;
    const std::string& file_name;
    ~Release() {
      for (DatabaseMap* map : maps) map->release(file_name);
    }
  } release{maps, file_name};
  work();
}

void closeDatabaseConnections(std::chrono::milliseconds limit) {
  for (DatabaseMap* map : mapsOf(std::nullopt)) map->closeAll(limit);
}

void setWalCheckpointMark(std::size_t bytes) { walCheckpointMark().store(bytes); }

void setDatabaseIdleClose(std::chrono::milliseconds idle) { idleCloseMs().store(std::max<long long>(1, idle.count())); }

void setDatabaseDescriptorBudget(std::size_t descriptors) { descriptorBudget().store(descriptors); }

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
