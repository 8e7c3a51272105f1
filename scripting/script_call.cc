#include "scripting/script_call.h"

#include <string_view>
#include <vector>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "client/records.h"
#include "client/text_logs.h"
#include "scripting/lua_api.h"
#include "scripting/lua_cache.h"
#include "scripting/lua_setup.h"

namespace quorvel {

namespace {

using namespace lua;

// The run_lua_code call running on this thread (innermost first: a script
// function may run another script) and the page last handed to its script.
struct RunningCall {
  RunningCall* outer;
  std::string_view handed_bytes;  // the Lua string's bytes, while it lives
  PageText handed;
};

thread_local RunningCall* running_call = nullptr;

class RunningCallScope {
 public:
  RunningCallScope() : call_{running_call, {}, PageText()} { running_call = &call_; }
  ~RunningCallScope() { running_call = call_.outer; }
  RunningCallScope(const RunningCallScope&) = delete;
  RunningCallScope& operator=(const RunningCallScope&) = delete;
  const RunningCall& call() const { return call_; }

 private:
  RunningCall call_;
};

const std::string* lookupPair(const Params& pairs, const std::string& name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return &value;
  }
  return nullptr;
}

// "run_lua_code:<path> [<shown path field>, param length <n>, no text]".
void logCall(const RefType& ref, const std::string& path, const Params& pairs) {
  try {
    const std::string* page_path = lookupPair(pairs, "path");
    const std::string* raw = lookupPair(pairs, "raw_input_params");
    const std::optional<std::string> shown_path = page_path ? std::optional<std::string>(*page_path) : std::nullopt;
    const std::string label = "run_lua_code:" + path + " [" + show(shown_path) + ", param length " +
                              std::to_string(raw ? raw->size() : 0) + ", no text]";
    log_timed_action(ref, label, [] {});
  } catch (const std::exception& e) {
    printLine("run_lua_code error: " + displayText(e));
  }
}

// Leaves the page text, the stored function and its input table above the
// handler, or the error value when making them raised (the program's own
// steps run protected, so a script's metamethods or __gc cannot escape
// them). The text stays below the call so that it lives until the results
// are read: a result that is that very string is then known by identity.
int prepareCall(lua_State* L, const Params& pairs, const std::string& page_text) {
  const int top = lua_gettop(L);
  if (top > 1) {
    printLine("Warning: Lua top is " + std::to_string(top));
    lua_settop(L, 1);
  }
  return lua_pcallBody(L, 0, 3, 0, [&](lua_State* S) {
    lua_pushbytes(S, page_text);
    lua_rawgetglobal(S, "quorvel_stored_wrapped_function");
    lua_newtable(S);
    for (const auto& [key, value] : pairs) {
      lua_pushbytes(S, key);
      lua_pushbytes(S, value);
      lua_rawset(S, -3);
    }
    lua_pushbytes(S, "text");
    lua_pushvalue(S, 1);
    lua_rawset(S, -3);
    return 3;
  });
}

ScriptFailure takeFailure(lua_State* L, const std::string& path) {
  const std::string message = printLuaError(L, "lua-call");
  const std::string traceback = printRecordedTraceback(L, "call-traceback");
  lua_settop(L, 1);
  return ScriptFailure{"error running code (" + path + "):\n" + message, traceback};
}

// Index of the page text that prepareCall left below the call.
constexpr int kPageTextIndex = 2;

enum class ResultSource { Lua, Text, Handed };

// Where the result at the index comes from: the call's "text" or the page
// last handed to the script when it is that very string, else Lua. Lua
// strings are interned, so a result equal to the still-referenced text is
// that same string; a handed page may have been collected and its address
// reused, so its bytes are compared too. Allocates nothing.
ResultSource resultSource(lua_State* L, int index, const RunningCall& call) {
  if (lua_rawequal(L, index, kPageTextIndex)) return ResultSource::Text;
  if (call.handed_bytes.data() == nullptr) return ResultSource::Lua;
  const std::string_view bytes = lua_stringBytes(L, index);
  if (bytes.data() == call.handed_bytes.data() && bytes == call.handed.str()) return ResultSource::Handed;
  return ResultSource::Lua;
}

// The values above the page text, read under protection (a number's text
// form is made by an allocation) and popped.
ScriptOutcome<ScriptResults> takeResults(lua_State* L, const std::string& path, const PageText& page_text,
                                         const RunningCall& call) {
  const int count = lua_gettop(L) - kPageTextIndex;
  std::vector<ResultSource> sources;
  sources.reserve(static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) sources.push_back(resultSource(L, kPageTextIndex + i, call));
  ScriptResults results;
  const int status = lua_pcallBody(L, count, 0, 0, [&](lua_State* S) {
    for (int i = 1; i <= count; ++i) {
      const ResultSource source = sources[static_cast<std::size_t>(i - 1)];
      if (source == ResultSource::Text) {
        results.emplace_back(page_text);
      } else if (source == ResultSource::Handed) {
        results.emplace_back(call.handed);
      } else if (lua_isstring(S, i)) {
        results.emplace_back(lua_tobytes(S, i));
      } else {
        results.emplace_back(std::nullopt);
      }
    }
    return 0;
  });
  if (status != 0) {
    lua_remove(L, kPageTextIndex);
    return takeFailure(L, path);
  }
  lua_settop(L, 1);
  return results;
}

}  // namespace

ScriptOutcome<ScriptResults> run_lua_code(const std::string& level, const std::string& path, const RefType& ref,
                                          const Params& pairs, const PageText& page_text) {
  return lua_instance_cache(level, path, ref, [&](lua_State* L) -> ScriptOutcome<ScriptResults> {
    const RunningCallScope running;
    logCall(ref, path, pairs);
    int status = log_time_interval(ref, "prepare for lua code", [&] { return prepareCall(L, pairs, page_text.str()); });
    const bool prepared = status == 0;
    if (prepared) {
      status =
          log_time_interval(ref, "run lua code: " + path, [&] { return lua::lua_pcall(L, 1, lua::LUA_MULTRET, 1); });
    }
    return log_time_interval(ref, "retrieving results", [&]() -> ScriptOutcome<ScriptResults> {
      if (status == 0) return takeResults(L, path, page_text, running.call());
      // The failure is read with the stack as a call without the kept text
      // leaves it (the printed top is part of the report).
      if (prepared) lua_remove(L, kPageTextIndex);
      return takeFailure(L, path);
    });
  });
}

void pushHandedPage(lua_State* L, const PageText& page) {
  lua_pushbytes(L, page.str());
  if (running_call == nullptr) return;
  running_call->handed_bytes = lua_stringBytes(L, -1);
  running_call->handed = page;
}

}  // namespace quorvel
