// The real quorvel binary against a fake game server on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <cstdio>
#include <ctime>
#include <thread>

#include "tests/support/fake_game_server.h"
#include "tests/support/proxy_process.h"
#include "tests/support/test_files.h"
#include "tests/support/test_tls.h"

namespace quorvel::testing {
namespace {

// The session that the fake game server answers as the character Tester. The closing CRLF makes it
// a complete header line, ready to be passed as extra request headers.
const char* const kCookie = "Cookie: PHPSESSID=abc123\r\n";


// Gives each test its own work directory and game server. The proxy is not started in SetUp, so a
// test can first write scripts, remove files or change settings and then call start(), or build a
// ProxyProcess from an altered env().
class ProxyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.copyShippedScripts();
    // Fresh data files: the update returns at once and needs no network.
    dir_.markDataFilesFresh();
  }

  // Returns a fresh map on each call, so a test can change its copy without touching later starts.
  std::map<std::string, std::string> env() const {
    return offlineEnv(game_.baseUrl());
  }

  // Uses EXPECT rather than ASSERT because a fatal assertion returns without a value and this
  // method must return a reference. After a failed start the test therefore goes on, with the
  // output already in the failure message.
  ProxyProcess& start() {
    proxy_ = std::make_unique<ProxyProcess>(dir_, env());
    EXPECT_TRUE(proxy_->waitUntilServing()) << proxy_->output() << proxy_->errors();
    return *proxy_;
  }

  // The shell sees the query inside double quotes, so a query must not hold double quotes, dollar
  // signs or backquotes. Errors are merged into the result: while the file or table does not exist
  // yet, a polling caller gets text that simply does not match.
  std::string sql(const std::string& db, const std::string& query) {
    return runCommand("sqlite3 '" + dir_.path() + "/data/logs/raw/" + db + "' \"" + query + "\" 2>&1");
  }

  // Members are destroyed in reverse order: the proxy goes first, then the game server it talks
  // to, and the directory holding its files last. Keep this order when adding members.
  WorkDir dir_;
  FakeGameServer game_;
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(ProxyEndToEnd, StartupLinesAndTheLivenessPage) {
  ProxyProcess& p = start();
  // "Starting..." and its newline are 12 characters, so this pins the very first thing the process
  // prints.
  EXPECT_EQ(p.output().substr(0, 12), "Starting...\n");
  for (std::string target : {"/quorvel-test", "/quorvel-test?x=1"}) {
    HttpAnswer a = httpGet(p.port(), target);
    // Comparing the raw bytes fixes the header order, the space that is left after the status code
    // with no reason phrase, and the absence of further headers such as a length.
    EXPECT_EQ(a.raw,
              "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
              "Quorvel is alive.");
  }
  EXPECT_EQ(httpPost(p.port(), "/quorvel-test", "a=b").body, "Quorvel is alive.");
}

TEST_F(ProxyEndToEnd, WarnsWithoutProcessPageScriptAndStillServes) {
  // The script has to be gone before the process starts, since the warning belongs to start-up.
  // start() then checks that the missing file does not stop the proxy from serving.
  std::remove((dir_.path() + "/scripts/process-page.lua").c_str());
  ProxyProcess& p = start();
  EXPECT_EQ(p.output().substr(0, 131),
            "WARNING: Trying to start without required files in the \"scripts\" directory.\n"
            "         Did you unzip the files correctly?\n");
}

TEST_F(ProxyEndToEnd, ShutdownDeniesWrongKeysAndEndsWithTheRightOne) {
  // The key is not printed by the process, so a printer script puts it into the page, between
  // marks the test can search for.
  dir_.write("scripts/printer.lua",
             "return function(input) return input.text .. '<key>' .. get_shutdown_secret_key() .. '</key>' end\n");
  ProxyProcess& p = start();
  const std::string denied =
      "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
      "<html><body><span style=\"color: darkorange\">Denied.</span></body></html>";
  // No query, a query without the key, an empty key and a well-formed but wrong key must all give
  // the same bytes, so the answer does not tell which of these was the case.
  for (std::string target : {"/quorvel-shutdown", "/quorvel-shutdown?x=1", "/quorvel-shutdown?secretkey=",
                             "/quorvel-shutdown?secretkey=00000000000000000000000000000000"})
    EXPECT_EQ(httpGet(p.port(), target).raw, denied) << target;
  // Still alive after four refusals: none of them began a shutdown.
  EXPECT_EQ(httpGet(p.port(), "/quorvel-test").code, 200);

  HttpAnswer page = httpGet(p.port(), "/main.php", kCookie);
  auto at = page.body.find("<key>");
  ASSERT_NE(at, std::string::npos) << page.raw << p.output();
  // "<key>" is 5 characters long, so the key starts at at + 5 and runs for 32 characters. The next
  // check makes sure that this slice is all lowercase hex and has not run into the page text.
  std::string key = page.body.substr(at + 5, 32);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The first secretkey counts.
  EXPECT_EQ(httpGet(p.port(), "/quorvel-shutdown?secretkey=bad&secretkey=" + key).raw, denied);
  // The same key that was refused as a second parameter is accepted here, which shows that the
  // refusal above came from the order of the parameters and not from a stale key.
  HttpAnswer closing = httpGet(p.port(), "/quorvel-shutdown?secretkey=" + key);
  EXPECT_EQ(closing.body, "<html><body><span style=\"color: green\">Closing.</span></body></html>");
  // Waiting for the exit comes before reading the output, because the last lines are printed while
  // the process winds down.
  EXPECT_EQ(p.waitForExit(), 0);
  std::string out = p.output();
  EXPECT_NE(out.find("Shutting down.\nDone! (main finished)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(key), std::string::npos) << "the shutdown key must never be printed";
}

TEST_F(ProxyEndToEnd, BadPortEndsWithMainErrorAndFailureStatus) {
  // Covers a word, an empty value, a trailing space after a usable number, zero, and a number
  // above 65535. The empty value is an error for this setting, unlike the settings checked at the
  // end of the next test, where empty means unset.
  for (std::string port : {"abc", "", "18500 ", "0", "70000"}) {
    auto e = env();
    e["QUORVEL_PORT"] = port;
    ProxyProcess p(dir_, e);
    // A bad port must end the process by itself with status 1; the test sends it no request and no
    // signal.
    EXPECT_EQ(p.waitForExit(), 1) << port;
    std::string out = p.output();
    EXPECT_NE(out.find("mainError: "), std::string::npos) << out;
    EXPECT_NE(out.find("Done! (main finished)\n"), std::string::npos) << out;
  }
}

TEST_F(ProxyEndToEnd, BadRangedSettingsEndStartUpNamingTheSettingAndItsRange) {
  // One start-up with a single bad setting. The expected text holds the name of the setting and
  // its range, so a message about another setting would not match.
  struct Case {
    std::string name, value, expected;
  } cases[] = {
      {"QUORVEL_SESSION_IDLE_SECONDS", "0", "QUORVEL_SESSION_IDLE_SECONDS must be a whole number from 1 to 86400"},
      {"QUORVEL_SESSION_IDLE_SECONDS", "abc", "QUORVEL_SESSION_IDLE_SECONDS must be a whole number from 1 to 86400"},
      {"QUORVEL_SESSION_IDLE_SECONDS", "-5", "QUORVEL_SESSION_IDLE_SECONDS must be a whole number from 1 to 86400"},
      {"QUORVEL_SESSION_IDLE_SECONDS", "86401", "QUORVEL_SESSION_IDLE_SECONDS must be a whole number from 1 to 86400"},
      {"QUORVEL_FETCH_TIMEOUT", "abc", "QUORVEL_FETCH_TIMEOUT must be a whole number from 1 to 3600"},
      {"QUORVEL_FETCH_TIMEOUT", "0", "QUORVEL_FETCH_TIMEOUT must be a whole number from 1 to 3600"},
      {"QUORVEL_FETCH_TIMEOUT", "-5", "QUORVEL_FETCH_TIMEOUT must be a whole number from 1 to 3600"},
      {"QUORVEL_HTTPS_PORT", "0", "QUORVEL_HTTPS_PORT must be a whole number from 1 to 65535"},
      {"QUORVEL_HTTPS_PORT", "70000", "QUORVEL_HTTPS_PORT must be a whole number from 1 to 65535"},
      {"QUORVEL_HTTPS_PORT", "x", "QUORVEL_HTTPS_PORT must be a whole number from 1 to 65535"},
      {"QUORVEL_USE_PROXY_SERVER", "127.0.0.1:0",
       "The port of QUORVEL_USE_PROXY_SERVER must be a whole number from 1 to 65535"},
      {"QUORVEL_USE_PROXY_SERVER", "127.0.0.1:70000",
       "The port of QUORVEL_USE_PROXY_SERVER must be a whole number from 1 to 65535"},
  };
  // Each case starts a new process with only its own setting changed, so one bad value cannot hide
  // another. The values sit outside the range on both sides, such as 0 and 86401 for the range 1
  // to 86400, or are not numbers at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    auto e = env();
    e[c.name] = c.value;
    ProxyProcess p(dir_, e);
    EXPECT_EQ(p.waitForExit(), 1);
    const std::string out = p.output();
    const std::size_t line = out.find("mainError: ");
    ASSERT_NE(line, std::string::npos) << out;
    // The search starts at "mainError: ", so the text counts only if it is part of that error or
    // follows it, not if it was printed earlier during start-up.
    EXPECT_NE(out.find(c.expected, line), std::string::npos) << out;
    EXPECT_NE(out.find("Done! (main finished)\n"), std::string::npos) << out;
  }
  // An empty value counts as unset.
  auto e = env();
  // All three are emptied together, and the page request below shows that the proxy can still
  // fetch with them in that state.
  for (const char* name : {"QUORVEL_SESSION_IDLE_SECONDS", "QUORVEL_FETCH_TIMEOUT", "QUORVEL_HTTPS_PORT"}) e[name] = "";
  ProxyProcess p(dir_, e);
  ASSERT_TRUE(p.waitUntilServing()) << p.output();
  EXPECT_EQ(httpGet(p.port(), "/main.php", kCookie).code, 200) << p.output();
}

TEST_F(ProxyEndToEnd, PageRunsThroughBothScriptsWithPageHeadersAndOnePageloadRow) {
  // Each script appends its own mark, so the order of the marks in the answer shows the order in
  // which the scripts ran: process-page first, printer second.
  dir_.write("scripts/process-page.lua", "return function(input) return input.text .. '[processed]' end\n");
  dir_.write("scripts/printer.lua", "return function(input) return input.text .. '[printed]' end\n");
  game_.setPage("/main.php", "<html>main</html>");
  ProxyProcess& p = start();
  HttpAnswer first = httpGet(p.port(), "/main.php?x=1", kCookie);
  EXPECT_EQ(first.raw,
            "HTTP/1.1 200 \r\nCache-Control: no-cache\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
            "<html>main</html>[processed][printed]");
  game_.server().waitForRequests(game_.server().requests().size());
  // Counts what the game server has received so far, so that the slice taken below starts with
  // requests that came after this point.
  std::size_t before = game_.server().requests().size();
  HttpAnswer second = httpGet(p.port(), "/main.php?x=2", kCookie);
  EXPECT_EQ(second.body, "<html>main</html>[processed][printed]");
  // The page, then its status request, on one kept-alive connection.
  ASSERT_TRUE(game_.server().waitForRequests(before + 2));
  auto requests = game_.server().requests();
  std::vector<ReceivedRequest> later(requests.begin() + before, requests.end());
  // Fatal on purpose: the next lines index the first two entries.
  ASSERT_GE(later.size(), 2u);
  EXPECT_NE(later[0].request_line.find("/main.php?x=2"), std::string::npos) << later[0].request_line;
  EXPECT_NE(later[1].request_line.find("/api.php?what=status,inventory"), std::string::npos);
  // Equal connection numbers show that the status request reused the page's connection instead of
  // opening another.
  EXPECT_EQ(later[0].connection, later[1].connection);

  // One pageloads row per page, as fetched (not as processed).
  std::string rows;
  // The row may be written after the page has been answered, so the log is polled, with up to 100
  // waits of 50 ms, about five seconds. Rows come ordered by time, so once the second page shows
  // up the first should be there too.
  for (int i = 0; i < 100; ++i) {
    rows = sql("Tester-5.ascension-log.sqlite3",
               "SELECT requestedurl, retrievedurl, parameters, pagetext, sessionid FROM pageloads ORDER BY time;");
    if (rows.find("x=2") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // sqlite3 separates columns with a bar. The two bars in a row are the empty parameters column,
  // and the page text that follows ends without the scripts' marks, because the row holds the page
  // as it was fetched.
  EXPECT_NE(rows.find("/main.php?x=1|" + game_.baseUrl() + "main.php?x=1||<html>main</html>|"), std::string::npos)
      << rows;
  EXPECT_NE(rows.find("/main.php?x=2|"), std::string::npos) << rows;
}

TEST_F(ProxyEndToEnd, FailedFetchGivesTheErrorPage) {
  auto e = env();
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once and the test does not have to sit through a timeout.
  e["QUORVEL_SERVER"] = "http://127.0.0.1:1/";
  proxy_ = std::make_unique<ProxyProcess>(dir_, e);
  ASSERT_TRUE(proxy_->waitUntilServing());
  HttpAnswer a = httpGet(proxy_->port(), "/main.php", kCookie);
  // The failure is reported inside a page, so the browser still gets status 200; the cause has to
  // be looked for in the body.
  EXPECT_EQ(a.code, 200);
  EXPECT_NE(a.body.find("process-page.lua exception: Network connection error while loading /main.php"),
            std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("{ Quorvel page processing. }"), std::string::npos);
  EXPECT_NE(proxy_->output().find("Exception while processing page[/main.php]: "), std::string::npos);
}

TEST_F(ProxyEndToEnd, ScriptErrorShowsARedBoxAndTheRequestSucceeds) {
  // The script raises on every page, so the answer must come from the error handling: the message
  // in a box, with the fetched page, which the script did not get to return, below it.
  dir_.write("scripts/process-page.lua", "return function(input) error('boom') end\n");
  ProxyProcess& p = start();
  HttpAnswer a = httpGet(p.port(), "/main.php", kCookie);
  EXPECT_EQ(a.code, 200);
  EXPECT_NE(a.body.find("process-page.lua error: "), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("boom"), std::string::npos);
  EXPECT_NE(a.body.find("page /main.php"), std::string::npos) << "the fetched page stays under the box";
  EXPECT_NE(p.output().find("Error processing page[/main.php]: "), std::string::npos);
}

// A page a script asks for and never waits for is still fetched, processed
// and logged, with its redirect followed.
TEST_F(ProxyEndToEnd, AnAsyncPageNobodyWaitsForIsStillProcessedAndLogged) {
  game_.setRedirect("/away.php", "/landed.php");
  // The result of async_submit_page is dropped, so nothing in the script waits for it. The test on
  // the path keeps the extra request to the one page; the other pages are just submitted.
  dir_.write("scripts/intercept.lua",
             "return function(input)\n"
             "  if input.requestpath == '/main.php' then async_submit_page('GET', '/away.php') end\n"
             "  return submit_page(input.request_type, input.requestpath)\n"
             "end\n");
  ProxyProcess& p = start();
  EXPECT_EQ(httpGet(p.port(), "/main.php", kCookie).code, 200);
  std::string rows;
  // Nobody waits for the async page, so the answer to /main.php says nothing about whether it is
  // done. The log is polled until the redirect's target appears.
  for (int i = 0; i < 100 && rows.find("/landed.php") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rows = sql("Tester-5.ascension-log.sqlite3", "SELECT requestedurl, retrievedurl FROM pageloads ORDER BY time;");
  }
  EXPECT_NE(rows.find("/main.php|" + game_.baseUrl() + "main.php\n"), std::string::npos) << rows;
  // The requested column keeps the address the script asked for, and the retrieved column has the
  // one where the redirect ended. Both are in one row, so the redirect adds no row of its own to
  // this match.
  EXPECT_NE(rows.find("/away.php|" + game_.baseUrl() + "landed.php\n"), std::string::npos) << rows;
  // Exactly one request for the target: the redirect is followed once, not again for the log.
  EXPECT_EQ(game_.requestsMatching("/landed.php").size(), 1u);
}

TEST_F(ProxyEndToEnd, InterceptAndAutomateFollowTheSetting) {
  // An intercept script returns two values, the text and the address it came from. The address is
  // passed on unchanged so that just the text carries the mark.
  dir_.write("scripts/intercept.lua",
             "return function(input) local t, u = submit_page(input.request_type, input.requestpath)\n"
             "  return t .. '[intercepted]', u end\n");
  dir_.write("scripts/automate.lua", "return function(input) return input.text .. '[automated]' end\n");
  ProxyProcess& p = start();
  std::string pwd = "0123456789abcdef0123456789abcdef";
  // The marks stand side by side in this order because automate gets the text that intercept has
  // already changed.
  EXPECT_NE(httpGet(p.port(), "/main.php", kCookie).body.find("[intercepted][automated]"), std::string::npos);
  // In the query a plus sign is a space, so the stored name is "setting: run automation scripts",
  // the one looked up in the database below.
  HttpAnswer set = httpGet(p.port(),
                           "/custom-settings?pwd=" + pwd +
                               "&action=set+state&stateset=character&name=setting:+run+automation+scripts&value=no",
                           kCookie);
  EXPECT_EQ(set.body, "Empty page.");
  std::string body = httpGet(p.port(), "/main.php", kCookie).body;
  // Setting the value to "no" switches off both scripts, not just automate.lua, and it takes
  // effect on the next request without a restart.
  EXPECT_EQ(body.find("[intercepted]"), std::string::npos) << body;
  EXPECT_EQ(body.find("[automated]"), std::string::npos) << body;
  // The setting is in the character's state database.
  EXPECT_EQ(runCommand("sqlite3 '" + dir_.path() +
                       "/data/state/character-Tester.state.sqlite3' \"SELECT value FROM character WHERE name = "
                       "'setting: run automation scripts';\""),
            "no\n");
  // An empty value unsets it again.
  httpGet(p.port(),
          "/custom-settings?pwd=" + pwd + "&action=set+state&stateset=character&name=setting:+run+automation+scripts&value=",
          kCookie);
  // With the value emptied, automation runs again as it did before anything was set, so unset
  // means on.
  EXPECT_NE(httpGet(p.port(), "/main.php", kCookie).body.find("[automated]"), std::string::npos);
}

TEST_F(ProxyEndToEnd, PwdGuardedPagesRefuseAWrongPwd) {
  ProxyProcess& p = start();
  std::string pwd = "0123456789abcdef0123456789abcdef";
  // A missing, a wrong and an empty pwd all get the same refusal. The settings case also names an
  // unknown action: the answer is about the pwd, so the pwd is checked before the action is looked
  // at.
  for (std::string target : {"/custom-clear-lua-script-cache", "/custom-clear-lua-script-cache?pwd=wrong",
                             "/custom-settings?pwd=x&action=bogus", "/quorvel-automation-script?pwd="})
    EXPECT_EQ(httpGet(p.port(), target, kCookie).body, "Invalid pwd field") << target;
  // The right pwd only in the body, a wrong one in the query: refused.
  EXPECT_EQ(httpPost(p.port(), "/custom-clear-lua-script-cache?pwd=wrong", "pwd=" + pwd, kCookie).body,
            "Invalid pwd field");
  EXPECT_EQ(httpGet(p.port(), "/custom-clear-lua-script-cache?pwd=" + pwd, kCookie).body, "Cleared Lua script cache.");
  // The same unknown action with the right pwd gets past the check and is reported by name, this
  // time with status 500.
  HttpAnswer bogus = httpGet(p.port(), "/custom-settings?pwd=" + pwd + "&action=bogus", kCookie);
  EXPECT_EQ(bogus.code, 500);
  EXPECT_EQ(bogus.body, "Error:\n\nInternalError \"Custom settings action not recognized: bogus\"");
}

TEST_F(ProxyEndToEnd, ClearingTheScriptCacheUnblocksScriptedDownloads) {
  // Only /block.php calls block_lua_scripting, and it returns its own text without a download. Any
  // other path goes through submit_page, which is what the block refuses.
  dir_.write("scripts/intercept.lua",
             "return function(input)\n"
             "  if input.requestpath == '/block.php' then block_lua_scripting() return 'blocked', '/block.php' end\n"
             "  return submit_page(input.request_type, input.requestpath) end\n");
  ProxyProcess& p = start();
  std::string pwd = "0123456789abcdef0123456789abcdef";
  EXPECT_NE(httpGet(p.port(), "/main.php", kCookie).body.find("page /main.php"), std::string::npos);
  EXPECT_EQ(httpGet(p.port(), "/block.php", kCookie).body, "blocked");
  // The block was set in an earlier request but still holds here, so it lives in the cached script
  // state rather than in the request. The script fails before any page is fetched, hence "No page
  // loaded" under the box.
  std::string refused = httpGet(p.port(), "/main.php", kCookie).body;
  EXPECT_NE(refused.find("intercept.lua error: "), std::string::npos) << refused;
  EXPECT_NE(refused.find("Scripted file downloads blocked."), std::string::npos) << refused;
  EXPECT_NE(refused.find("{ No page loaded. }"), std::string::npos);
  // Clearing the cache is what lifts the block: the same address that failed just before loads
  // again on the next line.
  EXPECT_EQ(httpGet(p.port(), "/custom-clear-lua-script-cache?pwd=" + pwd, kCookie).body,
            "Cleared Lua script cache.");
  EXPECT_NE(httpGet(p.port(), "/main.php", kCookie).body.find("page /main.php"), std::string::npos);
}

TEST_F(ProxyEndToEnd, ChatRoadAnswersWithoutWaitingForASlowPage) {
  // An empty string means that the script has not handled the message; any other text is the
  // answer itself. Here a query containing "local" is answered without the game server.
  dir_.write("scripts/sendchat.lua",
             "return function(input) if input.requestquery:find('local') then return 'answered locally' end "
             "return '' end\n");
  dir_.write("scripts/chat.lua", "return function(input) return input.text .. '[chat]' end\n");
  game_.setPage("/newchatmessages.php", "{\"msgs\":[]}");
  game_.setDelay("/slow.php", std::chrono::milliseconds(3000));
  ProxyProcess& p = start();
  std::thread slow([&] { httpGet(p.port(), "/slow.php", kCookie); });
  // Gives the slow request time to reach the game server, so that the chat request is made while
  // the page is still pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  HttpAnswer chat = httpGet(p.port(), "/newchatmessages.php?lasttime=1", kCookie);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(chat.raw,
            "HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "{\"msgs\":[]}[chat]");
  // After the 300 ms head start the slow page still needs about 2700 ms. A chat answer queued
  // behind it would go over the 2000 ms limit, while one served independently has plenty of room.
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  // Counted before the call and compared after it: an unchanged number shows that the locally
  // answered message was not sent on to the game.
  std::size_t submits = game_.requestsMatching("/submitnewchat.php").size();
  EXPECT_EQ(httpGet(p.port(), "/submitnewchat.php?local=1", kCookie).body, "answered locally");
  EXPECT_EQ(game_.requestsMatching("/submitnewchat.php").size(), submits);
  // The thread uses p and game_ by reference, so it has to end before the test does; destroying a
  // joinable thread would also terminate the test program.
  slow.join();
}

TEST_F(ProxyEndToEnd, BadConnectionsLeaveTheServerAnswering) {
  ProxyProcess& p = start();
  // The reply does not matter here and is ignored. What counts is that the requests further down
  // are still answered.
  rawExchange(p.port(), "NOT A REQUEST\r\n\r\n", std::chrono::milliseconds(2000));
  // A connection that sends nothing does not hold up the others.
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(p.port()));
  // Connected but silent: the socket stays open with no bytes sent until after the thousand
  // requests, so it covers both the single request and the burst.
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(httpGet(p.port(), "/quorvel-test").body, "Quorvel is alive.");
  std::vector<std::thread> many;
  // Atomic because up to a thousand threads add to it at the same time.
  std::atomic<int> alive{0};
  for (int i = 0; i < 1000; ++i)
    many.emplace_back([&] {
      // An exception that leaves a thread function ends the whole test program. Swallowing it
      // turns a failed request into a missing count, which the comparison with 1000 then reports.
      try {
        if (httpGet(p.port(), "/quorvel-test").body == "Quorvel is alive.") ++alive;
      } catch (...) {
      }
    });
  for (auto& t : many) t.join();
  EXPECT_EQ(alive.load(), 1000);
  ::close(idle);
  EXPECT_EQ(httpGet(p.port(), "/quorvel-test").body, "Quorvel is alive.");
}

TEST_F(ProxyEndToEnd, LoadingPageWhileDataFilesLoad) {
  // Without this stamp the data files no longer count as fresh, so the proxy has to ask its data
  // source at start-up.
  std::remove((dir_.path() + "/cache/data/last_update").c_str());
  // Answers each request with 404, but only after three seconds. Since both the source and the
  // mirror point to it, loading lasts long enough for a page request to arrive in the middle.
  FakeHttpServer stalled;
  stalled.setHandler([](const ReceivedRequest&) {
    FakeReply r;
    r.bytes = httpReply(404, "Not Found", "");
    r.delay = std::chrono::milliseconds(3000);
    return r;
  });
  auto e = env();
  e["QUORVEL_DATA_SOURCE_URL"] = stalled.baseUrl() + "/";
  e["QUORVEL_DATA_MIRROR_URL"] = stalled.baseUrl() + "/";
  proxy_ = std::make_unique<ProxyProcess>(dir_, e);
  HttpAnswer a;
  // waitUntilServing() is not used, because the state wanted here is the one before loading ends.
  // Instead the page is tried until some answer comes; a code of 0 means that there has been none
  // yet.
  for (int i = 0; i < 100 && a.code == 0; ++i) {
    try {
      a = httpGet(proxy_->port(), "/main.php");
    } catch (...) {
      // The port may not be open yet, in which case the request throws; the next try follows 50 ms
      // later.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(a.raw,
            "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "Error: Quorvel is still loading data files. Try again in a minute.");
}

TEST_F(ProxyEndToEnd, LoginOverPlainHttpTakesTheCookieAndPrintsNoSecret) {
  ProxyProcess& p = start();
  // The form carries an additional field with a recognisable value, so that a leak into any output
  // or log can be found by a plain search.
  HttpAnswer a = httpPost(p.port(), "/login.php", "loginname=Tester&password=&secret=hunter2value");
  EXPECT_EQ(a.code, 302) << a.raw << p.output();
  EXPECT_NE(a.head.find("Cache-Control: no-cache\r\nContent-Type: text/html; charset=UTF-8\r\n"), std::string::npos)
      << a.head;
  EXPECT_NE(a.head.find("Location: /main.php\r\n"), std::string::npos) << a.head;
  EXPECT_NE(a.head.find("Set-Cookie: PHPSESSID=abc123; path=/\r\n"), std::string::npos) << a.head;
  // Fatal, and placed before the output is read: the checks for absent text would pass too easily
  // on output that stops before the login has finished.
  ASSERT_TRUE(p.waitForOutput("login.php redirect"));
  std::string out = p.output();
  EXPECT_NE(out.find("Logging in..."), std::string::npos);
  EXPECT_NE(out.find("Logging in as Tester (ascension 5)"), std::string::npos) << out;
  // The cookie value and the form's secrets appear nowhere.
  for (const std::string& where : {out, p.errors(), dir_.read("logs/info/http-log.txt"),
                                   dir_.read("logs/info/files-downloaded.txt"), dir_.read("logs/info/timing-log.txt")}) {
    EXPECT_EQ(where.find("abc123"), std::string::npos) << where;
    EXPECT_EQ(where.find("hunter2value"), std::string::npos) << where;
  }
  // The post went to the game server with the form unchanged.
  std::vector<ReceivedRequest> posts;
  // The path may also have been requested in other ways, so only the POST requests are kept.
  // Exactly one must remain, which means the form was not sent twice.
  for (auto& r : game_.requestsMatching("/login.php"))
    if (r.request_line.rfind("POST ", 0) == 0) posts.push_back(r);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find("secret=hunter2value"), std::string::npos);
}

TEST_F(ProxyEndToEnd, LoginCompressesFinishedLogsAndTheLogPageListsThem) {
  // Ascension 1 is finished, since Tester is in ascension 5. The content is not a database on
  // purpose: compression has to treat the log as bytes and not depend on opening it.
  dir_.write("data/logs/raw/Tester-1.ascension-log.sqlite3", "not really a database, just bytes");
  ProxyProcess& p = start();
  EXPECT_EQ(httpPost(p.port(), "/login.php", "loginname=Tester&password=").code, 302);
  // Compression need not be done when the login is answered, so the files are checked after the
  // line that announces the removal.
  ASSERT_TRUE(p.waitForOutput("compression ok, removing file ")) << p.output();
  EXPECT_TRUE(dir_.exists("data/logs/raw/Tester-1.ascension-log.sqlite3.bz2"));
  EXPECT_FALSE(dir_.exists("data/logs/raw/Tester-1.ascension-log.sqlite3"));
  std::string pwd = "0123456789abcdef0123456789abcdef";
  HttpAnswer list = httpGet(p.port(), "/custom-logs?pwd=" + pwd, kCookie);
  EXPECT_EQ(list.code, 200);
  // The log now exists as a .bz2 file only, yet it is listed: "Tester-1" is the file name without
  // its ending, and the link text is the ascension number.
  EXPECT_NE(list.body.find("<small><a href=\"custom-logs?which=Tester-1&pwd=" + pwd + "\">1</a></small>"),
            std::string::npos)
      << list.body;
  EXPECT_EQ(httpGet(p.port(), "/custom-logs?pwd=wrong", kCookie).body, "Invalid pwd field");
}

// Every file under the data directory whose name holds `needle`, by path:
// its bytes. SQLite's shared-memory index ("-shm") is left out: readers
// write to it without changing the database.
std::map<std::string, std::string> filesNaming(const WorkDir& dir, const std::string& needle) {
  // Keyed by full path and ordered, so two snapshots compare equal only if the same files exist
  // with the same bytes. A file that was added, removed or renamed shows up as a difference as
  // well.
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() + "/data")) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.find(needle) == std::string::npos) continue;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0) continue;
    // WorkDir::read is given a path relative to the work directory, so the directory's own path
    // and the slash after it (the + 1) are cut off.
    out[entry.path().string()] = dir.read(entry.path().string().substr(dir.path().size() + 1));
  }
  return out;
}

TEST_F(ProxyEndToEnd, SecondCharacterLoginLeavesTheFirstCharactersFilesAlone) {
  // The number 2 leads to ascension 3 in the login line checked below, so this character's log of
  // ascension 1 counts as finished.
  game_.addCharacter("second77", "Other", 2, 1, 50, "fedcba9876543210fedcba9876543210");
  // A state copy on the server: the login writes the loaded tables back.
  game_.setActionBar(R"({"pages":[],"quorvel state":{}})");
  // A finished log of the first character is the bait: if the login took the old session's
  // character for the new one, this file would be compressed and the snapshots would differ.
  dir_.write("data/logs/raw/Tester-1.ascension-log.sqlite3", "Tester's finished run");
  dir_.write("data/logs/raw/Other-1.ascension-log.sqlite3", "Other's finished run");
  ProxyProcess& p = start();
  // Makes the proxy open the first character's databases, so that there are real files in use that
  // the second login could disturb.
  EXPECT_EQ(httpGet(p.port(), "/main.php", kCookie).code, 200);
  for (int i = 0; i < 100 && sql("Tester-5.ascension-log.sqlite3", "SELECT count(*) FROM pageloads;") != "1\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // An idle database folds its WAL back into the file within a second or so:
  // wait for that, so that the files are compared at rest.
  const auto walsEmpty = [this] {
    // A -wal file that still has bytes holds changes not yet moved into the database. Taking the
    // snapshot now would let that later move look like damage done by the login.
    for (const auto& [path, bytes] : filesNaming(dir_, "Tester"))
      if (path.size() > 4 && path.compare(path.size() - 4, 4, "-wal") == 0 && !bytes.empty()) return false;
    return true;
  };
  for (int i = 0; i < 100 && !walsEmpty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto before = filesNaming(dir_, "Tester");
  // Guards against an empty comparison: if the state file were missing, the two snapshots could
  // match without proving anything.
  ASSERT_EQ(before.count(dir_.path() + "/data/state/character-Tester.state.sqlite3"), 1u);

  // The browser still holds the first character's valid session.
  HttpAnswer a = httpPost(p.port(), "/login.php", "loginname=Other&password=", kCookie);
  EXPECT_EQ(a.code, 302) << a.raw << p.output();
  // The answer carries the new session, although the request came with the old one.
  EXPECT_NE(a.head.find("Set-Cookie: PHPSESSID=second77; path=/\r\n"), std::string::npos) << a.head;
  ASSERT_TRUE(p.waitForOutput("login.php redirect")) << p.output();
  ASSERT_TRUE(p.waitForOutput("compression ok, removing file ")) << p.output();
  const std::string out = p.output();
  EXPECT_NE(out.find("Logging in as Other (ascension 3)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(",\"Other\",3)\n"), std::string::npos) << out;  // the "New login: " line
  EXPECT_EQ(out.find("Logging in as Tester"), std::string::npos) << out;
  EXPECT_TRUE(dir_.exists("data/logs/raw/Other-1.ascension-log.sqlite3.bz2"));
  EXPECT_TRUE(dir_.exists("data/state/character-Other.state.sqlite3"));
  // Leaves time for a late write to the first character's files, which an immediate comparison
  // would miss.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(filesNaming(dir_, "Tester"), before);
}

TEST_F(ProxyEndToEnd, QueryPasswordIsBlankInEveryLogAndPageloadRow) {
  ProxyProcess& p = start();
  EXPECT_EQ(httpGet(p.port(), "/main.php?a=1&password=hunter2value", kCookie).code, 200);
  std::string rows;
  for (int i = 0; i < 100; ++i) {
    rows = sql("Tester-5.ascension-log.sqlite3", "SELECT requestedurl, retrievedurl, parameters FROM pageloads;");
    if (rows.find("a=1") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Comparing the full result also shows that there is just one row. In both address columns the
  // parameter's name stays and its value is gone, while a=1 is kept.
  EXPECT_EQ(rows, "/main.php?a=1&password=|" + game_.baseUrl() + "main.php?a=1&password=|\n");
  // The game itself still gets the password.
  ASSERT_EQ(game_.requestsMatching("password=hunter2value").size(), 1u);
  std::string http_log;
  // The log file can lag behind the answer, so it is read again until the page appears in it.
  for (int i = 0; i < 100 && http_log.find("main.php") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    http_log = dir_.read("logs/info/http-log.txt");
  }
  // The newline right after the equals sign matters: it shows that nothing follows the blanked
  // parameter.
  EXPECT_NE(http_log.find("/main.php?a=1&password=\n"), std::string::npos) << http_log;
  EXPECT_NE(dir_.readOnceItHolds("logs/info/timing-log.txt", "make ref for: /main.php?a=1&password=\n")
                .find("make ref for: /main.php?a=1&password=\n"),
            std::string::npos);
  EXPECT_NE(dir_.readOnceItHolds("logs/info/files-downloaded.txt", "/main.php?a=1&password=")
                .find("/main.php?a=1&password="),
            std::string::npos);
  // By now the entries for this page have been seen in three of these logs, so the absence of the
  // value is checked on files that do have content about the request.
  for (const std::string log : {"http-log", "timing-log", "files-downloaded", "lua-log"}) {
    const std::string text = dir_.read("logs/info/" + log + ".txt");
    EXPECT_EQ(text.find("hunter2value"), std::string::npos) << log << ":\n" << text;
  }
  EXPECT_EQ(p.output().find("hunter2value"), std::string::npos) << p.output();
}

// The roads where no script loads the page (the state unreadable, automation
// off) and the lines printed for requests that do not read.
TEST_F(ProxyEndToEnd, QueryPasswordIsBlankWhereverNoScriptLoadsThePageAndInUnreadableLines) {
  const std::string pwd = "0123456789abcdef0123456789abcdef";
  ProxyProcess& p = start();
  // A session the game does not know: its state cannot be read.
  EXPECT_EQ(httpGet(p.port(), "/main.php?u=1&password=hunter2value", "Cookie: PHPSESSID=unknown\r\n").code, 200);
  // A page with a known session loads normally first. It is the state of this character in which
  // automation is then switched off.
  ASSERT_EQ(httpGet(p.port(), "/main.php?on=1", kCookie).code, 200);
  ASSERT_EQ(httpGet(p.port(),
                    "/custom-settings?pwd=" + pwd +
                        "&action=set+state&stateset=character&name=setting:+run+automation+scripts&value=no",
                    kCookie)
                .body,
            "Empty page.");
  EXPECT_EQ(httpGet(p.port(), "/main.php?off=1&password=hunter2value", kCookie).code, 200);
  // One request from the unreadable session and one with automation off: the blanking touches what
  // is logged, not what is sent to the game.
  EXPECT_EQ(game_.requestsMatching("password=hunter2value").size(), 2u);

  // A request sent as raw bytes and the exact line that must be printed for it, with the value
  // already blanked.
  struct Unreadable {
    std::string request;
    std::string printed;  // the recverror line
  } unreadable[] = {
      {"GET /main.php?password=hunter2value%zz HTTP/1.1\r\n\r\n",
       "recverror ErrorParse \"parseRequestHead Request command line parse failure: GET /main.php?password= "
       "HTTP/1.1\"\n"},
      // The request line's end lost: the cookie header follows on the same line.
      {"GET /x.php?a=%zz&pass%77ord=hunter2value HTTP/1.1 Cookie: PHPSESSID=hunter2value\r\n\r\n",
       "recverror ErrorParse \"parseRequestHead Request command line parse failure: GET /x.php?a=%zz&pass%77ord= "
       "HTTP/1.1\"\n"},
  };
  for (const Unreadable& u : unreadable) {
    EXPECT_EQ(rawExchange(p.port(), u.request).code, 400) << u.request;
    EXPECT_TRUE(p.waitForOutput(u.printed)) << p.output();
  }

  // Waits for the line of the later page; the entry of the earlier one, u=1, is then expected in
  // the same text.
  const std::string timing =
      dir_.readOnceItHolds("logs/info/timing-log.txt", "run getpage for: /main.php?off=1&password=\n");
  EXPECT_NE(timing.find("run getpage for: /main.php?u=1&password=\n"), std::string::npos) << timing;
  EXPECT_NE(timing.find("run getpage for: /main.php?off=1&password=\n"), std::string::npos) << timing;
  // A short pause so that entries still on their way to the other logs are included in the search
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const std::string log : {"http-log", "timing-log", "files-downloaded", "lua-log"}) {
    const std::string text = dir_.read("logs/info/" + log + ".txt");
    EXPECT_EQ(text.find("hunter2value"), std::string::npos) << log << ":\n" << text;
  }
  EXPECT_EQ(p.output().find("hunter2value"), std::string::npos) << p.output();
}

TEST_F(ProxyEndToEnd, LoginOverHttpsPassesOnlyTheCookieAndLoadsState) {
  TestCa ca;
  CertOptions options;
  // The proxy connects to an IP address, so the certificate has to name that address in its own
  // field for the check of the server's identity to succeed.
  options.ip_addresses = {"127.0.0.1"};
  CertAndKey cert = ca.issue("127.0.0.1", options);
  // Declared before the server that uses it: the server gets a raw pointer, and reverse
  // destruction order keeps the context alive until the server is gone.
  SslCtxPtr tls = makeServerContext(cert);
  FakeHttpServer::Options server_options;
  server_options.tls = tls.get();
  FakeHttpServer secure(server_options);
  // Replies with 200 and a cookie but no Location, so the test can tell which parts of the final
  // answer come from the proxy.
  secure.setHandler([](const ReceivedRequest&) {
    return FakeReply{httpReply(200, "OK", "<html>welcome</html>", {{"Set-Cookie", "PHPSESSID=abc123; path=/"}})};
  });
  auto e = env();
  e["QUORVEL_HTTPS_PORT"] = std::to_string(secure.port());
  // The certificate comes from an authority made for this test, which the proxy accepts only when
  // it is pointed to that authority's file.
  e["QUORVEL_CA_FILE"] = ca.caFile();
  proxy_ = std::make_unique<ProxyProcess>(dir_, e);
  ASSERT_TRUE(proxy_->waitUntilServing());
  HttpAnswer a = httpPost(proxy_->port(), "/login.php", "loginname=Tester&password=hunter2value");
  EXPECT_EQ(a.code, 302) << a.raw << proxy_->output();
  // The browser gets a 302 although the HTTPS server said 200, and no Location is made up for it.
  // The welcome page's cookie is passed on.
  EXPECT_EQ(a.head.find("Location:"), std::string::npos) << a.head;
  EXPECT_NE(a.head.find("Set-Cookie: PHPSESSID=abc123; path=/\r\n"), std::string::npos);
  ASSERT_TRUE(secure.waitForRequests(1));
  // The form reaches the HTTPS server with the password intact; the loop at the end checks that
  // neither it nor the cookie value shows up in the output or the logs.
  EXPECT_NE(secure.requests()[0].body.find("password=hunter2value"), std::string::npos);
  ASSERT_TRUE(proxy_->waitForOutput("login.php redirect"));
  std::string out = proxy_->output();
  EXPECT_NE(out.find("Logging in over https..."), std::string::npos);
  // The login also reads the character's state with the new session, which this line in the output
  // reports.
  EXPECT_NE(out.find("  loaded settings: "), std::string::npos) << out;
  for (const std::string& where : {out, proxy_->errors(), dir_.read("logs/info/http-log.txt"),
                                   dir_.read("logs/info/files-downloaded.txt")}) {
    EXPECT_EQ(where.find("hunter2value"), std::string::npos) << where;
    EXPECT_EQ(where.find("abc123"), std::string::npos) << where;
  }
}

}  // namespace
}  // namespace quorvel::testing
