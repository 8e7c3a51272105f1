/*
 * Carries one game page from request to reply. A PageResult passes through the stages: a script or
 * the page processor fills it, a second state check gives the context for what follows, and a
 * script may then rewrite its body. Once its good flag is false, the later stages are skipped and
 * the body, by then holding an error box, is sent as it is.
 */
#include "server/ordinary_road.h"

#include "base/console_line.h"
#include "http/response_makers.h"
#include "gamedata/message_box.h"
#include "persistence/state_copy.h"
#include "persistence/state_tables.h"
#include "client/text_logs.h"
#include "scripting/script_runners.h"
#include "server/page_response.h"
#include "server/state_check.h"

namespace quorvel {

PageResult loadRequestedPage(const RefType& ctx, const Uri& uri, const std::optional<Params>& form) {
  return ctx.processing().process_page(ctx, uri, form)();
}

// An absent setting counts as allowed, and the comparison is exact: "no" turns the scripts off,
// "No" does not.
bool automationAllowed(const RefType& ctx) {
  if (!canReadState(ctx)) return false;
  auto setting = getState(ctx, "character", "setting: run automation scripts");
  return !(setting && *setting == "no");
}

namespace {

std::string failureBox(const std::string& script, const ScriptFailure& f) {
  return script + " error: " + f.message + "\n" + f.traceback;
}

}  // namespace

Response ordinaryRoad(const RefType& request_ctx, const RefType& ctx, const Uri& uri,
                      const std::optional<Params>& form, const Params& params) {
  const bool can_read = canReadState(ctx);
  // Must come before any load below, since loading /logout.php is what ends the session.
  if (uri.path() == "/logout.php" && can_read) storeStateOnServer(ctx);

  PageResult r;
  if (automationAllowed(ctx)) {
    auto outcome = log_time_interval(ctx, "intercepting: " + show(uriForLog(uri)), [&] {
      return withInterceptedUri(run_intercept_lua(ctx, uri, params, form ? "POST" : "GET"));
    });
    if (outcome.ok()) {
      // The script's own URI becomes the final URI for the later steps; there are no reply headers
      // to keep.
      r = PageResult{true, FetchedPage{std::move(outcome.value().first), std::move(outcome.value().second), {}}};
    } else {
      std::string text = failureBox("intercept.lua", outcome.failure());
      printLine(text);
      r = PageResult{false, FetchedPage{add_error_message_to_page(text, "{ No page loaded. }"), pathToUri("/error"), {}}};
    }
  } else {
    r = log_time_interval(ctx, "run getpage for: " + show(uriForLog(uri)),
                          [&] { return loadRequestedPage(ctx, uri, form); });
  }

  // The state is checked again from request_ctx, not from ctx, because the page load may have
  // changed it. Without readable state, or after /afterlife.php, ctx stays in use.
  RefType final_ctx = ctx;
  if (r.good) {
    if (can_read && r.page.uri.path() != "/afterlife.php") {
      final_ctx = log_time_interval(request_ctx, "make ref-2 for: " + show(uriForLog(uri)), [&] { return stateCheck(request_ctx); });
    }
    if (automationAllowed(final_ctx)) {
      auto outcome = log_time_interval(final_ctx, "automating: " + show(uriForLog(uri)), [&] {
        return run_automate_lua(final_ctx, uri, r.page.uri, r.page.body, params);
      });
      if (outcome.ok()) {
        r.page.body = std::move(outcome.value());
      } else {
        std::string text = failureBox("automate.lua", outcome.failure());
        printLine(text);
        // The new result is built completely before it is assigned, so reading the old r.page here
        // is sound.
        r = PageResult{false, FetchedPage{add_error_message_to_page(text, r.page.body.str()), r.page.uri, r.page.headers}};
      }
    }
  }

  if (!r.good) return pageRoadResponse(200, r.page.body, {});
  return log_time_interval(final_ctx, "run handle request for: " + show(uriForLog(uri)),
                           [&] { return printResponse(final_ctx, uri, r.page.uri, {}, form, r.page.body); });
}

}  // namespace quorvel
