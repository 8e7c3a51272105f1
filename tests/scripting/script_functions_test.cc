/*
 * Checks how C++ functions are offered to Lua scripts: how their arguments are read from the stack
 * and how C++ exceptions turn into Lua errors. Most tests go through a small registered function,
 * called under pcall, so results and error messages both come back as text. Functions registered
 * raw also print a line when they fail with a C++ exception, while typed ones raise the error
 * silently, so the captured output is checked along with the result.
 */
#include "scripting/script_functions.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/exceptions.h"
#include "tests/support/lua_test_state.h"

namespace quorvel {
namespace {

using quorvel::testing::TestLuaState;
using namespace lua;

// A stand-in for the raw page functions: one required text and an optional
// parameter table at position 2; the result is the printed parameters.
int fakeHref(lua_State* L) {
  // The required text is read before the table, so a call with no arguments is reported as having
  // too few parameters.
  const std::vector<std::string> args = readRequiredTextArgs(L, "make_href", 1);
  const std::optional<Params> params = readOptionalParamsTable(L, "make_href", 2);
  std::string out = args[0];
  // A missing table and an empty one stay distinct: 'p' alone gives "p none", while 'p' with {}
  // gives just "p".
  if (!params) {
    out += " none";
  } else {
    for (const auto& [k, v] : *params) out += " " + k + "=" + v;
  }
  pushValue(L, out);
  return 1;
}

class ScriptFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override { register_raw_lua_function(L, "make_href", &fakeHref); }

  // Calls make_href with the given Lua argument list, capturing stdout.
  std::string call(const std::string& args, std::string* printed = nullptr) {
    ::testing::internal::CaptureStdout();
    // select(2, ...) drops pcall's success flag, so the caller gets the result or the error
    // message in the same way. With no arguments the comma is left out too, giving
    // pcall(make_href) rather than a call that passes nil.
    std::string result = L.eval("select(2, pcall(make_href" + (args.empty() ? "" : ", " + args) + "))");
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    return result;
  }

  TestLuaState L;
};

TEST_F(ScriptFunctionsTest, ArgumentConventions) {
  std::string printed;
  EXPECT_EQ(call("", &printed), "user error (Not enough parameters to make_href)");
  EXPECT_EQ(printed, "lua error in make_href: user error (Not enough parameters to make_href)\n");
  EXPECT_EQ(call("{}"), "user error (Wrong parameters to make_href)");
  EXPECT_EQ(call("'p'"), "p none");
  // An explicit nil in the table's position counts as no table.
  EXPECT_EQ(call("'p', nil"), "p none");
  // A number is accepted as the required text and read as "5", unlike a number inside the
  // parameter table, which is refused.
  EXPECT_EQ(call("5"), "5 none");
  EXPECT_EQ(call("'p', {}"), "p");
  EXPECT_EQ(call("'p', 'q'"), "user error (make_href parameter 2 is not a table)");
}

TEST_F(ScriptFunctionsTest, ParamsTableCases) {
  struct Case {
    const char* table;
    const char* expected;
  };
  // Rows are read in order up to the first nil, so a pair after a gap is dropped. Repeated keys
  // are all kept and extra fields in a row are ignored. Keys and values must be real strings: {
  // 'a', 'b' } fails because its keys are the numbers 1 and 2, and the message gives the key's
  // type before the value's.
  const Case cases[] = {
      {"{ { key = 'a', value = '1' }, { key = 'b', value = '2' } }", "p a=1 b=2"},
      {"{ { key = 'a', value = '1' }, nil, { key = 'b', value = '2' } }", "p a=1"},
      {"{ { key = 'a', value = '1' }, { key = 'a', value = '2' } }", "p a=1 a=2"},
      {"{ { key = 'a', value = '1', note = 'x' } }", "p a=1"},
      {"{ { key = 'n', value = 5 } }", "user error (Table keys/values are not strings: (TSTRING,TNUMBER))"},
      {"{ { 'a', 'b' } }", "user error (Table keys/values are not strings: (TNUMBER,TSTRING))"},
      {"{ { key = 'a', value = {} } }", "user error (Table keys/values are not strings: (TSTRING,TTABLE))"},
      {"{ 'a' }", "user error (Wrong types for params table)"},
      {"{ { key = 'a' } }", "user error (key or value missing from param table)"},
      {"{ { value = 'a' } }", "user error (key or value missing from param table)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(std::string("'p', ") + c.table), c.expected) << c.table;
  }
}

// Keys and values keep every byte, NULs and bytes above 127 included.
TEST_F(ScriptFunctionsTest, ParamsTableKeepsBytes) {
  // The doubled backslashes leave the escapes for Lua to decode: \0 gives a NUL and \233 and \255
  // give the bytes 0xe9 and 0xff.
  L.run("t = { { key = 'k\\0x', value = '\\233\\0\\255' } }");
  lua_getglobal(L, "t");
  const Params params = read_params_table(L, 1);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].first, std::string("k\0x", 3));
  EXPECT_EQ(params[0].second, std::string("\xe9\0\xff", 3));
  EXPECT_EQ(lua_gettop(L), 1);  // left as found
  // The table is the only stack value, so -1 names the same slot as 1. The reader has to keep hold
  // of it even while reading pushes entries above it.
  EXPECT_EQ(read_params_table(L, -1).size(), 1u);
}

TEST_F(ScriptFunctionsTest, FailuresKeepTheStateUsable) {
  L.run("t = { 'bad' }");
  lua_getglobal(L, "t");
  // Called directly from C++ with no wrapper around it, so the failure arrives as an exception and
  // not as a Lua error.
  EXPECT_THROW(read_params_table(L, 1), UserError);
  // The table is still the only value on the stack; whatever was pushed before the throw has been
  // removed.
  EXPECT_EQ(lua_gettop(L), 1);
  EXPECT_EQ(call("'p', { 'x' }"), "user error (Wrong types for params table)");
  EXPECT_EQ(call("'p', { { key = 'a', value = 'b' } }"), "p a=b");
}

TEST_F(ScriptFunctionsTest, WrappedFailuresArePrintedAndRaisedAsShown) {
  // An InternalError is shown with its message in quotes and inner quotes escaped, whereas a
  // standard exception such as "disk full" is shown as its bare text.
  register_raw_lua_function(L, "internal", [](lua_State*) -> int { throw InternalError("no \"x\""); });
  register_raw_lua_function(L, "other", [](lua_State*) -> int { throw std::runtime_error("disk full"); });
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(L.run("internal()"), "error: InternalError \"no \\\"x\\\"\"");
  EXPECT_EQ(L.eval("select(2, pcall(other))"), "disk full");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "lua error in internal: InternalError \"no \\\"x\\\"\"\nlua error in other: disk full\n");
}

// A Lua error raised by a callback passes on with its own value and no line.
TEST_F(ScriptFunctionsTest, CallbackLuaErrorPassesThroughTheWrapper) {
  register_raw_lua_function(L, "call_it", [](lua_State* S) {
    lua_pushvalue(S, 1);
    // lua_call doesn't catch errors, so one raised by the script's function leaves through this
    // callback and its wrapper. The copy pushed first is needed because the call consumes the
    // function from the stack.
    lua_call(S, 0, 1);
    return 1;
  });
  ::testing::internal::CaptureStdout();
  // Level 0 keeps Lua from putting a source position in front, so the value must arrive as exactly
  // 'cb'.
  EXPECT_EQ(L.eval("select(2, pcall(call_it, function() error('cb', 0) end))"), "cb");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(ScriptFunctionsTest, TypedFailuresPrintNothing) {
  // The thrown text is the script's own argument, so the message also shows that the string got
  // through the binding.
  registerImportedFunction(L, "typed", [](const std::string& s) -> std::string { throw UserError(s); });
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(L.eval("select(2, pcall(typed, 'quiet'))"), "user error (quiet)");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(ScriptFunctionsTest, WrappedCallbackHandedToTheScript) {
  register_raw_lua_function(L, "make_cb", [](lua_State* S) {
    // Wrapping leaves the new function on top of the stack, and returning 1 hands it to the
    // script. The name given here is the one printed on failure, not that of make_cb.
    wrap_raw_lua_function(
        S, [](lua_State*) -> int { throw UserError("late"); }, "make_cb_callback");
    return 1;
  });
  ::testing::internal::CaptureStdout();
  // make_cb() runs before pcall does, so the protected call covers just the returned callback.
  EXPECT_EQ(L.eval("select(2, pcall(make_cb()))"), "user error (late)");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "lua error in make_cb_callback: user error (late)\n");
}

}  // namespace
}  // namespace quorvel
