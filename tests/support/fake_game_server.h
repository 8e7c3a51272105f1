// A fake game server for end-to-end tests: pages, redirects, the status API,
// the action-bar store, the login post and the chat paths, on 127.0.0.1.
// Every request is recorded (see server()).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "tests/support/fake_http_server.h"

namespace quorvel::testing {

// The game's pages over a FakeHttpServer, whose threads answer them.
class FakeGameServer {
 public:
  FakeGameServer();
  // Over TLS when the options carry a TLS context.
  explicit FakeGameServer(FakeHttpServer::Options options);

  FakeHttpServer& server() { return server_; }
  // "http://127.0.0.1:port/"
  std::string baseUrl() const { return server_.baseUrl() + "/"; }

  // The character the status API reports.
  void setCharacter(const std::string& name, int ascensions, int days, int turns, const std::string& pwd);
  // A page body served for `path` (without query); other paths get a small
  // page naming the path.
  void setPage(const std::string& path, const std::string& body);
  // The reply for `path` sent exactly as given (for malformed replies).
  void setRawReply(const std::string& path, const std::string& bytes);
  // A 302 from `path` to `location`.
  void setRedirect(const std::string& path, const std::string& location);
  // The cookie value the login post hands out and the API requires.
  void setSession(const std::string& phpsessid);
  // One more character with a session of its own: a login post whose
  // "loginname" is `name` hands out `phpsessid`, and the status API answers
  // for `name` to that cookie.
  void addCharacter(const std::string& phpsessid, const std::string& name, int ascensions, int days, int turns,
                    const std::string& pwd);
  // Delay before answering `path`.
  void setDelay(const std::string& path, std::chrono::milliseconds delay);
  // Every page whose path starts with `prefix` spends one turn of the main
  // character when its request is read.
  void spendTurnsOn(const std::string& prefix);
  // Close the connection after every reply, without saying so.
  void setCloseAfterEachReply(bool close);
  // The action-bar data the fetch answers (a JSON text).
  void setActionBar(const std::string& json);

  // Requests whose request line contains `needle`.
  std::vector<ReceivedRequest> requestsMatching(const std::string& needle) const;
  std::string statusJson() const;

 private:
  struct Character {
    std::string name, pwd;
    int ascensions = 0, days = 0, turns = 0;
  };
  FakeReply handle(const ReceivedRequest& request);
  static std::string statusJsonOf(const Character& c);

  mutable std::mutex mutex_;
  std::string name_ = "Tester", pwd_ = "0123456789abcdef0123456789abcdef", session_ = "abc123";
  int ascensions_ = 4, days_ = 2, turns_ = 100;
  std::map<std::string, Character> others_;  // by session
  std::map<std::string, std::string> pages_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, std::string> raw_replies_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::string action_bar_ = "{\"pages\":[]}";
  std::string turn_prefix_;
  bool close_after_each_ = false;
  FakeHttpServer server_;
};

}  // namespace quorvel::testing
