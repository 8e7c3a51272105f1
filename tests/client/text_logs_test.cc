#include "client/text_logs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/memory_logs.h"

namespace quorvel {
namespace {

using namespace std::chrono;

TimePoint at(int h, int m, int s, microseconds extra = microseconds(0)) {
  return sys_days{year{2012} / January / 15} + hours(h) + minutes(m) + seconds(s) + extra;
}

// A context whose log channels are run by the test itself and whose four
// logs keep their lines in memory; the log clock is the test's.
class TextLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ref.log_stuff.log_chan = log_chan;
    ref.log_stuff.main_log_chan = main_chan;
    ref.global_stuff = testing::globalsWithMemoryLogs();
    ConnectionType conn;
    conn.conn_label = "s";
    ref.other_stuff.connection = conn;
    setLogClock([this] { return now; });
  }
  void TearDown() override { setLogClock(nullptr); }

  static void runAll(LogChan& chan) {
    while (auto action = chan.read_for(milliseconds(0))) (*action)();
  }
  std::string lines(LogFile which) {
    runAll(*log_chan);
    runAll(*main_chan);
    switch (which) {
      case LogFile::FilesDownloaded:
        return ref.global().files_downloaded_log->contents();
      case LogFile::Timing:
        return ref.global().timing_log->contents();
      case LogFile::Lua:
        return ref.global().lua_log->contents();
      case LogFile::Http:
        return ref.global().http_log->contents();
    }
    return {};
  }

  std::shared_ptr<LogChan> log_chan = std::make_shared<LogChan>();
  std::shared_ptr<LogChan> main_chan = std::make_shared<LogChan>();
  RefType ref;
  TimePoint now = at(20, 3, 4, milliseconds(500));
};

TEST_F(TextLogsTest, NestedIntervalsIndentByDepthAndKeepOrder) {
  int result = log_time_interval(ref, "outer", [&] {
    now += milliseconds(10);
    log_time_interval(ref, "inner", [&] { now += microseconds(2500); });
    now += milliseconds(1);
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(lines(LogFile::Timing),
            "  [2012-01-15 20:03:04.5 UTC           >] outer\n"
            "  [2012-01-15 20:03:04.51 UTC          :>] inner\n"
            "  [2012-01-15 20:03:04.5125 UTC        :<] inner (    2.5ms)\n"
            "  [2012-01-15 20:03:04.5135 UTC        <] outer (   13.5ms)\n");
  EXPECT_EQ(ref.global().interval_counter.get(), 0);
}

TEST_F(TextLogsTest, FailedIntervalPrintsRestoresDepthAndWritesNoEndLine) {
  now = at(20, 3, 4);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(log_time_interval(ref, "processing: /x", [&]() -> int { throw InternalError("boom"); }),
               InternalError);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "log:processing: /x exception: InternalError \"boom\"\n");
  EXPECT_EQ(ref.global().interval_counter.get(), 0);
  log_time_interval(ref, "next", [] {});
  // A whole second prints without a point, padded to 35 columns.
  EXPECT_EQ(lines(LogFile::Timing),
            "  [2012-01-15 20:03:04 UTC             >] processing: /x\n"
            "  [2012-01-15 20:03:04 UTC             >] next\n"
            "  [2012-01-15 20:03:04 UTC             <] next (    0.0ms)\n");
}

TEST_F(TextLogsTest, TimedActionLinesAreRightAlignedAndNeverCut) {
  struct Case {
    microseconds took;
    const char* line;
  };
  const Case cases[] = {
      {microseconds(40), "[     0.0ms] get_semirare_encounters\n"},
      {microseconds(123456780), "[123456.8ms] get_semirare_encounters\n"},
      {microseconds(1500), "[     1.5ms] get_semirare_encounters\n"},
  };
  for (const Case& c : cases) {
    ref.global().lua_log = TextLog::inMemory();
    const std::string r = log_timed_action(ref, "get_semirare_encounters", [&] {
      now += c.took;
      return std::string("x");
    });
    EXPECT_EQ(r, "x");
    EXPECT_EQ(lines(LogFile::Lua), c.line);
  }
  // A failure passes through and leaves no line.
  ref.global().lua_log = TextLog::inMemory();
  EXPECT_THROW(log_timed_action(ref, "f", []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(lines(LogFile::Lua), "");
}

TEST_F(TextLogsTest, HttpLineGoesOnTheMainChannelWithItsLabel) {
  ref.other_stuff.connection->conn_label = "w";
  log_http_request(ref, "/newchatmessages.php?lasttime=1", at(20, 3, 0), at(20, 3, 0, microseconds(50250)));
  EXPECT_EQ(log_chan->size(), 0u);
  EXPECT_EQ(main_chan->size(), 1u);
  EXPECT_EQ(lines(LogFile::Http),
            "[2012-01-15 20:03:04.5 UTC          ] w [    50.2ms] /newchatmessages.php?lasttime=1\n");
  // A start later than the end gives a negative duration.
  ref.global().http_log = TextLog::inMemory();
  log_http_request(ref, "/a", at(20, 3, 1), at(20, 3, 0));
  EXPECT_EQ(lines(LogFile::Http), "[2012-01-15 20:03:04.5 UTC          ] w [ -1000.0ms] /a\n");
}

TEST_F(TextLogsTest, DiscardedChannelDropsLuaLinesButNotHttpLines) {
  // Chat requests get a discarding log_chan, but HTTP lines still arrive.
  auto discarded = std::make_shared<LogChan>();
  ref.log_stuff.log_chan = discarded;
  ref.other_stuff.connection->conn_label = "w";
  log_timed_action(ref, "lua_fn", [] {});
  log_http_request(ref, "/x", now, now);
  EXPECT_EQ(discarded->size(), 1u);
  EXPECT_EQ(lines(LogFile::Lua), "");
  EXPECT_NE(lines(LogFile::Http).find("] w ["), std::string::npos);
}

TEST_F(TextLogsTest, RetrievedFileLinesEmptyPasswords) {
  log_retrieved_file(ref, showText("proxy:/login.php"), Params{{"loginname", "bob"}, {"password", "hunter2"}});
  log_retrieved_file(ref, "/main.php", std::nullopt);
  log_retrieved_file(ref, "/x.php", Params{});
  EXPECT_EQ(lines(LogFile::FilesDownloaded),
            "\"proxy:/login.php\"  Just [(\"loginname\",\"bob\"),(\"password\",\"\")]\n"
            "/main.php  Nothing\n"
            "/x.php  Just []\n");
}

TEST_F(TextLogsTest, LoginFormKeepsOnlyTheLoginName) {
  const Params form{{"loginname", "bob"}, {"password", "hunter2"}, {"challenge", "c0ffee"}, {"response", "abc"}};
  EXPECT_EQ(formForLog(*Uri::parse("/login.php"), form),
            (Params{{"loginname", "bob"}, {"password", ""}, {"challenge", ""}, {"response", ""}}));
  EXPECT_EQ(formForLog(*Uri::parse("/inv_use.php"), form),
            (Params{{"loginname", "bob"}, {"password", ""}, {"challenge", "c0ffee"}, {"response", "abc"}}));
  log_retrieved_file(ref, "/login.php", form, *Uri::parse("http://game.test/login.php?x=1"));
  EXPECT_EQ(lines(LogFile::FilesDownloaded),
            "/login.php  Just [(\"loginname\",\"bob\"),(\"password\",\"\"),(\"challenge\",\"\"),(\"response\",\"\")]\n");
}

TEST_F(TextLogsTest, TimeUrlLine) {
  log_time_url(ref, "request", *Uri::parse("/main.php?a=1"));
  EXPECT_EQ(lines(LogFile::Timing), "request: /main.php?a=1\n");
}

TEST(UriForLog, EveryQueryPairNamedPasswordKeepsItsNameAndLosesItsValue) {
  const struct {
    std::string uri, logged;
  } cases[] = {
      {"/login.php?loginname=bob&password=hunter2", "/login.php?loginname=bob&password="},
      {"http://game.test/x.php?password=a&b=1&password=c#top", "http://game.test/x.php?password=&b=1&password=#top"},
      // The name as the game reads it: "+" and %XX decoded.
      {"/x.php?pass%77ord=s3cret&%70assword=t", "/x.php?pass%77ord=&%70assword="},
      {"/x.php?password", "/x.php?password"},
      {"/x.php?password=", "/x.php?password="},
      {"/x.php?passwordx=keep&xpassword=keep&password2=keep", "/x.php?passwordx=keep&xpassword=keep&password2=keep"},
      {"/x.php?a=password%3Dnot&=v&&password==x", "/x.php?a=password%3Dnot&=v&&password="},
      {"/x.php", "/x.php"},
      {"/x.php?", "/x.php?"},
      {"http://u:pw@game.test/?password=1", "http://u:...@game.test/?password="},
  };
  for (const auto& c : cases) EXPECT_EQ(show(uriForLog(*Uri::parse(c.uri))), c.logged) << c.uri;
}

TEST_F(TextLogsTest, TimeUrlLineHidesAQueryPassword) {
  log_time_url(ref, "request", *Uri::parse("/main.php?password=hunter2&a=1"));
  EXPECT_EQ(lines(LogFile::Timing), "request: /main.php?password=&a=1\n");
}

TEST_F(TextLogsTest, LogHttpPrintsAndRethrows) {
  EXPECT_EQ(log_http(ref, "HTTP asking: /a", [] { return 3; }), 3);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(log_http_at(ref, 500, "HTTP head", []() -> int { throw UserError("gone"); }), UserError);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "log_http:HTTP head exception: user error (gone)\n");
  EXPECT_EQ(lines(LogFile::Http), "");
}

TEST(ElapsedMs, ExactDifferences) {
  const TimePoint t = at(1, 2, 3);
  EXPECT_DOUBLE_EQ(elapsed_ms(t, t + microseconds(1)), 0.001);
  EXPECT_DOUBLE_EQ(elapsed_ms(t, t + seconds(90)), 90000.0);
  EXPECT_DOUBLE_EQ(elapsed_ms(t + milliseconds(5), t), -5.0);
}

TEST(TextLogFile, AppendsLinesAndTheThreadReportsFailures) {
  char dir[] = "/tmp/quorvel-textlog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/timing-log.txt";
  {
    std::ofstream(path) << "old line\n";
  }
  auto log = TextLog::openForAppend(path);
  auto chan = std::make_shared<LogChan>();
  startLogActionThread(chan);
  ::testing::internal::CaptureStdout();
  chan->write([log] { log->writeLine("first"); });
  chan->write([] { throw InternalError("disk full"); });
  chan->write([log] { log->writeLine("second"); });
  ASSERT_TRUE(drainLogChannel(*chan, seconds(5)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "writelog error: InternalError \"disk full\"\n");
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), "old line\nfirst\nsecond\n");
  try {
    TextLog::openForAppend(std::string(dir) + "/missing/x.txt");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string(dir) + "/missing/x.txt: openFile: No such file or directory");
  }
  log.reset();
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(LogTimeText, PrintsEveryMomentAsShowDoes) {
  const TimePoint base = at(23, 59, 59);
  // Moments in one second, across second, day and year ends, trailing zeros
  // of the fraction, before 1970 and sub-microsecond parts.
  const std::vector<TimePoint> moments = {
      base,
      base + microseconds(1),
      base + microseconds(10),
      base + milliseconds(500),
      base + microseconds(123456),
      base + microseconds(999999),
      base + seconds(1),
      base + seconds(1) + microseconds(250),
      base + nanoseconds(999),
      base + nanoseconds(1500),
      base - seconds(1) + microseconds(5),
      TimePoint(sys_days{year{2012} / December / 31} + hours(23) + minutes(59) + seconds(59) + microseconds(7)),
      TimePoint(sys_days{year{2013} / January / 1}),
      TimePoint(sys_days{year{1969} / December / 31} + hours(23) + minutes(59) + seconds(59) + microseconds(900000)),
      TimePoint(sys_days{year{1969} / December / 31} + hours(23) + minutes(59) + seconds(59) - nanoseconds(1)),
      TimePoint(sys_days{year{1970} / January / 1}),
  };
  // Twice over, so that each moment meets both a cached and a fresh second.
  for (int round = 0; round < 2; ++round) {
    for (const TimePoint& t : moments) EXPECT_EQ(logTimeText(t), show(t)) << show(t);
  }
  EXPECT_EQ(logTimeText(base + microseconds(120)), "2012-01-15 23:59:59.00012 UTC");
}

TEST(TextLogFile, LinesFromManyWritersKeepEachWritersOrder) {
  auto log = TextLog::inMemory();
  auto chan = std::make_shared<LogChan>();
  startLogActionThread(chan);
  constexpr int kWriters = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        chan->write([log, w, i] { log->writeLine(std::to_string(w) + " " + std::to_string(i)); });
        if (i % 50 == 0) std::this_thread::sleep_for(microseconds(200));
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_TRUE(drainLogChannel(*chan, seconds(10)));
  std::istringstream in(log->contents());
  std::vector<int> next(kWriters, 0);
  int w = 0;
  int i = 0;
  int total = 0;
  while (in >> w >> i) {
    ASSERT_EQ(i, next[w]) << "writer " << w;
    ++next[w];
    ++total;
  }
  EXPECT_EQ(total, kWriters * kLines);
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

std::string fileText(const std::string& path) {
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  return content.str();
}

// The log thread gathers the lines of one wake: each file gets one write,
// the lines keep their order, and an action queued between lines (a drain,
// here one that reads the file) sees every line queued before it.
TEST(TextLogFile, EachWakeWritesEachFileOnceAndActionsSeeEarlierLines) {
  char dir[] = "/tmp/quorvel-textlog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string timing = std::string(dir) + "/timing-log.txt";
  const std::string lua = std::string(dir) + "/lua-log.txt";
  RefType ref;
  auto chan = std::make_shared<LogChan>();
  ref.log_stuff.log_chan = chan;
  ref.log_stuff.main_log_chan = chan;
  ref.global_stuff = testing::globalsWithMemoryLogs();
  ref.global().timing_log = TextLog::openForAppend(timing);
  ref.global().lua_log = TextLog::openForAppend(lua);

  std::string expectedTiming;
  std::string expectedLua;
  std::string seenMidway;
  std::string expectedMidway;
  for (int i = 0; i < 200; ++i) {
    log_timing_line(ref, "timing " + std::to_string(i));
    log_line_to_file(ref, LogFile::Lua, "lua " + std::to_string(i));
    expectedTiming += "timing " + std::to_string(i) + "\n";
    expectedLua += "lua " + std::to_string(i) + "\n";
    if (i == 99) {
      chan->write([&seenMidway, timing] { seenMidway = fileText(timing); });
      expectedMidway = expectedTiming;
    }
  }
  // Everything above is queued before the thread starts: one wake takes it.
  startLogActionThread(chan);
  ASSERT_TRUE(drainLogChannel(*chan, seconds(5)));

  EXPECT_EQ(fileText(timing), expectedTiming);
  EXPECT_EQ(fileText(lua), expectedLua);
  EXPECT_EQ(seenMidway, expectedMidway);
  // One write before the reading action, one after it.
  EXPECT_EQ(ref.global().timing_log->writeCalls(), 2u);
  EXPECT_EQ(ref.global().lua_log->writeCalls(), 2u);

  ref.global_stuff.reset();
  std::remove(timing.c_str());
  std::remove(lua.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace quorvel
