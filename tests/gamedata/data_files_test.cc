/*
 * Checks the whole update of the cached data files: when it runs, what it downloads, which files
 * it replaces and what it prints. Each test works in a scoped directory against fake servers,
 * places old files or markers there if it needs them, and then calls the update with a chosen
 * time. Two marker files hold the state between runs: one records the last success or the word
 * "failed", the other the last attempt. Their agent and time decide whether a new run is due.
 * Results are compared with golden files, the exact output and the list of requests received.
 */
#include "gamedata/data_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "base/settings.h"
#include "tests/support/fake_data_sources.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::FakeDataSources;
using testing::fileExists;
using testing::goldenText;
using testing::readFileText;
using testing::SourceAnswer;
using testing::writeFileText;

// The half second makes the fraction visible in the marker text, which ends in 12:00:00.5 UTC.
const TimePoint kNow = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 12h + 500ms;
// Written out in full instead of built with marker(), so a change in the shown format or in the
// agent string makes these tests fail. The agent here has to match what the update writes.
const std::string kNowMarker = "(\"quorvel/3.0-rc6-beta\",2024-03-01 12:00:00.5 UTC)";

// Pairs each cache path with the name of its golden text. The names also serve to tell files apart
// in the tests below and to build the old contents.
const std::vector<std::pair<std::string, std::string>> kCachedFiles = {
    {"cache/data/items", "items"},
    {"cache/data/recipes", "recipes"},
    {"cache/data/semirares", "semirares"},
    {"cache/data/choice-spoilers", "choice-spoilers"},
    {"cache/data/pulverize-groups", "pulverize-groups"},
    {"cache/data/faxbot-monsterlist", "faxbot-monsterlist"},
    {"cache/files/modifiers.txt", "modifiers.txt"},
    {"cache/files/equipment.txt", "equipment.txt"},
};

// Uses the same shown form as the markers the update writes, so the policy tests can place markers
// of any agent and age.
std::string marker(const std::string& agent, TimePoint when) { return show(std::make_pair(agent, when)); }

// Runs one update and returns what it printed. A throw from the update would leave the capture
// open, and a second capture cannot start while one is active, so a test that expects a throw
// calls update_data_files_at directly.
std::string runUpdate(TimePoint now = kNow) {
  ::testing::internal::CaptureStdout();
  update_data_files_at(now);
  return ::testing::internal::GetCapturedStdout();
}

void expectGoldenCache() {
  for (const auto& [path, golden] : kCachedFiles) {
    // ASSERT leaves this helper but not the calling test, so a missing file ends the comparison
    // here while the test goes on.
    ASSERT_TRUE(fileExists(path)) << path;
    EXPECT_EQ(readFileText(path), goldenText(golden)) << path;
  }
}

// Gives each cached file a text that differs from its golden one, such as "old items", so a kept
// file can be told from a rewritten one.
void writeOldCache() {
  std::filesystem::create_directories("cache/data");
  std::filesystem::create_directories("cache/files");
  for (const auto& entry : kCachedFiles) writeFileText(entry.first, "old " + entry.second + "\n");
}

// The members are built in this order and destroyed in reverse, so the fake servers go away before
// the work directory does.
class DataFiles : public ::testing::Test {
 protected:
  testing::ScopedWorkDir dir;
  FakeDataSources sources;
};

TEST_F(DataFiles, FirstUpdateWritesEveryCachedFileAndBothMarkers) {
  sources.serveFixturesFromSource();
  EXPECT_EQ(runUpdate(), "Downloading data files...\nData files updated.\n");
  expectGoldenCache();
  EXPECT_EQ(readFileText(kLastUpdateMarker), kNowMarker);
  EXPECT_EQ(readFileText(kLastAttemptMarker), kNowMarker);
  EXPECT_TRUE(sources.mirrorRequests().empty());
  std::vector<std::string> expected;
  for (const auto& file : FakeDataSources::allFiles()) expected.push_back(FakeDataSources::sourcePath(file));
  // Compares the whole list, so a repeated, missing or reordered download fails the test.
  EXPECT_EQ(sources.sourceRequests(), expected);
  // No temporary file is left in the working directory.
  for (const auto& entry : std::filesystem::directory_iterator(".")) EXPECT_EQ(entry.path().filename(), "cache");
}

// With fixtures on the mirror alone, a file without a source answer gets status 404. One source
// closes early and one stalls, so three kinds of failure meet in a single run, which still has to
// end within five seconds.
TEST_F(DataFiles, FailedSourcesFallBackToTheMirror) {
  sources.serveFixturesFromMirror();
  sources.answerSource("fullness.txt", SourceAnswer::closeEarly());
  sources.answerSource("faxbot.xml", SourceAnswer::stall());
  const auto start = std::chrono::steady_clock::now();
  const std::string out = runUpdate();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(out.rfind("Downloading data files...\n", 0), 0u);
  EXPECT_TRUE(out.ends_with("Data files updated.\n")) << out;
  std::size_t fallbacks = 0;
  // Counts the fallback lines; stepping one past each match keeps find from returning the same
  // position again. One line per file is expected.
  for (std::size_t at = 0; (at = out.find("load_data_file exception: ", at)) != std::string::npos; ++at) ++fallbacks;
  EXPECT_EQ(fallbacks, FakeDataSources::allFiles().size());
  EXPECT_NE(out.find("/faxbot/faxbot.xml failed: no progress within the limit"), std::string::npos) << out;
  EXPECT_NE(out.find("/data/itemdescs.txt failed: status 404"), std::string::npos) << out;
  expectGoldenCache();
  EXPECT_EQ(readFileText(kLastUpdateMarker), kNowMarker);
}

TEST_F(DataFiles, AReplyCutInItsHeadTakesTheMirrorsFile) {
  sources.serveFixturesFromSource();
  sources.serveFixturesFromMirror();
  sources.answerSource("concoctions.txt", SourceAnswer::raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"));
  EXPECT_EQ(runUpdate(), "Downloading data files...\n"
                         "load_data_file exception: InternalError \"Download of " +
                             sources.sourceBase() +
                             "/data/concoctions.txt failed: malformed reply: connection closed before the end of the "
                             "reply head\"\n"
                             "Data files updated.\n");
  expectGoldenCache();
  // A single failed source sends just that file to the mirror; the others are not asked for twice.
  EXPECT_EQ(sources.mirrorRequests(), std::vector<std::string>{FakeDataSources::mirrorPath("concoctions.txt")});
}

// An error page delivered as a success for one consumption file parses to
// no rows: the item table built from it would lack that field on every item.
TEST_F(DataFiles, AnErrorPageForAConsumptionFileKeepsThePreviousItems) {
  const std::string page = "<html><body>Service unavailable</body></html>";
  // Names the field each file feeds in the written items. The names need not match: inebriety.txt
  // supplies "drunkenness".
  const struct {
    const char* file;
    const char* field;
  } cases[] = {{"fullness.txt", "fullness"}, {"inebriety.txt", "drunkenness"}, {"spleenhit.txt", "spleen"}};
  for (const auto& c : cases) {
    // Each case gets its own directory, so the markers written by the previous case cannot hold
    // back this update.
    testing::ScopedWorkDir run_dir;
    std::filesystem::create_directories("cache/data");
    const std::string previous = goldenText("items");
    writeFileText("cache/data/items", previous);
    // Restores the file the previous case broke, so exactly one consumption file is bad. It has to
    // come before the next call, which it would otherwise overwrite.
    sources.serveFixturesFromSource();
    sources.answerSource(c.file, SourceAnswer::ok(page));
    EXPECT_EQ(runUpdate(), std::string("Downloading data files...\n"
                                       "No data for cache/data/items in ") +
                               c.file + "; keeping the previous file.\n"
                                        "Data files updated.\n")
        << c.file;
    // The items stay as they were while the recipes are still written, so one bad consumption file
    // does not stop the rest of the update.
    EXPECT_EQ(readFileText("cache/data/items"), previous) << c.file;
    EXPECT_EQ(readFileText("cache/data/recipes"), goldenText("recipes")) << c.file;

    // With no previous file the items are written, without that field.
    std::filesystem::remove("cache/data/items");
    // The run above left fresh markers with the same time kNow; with them in place the second run
    // would print nothing and write nothing.
    std::filesystem::remove(kLastUpdateMarker);
    std::filesystem::remove(kLastAttemptMarker);
    EXPECT_EQ(runUpdate(), "Downloading data files...\nData files updated.\n") << c.file;
    const std::string written = readFileText("cache/data/items");
    // Looks for the quoted name, the way a field name appears in the written text, so an item that
    // merely mentions the word does not match.
    EXPECT_EQ(written.find(std::string("\"") + c.field + "\""), std::string::npos) << written;
    EXPECT_NE(written.find("\"Orcish Frat House blueprints\""), std::string::npos) << written;
  }
}

TEST_F(DataFiles, ErrorPagesAndEmptyParsesKeepThePreviousFiles) {
  writeOldCache();
  const std::string page = "<html><body>Service unavailable</body></html>";
  for (const auto& file : FakeDataSources::allFiles()) sources.answerSource(file, SourceAnswer::ok(page));
  // This real script replaces the error page for one file, which lets the pulverize groups be
  // parsed and written while the others fail.
  sources.answerSource("67792.user.js", SourceAnswer::ok(testing::fixtureText("67792.user.js")));
  sources.answerSource("equipment.txt", SourceAnswer::ok(""));
  const std::string out = runUpdate();
  // Nothing here is a download failure, since each page arrives as a success. The run therefore
  // ends with "Data files updated." although most files were kept.
  EXPECT_EQ(out,
            "Downloading data files...\n"
            "  ---   \nError parsing item names!\n  ---   \n  0 items, data:\n      []\n"
            "  ---   \nError parsing item names!\n  ---   \n"
            "No data for cache/data/recipes in the download; keeping the previous file.\n"
            "Error parsing semirares!\n"
            "No data for cache/data/choice-spoilers in the download; keeping the previous file.\n"
            "No data for cache/data/faxbot-monsterlist in the download; keeping the previous file.\n"
            "No data for cache/files/equipment.txt in the download; keeping the previous file.\n"
            "Data files updated.\n");
  for (const auto& [path, golden] : kCachedFiles) {
    if (golden == "pulverize-groups") {
      EXPECT_EQ(readFileText(path), goldenText(golden));
    } else if (golden == "modifiers.txt") {
      EXPECT_EQ(readFileText(path), page + "\n");  // a plain copy cannot tell
    } else {
      EXPECT_EQ(readFileText(path), "old " + golden + "\n") << path;
    }
  }
}

// Files are written as the update goes along. Items and recipes come before encounters.java and
// are already replaced when it fails; what comes after keeps its old text. There is no rollback.
TEST_F(DataFiles, AFailureEndsTheUpdateAndKeepsTheLaterFiles) {
  writeOldCache();
  sources.serveFixturesFromSource();
  sources.answerSource("encounters.java", SourceAnswer::status_page(404, ""));
  sources.answerMirror("encounters.java", SourceAnswer::status_page(500, ""));
  const std::string mirror = sources.mirrorBase() + "/quorvel/files/data-mirror/encounters.java";
  EXPECT_EQ(runUpdate(),
            "Downloading data files...\n"
            "load_data_file exception: InternalError \"Download of " + sources.sourceBase() +
                "/src/encounters.java failed: status 404\"\n"
                "Failed to update data files: InternalError \"Download of " + mirror + " failed: status 500\"\n");
  for (const auto& [path, golden] : kCachedFiles) {
    if (golden == "items" || golden == "recipes") {
      EXPECT_EQ(readFileText(path), goldenText(golden)) << path;
    } else {
      EXPECT_EQ(readFileText(path), "old " + golden + "\n") << path;
    }
  }
  // The word "failed" replaces the success time, so the next run does not count as fresh. The
  // attempt marker still carries the time, and that is what delays the retry.
  EXPECT_EQ(readFileText(kLastUpdateMarker), "failed");
  EXPECT_EQ(readFileText(kLastAttemptMarker), kNowMarker);
}

// The download itself succeeds, so there is no fallback to the mirror: the output has no
// load_data_file line, and the parse error goes straight to the failure message.
TEST_F(DataFiles, AParseErrorFailsTheUpdate) {
  sources.serveFixturesFromSource();
  sources.answerSource("faxbot.xml", SourceAnswer::ok(testing::fixtureText("faxbot-doubled.xml")));
  EXPECT_EQ(runUpdate(),
            "Downloading data files...\n"
            "Failed to update data files: InternalError \"Error parsing faxbot monster list: expected one "
            "<command> element for \\\"command\\\", found 2\"\n");
  EXPECT_EQ(readFileText(kLastUpdateMarker), "failed");
  // The list is parsed before it is written, so the error leaves no file behind; the pulverize
  // groups were finished earlier in the run.
  EXPECT_FALSE(fileExists("cache/data/faxbot-monsterlist"));
  EXPECT_TRUE(fileExists("cache/data/pulverize-groups"));
}

TEST_F(DataFiles, WithoutNetworkTheUpdateFailsAndReturns) {
  ::setenv("QUORVEL_DATA_SOURCE_URL", "http://127.0.0.1:1/data/", 1);
  ::setenv("QUORVEL_DATA_MIRROR_URL", "http://127.0.0.1:1/mirror/", 1);
  const std::string out = runUpdate();
  EXPECT_EQ(out.rfind("Downloading data files...\nload_data_file exception: InternalError \"Download of "
                      "http://127.0.0.1:1/data/itemdescs.txt failed: connect to 127.0.0.1:1: ",
                      0),
            0u)
      << out;
  // The leading line feed ties the match to the start of a line, and the address is the mirror's
  // because the second failure is the one thrown.
  EXPECT_NE(out.find("\nFailed to update data files: InternalError \"Download of "
                     "http://127.0.0.1:1/mirror/itemdescs.txt failed: connect to 127.0.0.1:1: "),
            std::string::npos)
      << out;
  EXPECT_EQ(readFileText(kLastUpdateMarker), "failed");
  // Two hours later the failed update is tried again.
  EXPECT_EQ(runUpdate(kNow + 1h), "");
  // The attempt was stamped kNow, so one hour later it still blocks a run and at exactly two hours
  // it no longer does.
  EXPECT_EQ(runUpdate(kNow + 2h).rfind("Downloading data files...\n", 0), 0u);
}

TEST_F(DataFiles, AMarkerThatCannotBeReadIsThrown) {
  // A directory at the marker's path exists but cannot be read as a file. That is different from a
  // missing marker, which merely asks for an update, and it is not turned into a printed failure
  // either.
  std::filesystem::create_directories(kLastUpdateMarker);
  EXPECT_THROW(update_data_files_at(kNow), std::system_error);
}

// ---- the update policy ------------------------------------------------------

struct MarkerState {
  const char* name;
  std::optional<std::string> text;  // absent: no file
};

// Crosses nine success markers with six attempt markers, 54 runs in all. An update needs both a
// success marker that is not fresh and an attempt marker that does not block. The success marker
// alone picks the first printed line.
TEST(DataFilePolicy, EveryCombinationOfMarkers) {
  const std::string ua = userAgent();
  // A time in the future counts as fresh. One trailing line feed is accepted, while two make the
  // marker unreadable and it is treated as missing. 90061250 ms is 25 hours, 1 minute and 1.25
  // seconds, printed as 90061.25s.
  const MarkerState successes[] = {
      {"missing", std::nullopt},
      {"failed", "failed"},
      {"fresh 23h", marker(ua, kNow - 23h)},
      {"stale 24h", marker(ua, kNow - 24h)},
      {"other version 1h", marker("quorvel/2.0", kNow - 1h)},
      {"future", marker(ua, kNow + 1h)},
      {"stale with fraction", marker(ua, kNow - 90061250ms)},
      {"with line feed", marker(ua, kNow - 1h) + "\n"},
      {"with two line feeds", marker(ua, kNow - 1h) + "\n\n"},
  };
  // An attempt blocks for under two hours: one microsecond less still blocks, exactly two hours
  // does not. An attempt by another version or an unreadable one does not block at all.
  const MarkerState attempts[] = {
      {"missing", std::nullopt},
      {"fresh 1h", marker(ua, kNow - 1h)},
      {"stale 2h", marker(ua, kNow - 2h)},
      {"almost stale", marker(ua, kNow - 2h + 1us)},
      {"other version 1h", marker("quorvel/2.0", kNow - 1h)},
      {"garbage", "(\"quorvel"},
  };
  struct Expected {
    bool fresh;
    std::string line;
  };
  // Keyed by the names in successes; a new case there needs an entry here, or at() throws.
  const std::map<std::string, Expected> by_success = {
      {"missing", {false, "Downloading data files..."}},
      {"failed", {false, "Downloading data files..."}},
      {"fresh 23h", {true, ""}},
      {"stale 24h", {false, "Updating data files... [86400s old]"}},
      {"other version 1h", {false, "Updating data files... [3600s old]"}},
      {"future", {true, ""}},
      {"stale with fraction", {false, "Updating data files... [90061.25s old]"}},
      {"with line feed", {true, ""}},
      {"with two line feeds", {false, "Downloading data files..."}},
  };
  for (const MarkerState& success : successes) {
    for (const MarkerState& attempt : attempts) {
      SCOPED_TRACE(std::string("success marker ") + success.name + ", attempt marker " + attempt.name);
      testing::ScopedWorkDir dir;
      FakeDataSources sources;
      sources.serveFixturesFromSource();
      std::filesystem::create_directories("cache/data");
      if (success.text) writeFileText(kLastUpdateMarker, *success.text);
      if (attempt.text) writeFileText(kLastAttemptMarker, *attempt.text);

      const Expected& expected = by_success.at(success.name);
      // Matches the two blocking attempts by name, so renaming them in the table above has to be
      // followed here.
      const bool updates = !expected.fresh && std::string(attempt.name) != "fresh 1h" &&
                           std::string(attempt.name) != "almost stale";
      const std::string out = runUpdate();
      if (updates) {
        EXPECT_EQ(out, expected.line + "\nData files updated.\n");
        EXPECT_EQ(readFileText(kLastUpdateMarker), kNowMarker);
        EXPECT_EQ(readFileText(kLastAttemptMarker), kNowMarker);
        EXPECT_EQ(sources.sourceRequests().size(), FakeDataSources::allFiles().size());
      } else {
        EXPECT_EQ(out, "");
        EXPECT_TRUE(sources.sourceRequests().empty());
        // A run that is not due must leave both markers exactly as found, including not creating
        // one that was absent.
        EXPECT_EQ(fileExists(kLastUpdateMarker), success.text.has_value());
        if (success.text) {
          EXPECT_EQ(readFileText(kLastUpdateMarker), *success.text);
        }
        EXPECT_EQ(fileExists(kLastAttemptMarker), attempt.text.has_value());
        if (attempt.text) {
          EXPECT_EQ(readFileText(kLastAttemptMarker), *attempt.text);
        }
      }
    }
  }
}

// The per-request shortcut: no update is due while both markers stay as the
// last check read them and its quiet spell lasts.
TEST(DataFilePolicy, AQuietSpellHoldsUntilItEndsOrAMarkerChanges) {
  testing::ScopedWorkDir dir;
  FakeDataSources sources;
  sources.serveFixturesFromSource();
  std::filesystem::create_directories("cache/data");
  // Uses the real clock instead of kNow, because the shortcut also looks at file modification
  // times, which the system sets.
  const TimePoint now = std::chrono::system_clock::now();
  // Moves the modification time ten seconds back, out of the last second in which a marker's time
  // stamp is not relied on.
  const auto settle = [](const char* path) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 10s);
  };
  const std::string ua = userAgent();

  // Fresh from an update an hour ago: quiet until a day after it.
  writeFileText(kLastUpdateMarker, marker(ua, now - 1h));
  settle(kLastUpdateMarker);
  EXPECT_TRUE(data_files_update_may_be_due(now));
  // The check made in this call is what gets remembered; before it the shortcut has nothing to go
  // by and answers true.
  EXPECT_EQ(runUpdate(now), "");
  EXPECT_FALSE(data_files_update_may_be_due(now));
  EXPECT_FALSE(data_files_update_may_be_due(now + 22h));
  // The update was one hour ago, so its day ends 23 hours from now, and at that exact moment a new
  // one may be due.
  EXPECT_TRUE(data_files_update_may_be_due(now + 23h));

  // Rewritten, even with the same text, or removed: checked again.
  writeFileText(kLastUpdateMarker, marker(ua, now - 1h));
  EXPECT_TRUE(data_files_update_may_be_due(now));
  std::filesystem::remove(kLastUpdateMarker);
  EXPECT_TRUE(data_files_update_may_be_due(now));

  // A failed update 30 minutes ago: quiet until its attempt is two hours old.
  writeFileText(kLastUpdateMarker, "failed");
  writeFileText(kLastAttemptMarker, marker(ua, now - 30min));
  settle(kLastUpdateMarker);
  settle(kLastAttemptMarker);
  EXPECT_EQ(runUpdate(now), "");
  // The attempt is 30 minutes old, which leaves 90 of its 120 minutes: 89 is still quiet and 91 is
  // not.
  EXPECT_FALSE(data_files_update_may_be_due(now + 89min));
  EXPECT_TRUE(data_files_update_may_be_due(now + 91min));
  writeFileText(kLastAttemptMarker, marker(ua, now - 30min));
  EXPECT_TRUE(data_files_update_may_be_due(now));

  // A marker written within the last second is not trusted to show a
  // rewrite: the decision on it is not kept.
  writeFileText(kLastAttemptMarker, marker(ua, now - 30min));
  EXPECT_EQ(runUpdate(now), "");
  EXPECT_TRUE(data_files_update_may_be_due(now));

  // An update that runs leaves nothing remembered.
  writeFileText(kLastAttemptMarker, marker(ua, now - 3h));
  settle(kLastAttemptMarker);
  // The last success is "failed" and the attempt is three hours old, so nothing holds this update
  // back.
  EXPECT_NE(runUpdate(now), "");
  EXPECT_TRUE(data_files_update_may_be_due(now));
}

TEST(DataFilePolicy, MarkerChecksReportTheAge) {
  testing::ScopedWorkDir dir;
  std::filesystem::create_directories("cache/data");
  EXPECT_EQ(checkMarker(kLastAttemptMarker, kNow, kAttemptFreshFor).age, std::nullopt);
  writeFileText(kLastAttemptMarker, marker(userAgent(), kNow - 7199s));
  // One second short of two hours still blocks and the age is reported as 7199 seconds; at 7200
  // the limit is reached and an update is wanted. A missing marker has no age.
  MarkerCheck check = checkMarker(kLastAttemptMarker, kNow, kAttemptFreshFor);
  EXPECT_FALSE(check.update_wanted);
  ASSERT_TRUE(check.age);
  EXPECT_EQ(check.age->value, std::chrono::seconds(7199));
  writeFileText(kLastAttemptMarker, marker(userAgent(), kNow - 7200s));
  EXPECT_TRUE(checkMarker(kLastAttemptMarker, kNow, kAttemptFreshFor).update_wanted);
}

}  // namespace
}  // namespace quorvel
