/*
 * Exercises the runners that start each of the client's Lua scripts with the right input fields
 * and judge what the script returns. A test writes a script file, calls its runner and compares
 * the fields the script saw, the accepted result or the failure. Page runners and the sendchat
 * runner want a single text, the intercept runner wants two, and the sentchat runner ignores
 * results. Loaded scripts may stay cached, so most tests that rewrite a file clear the cache
 * before running it again. Stdout is captured for the whole of every test by the fixture.
 */
#include "scripting/script_runners.h"

#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include "base/exceptions.h"
#include "client/page_text.h"
#include "scripting/lua_cache.h"
#include "tests/support/script_test_env.h"

namespace quorvel {
namespace {

using testing::ScriptTestEnv;

// Returns every field of the input table as "k=v" in key order, joined by
// "|", then the run level's tell-tale: whether submit_page exists.
const char* const kFieldsScript =
    "return function(t)\n"
    "  local keys = {}\n"
    "  for k, v in pairs(t) do keys[#keys + 1] = k .. '=' .. v end\n"
    "  table.sort(keys)\n"
    "  return table.concat(keys, '|') .. (submit_page and ' +submit' or '')\n"
    "end";

class ScriptRunnersTest : public ::testing::Test {
 protected:
  // The capture opened here stays open until TearDown closes it, so a test that reads the captured
  // text itself must open a new capture before it ends.
  void SetUp() override { ::testing::internal::CaptureStdout(); }
  void TearDown() override { printed = ::testing::internal::GetCapturedStdout(); }
  ScriptTestEnv env;
  std::string printed;
  // The two addresses differ in path and query, so a runner that mixed up the requested and the
  // retrieved one would fail the field comparison.
  const Uri requested = pathToUri("/a.php?x=1");
  const Uri retrieved = pathToUri("http://game.test/b.php");
  // The quote inside the second value shows that raw_input_params escapes it, as a\"b.
  const Params params{{"x", "1"}, {"pw", "a\"b"}};
};

using PageRunner =
    std::function<ScriptOutcome<PageText>(const RefType&, const Uri&, const Uri&, const PageText&, const Params&)>;

// One row per runner taking the same five arguments. The kind is the word used in its error
// message, which needn't match the file name: process-page.lua reports "process". The flag tells
// whether scripts at that level are given submit_page.
struct PageRunnerCase {
  const char* script;
  PageRunner run;
  const char* kind;
  bool submits;
};

const PageRunnerCase kPageRunners[] = {
    {"process-page.lua", run_process_page_lua, "process", false},
    {"printer.lua", run_printer_lua, "printer", false},
    {"chat.lua", run_chat_lua, "chat", false},
    {"automate.lua", run_automate_lua, "automate", true},
};

TEST_F(ScriptRunnersTest, PageRunnersPassTheirFields) {
  for (const auto& c : kPageRunners) {
    env.writeScript(c.script, kFieldsScript);
    auto out = c.run(env.ref(), requested, retrieved, "PAGE", params);
    ASSERT_TRUE(out.ok()) << c.script << ": " << out.failure().message;
    // The fields path and query come from the retrieved address, with the host dropped, while
    // requestpath and requestquery come from the requested one and keep the "?". The parameters
    // appear only inside raw_input_params, not as fields of their own.
    EXPECT_EQ(out.value(),
              std::string("path=/b.php|query=|raw_input_params=[(\"x\",\"1\"),(\"pw\",\"a\\\"b\")]|requestpath=/a.php|"
                          "requestquery=?x=1|text=PAGE") +
                  (c.submits ? " +submit" : ""))
        << c.script;
  }
}

TEST_F(ScriptRunnersTest, PageRunnersRefuseOtherResultShapes) {
  // Anything but exactly one text is refused. A trailing nil still counts as a second result, and
  // a table or boolean shows as Nothing because it has no text form.
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"return function(t) end", "[]"},
      {"return function(t) return 'a', nil end", "[Just \"a\",Nothing]"},
      {"return function(t) return {} end", "[Nothing]"},
      {"return function(t) return 'a', 'b' end", "[Just \"a\",Just \"b\"]"},
      {"return function(t) return true end", "[Nothing]"},
  };
  for (const auto& c : kPageRunners) {
    for (const auto& [script, shown] : shapes) {
      env.writeScript(c.script, script);
      clear_lua_script_cache(*env.session);  // chat.lua is cached at every state
      auto out = c.run(env.ref(false), requested, retrieved, "PAGE", params);
      ASSERT_FALSE(out.ok()) << c.script << " " << script;
      // The script itself ran to its end, so there is no traceback to give. The printer script
      // returning 'a', 'b' yields: Lua printer call error, return values = [Just "a",Just "b"].
      EXPECT_EQ(out.failure(),
                (ScriptFailure{std::string("Lua ") + c.kind + " call error, return values = " + shown, ""}));
    }
  }
}

// A result with the very bytes the script was given is the caller's own
// buffer, shared rather than copied; any other result is its own text. The
// input's string stays referenced for the whole call, so a script that drops
// it and makes another string cannot be taken for the input.
TEST_F(ScriptRunnersTest, PageResultEqualToTheInputIsTheCallersBuffer) {
  struct Case {
    const char* body;
    const char* result;  // nullptr: the input page itself
  };
  // Equal bytes are what count, not how the script came by them: upper():lower() restores the
  // all-lowercase page and so matches. A part of the page, such as sub(2), doesn't. The length
  // case gives 11, the bytes in <p>page</p>.
  const Case cases[] = {
      {"return t.text", nullptr},
      {"local s = t.text; t.text = nil; return s", nullptr},
      {"return t.text:upper():lower()", nullptr},
      {"return t.text .. '!'", "<p>page</p>!"},
      {"return t.text:sub(2)", "p>page</p>"},
      {"t.text = nil; collectgarbage(); return ('<p>page</p>'):upper()", "<P>PAGE</P>"},
      {"return #t.text", "11"},
  };
  const PageText page(std::string("<p>page</p>"));
  for (const auto& r : kPageRunners) {
    for (const auto& c : cases) {
      env.writeScript(r.script, std::string("return function(t) ") + c.body + " end");
      clear_lua_script_cache(*env.session);
      auto out = r.run(env.ref(), requested, retrieved, page, params);
      ASSERT_TRUE(out.ok()) << r.script << " " << c.body << ": " << out.failure().message;
      EXPECT_EQ(out.value(), c.result ? c.result : page.str()) << r.script << " " << c.body;
      // Compares addresses, not contents, and works both ways: the cases marked nullptr must share
      // the page's buffer, and the others must not.
      EXPECT_EQ(out.value().data() == page.data(), c.result == nullptr) << r.script << " " << c.body;
    }
  }
}

TEST_F(ScriptRunnersTest, NumberResultIsItsText) {
  env.writeScript("chat.lua", "return function(t) return 5 end");
  auto out = run_chat_lua(env.ref(), requested, retrieved, "x", params);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), "5");
}

TEST_F(ScriptRunnersTest, LuaErrorComesBackUnchanged) {
  env.writeScript("printer.lua", "return function(t) error('nope') end");
  auto out = run_printer_lua(env.ref(), requested, retrieved, "x", params);
  ASSERT_FALSE(out.ok());
  // The error keeps the wording of the call layer and isn't turned into the "call error, return
  // values" form, which is for scripts that finish with the wrong results. The chunk name shows
  // the whole source because it is one short line.
  EXPECT_EQ(out.failure().message,
            "error running code (scripts/printer.lua):\n[string \"return function(t) error('nope') end\"]:1: nope");
  EXPECT_FALSE(out.failure().traceback.empty());
}

TEST_F(ScriptRunnersTest, SendchatFieldsAndEmptyAnswer) {
  env.writeScript("sendchat.lua", kFieldsScript);
  auto out = run_sendchat_lua(env.ref(false), requested, {{"msg", "hi"}});
  ASSERT_TRUE(out.ok());
  // No page has been fetched at this point, so path and query are absent and the text is empty.
  EXPECT_EQ(out.value(), "raw_input_params=[(\"msg\",\"hi\")]|requestpath=/a.php|requestquery=?x=1|text=");

  // An empty text is a valid answer, while returning nothing at all, as in the last script of this
  // test, is refused.
  env.writeScript("sendchat.lua", "return function(t) return '' end");
  clear_lua_script_cache(*env.session);
  auto empty = run_sendchat_lua(env.ref(false), requested, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "");

  env.writeScript("sendchat.lua", "return function(t) end");
  clear_lua_script_cache(*env.session);
  auto none = run_sendchat_lua(env.ref(false), requested, {});
  ASSERT_FALSE(none.ok());
  // The message says "chat", the same word that the chat.lua runner uses.
  EXPECT_EQ(none.failure().message, "Lua chat call error, return values = []");
}

TEST_F(ScriptRunnersTest, SentchatGetsOnlyTheTextAndIgnoresResults) {
  // The runner returns nothing, so the script writes the fields it saw to a file for the test to
  // read. Its three results would be refused by the other runners and must make no difference
  // here.
  env.writeScript("sentchat.lua",
                  "return function(t)\n"
                  "  local keys = {}\n"
                  "  for k, v in pairs(t) do keys[#keys + 1] = k .. '=' .. v end\n"
                  "  local f = io.open('sent.txt', 'w') f:write(table.concat(keys, '|')) f:close()\n"
                  "  return nil, {}, 3\n"
                  "end");
  run_sentchat_lua(env.ref(false), "reply");
  EXPECT_EQ(env.readFile("sent.txt"), "text=reply");

  env.writeScript("sentchat.lua", "return function(t) error('sent failed') end");
  clear_lua_script_cache(*env.session);
  run_sentchat_lua(env.ref(false), "reply");  // returns normally
}

TEST_F(ScriptRunnersTest, InterceptFieldsAndTwoResults) {
  env.writeScript("intercept.lua",
                  "return function(t)\n"
                  "  local keys = {}\n"
                  "  for k, v in pairs(t) do keys[#keys + 1] = k .. '=' .. v end\n"
                  "  table.sort(keys)\n"
                  "  return table.concat(keys, '|'), '/charpane.php'\n"
                  "end");
  auto out = run_intercept_lua(env.ref(), requested, params, "POST");
  ASSERT_TRUE(out.ok()) << out.failure().message;
  // The extra field request_type sorts before requestpath because "_" comes before "p" in byte
  // order.
  EXPECT_EQ(out.value().first,
            "raw_input_params=[(\"x\",\"1\"),(\"pw\",\"a\\\"b\")]|request_type=POST|requestpath=/a.php|"
            "requestquery=?x=1|text=");
  // The second result is the address, handed back as plain text and not yet parsed.
  EXPECT_EQ(out.value().second, "/charpane.php");
}

TEST_F(ScriptRunnersTest, InterceptRefusesOtherShapes) {
  // Both results have to be texts and there must be exactly two; a nil in second place is refused
  // just like a missing one.
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"return function(t) return 'page' end", "[Just \"page\"]"},
      {"return function(t) return 'page', nil end", "[Just \"page\",Nothing]"},
      {"return function(t) return 'a', 'b', 'c' end", "[Just \"a\",Just \"b\",Just \"c\"]"},
  };
  for (const auto& [script, shown] : shapes) {
    // The cache isn't cleared between rounds, so this loop relies on intercept.lua being read
    // afresh on each call made with env.ref(false).
    env.writeScript("intercept.lua", script);
    auto out = run_intercept_lua(env.ref(false), requested, params, "GET");
    ASSERT_FALSE(out.ok()) << script;
    EXPECT_EQ(out.failure(), (ScriptFailure{"Lua intercept call error, return values = " + shown, ""}));
  }
}

TEST_F(ScriptRunnersTest, InterceptUrlThatIsNoUriFailsWhereItIsFirstUsed) {
  env.writeScript("intercept.lua", "return function(t) return 'page', '/x y' end");
  // The runner itself never raises: it hands back the URL as written.
  auto out = run_intercept_lua(env.ref(false), requested, params, "GET");
  ASSERT_TRUE(out.ok()) << out.failure().message;
  EXPECT_EQ(out.value(), (std::pair<PageText, std::string>("page", "/x y")));
  // Made a URI, it is the script's failure.
  auto used = withInterceptedUri(out);
  ASSERT_FALSE(used.ok());
  // The exception from parsing the address is turned into a failure holding its shown text, with
  // an empty traceback since no Lua code raised it.
  EXPECT_EQ(used.failure(), (ScriptFailure{"InternalError \"Invalid URI: /x y\"", ""}));

  // A failure that came from the script passes through with both its message and its traceback
  // untouched.
  auto failed = withInterceptedUri(ScriptFailure{"m", "t"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure(), (ScriptFailure{"m", "t"}));
  auto good = withInterceptedUri(std::pair<PageText, std::string>("p", "/charpane.php?a=1"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value().second.text(), "/charpane.php?a=1");
}

TEST_F(ScriptRunnersTest, MissingChatScriptsAreScriptFailures) {
  const std::string missing = "No such file or directory";
  // No script has been written in this test, so the failure comes from opening the file. It is
  // returned as a value holding the path and the system's reason.
  auto chat = run_chat_lua(env.ref(false), requested, retrieved, "msgs", params);
  ASSERT_FALSE(chat.ok());
  EXPECT_EQ(chat.failure(), (ScriptFailure{"scripts/chat.lua: " + missing, ""}));
  auto send = run_sendchat_lua(env.ref(false), requested, params);
  ASSERT_FALSE(send.ok());
  EXPECT_EQ(send.failure(), (ScriptFailure{"scripts/sendchat.lua: " + missing, ""}));

  ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  // A new capture was opened just before this call, so the text checked below holds nothing from
  // the two earlier runs.
  run_sentchat_lua(env.ref(false), "reply");  // returns normally, and says why
  // The set-up's timing intervals report the failure too; the last line is the runner's.
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string line = "sentchat error: scripts/sentchat.lua: " + missing + "\n";
  // Has to come before the substr: with a shorter output the unsigned subtraction would wrap
  // around to a huge offset.
  ASSERT_GE(out.size(), line.size());
  // Reading the output closed the capture, so another is opened after this check for TearDown to
  // close.
  EXPECT_EQ(out.substr(out.size() - line.size()), line) << out;
  ::testing::internal::CaptureStdout();
}

TEST_F(ScriptRunnersTest, MissingScriptFileIsAnException) {
  // Unlike the three chat runners, this one lets the error from opening the file reach its caller
  // as an exception.
  EXPECT_THROW(run_printer_lua(env.ref(), requested, retrieved, "x", params), std::system_error);
}

}  // namespace
}  // namespace quorvel
