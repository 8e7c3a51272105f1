// Test set-up for the game data files: a fake outside-source server and a
// fake mirror server on loopback, serving the fixture files of
// tests/gamedata/fixtures under the paths the QUORVEL_* settings point at, a
// fresh working directory per test, and file helpers.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_http_server.h"

namespace quorvel::testing {

// tests/gamedata/fixtures/<name> and tests/gamedata/golden/<name>, as bytes.
std::string fixtureText(const std::string& name);
std::string goldenText(const std::string& name);

std::string readFileText(const std::string& path);
bool fileExists(const std::string& path);
void writeFileText(const std::string& path, const std::string& text);

// A fresh empty directory made the working directory for the object's life;
// the previous working directory comes back and the directory is removed.
class ScopedWorkDir {
 public:
  ScopedWorkDir();
  ~ScopedWorkDir();
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string previous_;
  std::string path_;
};

// One canned answer of a fake data server.
struct SourceAnswer {
  enum class Kind { Body, Status, CloseEarly, Stall, Raw };
  Kind kind = Kind::Body;
  std::string body;
  int status = 200;
  static SourceAnswer ok(std::string body) { return {Kind::Body, std::move(body), 200}; }
  static SourceAnswer status_page(int code, std::string body) { return {Kind::Status, std::move(body), code}; }
  static SourceAnswer closeEarly() { return {Kind::CloseEarly, "", 0}; }
  static SourceAnswer stall() { return {Kind::Stall, "", 0}; }
  // `bytes` exactly as given, then the connection is closed.
  static SourceAnswer raw(std::string bytes) { return {Kind::Raw, std::move(bytes), 0}; }
};

// The two servers. The constructor points every QUORVEL_* data setting at
// them and sets QUORVEL_FETCH_TIMEOUT to 1 second; the destructor removes the
// settings. A path without an answer gets a 404 page. One test at a time.
class FakeDataSources {
 public:
  FakeDataSources();
  ~FakeDataSources();
  FakeDataSources(const FakeDataSources&) = delete;
  FakeDataSources& operator=(const FakeDataSources&) = delete;

  // The outside-source path of each data file ("itemdescs.txt" ->
  // "/data/itemdescs.txt", "67792.user.js" -> "/scripts/source/67792.user.js",
  // "faxbot.xml" -> "/faxbot/faxbot.xml", "encounters.java" ->
  // "/src/encounters.java"), and its mirror path.
  static std::string sourcePath(const std::string& file);
  static std::string mirrorPath(const std::string& file);
  // The data files of one update, in the loader's order.
  static const std::vector<std::string>& allFiles();

  // Every data file's fixture on the source server (and on the mirror).
  void serveFixturesFromSource();
  void serveFixturesFromMirror();
  void answerSource(const std::string& file, SourceAnswer answer);
  void answerMirror(const std::string& file, SourceAnswer answer);
  // An answer for a path of the mirror server that is no data file.
  void answerMirrorPath(const std::string& path, SourceAnswer answer);

  // The paths asked for, in order.
  std::vector<std::string> sourceRequests() const;
  std::vector<std::string> mirrorRequests() const;
  std::string sourceBase() const { return source_.baseUrl(); }
  std::string mirrorBase() const { return mirror_.baseUrl(); }

 private:
  FakeReply reply(const std::map<std::string, SourceAnswer>& answers, const ReceivedRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, SourceAnswer> source_answers_;
  std::map<std::string, SourceAnswer> mirror_answers_;
  FakeHttpServer source_;
  FakeHttpServer mirror_;
};

}  // namespace quorvel::testing
