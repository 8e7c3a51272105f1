// A request context for the state store's tests: a private data directory,
// the two database maps with their runners, a game status the test sets, and
// a fake game server on 127.0.0.1 that holds the action-bar data and records
// what is fetched and posted.
//
// One environment per test; it sets QUORVEL_DIRECTORY for the process, so
// tests using it must not run in parallel threads of one process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/records.h"
#include "persistence/character_db.h"
#include "persistence/state_tables.h"
#include "tests/support/fake_http_server.h"

namespace quorvel::testing {

class StateTestEnv {
 public:
  // A new private data directory, removed at the end; or `use_data_dir`,
  // which is kept.
  explicit StateTestEnv(std::string use_data_dir = {});
  ~StateTestEnv();
  StateTestEnv(const StateTestEnv&) = delete;
  StateTestEnv& operator=(const StateTestEnv&) = delete;

  // The context: state readable, cookie "PHPSESSID=abc123".
  RefType ref;
  std::string data_dir;  // "/"-terminated
  FakeHttpServer server;
  std::shared_ptr<DatabaseMap> log_dbs = std::make_shared<DatabaseMap>(DbKind::PageLoadLog);
  std::shared_ptr<DatabaseMap> state_dbs = std::make_shared<DatabaseMap>(DbKind::State);

  // The game status: "ascensions" in the API is ascension - 1.
  void setStatus(const std::string& name, long long turns, long long ascension, long long day,
                 const std::string& pwd = "pwdhash");
  void setCookie(std::optional<std::string> cookie);
  // The body the fake server returns for the action-bar fetch.
  void setActionBar(const std::string& body);
  // The reply to the next action-bar POSTs (default: 200 "ok").
  void setPostReply(const std::string& raw_reply);

  std::vector<ReceivedRequest> actionBarFetches() const;
  std::vector<ReceivedRequest> actionBarPosts() const;

  // Puts a loaded state into the session's cell, identity from the status.
  void loadTables(const StateTables& tables);
  std::shared_ptr<const StateRef> state() const;

  std::string stateDbPath() const;
  std::string logDbPath() const;
  // Waits until every queued database action has run.
  void drain() const;
  // Runs the sqlite3 client on a database with one statement and returns its
  // output ("|"-separated columns, one line per row).
  static std::string sqlite(const std::string& db_path, const std::string& sql);

  std::string name = "Bob";
  long long ascension = 12;
  long long day = 3;
  long long turns = 1234;

 private:
  bool own_dir_ = true;
  std::shared_ptr<SharedCell<std::string>> status_;
  std::shared_ptr<SharedCell<std::string>> action_bar_;
  std::shared_ptr<SharedCell<std::string>> post_reply_;
};

// Captures standard output from construction to take(); releases it also
// when a test leaves early, so later output is not lost.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string take();

 private:
  bool taken_ = false;
};

// Decodes an application/x-www-form-urlencoded body, in order.
Params decodeForm(const std::string& body);

// The session id of the cookie "PHPSESSID=abc123".
std::string testSessionId();

}  // namespace quorvel::testing
