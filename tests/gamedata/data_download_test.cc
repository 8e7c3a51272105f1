/*
 * Checks the path from a download to parsed rows: fetching with a fallback, splitting text into
 * lines, cutting a block out of them and splitting rows at tabs. The splitting tests work on
 * literal text, while the loading tests talk to a fake source and a fake mirror that share one
 * file name. The first address is tried, its failure is printed as one line, and the second
 * address is then asked; if that fails too, its error is thrown. Standard output is captured
 * around those calls because the printed line is part of the checked behaviour.
 */
#include "gamedata/data_download.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/exceptions.h"
#include "gamedata/source_lines.h"
#include "tests/support/fake_data_sources.h"

namespace quorvel {
namespace {

using testing::FakeDataSources;
using testing::SourceAnswer;
using Fields = std::vector<std::string>;

// A line feed ends a line instead of separating two, so "a\n" gives one line and "\n\n" gives two
// empty ones. Carriage returns stay in the line, which later parsers have to cope with.
TEST(SourceLines, SplitsAtLineFeedsOnly) {
  EXPECT_EQ(splitLines(""), Fields{});
  EXPECT_EQ(splitLines("a"), Fields{"a"});
  EXPECT_EQ(splitLines("a\n"), Fields{"a"});
  EXPECT_EQ(splitLines("a\r\n\nb"), (Fields{"a\r", "", "b"}));
  EXPECT_EQ(splitLines("\n\n"), (Fields{"", ""}));
}

TEST(SourceLines, BlockRunsFromTheStartLineToBeforeTheEndLine) {
  const Fields lines = {"x", "var a = {", "1", "});", "var a = {", "2", "});"};
  // The end line itself is left out, and the search stops at the first block, so the second "var
  // a" with its "2" is not gathered.
  EXPECT_EQ(selectBlock(lines, "var a", "}\\);"), (Fields{"var a = {", "1"}));
  EXPECT_EQ(selectBlock(lines, "var b", "}\\);"), Fields{});
  EXPECT_EQ(selectBlock({"var a = {});", "1"}, "var a", "}\\);"), Fields{});  // start line holds the end
  // Without an end line the block runs to the last line.
  EXPECT_EQ(selectBlock({"var a", "1", "2"}, "var a", "}\\);"), (Fields{"var a", "1", "2"}));
  // Lines are joined with nothing between them; the carriage return in the result comes from the
  // line "c\r".
  EXPECT_EQ(joinLines({"ab", "c\r", "d"}), "abc\rd");
}

TEST(TsvRows, SplitsFieldsAtTabsKeepingEmptyOnes) {
  EXPECT_EQ(splitTsvFields("a\tb"), (Fields{"a", "b"}));
  EXPECT_EQ(splitTsvFields("x"), Fields{"x"});
  EXPECT_EQ(splitTsvFields("a\t\tb"), (Fields{"a", "", "b"}));
  EXPECT_EQ(splitTsvFields("a\t"), (Fields{"a", ""}));
  EXPECT_EQ(splitTsvFields("a\tb\r"), (Fields{"a", "b\r"}));
}

TEST(TsvRows, DropsTheVersionLineCommentsAndEmptyLines) {
  // The first line is dropped whatever it holds. A comment needs # as its very first character, so
  // " #not" with its leading space survives as a data row.
  const std::string text = "1\n# comment\n\na\tb\n #not\tcomment\r\nlast";
  EXPECT_EQ(tsvRows("f.txt", text), (std::vector<Fields>{{"a", "b"}, {" #not", "comment\r"}, {"last"}}));
  EXPECT_TRUE(tsvRows("f.txt", "only a version line\n").empty());
  try {
    tsvRows("f.txt", "");
    FAIL() << "an empty file has no version line";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Empty data file: f.txt");
  }
}

// Both addresses end in the same f.txt, so a test sets the source and mirror answers for that one
// name and can tell from the returned text which side replied.
class LoadDataFile : public ::testing::Test {
 protected:
  FakeDataSources sources;
  std::string first() { return sources.sourceBase() + "/data/f.txt"; }
  std::string second() { return sources.mirrorBase() + "/quorvel/files/data-mirror/f.txt"; }
};

TEST_F(LoadDataFile, SourceAnswersAndTheMirrorIsNotAsked) {
  sources.answerSource("f.txt", SourceAnswer::ok("from source"));
  sources.answerMirror("f.txt", SourceAnswer::ok("from mirror"));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load_data_file(first(), second()), "from source");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(sources.mirrorRequests().empty());
}

TEST_F(LoadDataFile, AFailedSourceFallsBackToTheMirrorWithOneLine) {
  const std::string kCutHead = "malformed reply: connection closed before the end of the reply head";
  struct Case {
    const char* what;
    SourceAnswer answer;
    std::string reason;
  };
  const Case cases[] = {
      {"404 page", SourceAnswer::status_page(404, "<html>gone</html>"), "status 404"},
      {"500 page", SourceAnswer::status_page(500, "oops"), "status 500"},
      {"closed early", SourceAnswer::closeEarly(), "malformed reply: ErrorMisc \\\"connection closed after 7 of 5000 body bytes\\\""},
      // A head cut by the end of the connection is no empty success.
      {"nothing", SourceAnswer::raw(""), kCutHead},
      {"status line without its end", SourceAnswer::raw("HTTP/1.1 200 OK"), kCutHead},
      {"status line only", SourceAnswer::raw("HTTP/1.1 200 OK\r\n"), kCutHead},
      {"inside the headers", SourceAnswer::raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"), kCutHead},
      {"inside a header line", SourceAnswer::raw("HTTP/1.1 200 OK\r\nContent-Le"), kCutHead},
      {"after a 100 head", SourceAnswer::raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), kCutHead},
  };
  sources.answerMirror("f.txt", SourceAnswer::ok("from mirror"));
  for (const Case& c : cases) {
    // Replaces the source answer of the previous case; the mirror answer set before the loop stays
    // in force for each case.
    sources.answerSource("f.txt", c.answer);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(load_data_file(first(), second()), "from mirror") << c.what;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "load_data_file exception: InternalError \"Download of " + first() + " failed: " + c.reason + "\"\n")
        << c.what;
  }
}

TEST_F(LoadDataFile, UnreachableOrUnparsableFirstAddressFallsBack) {
  sources.answerMirror("f.txt", SourceAnswer::ok("m"));
  // The three addresses fail in different ways: a refused connection, text that is no URL, and a
  // scheme other than HTTP. The wording of the reason is left unchecked; the test compares just
  // the prefix up to "failed: ".
  for (const std::string& bad : {std::string("http://127.0.0.1:1/f.txt"), std::string("not a url at all"),
                                 std::string("ftp://127.0.0.1/f.txt")}) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(load_data_file(bad, second()), "m") << bad;
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("load_data_file exception: InternalError \"Download of " + bad + " failed: ", 0), 0u) << out;
  }
}

TEST_F(LoadDataFile, AStalledSourceFailsWithinItsTimeLimit) {
  sources.answerSource("f.txt", SourceAnswer::stall());
  sources.answerMirror("f.txt", SourceAnswer::ok("m"));
  ::testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(load_data_file(first(), second()), "m");
  auto took = std::chrono::steady_clock::now() - start;
  std::string out = ::testing::internal::GetCapturedStdout();
  // The lower bound shows that the loader really waited for the stalled source, the upper one that
  // it gave up and still had time to ask the mirror.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_NE(out.find("failed: no progress within the limit"), std::string::npos) << out;
}

// The first failure is printed, not thrown, so the caller sees the mirror's status 503 and not the
// source's 404.
TEST_F(LoadDataFile, BothFailingThrowsTheSecondFailure) {
  sources.answerSource("f.txt", SourceAnswer::status_page(404, ""));
  sources.answerMirror("f.txt", SourceAnswer::status_page(503, ""));
  ::testing::internal::CaptureStdout();
  try {
    load_data_file(first(), second());
    FAIL() << "both addresses failed";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Download of " + second() + " failed: status 503");
  }
  ::testing::internal::GetCapturedStdout();
}

TEST_F(LoadDataFile, ReadTsvDataFileUsesTheDataDirectoryThenTheMirror) {
  // The source has no answer for t.txt, which forces the fallback. The leading "1" is the version
  // line, and the row "b\tx" disappears because the parser returns nullopt for it.
  sources.answerMirror("t.txt", SourceAnswer::ok("1\na\t1\nb\tx\n"));
  std::function<std::optional<std::string>(const TsvRow&)> parse = [](const TsvRow& row) -> std::optional<std::string> {
    if (row.size() == 2 && row[1] == "1") return row[0];
    return std::nullopt;
  };
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(read_tsv_data_file<std::string>("t.txt", parse), Fields{"a"});
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(sources.sourceRequests(), Fields{"/data/t.txt"});
  EXPECT_EQ(sources.mirrorRequests(), Fields{"/quorvel/files/data-mirror/t.txt"});
}

}  // namespace
}  // namespace quorvel
