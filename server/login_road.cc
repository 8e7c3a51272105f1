#include "server/login_road.h"

#include "base/console_line.h"
#include "base/exceptions.h"
#include "client/game_api.h"
#include "client/login_forms.h"
#include "http/response_makers.h"
#include "base/threads.h"
#include "client/text_logs.h"
#include "logtools/finished_logs.h"
#include "persistence/state_takeback.h"
#include "server/page_response.h"
#include "server/state_check.h"

namespace quorvel {
namespace {

const char* const kMask = "<hidden>";

Params maskedHeaders(const Params& headers) {
  Params out;
  for (const auto& [name, value] : headers) {
    bool cookie = name == "Set-Cookie" || name == "Cookie";
    out.emplace_back(name, cookie ? maskCookieValues(value) : value);
  }
  return out;
}

std::string showOptionalMasked(const std::optional<std::string>& cookie) {
  if (!cookie) return "Nothing";
  return "Just " + showText(maskCookieValues(*cookie));
}

// Session data for the new cookie. The browser session still holds the
// old cookie's status and state (its status slot is already filled), which
// would make the login load, write and compress the old character's files;
// the new cookie starts from nothing instead: its own status slot, status,
// state and script cache. Only the database runners and the game's item
// data are shared. The browser's next request, with the new cookie, finds
// its own session, which loads the state that the login stored.
std::shared_ptr<SessionDataType> loginSessionData(const SessionDataType& old) {
  auto data = std::make_shared<SessionDataType>();
  data->status_slot_cell = std::make_shared<SharedCell<StatusSlotPtr>>(std::make_shared<StatusSlot>(StatusValue{}));
  data->last_api_status = std::make_shared<SharedCell<std::optional<std::string>>>();
  data->item_data_cache = old.item_data_cache;
  data->with_log_db = old.with_log_db;
  data->with_state_db = old.with_state_db;
  data->state_ref = std::make_shared<SharedCell<std::shared_ptr<const StateRef>>>();
  data->lua_script_cache = std::make_shared<SharedCell<LuaScriptCache>>();
  data->stored_server_state = std::make_shared<SharedCell<std::optional<std::string>>>();
  return data;
}

}  // namespace

std::string maskCookieValues(const std::string& cookie_text) {
  // Each element is name=value (separated by ";"); only the part after the
  // first "=" of each element is secret.
  std::string out;
  std::size_t start = 0;
  while (start <= cookie_text.size()) {
    std::size_t end = cookie_text.find(';', start);
    std::string element = cookie_text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t eq = element.find('=');
    out += eq == std::string::npos ? element : element.substr(0, eq + 1) + kMask;
    if (end == std::string::npos) break;
    out += ';';
    start = end + 1;
  }
  return out;
}

std::optional<std::string> loginCookie(const Params& headers) {
  std::optional<std::string> cookie;
  for (const auto& [name, value] : headers) {
    if (name != "Set-Cookie") continue;
    std::string part = value.substr(0, value.find(';'));
    cookie = cookie ? *cookie + "; " + part : part;
  }
  return cookie;
}

Response handleLogin(const RefType& request_ctx, const Uri& uri, const std::optional<Params>& form,
                     const RefType& ctx, const Params& login_form) {
  const ConnectionType& conn = ctx.connection();
  std::optional<std::string> password;
  for (const auto& [name, value] : login_form)
    if (name == "password") {
      password = value;
      break;
    }
  FetchedPage reply;
  if (!password || !password->empty()) {
    printLine("Logging in over https...");
    reply = httpsLogin(uri, login_form, conn.user_agent, conn.server_uri);
  } else {
    printLine("Logging in...");
    reply = postLogin(uri, login_form, conn.user_agent, conn.server_uri);
  }
  const std::string shown_headers = show(maskedHeaders(reply.headers));
  printLine(std::string("Login fetch ") + showText(uri.path()) + ", gave " + showText(reply.uri.path()));
  printLine(std::string("  DEBUG hdrs: ") + shown_headers);
  printLine(std::string("DEBUG old_cookie: ") + showOptionalMasked(conn.cookie));
  auto cookie = loginCookie(reply.headers);
  printLine(std::string("new_cookie: ") + showOptionalMasked(cookie));
  printLine(std::string("DEBUG hdrs: ") + shown_headers);

  if (!cookie) {
    printLine("Error: No cookie from logging in!");
    printLine(std::string("  headers: ") + shown_headers);
    printLine(std::string("  url: ") + show(uriForLog(reply.uri)));
    return printResponse(ctx, uri, reply.uri, withoutFramingHeaders(reply.headers), form, reply.body);
  }

  try {
    RefType login_ctx = request_ctx;
    ConnectionType with_cookie = conn;
    with_cookie.cookie = cookie;
    login_ctx.other_stuff = OtherRefStuff{with_cookie, loginSessionData(ctx.session_data())};
    RefType logged_in = stateCheck(login_ctx);
    printLine("login.php getting state");
    ApiInfo info = getApiInfo(logged_in);
    auto session_id = sessionIdFromCookie(cookie);
    printLine(std::string("New login: (") + show(session_id) + "," + show(logged_in.connection().server_uri) + "," + showText(info.name()) + "," + std::to_string(info.current_ascension()) + ")");
    printLine(std::string("Logging in as ") + info.name() + " (ascension " + std::to_string(info.current_ascension()) + ")");
    auto loaded = loadServerState(logged_in);
    printLine(std::string("  loaded settings: ") + (loaded ? *loaded : std::string("nothing")));
    std::string name = info.name();
    std::int64_t ascension = info.current_ascension();
    startThread("log compression", [name, ascension] { compress_finished_logs(name, ascension); });
    printLine("login.php redirect");
    // The reply page is the game's answer to a password post: its size is
    // enough for debugging, its text is not printed.
    printLine(std::string("  DEBUG hdrs: ") + shown_headers);
    printLine(std::string("  DEBUG pt: (") + std::to_string(reply.body.size()) + " bytes)");
    return pageRoadResponse(302, reply.body, withoutFramingHeaders(reply.headers));
  } catch (...) {
    printLine(std::string("Error: Failed to log in. Exception: ") + displayCurrentException());
    return pageRoadResponse(200, reply.body, withoutFramingHeaders(reply.headers));
  }
}

}  // namespace quorvel
