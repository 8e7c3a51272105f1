/*
 * Answers a client as a small game site would, from settings that a test may change while requests
 * are running. Each request reaches handle() on a server thread, which copies what it needs under
 * the mutex, works out which character the cookie belongs to, and then builds the reply with the
 * lock released. Login comes first, then the two JSON paths, then raw replies, redirects and
 * pages, so a page set for an API path is not served. The turn counter is the one piece of state
 * that requests themselves change.
 */
#include "tests/support/fake_game_server.h"

#include <optional>

namespace quorvel::testing {
namespace {

// "GET /main.php?a=1 HTTP/1.1" gives "/main.php". Clients that talk to a proxy send a whole URL as
// the target; the host is dropped by searching for a slash from two past the "//", and a URL
// without a path counts as "/".
std::string pathOf(const std::string& request_line) {
  auto sp = request_line.find(' ');
  auto end = request_line.find(' ', sp + 1);
  std::string target = request_line.substr(sp + 1, end - sp - 1);
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

bool hasSession(const std::string& head, const std::string& session) {
  return head.find("PHPSESSID=" + session) != std::string::npos;
}

}  // namespace

FakeGameServer::FakeGameServer() : FakeGameServer(FakeHttpServer::Options{}) {}

// server_ is the last member, so the tables exist before its threads start, and it is destroyed
// first, joining those threads while the tables are still alive.
FakeGameServer::FakeGameServer(FakeHttpServer::Options options) : server_(std::move(options)) {
  server_.setHandler([this](const ReceivedRequest& r) { return handle(r); });
}

void FakeGameServer::setCharacter(const std::string& name, int ascensions, int days, int turns,
                                  const std::string& pwd) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = name;
  ascensions_ = ascensions;
  days_ = days;
  turns_ = turns;
  pwd_ = pwd;
}

void FakeGameServer::setPage(const std::string& path, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  pages_[path] = body;
}

void FakeGameServer::setRedirect(const std::string& path, const std::string& location) {
  std::lock_guard<std::mutex> lock(mutex_);
  redirects_[path] = location;
}

void FakeGameServer::setRawReply(const std::string& path, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  raw_replies_[path] = bytes;
}

void FakeGameServer::setSession(const std::string& phpsessid) {
  std::lock_guard<std::mutex> lock(mutex_);
  session_ = phpsessid;
}

void FakeGameServer::setDelay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  delays_[path] = delay;
}

void FakeGameServer::spendTurnsOn(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  turn_prefix_ = prefix;
}

void FakeGameServer::setCloseAfterEachReply(bool close) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_after_each_ = close;
}

void FakeGameServer::setActionBar(const std::string& json) {
  std::lock_guard<std::mutex> lock(mutex_);
  action_bar_ = json;
}

void FakeGameServer::addCharacter(const std::string& phpsessid, const std::string& name, int ascensions, int days,
                                  int turns, const std::string& pwd) {
  std::lock_guard<std::mutex> lock(mutex_);
  others_[phpsessid] = Character{name, pwd, ascensions, days, turns};
}

// Takes no lock, so it can be called with the mutex held. Names and hashes go in unescaped and
// must not contain quotes or backslashes.
std::string FakeGameServer::statusJsonOf(const Character& c) {
  return "{\"status\":{\"name\":\"" + c.name + "\",\"turnsplayed\":" + std::to_string(c.turns) +
         ",\"ascensions\":" + std::to_string(c.ascensions) + ",\"daysthisrun\":" + std::to_string(c.days) +
         ",\"pwd\":\"" + c.pwd + "\"},\"inventory\":{\"1\":2}}";
}

std::string FakeGameServer::statusJson() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statusJsonOf(Character{name_, pwd_, ascensions_, days_, turns_});
}

std::vector<ReceivedRequest> FakeGameServer::requestsMatching(const std::string& needle) const {
  std::vector<ReceivedRequest> out;
  for (auto& r : const_cast<FakeHttpServer&>(server_).requests())
    if (r.request_line.find(needle) != std::string::npos) out.push_back(r);
  return out;
}

FakeReply FakeGameServer::handle(const ReceivedRequest& request) {
  const std::string path = pathOf(request.request_line);
  std::string session;
  std::chrono::milliseconds delay{0};
  std::string page, redirect, action_bar, raw;
  bool has_page = false;
  std::optional<std::string> other_status;  // the API's answer for another character's cookie
  std::string login_session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session = session_;
    login_session = session_;
    for (const auto& [sid, c] : others_) {
      // The trailing "&" keeps a login as "Bobby" from matching a character named "Bob". The
      // second test covers a body that ends right after the name because it holds no other field.
      if (request.body.find("loginname=" + c.name + "&") != std::string::npos ||
          request.body == "loginname=" + c.name) {
        login_session = sid;
      }
      // The main character's cookie wins. Once another session matches, session holds that value,
      // so the first test fails for the rest of the loop and the match stands.
      if (!hasSession(request.head, session) && hasSession(request.head, sid)) {
        session = sid;
        // Built here while the lock still protects c. Calling statusJson() at this point would
        // lock the mutex a second time.
        other_status = statusJsonOf(c);
      }
    }
    if (auto it = delays_.find(path); it != delays_.end()) delay = it->second;
    if (auto it = pages_.find(path); it != pages_.end()) {
      page = it->second;
      has_page = true;
    }
    if (auto it = redirects_.find(path); it != redirects_.end()) redirect = it->second;
    if (auto it = raw_replies_.find(path); it != raw_replies_.end()) raw = it->second;
    action_bar = action_bar_;
    // Counted before the reply is built and before its delay starts, so with 100 turns and a
    // matching prefix, a status request handled later already reports 101.
    if (!turn_prefix_.empty() && path.rfind(turn_prefix_, 0) == 0) ++turns_;
  }
  FakeReply reply;
  reply.delay = delay;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reply.close_after = close_after_each_;
  }
  const std::string json = "Content-Type: application/json";
  if (path == "/login.php" && request.request_line.rfind("POST", 0) == 0) {
    reply.bytes = httpReply(302, "Found", "<html>logged in</html>",
                            {{"Location", "/main.php"}, {"Set-Cookie", "PHPSESSID=" + login_session + "; path=/"}});
  } else if (path == "/api.php" || path == "/actionbar.php") {
    // session is now either the main session or the matched character's, so this fails only when
    // the head carries neither cookie, and the client is sent to log in.
    if (!hasSession(request.head, session)) {
      reply.bytes = httpReply(302, "Found", "", {{"Location", "/login.php"}});
    } else if (path == "/api.php") {
      // statusJson() locks the mutex itself, which is why the lock above must have been released
      // by now.
      reply.bytes = httpReply(200, "OK", other_status ? *other_status : statusJson(),
                              {{"Content-Type", "application/json"}});
    } else {
      // A post to the action bar is acknowledged with an empty object and not stored; a fetch
      // keeps returning what setActionBar was given.
      reply.bytes = httpReply(200, "OK", request.request_line.rfind("POST", 0) == 0 ? "{}" : action_bar,
                              {{"Content-Type", "application/json"}});
    }
  } else if (!raw.empty()) {
    // The bytes may carry no usable length, so closing the connection marks where they end.
    reply.bytes = raw;
    reply.close_after = true;
  } else if (!redirect.empty()) {
    reply.bytes = httpReply(302, "Found", "", {{"Location", redirect}});
  } else {
    if (!has_page) page = "<html><body>page " + path + "</body></html>";
    reply.bytes = httpReply(200, "OK", page, {{"Content-Type", "text/html"}});
  }
  return reply;
}

}  // namespace quorvel::testing
