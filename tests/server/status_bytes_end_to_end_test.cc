// The real binary against a fake game server whose character name is not
// UTF-8: the status is bytes, so every page still passes the state check.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/fake_game_server.h"
#include "tests/support/proxy_process.h"

namespace quorvel::testing {
namespace {

TEST(StatusBytesEndToEnd, ANameThatIsNotUtf8PassesTheStateCheckUnchanged) {
  WorkDir dir;
  dir.copyShippedScripts();
  dir.markDataFilesFresh();
  dir.write("scripts/process-page.lua",
            "return function(input) return input.text .. '[' .. get_status_info().name .. ']' end\n");
  FakeGameServer game;
  game.setCharacter("T\xE9\xFF" "ster", 4, 2, 100, "0123456789abcdef0123456789abcdef");
  game.setPage("/main.php", "<html>main</html>");
  ProxyProcess proxy(dir, offlineEnv(game.baseUrl()));
  ASSERT_TRUE(proxy.waitUntilServing()) << proxy.output() << proxy.errors();
  for (const char* path : {"/main.php?x=1", "/main.php?x=2"}) {
    HttpAnswer answer = httpGet(proxy.port(), path, "Cookie: PHPSESSID=abc123\r\n");
    EXPECT_EQ(answer.body, "<html>main</html>[T\xE9\xFF" "ster]") << path << "\n" << proxy.output();
  }
  // The page-load log is named after the name's bytes, encoded.
  bool found = false;
  for (int i = 0; i < 100 && !found; ++i) {
    found = dir.exists("data/logs/raw/T%E9%FFster-5.ascension-log.sqlite3");
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(found) << proxy.output();
}

}  // namespace
}  // namespace quorvel::testing
