/*
 * Checks submit page requests at two levels. A table drives build_script_request directly,
 * comparing the built path and form or the error message. A fixture then runs small Lua scripts
 * through run_lua_code, where submit_page and async_submit_page go to a test environment that
 * records page requests and Lua log lines. What a script returned, what was requested and what was
 * logged are compared after each run, and requests pile up across the runs of one test, so their
 * positions follow the order of the calls.
 */
#include "scripting/submit_page.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "scripting/lua_cache.h"
#include "scripting/script_call.h"
#include "tests/support/script_test_env.h"

namespace quorvel {
namespace {

using testing::ScriptTestEnv;
using testing::splitLines;

// A row expects either a request or a failure. With an empty error the path and form are compared;
// otherwise only the message is, and path and form are left unread.
struct BuildCase {
  std::string method;
  std::string url;
  // No table and an empty table are different inputs: a GET of /a.php stays "/a.php" with nullopt
  // but becomes "/a.php?" with an empty Params, and a POST fails with nullopt yet builds with an
  // empty one.
  std::optional<Params> params;
  std::string path;            // expected, when no error
  std::optional<Params> form;  // expected
  std::string error;           // expected message, empty when it builds
};

TEST(BuildScriptRequestTest, Cases) {
  // Names and values are encoded one by one, so "a b&c" becomes a+b%26c, with the space as a plus
  // and the ampersand escaped so that it can't split the parameter. Rows with two faults fix the
  // order of the checks: PUT with "a.php" reports the url, not the method. A GET with a table is
  // refused as soon as the URL holds a question mark, even when nothing follows it and the table
  // is empty.
  const std::vector<BuildCase> cases = {
      {"GET", "/inventory.php", std::nullopt, "/inventory.php", std::nullopt, ""},
      {"GET", "/inventory.php", Params{{"which", "2"}, {"q", "a b&c"}}, "/inventory.php?which=2&q=a+b%26c",
       std::nullopt, ""},
      {"GET", "/a.php", Params{{"v", "[1]"}}, "/a.php?v=%5B1%5D", std::nullopt, ""},
      {"GET", "/a.php", Params{}, "/a.php?", std::nullopt, ""},
      {"GET", "/a.php", Params{{"k=+%", "\xe9/:?#@!$'()*,;-_.~"}}, "/a.php?k%3D%2B%25=%E9/:?%23@!$'()*,;-_.~",
       std::nullopt, ""},
      {"GET", "/x.php", Params{{"h", "a#b"}, {"k", "v"}}, "/x.php?h=a%23b&k=v", std::nullopt, ""},
      {"GET", "http://any.host/a.php#frag", std::nullopt, "/a.php", std::nullopt, ""},
      {"GET", "//host/a.php", std::nullopt, "/a.php", std::nullopt, ""},
      {"POST", "/a.php", Params{{"x", "1"}}, "/a.php", Params{{"x", "1"}}, ""},
      {"POST", "/a.php", Params{}, "/a.php", Params{}, ""},
      {"POST", "/a.php", std::nullopt, "", std::nullopt, "submit page error: parameters Nothing not recognized."},
      // A query in the URL goes to the game as written, for a GET without a
      // parameter table and for a POST, whose table is the body.
      {"GET", "/a.php?x=1", std::nullopt, "/a.php?x=1", std::nullopt, ""},
      {"GET", "/a.php?", std::nullopt, "/a.php?", std::nullopt, ""},
      {"GET", "/a.php?flag", std::nullopt, "/a.php?flag", std::nullopt, ""},
      {"GET", "/a.php?m=price+%E2%82%AC5&&b=&b=%00b#frag", std::nullopt, "/a.php?m=price+%E2%82%AC5&&b=&b=%00b",
       std::nullopt, ""},
      {"GET", "http://any.host/a.php?x=%7e", std::nullopt, "/a.php?x=%7e", std::nullopt, ""},
      {"POST", "/fight.php?action=attack", Params{{"whichskill", "1"}}, "/fight.php?action=attack",
       Params{{"whichskill", "1"}}, ""},
      {"POST", "/a.php?", Params{}, "/a.php?", Params{}, ""},
      {"POST", "/a.php?x=1", std::nullopt, "", std::nullopt, "submit page error: parameters Nothing not recognized."},
      {"GET", "/a.php?x=1", Params{{"y", "2"}}, "", std::nullopt, "submit page error: unknown url /a.php?x=1"},
      {"GET", "/a.php?", Params{}, "", std::nullopt, "submit page error: unknown url /a.php?"},
      {"GET", "a.php", std::nullopt, "", std::nullopt, "submit page error: unknown url a.php"},
      {"GET", "", std::nullopt, "", std::nullopt, "submit page error: unknown url "},
      {"GET", "/a b.php", std::nullopt, "", std::nullopt, "submit page error: unknown url \"/a b.php\""},
      {"get", "/a.php", std::nullopt, "", std::nullopt,
       "submit page error: unknown method \"get\", should be GET or POST"},
      {"PUT", "a.php", std::nullopt, "", std::nullopt, "submit page error: unknown url a.php"},
  };
  // One loop serves both kinds of row. A row that should fail but builds is caught by comparing
  // its error with the empty string, and a row that should build but throws is caught because the
  // message isn't empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    try {
      ScriptRequest r = build_script_request(c.method, c.url, c.params);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(r.path, c.path);
      EXPECT_EQ(r.form, c.form);
    } catch (const UserError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

class SubmitPageTest : public ::testing::Test {
 protected:
  // Runs scripts/a.lua at "automate"; its function's results come back.
  ScriptOutcome<ScriptResults> run(const std::string& body) {
    // The body becomes the inside of a function taking t, so it must return its own results.
    env.writeScript("a.lua", "return function(t)\n" + body + "\nend");
    // Each run reuses the name a.lua, so a script cached from an earlier body must be dropped for
    // the new text to be the one that runs.
    clear_lua_script_cache(*env.session);
    ::testing::internal::CaptureStdout();
    auto out = run_lua_code("automate", "scripts/a.lua", env.ref(), {}, "");
    // Holds the output of the latest run only; a test that inspects it must do so before the next
    // run.
    printed = splitLines(::testing::internal::GetCapturedStdout());
    return out;
  }
  // The pcall result of a failing call in the script.
  std::string errorOf(const std::string& call) {
    // The argument is pcall's own argument list, with the function first and a comma after it:
    // "submit_page, 'GET'" becomes pcall(submit_page, 'GET'). Written as a normal call, it would
    // raise before pcall could catch it.
    auto out = run("local ok, e = pcall(" + call + ") return tostring(ok), e");
    // A failure outside the pcall is returned as text, so the caller's comparison fails and shows
    // the reason.
    if (!out.ok()) return "script failed: " + out.failure().message;
    EXPECT_EQ(out.value().at(0), "false");
    return out.value().at(1).value_or("?");
  }
  // Reduces the log to the lines about page calls: whatever comes up to and including "ms] " is
  // cut, since timings vary, and the lines for run_lua_code itself are left out.
  std::vector<std::string> luaLines() {
    std::vector<std::string> out;
    for (const auto& line : env.luaLog()) {
      const auto at = line.find("ms] ");
      const std::string label = at == std::string::npos ? line : line.substr(at + 4);
      // rfind from position 0 matches only a prefix, so a line that mentions run_lua_code further
      // on is kept.
      if (label.rfind("run_lua_code:", 0) != 0) out.push_back(label);
    }
    return out;
  }
  ScriptTestEnv env;
  std::vector<std::string> printed;
};

// A page submit_page handed the script comes back as the loaded page's own
// buffer when the script returns those very bytes; any other result is its
// own text.
TEST_F(SubmitPageTest, ResultEqualToTheHandedPageIsThatPagesBuffer) {
  // The lambda, the waiter and the page result hold copies of this object. The pointer check at
  // the end holds only if those copies share one buffer.
  const PageText page(std::string("<p>loaded</p>"));
  RefType ref = env.ref();
  // The override goes into a copy, so the environment's own processing stuff keeps its
  // process_page.
  auto processing = std::make_shared<ProcessingRefStuff>(*ref.processing_stuff);
  processing->process_page = [page](const RefType&, const Uri& uri, const std::optional<Params>&) -> PageWaiter {
    // The page is delivered when the returned waiter is called, not when the request is made,
    // which lets the same stub serve the direct and the async call.
    return [page, uri] { return PageResult{true, FetchedPage{page, uri, {}}}; };
  };
  ref.processing_stuff = processing;
  struct Case {
    const char* body;
    const char* result;  // nullptr: the loaded page itself
  };
  // The parentheses around a call cut its text and url down to one value, which the size check
  // needs. Appending '' yields the same bytes, so that result still counts as the page, while
  // upper() and 'other' differ.
  const Case cases[] = {
      {"return (submit_page('GET', '/a.php'))", nullptr},
      {"local p = submit_page('GET', '/a.php') return p .. ''", nullptr},
      {"local f = async_submit_page('GET', '/a.php') return (f())", nullptr},
      {"local p = submit_page('GET', '/a.php') return p:upper()", "<P>LOADED</P>"},
      {"submit_page('GET', '/a.php') return 'other'", "other"},
  };
  for (const auto& c : cases) {
    env.writeScript("a.lua", std::string("return function(t) ") + c.body + " end");
    clear_lua_script_cache(*env.session);
    auto out = run_lua_code("automate", "scripts/a.lua", ref, {}, PageText());
    ASSERT_TRUE(out.ok()) << c.body << ": " << out.failure().message;
    ASSERT_EQ(out.value().size(), 1u) << c.body;
    ASSERT_TRUE(out.value()[0]) << c.body;
    EXPECT_EQ(*out.value()[0], c.result ? c.result : page.str()) << c.body;
    // Equal text isn't enough here: the data pointer must match the page's for the nullptr rows
    // and must differ for the others.
    EXPECT_EQ(out.value()[0]->data() == page.data(), c.result == nullptr) << c.body;
  }
}

TEST_F(SubmitPageTest, GetReturnsBodyAndUrl) {
  // The explicit length keeps the zero byte; a plain literal would end after "a". The script's
  // #text of 3 shows that Lua received all of it.
  env.setPageBody(std::string("a\0b", 3));
  auto out = run("local text, url = submit_page('GET', '/inventory.php') return text, url, #text");
  ASSERT_TRUE(out.ok()) << out.failure().message;
  EXPECT_EQ(out.value(), (ScriptResults{std::string("a\0b", 3), "http://game.test/inventory.php", "3"}));
  const auto requests = env.pageRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The request carries only the path, while the script gets back the full address with the host.
  EXPECT_EQ(requests[0].uri.text(), "/inventory.php");
  EXPECT_EQ(requests[0].form, std::nullopt);
  EXPECT_EQ(luaLines(), (std::vector<std::string>{"> submit_page_func", "submit_page",
                                                  "< submit_page_func http://game.test/inventory.php"}));
}

TEST_F(SubmitPageTest, ParametersTravelAsQueryOrForm) {
  auto get =
      run("return submit_page('GET', '/inventory.php', { { key = 'which', value = '2' }, "
          "{ key = 'q', value = 'a b&c' } })");
  ASSERT_TRUE(get.ok()) << get.failure().message;
  auto post = run("return submit_page('POST', '/a.php', { { key = 'x', value = '1' } })");
  ASSERT_TRUE(post.ok()) << post.failure().message;
  // An explicit nil as the third argument counts as no table, so the path gets no question mark.
  auto nil_params = run("return submit_page('GET', '/b.php', nil)");
  ASSERT_TRUE(nil_params.ok()) << nil_params.failure().message;
  const auto requests = env.pageRequests();
  // The three runs share one environment, so requests 0, 1 and 2 are the GET, the POST and the nil
  // case.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].uri.text(), "/inventory.php?which=2&q=a+b%26c");
  EXPECT_EQ(requests[0].form, std::nullopt);
  EXPECT_EQ(requests[1].uri.text(), "/a.php");
  EXPECT_EQ(requests[1].form, (Params{{"x", "1"}}));
  EXPECT_EQ(requests[2].uri.text(), "/b.php");
  EXPECT_EQ(requests[2].form, std::nullopt);
}

TEST_F(SubmitPageTest, ArgumentFailures) {
  EXPECT_EQ(errorOf("submit_page, 'GET'"), "user error (Not enough parameters to submit_page)");
  // Reads the output of the call just above, so it has to stay ahead of the next errorOf, which
  // replaces it.
  EXPECT_EQ(printed.at(0), "lua error in submit_page: user error (Not enough parameters to submit_page)");
  // Enough arguments of the wrong type give a different message from too few, and the async
  // function repeats both under its own name.
  EXPECT_EQ(errorOf("submit_page, 'GET', {}"), "user error (Wrong parameters to submit_page)");
  EXPECT_EQ(errorOf("submit_page, 'GET', '/a.php', 'x'"), "user error (submit_page parameter 3 is not a table)");
  // A bad method passes the argument checks and is refused while the request is built, hence the
  // other wording inside the same wrapper.
  EXPECT_EQ(errorOf("submit_page, 'get', '/a.php'"),
            "user error (submit page error: unknown method \"get\", should be GET or POST)");
  EXPECT_EQ(errorOf("async_submit_page, 'GET'"), "user error (Not enough parameters to async_submit_page)");
  EXPECT_EQ(errorOf("async_submit_page, 'GET', {}"), "user error (Wrong parameters to async_submit_page)");
  EXPECT_EQ(errorOf("async_submit_page, 'GET', '/a.php', 3"),
            "user error (async_submit_page parameter 3 is not a table)");
  EXPECT_TRUE(env.pageRequests().empty());
}

TEST_F(SubmitPageTest, BuildFailureSendsNothingAndLogsNoSubmitLine) {
  EXPECT_EQ(errorOf("submit_page, 'GET', '/a.php?x=1', {}"),
            "user error (submit page error: unknown url /a.php?x=1)");
  EXPECT_TRUE(env.pageRequests().empty());
  // The entry line is written before the request is built and the plain "submit_page" line only
  // after, so a failed build leaves just the first.
  EXPECT_EQ(luaLines(), std::vector<std::string>{"> submit_page_func"});
}

TEST_F(SubmitPageTest, BlockedFlagComesBeforeArgumentChecks) {
  env.global->lua_scripting_blocked.set(true);
  // Called with no arguments at all, which would otherwise report too few parameters; the blocked
  // message shows that the flag is looked at first.
  EXPECT_EQ(errorOf("submit_page"), "user error (Scripted file downloads blocked.)");
  EXPECT_EQ(errorOf("async_submit_page, 'GET', '/a.php'"), "user error (Scripted file downloads blocked.)");
  EXPECT_TRUE(env.pageRequests().empty());
}

TEST_F(SubmitPageTest, AsyncCallbackWaitsForOneRequest) {
  auto out =
      run("local cb = async_submit_page('GET', '/a.php')\n"
          "local t1, u1 = cb()\n"
          "local t2, u2 = cb('ignored')\n"
          "return t1, u1, tostring(t1 == t2 and u1 == u2)");
  ASSERT_TRUE(out.ok()) << out.failure().message;
  EXPECT_EQ(out.value(), (ScriptResults{"<html>page</html>", "http://game.test/a.php", "true"}));
  // Calling the callback twice reuses the one request made by async_submit_page, and an argument
  // passed to it changes nothing. The log shows one "requested" line but a result line for each
  // call.
  EXPECT_EQ(env.pageRequests().size(), 1u);
  EXPECT_EQ(luaLines(), (std::vector<std::string>{"> async_submit_page_func", "async_submit_page",
                                                  "< async_submit_page_func requested",
                                                  "< async_submit_page_func result http://game.test/a.php",
                                                  "< async_submit_page_func result http://game.test/a.php"}));
}

TEST_F(SubmitPageTest, CallbackMadeBeforeBlockingStillDelivers) {
  // The script is written directly instead of through run(), which would clear the cache between
  // the steps. cb is a Lua global, so the second step finds it only if both runs use the same Lua
  // state.
  env.writeScript("a.lua",
                  "return function(t)\n"
                  "  if t.step == '1' then cb = async_submit_page('GET', '/a.php') return 'made' end\n"
                  "  return (cb())\n"
                  "end");
  ::testing::internal::CaptureStdout();
  auto first = run_lua_code("automate", "scripts/a.lua", env.ref(), {{"step", "1"}}, "");
  // The flag is set between making and calling the callback: it stops new requests, not the
  // delivery of one already made.
  env.global->lua_scripting_blocked.set(true);
  auto second = run_lua_code("automate", "scripts/a.lua", env.ref(), {{"step", "2"}}, "");
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok()) << second.failure().message;
  EXPECT_EQ(second.value(), ScriptResults{"<html>page</html>"});
  EXPECT_EQ(env.pageRequests().size(), 1u);
}

}  // namespace
}  // namespace quorvel
