/*
 * Checks the rows that log_page_result writes to the pageloads table of the log database. The
 * helper logPage supplies fixed page data with the before and after snapshots, then drains the
 * worker so that the row is in the file before the sqlite helper reads it. Failures surface in two
 * places: an unreadable state or a session lacking its character throws to the caller, while an
 * absent snapshot only leaves printed output from the worker. Time zone and time are fixed so that
 * whole rows can be compared as text.
 */
#include "persistence/pageload_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/exceptions.h"
#include "base/text.h"
#include "http/uri.h"
#include "tests/support/state_test_env.h"

namespace quorvel {
namespace {

using testing::StateTestEnv;

class PageloadLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    StateTables tables;
    // The entries marked "not logged" must not turn up in the state columns, which hold the
    // character, ascension and day tables only.
    tables.session = {{"character", "Bob"}, {"ascension number", "12"}, {"secret", "not logged"}};
    tables.request = {{"r", "not logged"}};
    env.loadTables(tables);
    before = tablesOf(env.state());
    // The second snapshot differs by one character entry, so swapping the statebefore and
    // stateafter columns would be noticed.
    StateTables after_tables = tables;
    after_tables.character = {{"k", "v"}};
    after = std::make_shared<const StateTables>(after_tables);
  }

  // 2012-01-15 20:03:04.25 UTC
  LocalTime when() const {
    // The 250 ms show how fractions are printed: .25, without the trailing zero.
    return LocalTime{std::chrono::system_clock::from_time_t(1326657784) + std::chrono::milliseconds(250)};
  }

  void logPage(const std::optional<Params>& params, const std::string& page = "<html>page</html>") {
    // The requested and the retrieved address differ in &x=1, which keeps the two URL columns
    // distinguishable.
    log_page_result(env.ref, "{\"before\":1}", when(), before, pathToUri("/inventory.php?which=2"), params,
                    pathToUri("http://127.0.0.1/inventory.php?which=2&x=1"), page, "{\"after\":1}", after);
    env.drain();
  }

  std::string column(const std::string& sql) { return StateTestEnv::sqlite(env.logDbPath(), sql); }

  StateTestEnv env;
  std::shared_ptr<const StateTables> before, after;
};

TEST_F(PageloadLogTest, WritesOneExactRow) {
  logPage(Params{{"action", "use"}, {"password", "hunter2"}, {"which", "1"}});
  EXPECT_EQ(column("SELECT count(*) FROM pageloads;"), "1\n");
  EXPECT_EQ(column("SELECT idx, time, statusbefore, statusafter, sessionid, requestedurl, retrievedurl, pagetext "
                   "FROM pageloads;"),
            "1|2012-01-15 20:03:04.25 UTC|{\"before\":1}|{\"after\":1}|" + testing::testSessionId() +
                "|/inventory.php?which=2|http://127.0.0.1/inventory.php?which=2&x=1|<html>page</html>\n");
  // The password parameter keeps its name and its place, but its value is blanked before it is
  // stored.
  EXPECT_EQ(column("SELECT parameters FROM pageloads;"),
            "[(\"action\",\"use\"),(\"password\",\"\"),(\"which\",\"1\")]\n");
  EXPECT_EQ(column("SELECT statebefore FROM pageloads;"),
            "[(\"character\",fromList []),(\"ascension\",fromList []),(\"day\",fromList [])]\n");
  EXPECT_EQ(column("SELECT stateafter FROM pageloads;"),
            "[(\"character\",fromList [(\"k\",\"v\")]),(\"ascension\",fromList []),(\"day\",fromList [])]\n");
}

TEST_F(PageloadLogTest, ParametersColumnForms) {
  // Absent parameters become SQL NULL, shown as an empty field, while an empty list becomes the
  // text []. In the third row quotes and backslashes are escaped, and the byte E9 appears as its
  // decimal value, \233.
  logPage(std::nullopt);
  logPage(Params{});
  logPage(Params{{"msg", "say \"hi\" \\ \xE9"}});
  EXPECT_EQ(column("SELECT idx, parameters IS NULL, parameters FROM pageloads ORDER BY idx;"),
            "1|1|\n2|0|[]\n3|0|[(\"msg\",\"say \\\"hi\\\" \\\\ \\233\")]\n");
}

TEST_F(PageloadLogTest, PageBytesAreStoredUnchanged) {
  // These two bytes form one UTF-8 character. The cast makes length() count bytes, and the hex
  // form would read C383C2A9 had the page been encoded a second time.
  logPage(std::nullopt, "\xC3\xA9");
  EXPECT_EQ(column("SELECT length(CAST(pagetext AS BLOB)), hex(pagetext) FROM pageloads;"), "2|C3A9\n");
}

TEST_F(PageloadLogTest, UnreadableStateWritesNoRow) {
  env.ref = env.ref.withStateValid(false);
  testing::StdoutCapture capture;
  try {
    logPage(std::nullopt);
    ADD_FAILURE() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid state while trying to read");
  }
  EXPECT_EQ(capture.take(), "State invalid while logging and trying to get session state\n");
  // Without a log file, the failure must have come before the log database was opened.
  EXPECT_FALSE(std::filesystem::exists(env.logDbPath()));
}

TEST_F(PageloadLogTest, SessionWithoutItsCharacterWritesNoRow) {
  StateTables tables;
  tables.session = {{"ascension number", "12"}};
  env.loadTables(tables);
  EXPECT_THROW(logPage(std::nullopt), InternalError);
  EXPECT_FALSE(std::filesystem::exists(env.logDbPath()));
}

TEST_F(PageloadLogTest, AbsentSnapshotFailsOnTheWorkerAndLaterRowsStillLand) {
  before = nullptr;
  testing::StdoutCapture capture;
  // No exception is expected here: the caller has returned by the time the worker meets the null
  // snapshot.
  logPage(std::nullopt);
  std::string out = capture.take();
  EXPECT_NE(out.find("Invalid state while logging"), std::string::npos) << out;
  before = tablesOf(env.state());
  logPage(std::nullopt);
  // The later row gets idx 1, so the failed one used up no number.
  EXPECT_EQ(column("SELECT idx FROM pageloads;"), "1\n");
}

}  // namespace
}  // namespace quorvel
