/*
 * Gives script tests a real directory to run in and request contexts whose page processor is faked
 * in memory. The constructor moves the process into the directory and builds the processor; ref
 * then hands out contexts that share the globals, the log channel and a session. Page calls made
 * through a context land in a recorder shared with the environment, where the test reads them
 * back. Log lines wait on the channel until a log is asked for.
 */
#include "tests/support/script_test_env.h"
#include "base/settings.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "client/text_logs.h"
#include "scripting/lua_cache.h"
#include "tests/support/memory_logs.h"

namespace quorvel::testing {

// Held by both the environment and the processor's closure, so a context that outlives the
// environment still finds it. The mutex guards the request list and the body, as scripts may call
// from another thread.
struct ScriptTestEnv::PageRecorder {
  std::mutex mutex;
  std::vector<RecordedPageRequest> requests;
  std::string body = "<html>page</html>";
};

// A line feed ends a line and does not start another: "a\n\nb\n" gives "a", "" and "b", and an
// empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

ScriptTestEnv::ScriptTestEnv()
    : global(globalsWithMemoryLogs()),
      log_chan(std::make_shared<LogChan>()),
      recorder_(std::make_shared<PageRecorder>()) {
  // mkdtemp overwrites the six X's in place, so afterwards the pattern holds the real directory
  // name.
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-lua-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir = pattern + "/";
  std::filesystem::create_directory(dir + "scripts");
  // Must be read before the change below, or the destructor could not go back.
  old_cwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);

  auto processing = std::make_shared<ProcessingRefStuff>();
  processing->process_page = [rec = recorder_](const RefType&, const Uri& uri, const std::optional<Params>& form) {
    std::string body;
    {
      std::lock_guard<std::mutex> lock(rec->mutex);
      // The URI is recorded as the caller gave it; only the answer carries the resolved one. The
      // body is copied under the same lock, so a later setPageBody does not alter this answer.
      rec->requests.push_back(RecordedPageRequest{uri, form});
      body = rec->body;
    }
    PageResult result{true, FetchedPage{body, uri.resolvedAgainst(pathToUri("http://game.test/")), {}}};
    return PageWaiter([result] { return result; });
  };
  processing_ = processing;
  session = newSession();
}

ScriptTestEnv::~ScriptTestEnv() {
  // The states' functions hold contexts of their session; emptying the
  // caches closes the states and lets the sessions go.
  for (auto& s : sessions_) clear_lua_script_cache(*s);
  // The error_code overloads keep a failed clean-up from throwing out of the destructor. The
  // process leaves the directory before it is removed.
  std::error_code ignored;
  std::filesystem::current_path(old_cwd_, ignored);
  std::filesystem::remove_all(dir, ignored);
}

// Every session gets fresh cells, so none shares a script cache with another. It is also kept in
// sessions_, since the destructor must reach its cache to close the states.
std::shared_ptr<SessionDataType> ScriptTestEnv::newSession() {
  auto data = std::make_shared<SessionDataType>();
  data->status_slot_cell = std::make_shared<SharedCell<StatusSlotPtr>>();
  data->last_api_status = std::make_shared<SharedCell<std::optional<std::string>>>();
  data->item_data_cache = std::make_shared<SharedCell<std::shared_ptr<const ItemTables>>>();
  data->state_ref = std::make_shared<SharedCell<std::shared_ptr<const StateRef>>>();
  data->lua_script_cache = std::make_shared<SharedCell<LuaScriptCache>>();
  data->stored_server_state = std::make_shared<SharedCell<std::optional<std::string>>>();
  sessions_.push_back(data);
  return data;
}

// Both log channels are the same queue, so runLogActions has a single place to drain. Contexts
// from repeated calls share whatever session points to at that time.
RefType ScriptTestEnv::ref(bool state_valid) const {
  RefType r;
  r.log_stuff.log_chan = log_chan;
  r.log_stuff.main_log_chan = log_chan;
  r.processing_stuff = processing_;
  ConnectionType connection;
  connection.cookie = "PHPSESSID=abc123";
  connection.user_agent = userAgent();
  connection.server_uri = pathToUri("http://game.test/");
  connection.conn_label = std::string("s");  // not = "s": g++ 12 warns (-Wrestrict, a false positive) on that
  r.other_stuff.connection = connection;
  r.other_stuff.session_data = session;
  r.state_valid = state_valid;
  r.global_stuff = global;
  return r;
}

// The environment's own session stays as it was; later calls of ref still use it.
RefType ScriptTestEnv::refOfNewSession(bool state_valid) {
  RefType r = ref(state_valid);
  r.other_stuff.session_data = newSession();
  return r;
}

void ScriptTestEnv::writeScript(const std::string& file, const std::string& text) const {
  writeFile("scripts/" + file, text);
}

// The parent folder must exist, because opening a stream creates none; the failed open then throws
// here.
void ScriptTestEnv::writeFile(const std::string& path, const std::string& text) const {
  std::ofstream out(dir + path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ScriptTestEnv::readFile(const std::string& path) const {
  std::ifstream in(dir + path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ScriptTestEnv::fileExists(const std::string& path) const { return std::filesystem::exists(dir + path); }

std::vector<RecordedPageRequest> ScriptTestEnv::pageRequests() const {
  std::lock_guard<std::mutex> lock(recorder_->mutex);
  return recorder_->requests;
}

void ScriptTestEnv::setPageBody(const std::string& body) {
  std::lock_guard<std::mutex> lock(recorder_->mutex);
  recorder_->body = body;
}

// A zero wait ends the loop as soon as the queue is empty. Lines for both logs share the queue, so
// reading one log also writes out the other's.
void ScriptTestEnv::runLogActions() {
  while (auto action = log_chan->read_for(std::chrono::milliseconds(0))) (*action)();
}

std::vector<std::string> ScriptTestEnv::luaLog() {
  runLogActions();
  return splitLines(global->lua_log->contents());
}

std::vector<std::string> ScriptTestEnv::timingLog() {
  runLogActions();
  return splitLines(global->timing_log->contents());
}

}  // namespace quorvel::testing
