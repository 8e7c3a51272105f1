// Calling a request script's stored function once per request.
//
// A request script's main chunk returns a function; the state set-up keeps it
// in the global "quorvel_stored_wrapped_function". run_lua_code takes a state
// for (script path, run level) from the session's Lua instance cache, calls
// that function with one input table and hands back its return values.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"
#include "client/page_text.h"

struct lua_State;

namespace quorvel {

struct RefType;

// The failure of a script call: a failed state set-up, a Lua error raised by
// the script (with the traceback its state recorded), or a result of the
// wrong shape. `traceback` is empty where there is none.
struct ScriptFailure {
  std::string message;
  std::string traceback;
  bool operator==(const ScriptFailure&) const = default;
};

// Either a value or a ScriptFailure. A plain value type; T must not be
// ScriptFailure.
template <typename T>
class ScriptOutcome {
 public:
  ScriptOutcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ScriptOutcome(ScriptFailure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Only when ok().
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  // Only when !ok().
  const ScriptFailure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, ScriptFailure> v_;
};

// The values a script function returned, in order: a Lua string or number is
// present as its text (a number in Lua's own text form); anything else,
// nil included, is absent. A string with the very bytes of the call's "text"
// is that text's own buffer, not a copy.
using ScriptResults = std::vector<std::optional<PageText>>;

// Calls the stored function of `path` at `level` once with the input table
// made of `pairs` (in order, a later name replacing an earlier one) and the
// field "text" = `page_text` (set last, with all its bytes). Runs on the
// caller's thread; for a cached state it holds that state's lock for the whole
// call, callbacks into the system included. A set-up failure or a Lua error
// comes back as a ScriptFailure; exceptions from the set-up (a missing script
// file, an unknown run level) pass through.
ScriptOutcome<ScriptResults> run_lua_code(const std::string& level, const std::string& path, const RefType& ref,
                                          const Params& pairs, const PageText& page_text);

// Pushes the bytes of `page` for the script of the run_lua_code call running
// on this thread, as a function that hands a page to a script does: a result
// of that call with the very same bytes is then this page's own buffer, as
// for "text". Only the latest page handed in a call is kept for that.
void pushHandedPage(lua_State* L, const PageText& page);

}  // namespace quorvel
