/*
 * Routes each browser request by its path, after a state check has produced the working context.
 * Custom pages pass through stateGuard and then checkPwd before their handler runs; a posted login
 * passes through stateGuard alone, and everything else goes straight to ordinaryRoad. Apart from a
 * failed setting write, exceptions are left to the caller.
 */
#include "server/request_dispatch.h"

#include "base/console_line.h"
#include "base/exceptions.h"
#include "client/game_api.h"
#include "http/response_makers.h"
#include "base/threads.h"
#include "logtools/ascension_log_page.h"
#include "gamedata/data_files.h"
#include "gamedata/message_box.h"
#include "persistence/state_tables.h"
#include "client/text_logs.h"
#include "scripting/lua_cache.h"
#include "server/automation_page.h"
#include "server/login_road.h"
#include "server/ordinary_road.h"
#include "server/page_processor.h"
#include "server/page_response.h"
#include "server/state_check.h"

namespace quorvel {

// The first match wins. With the output of combinedParameters the query therefore beats the form:
// "?pwd=a" with a form pwd=b yields a.
std::optional<std::string> firstParam(const Params& params, const std::string& name) {
  for (const auto& [n, v] : params)
    if (n == name) return v;
  return std::nullopt;
}

// Runs page only on an exact match; a missing pwd is refused just like a wrong one, with status
// 200.
Response checkPwd(const RefType& ctx, const Params& params, const std::function<Response()>& page) {
  ApiInfo info = getApiInfo(ctx);
  auto pwd = firstParam(params, "pwd");
  if (pwd && *pwd == info.pwd()) return page();
  return pageRoadResponse(200, "Invalid pwd field", {});
}

Response stateGuard(const RefType& ctx, const Uri& uri, const std::optional<Params>& form,
                    const std::function<Response()>& handler) {
  // A login has to get through without readable state, so its path is exempt.
  if (canReadState(ctx) || uri.path() == "/login.php") return handler();
  printLine(
      "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice "
      "noncombat, and don't log in while in valhalla!");
  // From here on the handler is not run; the requested URI is loaded as a plain page instead.
  PageResult r = loadRequestedPage(ctx, uri, form);
  if (!r.good) return pageRoadResponse(200, r.page.body, {});
  const std::string& path = r.page.uri.path();
  if (path == "/choice.php" || path == "/fight.php")
    return pageRoadResponse(200, add_error_message_to_page("Error: quorvel can't read state!", r.page.body.str()), {});
  return printResponse(ctx, uri, r.page.uri, withoutFramingHeaders(r.page.headers), form, r.page.body);
}

namespace {

constexpr const char* kSettingNotSaved = "Error: the setting could not be saved: ";

Response clearLuaScriptCache(const RefType& ctx) {
  clear_lua_script_cache(ctx.session_data());
  // The cache belongs to the session, but this flag sits in the global context and is lifted for
  // every session.
  ctx.global().lua_scripting_blocked.set(false);
  return pageRoadResponse(200, "Cleared Lua script cache.", {});
}

Response customSettingsAction(const RefType& ctx, const Uri& uri, const std::optional<Params>& form,
                              const Params& params) {
  auto action = firstParam(params, "action");
  // Without an action the page is simply shown. With "set state", all three fields must be
  // present, or nothing is written.
  if (action) {
    if (*action != "set state") throw InternalError("Custom settings action not recognized: " + *action);
    auto stateset = firstParam(params, "stateset");
    auto name = firstParam(params, "name");
    auto value = firstParam(params, "value");
    if (stateset && name && value) {
      // The player asked for this change on purpose: wait for it to be
      // stored, so that a failure is shown instead of "Empty page.".
      try {
        // An empty value removes the setting instead of storing an empty text; a missing value
        // field never gets this far.
        if (value->empty()) {
          unsetStateAndWait(ctx, *stateset, *name);
        } else {
          setStateAndWait(ctx, *stateset, *name, *value);
        }
      } catch (const StateWriteError& e) {
        return pageRoadResponse(500, std::string(kSettingNotSaved) + e.what(), {});
      }
    }
  }
  return printResponse(ctx, uri, uri, {}, form, "Empty page.");
}

}  // namespace

Response handleRequest(const Uri& uri, const std::optional<Params>& form, const RefType& ref) {
  // Most requests find the markers as the last check left them: no thread.
  if (data_files_update_may_be_due(std::chrono::system_clock::now())) {
    startThread("data file update", [] { update_data_files(); });
  }
  RefType ctx = log_time_interval(ref, "make ref for: " + show(uriForLog(uri)), [&] { return stateCheck(ref); });
  return log_time_interval(ctx, "run handler for: " + show(uriForLog(uri)), [&]() -> Response {
    const Params params = combinedParameters(uri, form);
    const std::string& path = uri.path();
    // The lambdas capture by reference, which holds because both guards call page, if at all,
    // before they return. State is tested first, so checkPwd runs only when it can be read.
    auto guarded = [&](std::function<Response()> page) {
      return stateGuard(ctx, uri, form, [&] { return checkPwd(ctx, params, page); });
    };
    if (path == "/custom-clear-lua-script-cache") return guarded([&] { return clearLuaScriptCache(ctx); });
    if (path == "/custom-logs")
      return guarded([&] {
        return pageRoadResponse(200, custom_logs_page(firstParam(params, "which"), firstParam(params, "pwd").value_or("")),
                                {});
      });
    if (path == "/custom-settings") return guarded([&] { return customSettingsAction(ctx, uri, form, params); });
    if (path == "/quorvel-automation-script")
      return guarded([&] { return run_automation_script(ctx, uri, form, params); });
    // Only a posted login comes here; opening /login.php without a form falls through to
    // ordinaryRoad.
    if (path == "/login.php" && form)
      return stateGuard(ctx, uri, form, [&] { return handleLogin(ref, uri, form, ctx, *form); });
    // Both contexts are passed on: ref lets the road repeat the state check after the page load.
    return ordinaryRoad(ref, ctx, uri, form, params);
  });
}

}  // namespace quorvel
