// The real quorvel binary under many sessions and many concurrent pages of
// one session, against the fake game server on 127.0.0.1.
#include <dirent.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/fake_game_server.h"
#include "tests/support/proxy_process.h"
#include "tests/support/test_files.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono;

const char* const kPwd = "0123456789abcdef0123456789abcdef";

int entriesIn(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

class SessionLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.copyShippedScripts();
    dir_.markDataFilesFresh();
  }
  ProxyProcess& start(std::map<std::string, std::string> extra = {}, std::vector<std::string> launcher = {}) {
    proxy_ = std::make_unique<ProxyProcess>(dir_, offlineEnv(game_.baseUrl(), extra), std::move(launcher));
    EXPECT_TRUE(proxy_->waitUntilServing()) << proxy_->output() << proxy_->errors();
    return *proxy_;
  }
  int threads() const { return entriesIn("/proc/" + std::to_string(proxy_->pid()) + "/task"); }
  int descriptors() const { return entriesIn("/proc/" + std::to_string(proxy_->pid()) + "/fd"); }

  WorkDir dir_;
  FakeGameServer game_;
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(SessionLoad, IdleSessionsGiveBackTheirThreadsAndSockets) {
  ProxyProcess& p = start({{"QUORVEL_SESSION_IDLE_SECONDS", "2"}});
  EXPECT_EQ(httpGet(p.port(), "/quorvel-test").body, "Quorvel is alive.");
  std::this_thread::sleep_for(milliseconds(500));
  const int threads_before = threads();
  const int fds_before = descriptors();

  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 20; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string cookie = "Cookie: PHPSESSID=idle" + std::to_string(t * 10 + i) + "\r\n";
        if (httpGet(p.port(), "/main.php", cookie).code == 200) ++answered;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), 200);
  EXPECT_GT(threads(), threads_before + 10) << "the sessions should hold threads while in use";

  const auto give_up = steady_clock::now() + seconds(20);
  while ((threads() > threads_before + 10 || descriptors() > fds_before + 10) && steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_LE(threads(), threads_before + 10);
  EXPECT_LE(descriptors(), fds_before + 10);
  // A released session is served as before.
  EXPECT_EQ(httpGet(p.port(), "/main.php", "Cookie: PHPSESSID=idle7\r\n").code, 200);
}

TEST_F(SessionLoad, PastTheCapAnIdleSessionIsDroppedAndComesBackFromTheDatabase) {
  // The printer's Lua state counts its pages: a kept state goes on counting,
  // a fresh one starts again at 1.
  dir_.write("scripts/printer.lua",
             "local pages = 0\n"
             "return function(input)\n"
             "  pages = pages + 1\n"
             "  return input.text .. '<n>' .. pages .. '</n><mark>' .. get_state('character', 'mark') .. '</mark>'\n"
             "end\n");
  ProxyProcess& p = start({{"QUORVEL_MAX_SESSIONS", "1"}, {"QUORVEL_SESSION_IDLE_SECONDS", "1"}});
  const std::string cookie = "Cookie: PHPSESSID=abc123\r\n";
  auto tail = [&](const std::string& target, const std::string& with) {
    std::string body = httpGet(p.port(), target, with).body;
    std::size_t at = body.find("<n>");
    return at == std::string::npos ? body : body.substr(at);
  };
  EXPECT_EQ(tail("/main.php", cookie), "<n>1</n><mark></mark>");
  ASSERT_EQ(httpGet(p.port(), "/custom-settings?pwd=" + std::string(kPwd) +
                                  "&action=set+state&stateset=character&name=mark&value=kept",
                    cookie)
                .body.substr(0, 11),
            "Empty page.");
  EXPECT_EQ(tail("/main.php", cookie), "<n>3</n><mark>kept</mark>");
  // Another session while this one is recent: the cap is exceeded, nothing
  // is dropped.
  httpGet(p.port(), "/main.php", "Cookie: PHPSESSID=other1\r\n");
  EXPECT_EQ(tail("/main.php", cookie), "<n>4</n><mark>kept</mark>");
  // Once both are idle, a newcomer drops them; the next request of the first
  // makes a fresh session that loads its state from the database.
  std::this_thread::sleep_for(milliseconds(1300));
  httpGet(p.port(), "/main.php", "Cookie: PHPSESSID=other2\r\n");
  EXPECT_EQ(tail("/main.php", cookie), "<n>1</n><mark>kept</mark>");
}

// Many characters played through one proxy under a low descriptor limit,
// ten sessions at a time (each session's game connection holds its
// descriptors until the session goes idle): the characters' databases must
// neither crowd out the player's own page nor stay open once idle.
TEST_F(SessionLoad, ManyCharactersLeaveDescriptorsForThePlayerAndCloseTheirDatabasesWhenIdle) {
  constexpr int kSessions = 10, kRounds = 20;
  auto sessionOf = [](int s) { return "many" + std::to_string(100 + s); };
  auto characterOf = [](int round, int s) { return "Char" + std::to_string(1000 + round * kSessions + s); };
  const int kLimit = 128;
  ProxyProcess& p =
      start({{"QUORVEL_SESSION_IDLE_SECONDS", "1"}}, {"prlimit", "--nofile=" + std::to_string(kLimit), "--"});
  const char* const player = "Cookie: PHPSESSID=abc123\r\n";
  ASSERT_EQ(httpGet(p.port(), "/main.php", player).code, 200);
  std::this_thread::sleep_for(milliseconds(200));
  const int threads_before = threads();
  const int fds_before = descriptors();

  // The most descriptors held at once, sampled until it goes.
  struct Sampler {
    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread thread;
    ~Sampler() { stop(); }
    void stop() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } sampler;
  sampler.thread = std::thread([&] {
    while (!sampler.done) {
      sampler.most = std::max(sampler.most.load(), descriptors());
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  std::atomic<int> answered{0};
  for (int round = 0; round < kRounds; ++round) {
    // Each session's next page finds another character logged in on it.
    for (int s = 0; s < kSessions; ++s)
      game_.addCharacter(sessionOf(s), characterOf(round, s), 1, 1, 10, "00112233445566778899aabbccddeeff");
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&, t] {
        for (int s = t; s < kSessions; s += 4) {
          try {
            if (httpGet(p.port(), "/main.php", "Cookie: PHPSESSID=" + sessionOf(s) + "\r\n").code == 200) ++answered;
          } catch (const std::exception& e) {
            ADD_FAILURE() << sessionOf(s) << ": " << e.what();
          }
        }
      });
    }
    for (auto& c : clients) c.join();
  }
  EXPECT_EQ(answered.load(), kSessions * kRounds);
  HttpAnswer page = httpGet(p.port(), "/main.php?after=1", player);
  sampler.stop();
  EXPECT_EQ(page.code, 200) << page.raw;
  EXPECT_NE(page.body.find("page /main.php"), std::string::npos) << page.raw;
  EXPECT_LT(sampler.most.load(), kLimit - 8) << "descriptors held at the busiest";
  EXPECT_EQ(p.output().find("Too many open files"), std::string::npos) << p.output();

  // Idle: every character's databases closed within the idle time and a
  // margin; their threads end too (a finished thread waits 10 s for a new task).
  const auto idle_from = steady_clock::now();
  while (descriptors() > fds_before + 2 && steady_clock::now() < idle_from + seconds(5))
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_LE(descriptors(), fds_before + 2);
  EXPECT_LT(steady_clock::now() - idle_from, seconds(3));
  while (threads() > threads_before + 2 && steady_clock::now() < idle_from + seconds(16))
    std::this_thread::sleep_for(milliseconds(100));
  EXPECT_LE(threads(), threads_before + 2);
  // Each character's row is in its log, which is one file again.
  for (int c : {0, kSessions * kRounds / 2 + 3, kSessions * kRounds - 1}) {
    const std::string db = dir_.path() + "/data/logs/raw/" + characterOf(c / kSessions, c % kSessions) +
                           "-2.ascension-log.sqlite3";
    EXPECT_EQ(runCommand("sqlite3 '" + db + "' 'SELECT count(*) FROM pageloads;' 2>&1"), "1\n") << db;
    EXPECT_FALSE(std::filesystem::exists(db + "-wal")) << db;
  }
  // A character that comes back is served from its databases again.
  EXPECT_EQ(httpGet(p.port(), "/main.php?again=1", "Cookie: PHPSESSID=" + sessionOf(3) + "\r\n").code, 200);
}

TEST_F(SessionLoad, EveryPageOfManyConcurrentClientsGetsItsPageloadRow) {
  game_.setPage("/main.php", "<html>main</html>");
  ProxyProcess& p = start();
  const char* const cookie = "Cookie: PHPSESSID=abc123\r\n";
  ASSERT_EQ(httpGet(p.port(), "/main.php?warm=1", cookie).code, 200);
  // 250 pages a client keep the run under a minute with sanitizers;
  // QUORVEL_TEST_STRESS_PAGES asks for the long run (1000).
  const char* pages_setting = std::getenv("QUORVEL_TEST_STRESS_PAGES");
  const int kClients = 16, kPages = pages_setting ? std::atoi(pages_setting) : 250;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPages; ++i) {
        HttpAnswer a = httpGet(p.port(), "/main.php?c=" + std::to_string(c) + "&i=" + std::to_string(i), cookie);
        if (a.body == "<html>main</html>") ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kPages);
  const std::string query = "SELECT count(*) FROM pageloads WHERE requestedurl LIKE '/main.php?c=%';";
  const std::string db = "'" + dir_.path() + "/data/logs/raw/Tester-5.ascension-log.sqlite3'";
  std::string rows;
  for (int i = 0; i < 200; ++i) {
    rows = runCommand("sqlite3 " + db + " \"" + query + "\" 2>&1");
    if (rows == std::to_string(kClients * kPages) + "\n") break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(rows, std::to_string(kClients * kPages) + "\n");
  EXPECT_EQ(p.output().find("Error getting after-page-load status"), std::string::npos);
  EXPECT_EQ(p.errors().find("Error getting after-page-load status"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing
