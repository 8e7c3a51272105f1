#include "logtools/finished_logs.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "persistence/character_db.h"
#include "persistence/db_query.h"
#include "tests/support/ascension_log_fixture.h"
#include "tests/support/other_connections.h"
#include "tests/support/script_test_env.h"
#include "tests/support/state_test_env.h"
#include "tests/support/test_files.h"

namespace quorvel {
namespace {

using testing::bunzip2Bytes;
using testing::bzip2Bytes;
using testing::LogToolsEnv;
using testing::openFilesUnder;
using testing::pathExists;
using testing::readBytes;
using testing::StdoutCapture;
using testing::writeBytes;

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(engine() & 0xff);
  return bytes;
}

std::size_t chunksOf(std::size_t size, std::size_t chunk) { return (size + chunk - 1) / chunk; }

class FinishedLogs : public ::testing::Test {
 protected:
  std::string log(int n) const { return env_.logPath("Bob-" + std::to_string(n) + ".ascension-log.sqlite3"); }
  std::string logFor(const std::string& name, int n) const {
    return env_.logPath(name + "-" + std::to_string(n) + ".ascension-log.sqlite3");
  }
  static std::vector<std::string> okLines(const std::string& path) {
    return {"compressing " + path, "compressed " + path, "compression ok, removing file " + path};
  }

  LogToolsEnv env_;
  int pauses_ = 0;
  Pause count_ = [this] { ++pauses_; };
};

TEST_F(FinishedLogs, PaceChunksPausesAfterEachChunk) {
  std::vector<std::string> events;
  int produced = 0;
  ChunkSource three = [&]() -> std::optional<std::string> {
    if (produced == 3) return std::nullopt;
    events.push_back("take " + std::to_string(++produced));
    return std::string(static_cast<std::size_t>(produced), 'x');
  };
  const auto chunks = pace_chunks(three, [&] { events.push_back("pause"); });
  EXPECT_EQ(chunks, (std::vector<std::string>{"x", "xx", "xxx"}));
  EXPECT_EQ(events, (std::vector<std::string>{"take 1", "pause", "take 2", "pause", "take 3", "pause"}));

  int pauses = 0;
  EXPECT_TRUE(pace_chunks([] { return std::optional<std::string>(); }, [&] { ++pauses; }).empty());
  EXPECT_EQ(pauses, 0);
}

TEST_F(FinishedLogs, NothingBeforeTheSecondAscension) {
  writeBytes(log(1), "log one");
  for (std::int64_t current : {1, 0, -3}) {
    StdoutCapture capture;
    compress_finished_logs("Bob", current, count_);
    EXPECT_EQ(capture.take(), "");
  }
  EXPECT_EQ(pauses_, 0);
  EXPECT_EQ(env_.logDirectoryNames(), (std::vector<std::string>{"Bob-1.ascension-log.sqlite3"}));
}

TEST_F(FinishedLogs, CompressesEarlierLogsThatExistAndLeavesTheCurrentOne) {
  testing::writeLogDb(log(1), testing::standardRows());
  const std::string one = readBytes(log(1));
  writeBytes(log(3), "");  // an empty log is still a log
  writeBytes(log(4), "current");
  writeBytes(logFor("Amy", 2), "someone else");

  StdoutCapture capture;
  compress_finished_logs("Bob", 4, count_);
  std::vector<std::string> expected = okLines(log(1));
  for (const std::string& line : okLines(log(3))) expected.push_back(line);
  EXPECT_EQ(testing::splitLines(capture.take()), expected);

  EXPECT_EQ(env_.logDirectoryNames(),
            (std::vector<std::string>{"Amy-2.ascension-log.sqlite3", "Bob-1.ascension-log.sqlite3.bz2",
                                      "Bob-3.ascension-log.sqlite3.bz2", "Bob-4.ascension-log.sqlite3"}));
  EXPECT_EQ(bunzip2Bytes(readBytes(log(1) + ".bz2")), one);
  EXPECT_EQ(bunzip2Bytes(readBytes(log(3) + ".bz2")), "");
  EXPECT_EQ(readBytes(log(4)), "current");

  // A second run finds nothing left to do.
  StdoutCapture again;
  compress_finished_logs("Bob", 4, count_);
  EXPECT_EQ(again.take(), "");
}

TEST_F(FinishedLogs, CompressedFileIsBzip2BlockSizeNineAndPacedPerChunk) {
  const std::string data = randomBytes(100000, 1);  // barely compressible: several chunks
  writeBytes(log(1), data);
  const std::string reference = bzip2Bytes(data);
  StdoutCapture capture;
  compress_log_file(log(1), count_);
  capture.take();
  const std::string written = readBytes(log(1) + ".bz2");
  EXPECT_EQ(written.substr(0, 4), "BZh9");
  EXPECT_EQ(written, reference);
  EXPECT_EQ(static_cast<std::size_t>(pauses_),
            chunksOf(written.size(), kCompressedChunkBytes) + chunksOf(written.size(), kFileChunkBytes));
  struct stat st;
  ASSERT_EQ(::stat((log(1) + ".bz2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The program keeps its logs in WAL mode, so the rows of a log may sit in
// its "-wal" file, and a log that was last closed cleanly is still marked
// as WAL in its header.
TEST_F(FinishedLogs, WalLogIsCompressedWithEveryRowAndReadsBackWithoutSideFiles) {
  struct Case {
    const char* label;
    bool still_open;  // rows only in the -wal, the writing connection still open
  };
  for (const Case c : {Case{"rows in the -wal", true}, Case{"closed cleanly", false}}) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(env_.log_dir);
    std::filesystem::create_directories(env_.log_dir);
    testing::OpenWalLog writer(log(1));
    writer.addRows(700, 3000);
    if (!c.still_open) writer.close();

    StdoutCapture capture;
    compress_finished_logs("Bob", 2, count_);
    EXPECT_EQ(testing::splitLines(capture.take()), okLines(log(1)));
    writer.close();
    EXPECT_EQ(env_.logDirectoryNames(), std::vector<std::string>{"Bob-1.ascension-log.sqlite3.bz2"});

    const std::string back = env_.root + "decompressed.sqlite3";
    writeBytes(back, bunzip2Bytes(readBytes(log(1) + ".bz2")));
    const testing::ReadOnlyLook look = testing::lookReadOnly(back);
    EXPECT_EQ(look.rows_and_check, "700|ok");
    EXPECT_FALSE(look.side_files);
  }
}

TEST_F(FinishedLogs, LeftoverCompressedFileIsReportedAndBothStay) {
  writeBytes(log(2), "the log");
  writeBytes(log(2) + ".bz2", "an old leftover");
  StdoutCapture capture;
  compress_finished_logs("Bob", 3, count_);
  EXPECT_EQ(capture.take(), "Error: \"" + log(2) + ".bz2\" already exists.\n");
  EXPECT_EQ(readBytes(log(2)), "the log");
  EXPECT_EQ(readBytes(log(2) + ".bz2"), "an old leftover");
}

// The log changes after it was compressed, so the copy no longer gives it
// back: the copy is discarded and the log is kept.
TEST_F(FinishedLogs, CopyThatDiffersFromTheLogIsDiscarded) {
  writeBytes(log(1), randomBytes(1000, 2));
  const std::size_t compression_chunks = chunksOf(bzip2Bytes(readBytes(log(1))).size(), kCompressedChunkBytes);
  int calls = 0;
  StdoutCapture capture;
  compress_log_file(log(1), [&] {
    if (++calls == static_cast<int>(compression_chunks) + 1) writeBytes(log(1), readBytes(log(1)) + "x");
  });
  EXPECT_EQ(testing::splitLines(capture.take()),
            (std::vector<std::string>{"compressing " + log(1), "compressed " + log(1),
                                      "Error: compressed file is different from the original."}));
  EXPECT_EQ(env_.logDirectoryNames(), (std::vector<std::string>{"Bob-1.ascension-log.sqlite3"}));
}

TEST_F(FinishedLogs, FirstFailureEndsTheRun) {
  ASSERT_EQ(::mkdir(log(1).c_str(), 0700), 0);  // cannot be read as a file
  writeBytes(log(2), "log two");
  StdoutCapture capture;
  EXPECT_THROW(compress_finished_logs("Bob", 3, count_), std::system_error);
  EXPECT_EQ(capture.take(), "compressing " + log(1) + "\n");
  EXPECT_EQ(env_.logDirectoryNames(),
            (std::vector<std::string>{"Bob-1.ascension-log.sqlite3", "Bob-2.ascension-log.sqlite3"}));
}

TEST_F(FinishedLogs, CharacterNamesGoThroughTheFileNameEncoder) {
  writeBytes(logFor("Bob%27s", 1), "quoted");
  StdoutCapture capture;
  compress_finished_logs("Bob's", 2, count_);
  EXPECT_EQ(testing::splitLines(capture.take()), okLines(logFor("Bob%27s", 1)));
  EXPECT_EQ(bunzip2Bytes(readBytes(logFor("Bob%27s", 1) + ".bz2")), "quoted");
}

TEST_F(FinishedLogs, ConcurrentRunsTakeTurns) {
  for (int n = 1; n <= 3; ++n) writeBytes(log(n), randomBytes(5000, static_cast<unsigned>(n)));
  StdoutCapture capture;
  std::thread first([] { compress_finished_logs("Bob", 4, [] {}); });
  std::thread second([] { compress_finished_logs("Bob", 4, [] {}); });
  first.join();
  second.join();
  const std::vector<std::string> lines = testing::splitLines(capture.take());
  EXPECT_EQ(lines.size(), 9u);
  for (const std::string& line : lines) EXPECT_EQ(line.find("Error"), std::string::npos) << line;
  EXPECT_EQ(env_.logDirectoryNames(),
            (std::vector<std::string>{"Bob-1.ascension-log.sqlite3.bz2", "Bob-2.ascension-log.sqlite3.bz2",
                                      "Bob-3.ascension-log.sqlite3.bz2"}));
}

// A child process compresses the log and is killed at its `kill_at`-th
// pause; the log must be intact and no .bz2 under its final name.
class InterruptedCompression : public FinishedLogs, public ::testing::WithParamInterface<const char*> {};

TEST_P(InterruptedCompression, KilledRunLeavesTheLogIntact) {
  const std::string data = randomBytes(100000, 3);
  writeBytes(log(1), data);
  const std::size_t compression_chunks = chunksOf(bzip2Bytes(data).size(), kCompressedChunkBytes);
  const bool while_checking = std::string(GetParam()) == "checking";
  const std::size_t kill_at = while_checking ? compression_chunks + 1 : 2;

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(stdout);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    std::size_t calls = 0;
    compress_log_file(log(1), [&] {
      if (++calls == kill_at) {
        (void)!::write(ready[1], "k", 1);
        while (true) ::pause();
      }
    });
    ::_exit(0);
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  const bool reached = ::poll(&p, 1, 20000) == 1;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_TRUE(reached);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(readBytes(log(1)), data);
  EXPECT_FALSE(pathExists(log(1) + ".bz2"));
  std::size_t partials = 0;
  for (const std::string& name : env_.logDirectoryNames()) {
    if (name.rfind(".Bob-1.ascension-log.sqlite3.bz2.partial-", 0) == 0) ++partials;
  }
  EXPECT_EQ(partials, while_checking ? 1u : 0u);

  // The next run starts afresh and clears what the killed one left.
  StdoutCapture capture;
  compress_finished_logs("Bob", 2, [] {});
  EXPECT_EQ(testing::splitLines(capture.take()), okLines(log(1)));
  EXPECT_EQ(env_.logDirectoryNames(), (std::vector<std::string>{"Bob-1.ascension-log.sqlite3.bz2"}));
  EXPECT_EQ(bunzip2Bytes(readBytes(log(1) + ".bz2")), data);
}

// A finished log that this process still holds open (its rows written this
// run, before an ascension): the compression closes its worker and
// checkpoint thread first, takes every row, and a row that comes for it
// meanwhile, or after, lands in a new plain log.
TEST_F(FinishedLogs, LogHeldByTheProcessIsClosedBeforeItsCompression) {
  DatabaseMap logs(DbKind::PageLoadLog);
  const std::string file = "Bob-1.ascension-log.sqlite3";
  auto insert = [](Database& db) {
    dbExecute(db, "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) VALUES('t', 's', 'x', 'u');", {});
  };
  for (int i = 0; i < 30; ++i) logs.queue(file, insert);
  ASSERT_TRUE(drainDatabaseWorkers(std::chrono::seconds(10)));

  StdoutCapture capture;
  bool queued = false;
  compress_finished_logs("Bob", 2, [&] {
    if (!queued) logs.queue(file, insert);  // a late row while the log is being compressed
    queued = true;
  });
  ASSERT_TRUE(drainDatabaseWorkers(std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a checkpoint thread's tick
  logs.queue(file, insert);  // and one after it
  ASSERT_TRUE(drainDatabaseWorkers(std::chrono::seconds(10)));
  logs.closeAll();
  const std::string out = capture.take();
  EXPECT_EQ(out.find("exception"), std::string::npos) << out;
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  EXPECT_NE(out.find("log db " + file + " is already compressed; keeping its new rows in a new " + file), std::string::npos)
      << out;
  EXPECT_EQ(openFilesUnder(log(1)), std::vector<std::string>{});

  const std::string back = env_.root + "decompressed.sqlite3";
  writeBytes(back, bunzip2Bytes(readBytes(log(1) + ".bz2")));
  EXPECT_EQ(testing::lookReadOnly(back).rows_and_check, "30|ok");
  EXPECT_EQ(testing::lookReadOnly(log(1)).rows_and_check, "2|ok");
}

INSTANTIATE_TEST_SUITE_P(Phases, InterruptedCompression, ::testing::Values("compressing", "checking"));

}  // namespace
}  // namespace quorvel
