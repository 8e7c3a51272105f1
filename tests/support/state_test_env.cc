/*
 * Sets up a session whose game server is a local fake and whose databases are real files in a data
 * directory. Page requests go over HTTP to that server, which answers from cells the test can
 * change at any time; status comes straight from a cell without a request. Database actions are
 * queued to workers, so a test calls drain before it looks at the files with sqlite. The setters
 * also keep name, turns, ascension and day, from which identities and database paths are later
 * made.
 */
#include "tests/support/state_test_env.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "client/game_api.h"
#include "base/json_text.h"
#include "http/request_builder.h"
#include "http/single_exchange.h"
#include "base/text.h"
#include "base/settings.h"
#include "http/uri.h"

// POSIX leaves this declaration to the program; sqlite passes it on so the child inherits the
// test's environment.
extern char** environ;

namespace quorvel::testing {

namespace {

// The closing slash matters: paths are made by plain joining, as in data_dir + "state/".
std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-state-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern + "/";
}

bool isActionBar(const ReceivedRequest& r) { return r.request_line.find("/actionbar.php") != std::string::npos; }

}  // namespace

StdoutCapture::StdoutCapture() { ::testing::internal::CaptureStdout(); }

// Ends a capture that take has not ended, so standard output is restored even when a test leaves
// early.
StdoutCapture::~StdoutCapture() {
  if (!taken_) ::testing::internal::GetCapturedStdout();
}

// Call it once; it ends the capture, and the flag tells the destructor that nothing is left to
// end.
std::string StdoutCapture::take() {
  taken_ = true;
  return ::testing::internal::GetCapturedStdout();
}

// Splits before decoding, so an encoded "&" or "=" stays inside its name or value. "a=1&b&c=x=y"
// gives (a, 1), (b, empty) and (c, x=y). An empty body gives no pairs, but a trailing "&" adds one
// from the empty part after it.
Params decodeForm(const std::string& body) {
  Params out;
  std::size_t start = 0;
  while (start <= body.size() && !body.empty()) {
    std::size_t amp = body.find('&', start);
    std::string part = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    std::size_t eq = part.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(formDecode(part), "");
    } else {
      out.emplace_back(formDecode(part.substr(0, eq)), formDecode(part.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Hashes the same value that the constructor puts in the PHPSESSID cookie; change the two
// together.
std::string testSessionId() { return md5Hex("abc123"); }

// A directory passed in must end with a slash and is left in place at the end, so a second
// environment can open the databases of the first. With an empty argument the environment makes
// its own and removes it.
StateTestEnv::StateTestEnv(std::string use_data_dir)
    : data_dir(use_data_dir.empty() ? makeTempDir() : use_data_dir),
      own_dir_(use_data_dir.empty()),
      status_(std::make_shared<SharedCell<std::string>>()),
      action_bar_(std::make_shared<SharedCell<std::string>>("{}")),
      post_reply_(std::make_shared<SharedCell<std::string>>(httpReply(200, "OK", "ok"))) {
  ::setenv("QUORVEL_DIRECTORY", data_dir.c_str(), 1);

  // The handler reads the cells on each request, so a changed reply counts from the next one. The
  // blank after "/actionbar.php " lets a POST match only without a query: "POST /actionbar.php?x=1
  // HTTP/1.1" gets the 404.
  server.setHandler([bar = action_bar_, post = post_reply_](const ReceivedRequest& r) {
    if (r.request_line.rfind("GET ", 0) == 0 && r.request_line.find("/actionbar.php?action=fetch") != std::string::npos)
      return FakeReply{httpReply(200, "OK", bar->get())};
    if (r.request_line.rfind("POST ", 0) == 0 && r.request_line.find("/actionbar.php ") != std::string::npos)
      return FakeReply{post->get()};
    return FakeReply{httpReply(404, "Not Found", "no such page")};
  });

  auto data = std::make_shared<SessionDataType>();
  data->status_slot_cell = std::make_shared<SharedCell<StatusSlotPtr>>();
  data->last_api_status = std::make_shared<SharedCell<std::optional<std::string>>>();
  data->item_data_cache = std::make_shared<SharedCell<std::shared_ptr<const ItemTables>>>();
  // Actions are only queued here, so a write may not have reached the file when the call returns.
  data->with_log_db = makeWithLogDb([maps = log_dbs](const std::string& file, DbAction action) {
    queue_log_db_action(*maps, file, std::move(action));
  });
  data->with_state_db = makeWithStateDb([maps = state_dbs](const std::string& file, DbAction action) {
    queue_state_db_action(*maps, file, std::move(action));
  });
  data->state_ref = std::make_shared<SharedCell<std::shared_ptr<const StateRef>>>();
  data->lua_script_cache = std::make_shared<SharedCell<LuaScriptCache>>();
  data->stored_server_state = std::make_shared<SharedCell<std::optional<std::string>>>();

  ConnectionType connection;
  connection.cookie = "PHPSESSID=abc123";
  connection.user_agent = userAgent();
  connection.server_uri = pathToUri(server.baseUrl() + "/");
  connection.conn_label = "s";

  auto processing = std::make_shared<ProcessingRefStuff>();
  // The cell is read when the returned waiter is called, so a setStatus between the two calls is
  // still seen.
  processing->status_getter = [status = status_](const RefType&, const std::string& label) {
    return [status, label] { return std::make_pair(status->get(), label); };
  };
  // A one-exchange stand-in for the page road: a redirect is not followed,
  // its target simply becomes the final URI, which is all the raw getters'
  // check looks at.
  auto fetch = [](const RefType& r, const Uri& uri, const std::optional<Params>& form) {
    Uri target = uri.resolvedAgainst(r.connection().server_uri);
    auto [request_uri, request] = buildRequest(userAgent(), r.connection().cookie, target, form, true);
    FetchedPage page;
    // The exchange runs at once, inside the call, and not in the waiter. An exception is kept and
    // thrown again from the waiter, where callers of an asynchronous page road would meet it.
    std::exception_ptr failure;
    try {
      ExchangeResult result = doHTTPreq(request_uri, request);
      page.body = result.body;
      page.uri = target;
      page.headers = result.headers;
      // Integer division picks out the 3xx codes, as 302 / 100 is 3. A relative Location is
      // resolved against the requested page; without a Location the requested URI stays.
      if (result.code / 100 == 3) {
        for (const auto& [header, value] : result.headers)
          if (header == "Location") page.uri = pathToUri(value).resolvedAgainst(target);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    FetchWaiter waiter = [page, failure] {
      if (failure) std::rethrow_exception(failure);
      return page;
    };
    StatusSlotWaiter slot = [] { return StatusSlotPtr(); };
    return std::make_pair(waiter, slot);
  };
  processing->retrieve_page = fetch;
  processing->http_request = [fetch](const RefType& r, const Uri& uri, const std::optional<Params>& form, bool) {
    return fetch(r, uri, form);
  };

  ref.log_stuff.log_chan = std::make_shared<LogChan>();
  ref.log_stuff.main_log_chan = ref.log_stuff.log_chan;
  ref.processing_stuff = processing;
  ref.other_stuff.connection = connection;
  ref.other_stuff.session_data = data;
  ref.state_valid = true;
  ref.global_stuff = std::make_shared<GlobalRefStuff>();

  // Comes last because it writes into the session through ref, which has to be filled in by then.
  setStatus(name, turns, ascension, day);
}

StateTestEnv::~StateTestEnv() {
  // Queued actions must finish while their databases are still open and the directory exists.
  drain();
  // No worker or checkpoint thread outlives the test on a removed directory.
  log_dbs->closeAll();
  state_dbs->closeAll();
  server.stop();
  if (own_dir_) {
    std::error_code ignored;
    std::filesystem::remove_all(data_dir, ignored);
  }
}

// Writes the same text to the status getter's cell and to the session's last status, so the two
// agree. The ascension is sent one lower, as the count of finished ones: 5 becomes "4". Numbers
// travel as strings.
void StateTestEnv::setStatus(const std::string& new_name, long long new_turns, long long new_ascension,
                             long long new_day, const std::string& pwd) {
  name = new_name;
  turns = new_turns;
  ascension = new_ascension;
  day = new_day;
  const JsonValue status = JsonValue::object({
      {"status", JsonValue::object({{"name", name},
                                    {"turnsplayed", std::to_string(turns)},
                                    {"ascensions", std::to_string(ascension - 1)},
                                    {"daysthisrun", std::to_string(day)},
                                    {"pwd", pwd}})},
      {"inventory", JsonValue::object()}});
  status_->set(writeJson(status));
  ref.session_data().last_api_status->set(writeJson(status));
}

void StateTestEnv::setCookie(std::optional<std::string> cookie) { ref.other_stuff.connection->cookie = cookie; }

// Takes a body only, which the handler wraps in a 200 reply.
void StateTestEnv::setActionBar(const std::string& body) { action_bar_->set(body); }

// Takes the whole reply with its status line and headers, so a test can also make the save fail.
void StateTestEnv::setPostReply(const std::string& raw_reply) { post_reply_->set(raw_reply); }

// Counts every GET of the page, including those without action=fetch that the handler answers with
// 404.
std::vector<ReceivedRequest> StateTestEnv::actionBarFetches() const {
  std::vector<ReceivedRequest> out;
  for (const auto& r : server.requests())
    if (isActionBar(r) && r.request_line.rfind("GET ", 0) == 0) out.push_back(r);
  return out;
}

std::vector<ReceivedRequest> StateTestEnv::actionBarPosts() const {
  std::vector<ReceivedRequest> out;
  for (const auto& r : server.requests())
    if (isActionBar(r) && r.request_line.rfind("POST ", 0) == 0) out.push_back(r);
  return out;
}

// Replaces the whole state. The identity uses the current name, ascension and day, so call
// setStatus first when the tables belong to another character or day.
void StateTestEnv::loadTables(const StateTables& tables) {
  StateIdentity identity{name, ascension, day, testSessionId()};
  ref.session_data().state_ref->set(std::make_shared<const StateRef>(StateRef{identity, tables, {}}));
}

std::shared_ptr<const StateRef> StateTestEnv::state() const { return ref.session_data().state_ref->get(); }

// Follows the current name, so after a setStatus with a new name it points to another file.
std::string StateTestEnv::stateDbPath() const { return data_dir + "state/" + stateDbFileName(name); }

std::string StateTestEnv::logDbPath() const { return data_dir + "logs/raw/" + logDbFileName(name, ascension); }

// Throws on time-out, so a test stops there and does not go on to read files with writes still
// pending.
void StateTestEnv::drain() const {
  if (!drainDatabaseWorkers(std::chrono::seconds(20))) throw std::runtime_error("database workers did not drain");
}

// Starts the sqlite3 program found on the PATH and returns what it prints. No shell is involved,
// so the SQL needs no quoting.
std::string StateTestEnv::sqlite(const std::string& db_path, const std::string& sql) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args = {"sqlite3", db_path, sql};
  // Holds pointers into args, which must stay unchanged until the spawn; the null entry marks the
  // end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawnp returns the error number itself. No child exists in that case, so only the read
  // end is left to close.
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot run sqlite3");
  }
  std::string out;
  char buffer[4096];
  // Reading ends when no write end is open, which is why the parent has closed its own above. It
  // also comes before waitpid: a child with more output than the pipe holds would block and never
  // exit.
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace quorvel::testing
