// The request context and the records it is made of.
//
// Records are values: a stage that needs a different context copies it and
// replaces one field. Every copy shares the cells, queues, handles and
// functions held in the fields (they sit behind shared_ptr), so a write to a
// shared cell through one copy is seen through all of them. A record is
// immutable once built and may be read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cells.h"
#include "base/printed_value.h"
#include "client/page_text.h"
#include "http/uri.h"
#include "base/text.h"

namespace quorvel {

// Filled in by the subsystems that own them.
class ConnectionManager;  // the send queue of one road of a browser session
class TextLog;            // an append-only text log with line buffering
class Database;           // an open SQLite database
class LuaInstance;        // one set-up Lua state
struct StateRef;          // (state identity, state tables) of a session
struct StateTables;       // the in-memory state tables
struct ItemTables;        // the item tables scripts look items up in

struct RefType;

using LogAction = std::function<void()>;
using LogChan = Channel<LogAction>;

// A fetched page: its bytes, the final URI after redirects and the reply's
// header pairs in reply order. Copies share the bytes.
struct FetchedPage {
  PageText body;
  Uri uri;
  Params headers;
};

// The outcome of the page processor. A failed result carries an error page
// with a red message box in place of the page.
struct PageResult {
  bool good = true;
  FetchedPage page;
};

using PageWaiter = std::function<PageResult()>;
using FetchWaiter = std::function<FetchedPage()>;

// The game-API status of one page: (status text, label); absent until fetched.
using StatusValue = std::optional<std::pair<std::string, std::string>>;

// The status slot of one page. Besides the value it keeps when the page's
// own status request is due to be answered at the latest (so that a reader
// waits no longer than that), and whether fetching the status failed (so
// that every later reader fails at once instead of waiting for another
// fetch of a server that did not answer).
class StatusSlot : public LockedCell<StatusValue> {
 public:
  using LockedCell<StatusValue>::LockedCell;

  // When whatever fills the slot must have done so; readers allow a margin.
  void setDueBy(std::chrono::steady_clock::time_point due);
  // Takes the value, waiting until the due time and a margin, or `fallback`
  // when the slot has no due time; absent when the wait ran out.
  std::optional<StatusValue> takeInTime(std::chrono::milliseconds fallback);

  void markFailed(const std::string& text);
  std::optional<std::string> failure() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::optional<std::string> failure_;
};
using StatusSlotPtr = std::shared_ptr<StatusSlot>;
using StatusSlotWaiter = std::function<StatusSlotPtr()>;

using DbAction = std::function<void(Database&)>;

// Cached Lua states of a session, keyed by (script file, run level); each
// state sits in its own locked cell so one request at a time runs it.
using LuaScriptCache = std::map<std::pair<std::string, std::string>, std::shared_ptr<LockedCell<std::shared_ptr<LuaInstance>>>>;

// The log queues a request writes its text-log lines to.
struct LogRefStuff {
  std::shared_ptr<LogChan> log_chan;       // the server's queue, or the discarding one
  std::shared_ptr<LogChan> main_log_chan;  // always the server's queue
  std::shared_ptr<LockedCell<std::vector<std::string>>> log_list_cell;  // never used
};

// The page road's operations, installed by the request handler so that lower
// layers (scripts, the state check) can load pages without knowing the server.
struct ProcessingRefStuff {
  std::function<PageWaiter(const RefType&, const Uri&, const std::optional<Params>&)> process_page;
  std::function<std::pair<FetchWaiter, StatusSlotWaiter>(const RefType&, const Uri&, const std::optional<Params>&)>
      retrieve_page;
  std::function<std::pair<FetchWaiter, StatusSlotWaiter>(const RefType&, const Uri&, const std::optional<Params>&,
                                                         bool new_page)>
      http_request;
  std::function<std::function<std::pair<std::string, std::string>()>(const RefType&, const std::string& label)>
      status_getter;
};

// One road to the game server of a browser session: its cookie, agent, base
// address and connection manager.
struct ConnectionType {
  std::optional<std::string> cookie;
  std::string user_agent;
  Uri server_uri;
  std::shared_ptr<SharedCell<TimePoint>> last_request_time;
  std::string conn_label;  // "w" for chat and /favicon.ico, "s" otherwise
  std::shared_ptr<ConnectionManager> connchan;
  // Set only for Quorvel's own requests that have no effect on the game
  // (the status query): such a request whose connection closes before its
  // reply is sent once more on a new connection.
  bool without_effect = false;
};

// What a browser session keeps between requests: status slot, caches, state
// and the openers of its databases.
struct SessionDataType {
  std::shared_ptr<SharedCell<StatusSlotPtr>> status_slot_cell;
  std::shared_ptr<SharedCell<std::optional<std::string>>> last_api_status;
  std::shared_ptr<SharedCell<std::shared_ptr<const ItemTables>>> item_data_cache;
  std::function<void(const RefType&, DbAction)> with_log_db;
  std::function<void(const RefType&, DbAction)> with_state_db;
  std::shared_ptr<SharedCell<std::shared_ptr<const StateRef>>> state_ref;
  std::shared_ptr<SharedCell<LuaScriptCache>> lua_script_cache;
  // The printed upload snapshot of the state copy last stored on the server.
  std::shared_ptr<SharedCell<std::optional<std::string>>> stored_server_state;
};

// The session-dependent parts of a request context.
struct OtherRefStuff {
  std::optional<ConnectionType> connection;         // unset in the start-up context
  std::shared_ptr<SessionDataType> session_data;    // unset in the start-up context
};

// One record for the whole process; lives until the process ends.
struct GlobalRefStuff {
  SharedCell<std::int64_t> interval_counter{0};
  SharedCell<bool> lua_scripting_blocked{false};
  std::shared_ptr<TextLog> files_downloaded_log;
  std::shared_ptr<TextLog> timing_log;
  std::shared_ptr<TextLog> lua_log;
  std::shared_ptr<TextLog> http_log;
  std::string shutdown_secret_key;  // never logged or printed
  SharedCell<bool> shutdown_requested{false};
};

// The context every request carries through every layer.
struct RefType {
  LogRefStuff log_stuff;
  std::shared_ptr<const ProcessingRefStuff> processing_stuff;  // unset until the handler installs it
  OtherRefStuff other_stuff;
  bool state_valid = false;
  std::shared_ptr<GlobalRefStuff> global_stuff;

  // Shortcuts; each fails with InternalError when its field is unset.
  const ConnectionType& connection() const;
  SessionDataType& session_data() const;
  const ProcessingRefStuff& processing() const;
  LogChan& log_chan() const { return *log_stuff.log_chan; }
  GlobalRefStuff& global() const { return *global_stuff; }
  RefType withStateValid(bool valid) const;
};

// A browser session as the server keeps it: its two connection managers (chat
// and pages) with their last-request times, and its session data.
struct ServerSessionType {
  std::shared_ptr<ConnectionManager> chat_connchan;
  std::shared_ptr<ConnectionManager> page_connchan;
  std::shared_ptr<SharedCell<TimePoint>> chat_last_request_time;
  std::shared_ptr<SharedCell<TimePoint>> page_last_request_time;
  std::shared_ptr<SessionDataType> session_data;
};

// One page load: the ten columns of the page-load log in order.
struct LogItem {
  LocalTime time;
  std::string statusbefore;
  std::string statusafter;
  std::shared_ptr<const StateTables> statebefore;  // null when the state could not be read
  std::shared_ptr<const StateTables> stateafter;
  std::string sessionid;
  Uri requestedurl;
  std::optional<Params> parameters;
  Uri retrievedurl;
  PageText pagetext;  // shared with the page's other readers, not copied
};

// The status text of the current page (the label is dropped).
std::string readstatus(const RefType& ref);
// Makes sure the current page's status has been obtained.
void ensureStatus(const RefType& ref, const std::string& label);
// The session's state cell; fails with "Invalid state while trying to read"
// while the context's state cannot be read.
SharedCell<std::shared_ptr<const StateRef>>& getStateRef(const RefType& ref);

// The MD5 of the PHPSESSID value in a Cookie header; absent without exactly one.
std::optional<std::string> sessionIdFromCookie(const std::optional<std::string>& cookie);

bool canReadState(const RefType& ref);

}  // namespace quorvel
