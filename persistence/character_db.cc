#include "persistence/character_db.h"

#include <condition_variable>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "base/exceptions.h"
#include "client/game_api.h"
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
  void done() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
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

}  // namespace

// The queue of one open database. The worker that owns the database takes
// the actions out one by one; it runs for the life of the process.
class DatabaseQueue {
 public:
  void push(DbAction action) {
    pendingActions().add();
    actions_.write(std::move(action));
  }

  static void startWorker(std::shared_ptr<DatabaseQueue> queue, Database db, std::string file_name) {
    std::thread([queue = std::move(queue), db = std::move(db), file_name = std::move(file_name)]() mutable {
      for (;;) {
        DbAction action = queue->actions_.read();
        // A failing action must not take the worker with it: later actions,
        // and callers waiting on them, still need it.
        try {
          action(db);
        } catch (...) {
          std::cout << ("database action failed on " + file_name + ": " + displayCurrentException() + "\n")
                    << std::flush;
        }
        action = nullptr;  // release what the action holds before it counts as done
        pendingActions().done();
      }
    }).detach();
  }

 private:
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
      std::cout << ((log_kind ? "opening log db: " : "opening state db: ") + file_name + "\n") << std::flush;
      Database db = openDb(log_kind ? "sqlite3 log" : "state", file_name);
      if (log_kind) dbQuery(db, kPageloadsSchema, {});
      queue = std::make_shared<DatabaseQueue>();
      DatabaseQueue::startWorker(queue, std::move(db), file_name);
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

}  // namespace quorvel
