// A working directory with scripts/ and request contexts for the tests of
// the Lua scripting units.
//
// The environment makes a temporary directory, creates scripts/ in it and
// changes the process's working directory there; the destructor empties the
// Lua caches of its sessions (closing their states), changes back and removes
// the directory. One environment at a time per process.
//
// Log lines are queued on the environment's channel and written to in-memory
// logs only when a test asks for them (luaLog, timingLog), on the test's
// thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/records.h"
#include "base/text.h"
#include "http/uri.h"

namespace quorvel::testing {

// One call of the fake page processor.
struct RecordedPageRequest {
  Uri uri;
  std::optional<Params> form;
};

class ScriptTestEnv {
 public:
  ScriptTestEnv();
  ~ScriptTestEnv();
  ScriptTestEnv(const ScriptTestEnv&) = delete;
  ScriptTestEnv& operator=(const ScriptTestEnv&) = delete;

  // Writes scripts/<file>.
  void writeScript(const std::string& file, const std::string& text) const;
  void writeFile(const std::string& path, const std::string& text) const;
  // The file's contents; empty when missing.
  std::string readFile(const std::string& path) const;
  bool fileExists(const std::string& path) const;

  // A context of the environment's session; state readable when `state_valid`.
  RefType ref(bool state_valid = true) const;
  // A context of another browser session (its own Lua cache), same globals.
  RefType refOfNewSession(bool state_valid = true);

  // The page processor that contexts carry: it records each call and
  // answers with `page_body` and the requested URI resolved against
  // "http://game.test/".
  std::vector<RecordedPageRequest> pageRequests() const;
  void setPageBody(const std::string& body);

  // Runs the queued log actions and returns the lines of a log.
  std::vector<std::string> luaLog();
  std::vector<std::string> timingLog();

  std::shared_ptr<GlobalRefStuff> global;
  std::shared_ptr<SessionDataType> session;
  std::shared_ptr<LogChan> log_chan;
  std::string dir;  // the working directory, "/"-terminated

 private:
  void runLogActions();
  std::shared_ptr<SessionDataType> newSession();

  struct PageRecorder;
  std::shared_ptr<PageRecorder> recorder_;
  std::shared_ptr<const ProcessingRefStuff> processing_;
  std::vector<std::shared_ptr<SessionDataType>> sessions_;
  std::string old_cwd_;
};

// The lines of a text, without the final line feed.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace quorvel::testing
