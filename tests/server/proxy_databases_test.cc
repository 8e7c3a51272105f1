// The real quorvel binary's databases while a player reads them, under a
// burst of pages, when a write is refused, and after a kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/fake_game_server.h"
#include "tests/support/other_connections.h"
#include "tests/support/proxy_process.h"
#include "tests/support/test_files.h"

namespace quorvel::testing {
namespace {

const char* const kCookie = "Cookie: PHPSESSID=abc123\r\n";
const char* const kPwd = "0123456789abcdef0123456789abcdef";

class ProxyDatabases : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.copyShippedScripts();
    if (show_shutdown_key_)
      dir_.write("scripts/printer.lua",
                 "return function(input) return input.text .. '<key>' .. get_shutdown_secret_key() .. '</key>' end\n");
    dir_.markDataFilesFresh();
    proxy_ = std::make_unique<ProxyProcess>(
        dir_, offlineEnv(game_.baseUrl(), {{"QUORVEL_LOG_SERVICE_URL", "http://127.0.0.1:1"}}));
    ASSERT_TRUE(proxy_->waitUntilServing()) << proxy_->output() << proxy_->errors();
  }

  std::string logPath() const { return dir_.path() + "/data/logs/raw/Tester-5.ascension-log.sqlite3"; }
  std::string statePath() const { return dir_.path() + "/data/state/character-Tester.state.sqlite3"; }
  static std::string sql(const std::string& path, const std::string& query) {
    // The proxy may be writing at that moment: wait for it as a player's
    // sqlite3 session would, rather than fail with "database is locked".
    return runCommand("sqlite3 -cmd '.timeout 5000' '" + path + "' \"" + query + "\" 2>&1");
  }
  // Waits until `query` on `path` gives `expected` (at most `limit`).
  static std::string waitFor(const std::string& path, const std::string& query, const std::string& expected,
                             std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
      got = sql(path, query);
      if (got == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  }
  std::string setting(const std::string& name, const std::string& value) {
    return "/custom-settings?pwd=" + std::string(kPwd) + "&action=set+state&stateset=character&name=" + name +
           "&value=" + value;
  }

  // Loads `pages` pages (numbered from `first`) and waits until the log
  // holds `expected` rows; the shutdown key when the printer shows it.
  std::string loadPages(int first, int pages, int expected) {
    std::string key;
    for (int i = first; i < first + pages; ++i) {
      HttpAnswer page = httpGet(proxy_->port(), "/main.php?n=" + std::to_string(i), kCookie);
      EXPECT_EQ(page.code, 200);
      const auto at = page.body.find("<key>");
      if (at != std::string::npos) key = page.body.substr(at + 5, 32);
    }
    EXPECT_EQ(waitFor(logPath(), "SELECT count(*) FROM pageloads;", std::to_string(expected) + "\n"),
              std::to_string(expected) + "\n");
    return key;
  }

  // The current ascension's log chosen on the log page while the proxy
  // writes it, then read (opened and closed) by a player's sqlite3.
  std::string parseTheLogInUseThenReadIt() {
    loadPages(0, 10, 10);
    const HttpAnswer parsed = httpGet(proxy_->port(), "/custom-logs?which=Tester-5&pwd=" + std::string(kPwd), kCookie);
    EXPECT_EQ(parsed.code, 200);
    EXPECT_EQ(sql(logPath(), "SELECT count(*) FROM pageloads;"), "10\n");
    EXPECT_TRUE(std::filesystem::exists(logPath() + "-wal")) << "a reader removed the -wal of the log in use";
    return loadPages(10, 10, 20);
  }

  WorkDir dir_;
  FakeGameServer game_;
  std::unique_ptr<ProxyProcess> proxy_;
  bool show_shutdown_key_ = false;
};

TEST_F(ProxyDatabases, TheLogInUseParsedAndReadKeepsEveryRowThroughAKill) {
  parseTheLogInUseThenReadIt();
  ASSERT_EQ(::kill(proxy_->pid(), SIGKILL), 0);
  proxy_->waitForExit();
  EXPECT_EQ(sql(logPath(), "SELECT count(*) FROM pageloads;"), "20\n");
  EXPECT_EQ(sql(logPath(), "PRAGMA integrity_check;"), "ok\n");
}

class ProxyDatabasesStopped : public ProxyDatabases {
 protected:
  void SetUp() override {
    show_shutdown_key_ = true;
    ProxyDatabases::SetUp();
  }
};

TEST_F(ProxyDatabasesStopped, TheLogInUseParsedAndReadKeepsEveryRowThroughACleanStop) {
  const std::string key = parseTheLogInUseThenReadIt();
  ASSERT_EQ(httpGet(proxy_->port(), "/quorvel-shutdown?secretkey=" + key).code, 200);
  ASSERT_EQ(proxy_->waitForExit(), 0) << proxy_->output();
  EXPECT_EQ(sql(logPath(), "SELECT count(*) FROM pageloads;"), "20\n");
}

// After a clean stop no connection is left: each database is one file that
// holds every table and row without its -wal.
TEST_F(ProxyDatabasesStopped, AfterACleanStopEachDatabaseIsOneFile) {
  std::string key;
  for (int i = 0; i < 30; ++i) {
    HttpAnswer page = httpGet(proxy_->port(), "/main.php?n=" + std::to_string(i), kCookie);
    ASSERT_EQ(page.code, 200);
    const auto at = page.body.find("<key>");
    ASSERT_NE(at, std::string::npos) << page.body;
    key = page.body.substr(at + 5, 32);
  }
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(httpGet(proxy_->port(), setting("test+stop+" + std::to_string(i), "v"), kCookie).body.rfind("Empty page.", 0),
              0u);
  ASSERT_EQ(httpGet(proxy_->port(), "/quorvel-shutdown?secretkey=" + key).code, 200);
  ASSERT_EQ(proxy_->waitForExit(), 0) << proxy_->output();
  struct Case {
    std::string path;
    std::string query;
    std::string expected;
  };
  const Case cases[] = {
      {logPath(), "SELECT count(*) FROM pageloads;", "30\n"},
      {statePath(), "SELECT count(*) FROM character WHERE name LIKE 'test stop %';", "5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(std::filesystem::exists(c.path + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(c.path + "-shm"));
    const std::string alone = dir_.path() + "/alone.sqlite3";
    std::filesystem::copy_file(c.path, alone, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(sql(alone, c.query), c.expected);
    std::filesystem::remove(alone);
  }
}

TEST_F(ProxyDatabases, ReadersInOtherProcessesLoseNoRowAndNoSetting) {
  ASSERT_EQ(httpGet(proxy_->port(), "/main.php?first", kCookie).code, 200);
  ASSERT_EQ(httpGet(proxy_->port(), setting("test+setting+first", "1"), kCookie).body, "Empty page.");
  ASSERT_EQ(waitFor(logPath(), "SELECT count(*) FROM pageloads;", "1\n"), "1\n");
  HeldTransaction log_reader(logPath(), "BEGIN; SELECT count(*) FROM pageloads;");
  HeldTransaction state_reader(statePath(), "BEGIN; SELECT count(*) FROM character;");

  const int pages = 200;
  for (int i = 0; i < pages; ++i) {
    // Appended piece by piece: g++ 12 warns (-Wrestrict, a false positive) on
    // a chain of temporaries that starts with a literal.
    const std::string number = std::to_string(i);
    std::string page = "/main.php?n=";
    page += number;
    EXPECT_EQ(httpGet(proxy_->port(), page, kCookie).code, 200);
    if (i % 10 == 0) {
      std::string name = "test+setting+";
      name += number;
      std::string value = "v";
      value += number;
      EXPECT_EQ(httpGet(proxy_->port(), setting(name, value), kCookie).body, "Empty page.");
    }
  }
  // One row per page; the settings page writes none.
  long long rows = 0;
  for (int i = 0; i < 400 && rows != 1 + pages; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rows = std::stoll(sql(logPath(), "SELECT count(*) FROM pageloads;"));
  }
  EXPECT_EQ(rows, 1 + pages) << proxy_->errors();
  EXPECT_EQ(proxy_->errors().find("Error getting after-page-load status"), std::string::npos);
  EXPECT_EQ(sql(statePath(), "SELECT count(*) FROM character WHERE name LIKE 'test setting %';"),
            std::to_string(1 + pages / 10) + "\n");
  EXPECT_EQ(sql(statePath(), "SELECT value FROM character WHERE name = 'test setting 190';"), "v190\n");
  EXPECT_EQ(proxy_->output().find("locked"), std::string::npos) << proxy_->output();
  EXPECT_EQ(log_reader.output(), "1\n");
}

// Another process holds the write lock of both databases for three seconds
// (less than the busy timeout): a login that stores the server's state copy
// and the pages loaded meanwhile wait for it, and all of it is stored.
TEST_F(ProxyDatabases, ALoginAndPagesUnderAnotherProcessesWriteLockAreStored) {
  ASSERT_EQ(httpGet(proxy_->port(), "/main.php?first", kCookie).code, 200);
  ASSERT_EQ(httpGet(proxy_->port(), setting("test+before", "1"), kCookie).body, "Empty page.");
  ASSERT_EQ(waitFor(logPath(), "SELECT count(*) FROM pageloads;", "1\n"), "1\n");
  game_.setActionBar(R"({"pages":[],"quorvel state":{}})");
  auto state_lock = std::make_unique<HeldTransaction>(statePath(), "BEGIN IMMEDIATE; SELECT 1;");
  auto log_lock = std::make_unique<HeldTransaction>(logPath(), "BEGIN IMMEDIATE; SELECT 1;");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state_lock.reset();
    log_lock.reset();
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(httpGet(proxy_->port(), "/main.php?n=" + std::to_string(i), kCookie).code, 200);
  const HttpAnswer login = httpPost(proxy_->port(), "/login.php", "loginname=Tester&password=");
  release.join();
  EXPECT_EQ(login.code, 302) << login.body;
  EXPECT_EQ(waitFor(logPath(), "SELECT count(*) FROM pageloads;", "6\n"), "6\n");
  EXPECT_TRUE(proxy_->waitForOutput("storing loaded settings.")) << proxy_->output();
  EXPECT_EQ(proxy_->output().find("locked"), std::string::npos) << proxy_->output();
}

// The databases removed under the running proxy: the next setting and page
// go into new files at the same paths, and the proxy says so.
TEST_F(ProxyDatabases, DatabasesRemovedUnderTheProxyAreMadeAgain) {
  ASSERT_EQ(httpGet(proxy_->port(), "/main.php?first", kCookie).code, 200);
  ASSERT_EQ(httpGet(proxy_->port(), setting("test+before", "1"), kCookie).body, "Empty page.");
  ASSERT_EQ(waitFor(logPath(), "SELECT count(*) FROM pageloads;", "1\n"), "1\n");
  for (const std::string& path : {logPath(), statePath()})
    for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(path + side);
  EXPECT_EQ(httpGet(proxy_->port(), setting("test+after", "2"), kCookie).body, "Empty page.");
  EXPECT_EQ(httpGet(proxy_->port(), "/main.php?second", kCookie).code, 200);
  EXPECT_EQ(sql(statePath(), "SELECT group_concat(name) FROM character WHERE name LIKE 'test %';"), "test after\n");
  EXPECT_EQ(waitFor(logPath(), "SELECT count(*) FROM pageloads;", "1\n"), "1\n");
  for (const char* file : {"character-Tester.state.sqlite3", "Tester-5.ascension-log.sqlite3"})
    EXPECT_NE(proxy_->output().find(std::string("database file ") + file + " was removed; opening it again\n"),
              std::string::npos)
        << proxy_->output();
}

// The files under `needle` that process `pid` has open.
std::vector<std::string> openFilesOf(int pid, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.find(needle) != std::string::npos) out.push_back(target);
  }
  return out;
}

// An ascension during the run, then a login: the finished log, still open
// in the proxy, is closed before it is compressed, with every row and no
// error from a thread that held it.
TEST_F(ProxyDatabases, ALogFinishedDuringTheRunIsClosedAndCompressedWhole) {
  loadPages(0, 10, 10);
  game_.setCharacter("Tester", 5, 1, 200, kPwd);  // ascension 6 now
  EXPECT_EQ(httpGet(proxy_->port(), "/main.php?new", kCookie).code, 200);
  EXPECT_EQ(httpPost(proxy_->port(), "/login.php", "loginname=Tester&password=").code, 302);
  ASSERT_TRUE(proxy_->waitForOutput("compression ok, removing file ")) << proxy_->output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a checkpoint thread's tick
  EXPECT_EQ(openFilesOf(proxy_->pid(), "Tester-5.ascension-log"), std::vector<std::string>{});
  const std::string out = proxy_->output();
  EXPECT_EQ(out.find("db exception"), std::string::npos) << out;
  EXPECT_EQ(out.find("database action failed"), std::string::npos) << out;
  const std::string back = dir_.path() + "/back.sqlite3";
  runCommand("bunzip2 -c '" + logPath() + ".bz2' > '" + back + "'");
  EXPECT_EQ(sql(back, "SELECT count(*) FROM pageloads;"), "10\n");
  EXPECT_FALSE(std::filesystem::exists(logPath()));
}

TEST_F(ProxyDatabases, ASettingThatCannotBeStoredSaysSo) {
  ASSERT_EQ(httpGet(proxy_->port(), setting("test+a", "1"), kCookie).body, "Empty page.");
  sql(statePath(),
      "CREATE TRIGGER refuse BEFORE INSERT ON character WHEN NEW.name = 'test b' BEGIN SELECT RAISE(ABORT, 'refused "
      "by test'); END;");
  HttpAnswer refused = httpGet(proxy_->port(), setting("test+b", "2"), kCookie);
  EXPECT_EQ(refused.code, 500);
  EXPECT_EQ(refused.body, "Error: the setting could not be saved: refused by test");
  EXPECT_EQ(sql(statePath(), "SELECT count(*) FROM character WHERE name = 'test b';"), "0\n");
  // Other settings still go in.
  EXPECT_EQ(httpGet(proxy_->port(), setting("test+c", "3"), kCookie).body, "Empty page.");
  EXPECT_EQ(sql(statePath(), "SELECT value FROM character WHERE name = 'test c';"), "3\n");
}

TEST_F(ProxyDatabases, KillDuringABurstLosesAtMostTheLastSecondOfRows) {
  ASSERT_EQ(httpGet(proxy_->port(), "/main.php?first", kCookie).code, 200);
  ASSERT_EQ(waitFor(logPath(), "SELECT count(*) FROM pageloads;", "1\n"), "1\n");
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> answered;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; !stop; ++i) {
        HttpAnswer a;
        try {
          a = httpGet(proxy_->port(), "/main.php?c=" + std::to_string(c) + "&i=" + std::to_string(i), kCookie);
        } catch (const std::exception&) {
          continue;  // the proxy is gone
        }
        if (a.code != 200) continue;
        std::lock_guard<std::mutex> lock(mutex);
        answered.push_back(std::chrono::steady_clock::now());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(proxy_->pid(), SIGKILL), 0);
  proxy_->waitForExit();
  stop = true;
  for (auto& t : clients) t.join();

  std::size_t settled = 1;  // the first page
  for (auto when : answered)
    if (when < killed - std::chrono::seconds(1)) ++settled;
  ASSERT_GT(settled, 20u) << "too few pages to tell";
  EXPECT_EQ(sql(logPath(), "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(sql(statePath(), "PRAGMA integrity_check;"), "ok\n");
  const long long rows = std::stoll(sql(logPath(), "SELECT count(*) FROM pageloads;"));
  EXPECT_GE(rows, static_cast<long long>(settled)) << answered.size() << " pages answered";
  // Each client may have had one page logged whose answer the kill cut off.
  EXPECT_LE(rows, static_cast<long long>(answered.size()) + 1 + 4);
}

}  // namespace
}  // namespace quorvel::testing
