// Fixtures of the ascension-log tools' tests: a private data directory and
// working directory, page-load log databases written with the system's own
// table and row writer, their bzip2 copies, and a parselog.lua that uses all
// seven log-parser functions.
//
// LogToolsEnv sets QUORVEL_DIRECTORY and changes the process's working
// directory; one environment at a time per process, on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/state_test_env.h"
#include "tests/support/test_files.h"

namespace quorvel::testing {

class LogToolsEnv {
 public:
  LogToolsEnv();
  ~LogToolsEnv();
  LogToolsEnv(const LogToolsEnv&) = delete;
  LogToolsEnv& operator=(const LogToolsEnv&) = delete;

  // Paths relative to the working directory.
  void writeWorkFile(const std::string& relative, const std::string& bytes) const;
  std::string readWorkFile(const std::string& relative) const;
  bool workFileExists(const std::string& relative) const;

  // A file of the "sqlite3 log" directory.
  std::string logPath(const std::string& file_name) const { return log_dir + file_name; }
  // The names in the log directory, sorted.
  std::vector<std::string> logDirectoryNames() const;

  std::string root;      // "/"-terminated, removed at the end
  std::string data_dir;  // QUORVEL_DIRECTORY
  std::string log_dir;   // data_dir + "logs/raw/", created
  std::string work_dir;  // the working directory, with scripts/, cache/data/, cache/files/

 private:
  std::string old_cwd_;
  std::optional<std::string> old_data_dir_;
};

// One page load of a fixture log.
struct FixtureRow {
  std::string requested;
  std::optional<Params> parameters;
  std::string retrieved;
  std::string pagetext;
  std::string statusbefore = "{}";
};

// The rows of the standard fixture log of the character "Bob" (player id 123,
// ascension 12, pwd "cafe"): four page loads; see the .cc for their contents.
std::vector<FixtureRow> standardRows();

// Creates (replacing) a page-load log database at `path`: the pageloads
// table and one row per fixture row, in order, written through the page-load
// writer's statement and column builder.
void writeLogDb(const std::string& path, const std::vector<FixtureRow>& rows);
// Runs SQL statements on the database at `path`.
void runSql(const std::string& path, const std::string& sql);

// bzip2 (block size 9) and its inverse, independent of the code under test.
std::string bzip2Bytes(const std::string& bytes);
std::string bunzip2Bytes(const std::string& bytes);
// The inverse of one gzip stream.
std::string gunzipBytes(const std::string& bytes);

// The items of cache/data/items for the fixture: ids 4 and 7.
std::string fixtureItemsFile();

// A parselog.lua over the standard rows using all seven functions; it sets
// the log info from the first line's status and returns
//   { character = "Bob", item = "hammer", lines = { one table per line with
//     idx, path (of the retrieved address), and name, which, monster (from
//     the line's parameters) and turn (from line 2's page) where present } }.
// kFixtureParsedJson is that result as JSON text (member order aside).
extern const char* const kFixtureParselog;
extern const char* const kFixtureParsedJson;

// A log id of the form the log service answers with: 40 letters and digits.
inline const std::string kId40 = "0123456789abcdefghijklmnopqrstuvwxyz0123";

// The fixture of the tests that talk to the log service: an environment
// with the fixture's cache/data/items and scripts/parselog.lua, and a fake
// log service that the log service setting names for the test's length.
class LogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // fn()'s result, with what it printed on standard output in `out`, also
  // when it throws.
  template <class F>
  auto capturing(std::string& out, F&& fn) -> decltype(fn()) {
    StdoutCapture capture;
    try {
      auto result = fn();
      out = capture.take();
      return result;
    } catch (...) {
      out = capture.take();
      throw;
    }
  }

  LogToolsEnv env_;
  FakeHttpServer server_;
};

}  // namespace quorvel::testing
