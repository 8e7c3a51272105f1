/*
 * Answers with the page that intercept.lua returns for the request, or with a page showing the
 * script's error and traceback. The character's setting is checked first, so a disabled script
 * never starts. Either way the page leaves through printResponse.
 */
#include "server/automation_page.h"

#include "base/console_line.h"
#include "gamedata/message_box.h"
#include "persistence/state_tables.h"
#include "scripting/script_runners.h"
#include "server/page_response.h"

namespace quorvel {

Response run_automation_script(const RefType& ctx, const Uri& uri, const std::optional<Params>& form,
                               const Params& params) {
  // Only the exact value "no" disables scripts; a character without the setting, or with another
  // value such as "No", still runs them.
  auto setting = getState(ctx, "character", "setting: run automation scripts");
  if (setting && *setting == "no") {
    return pageRoadResponse(200,
                            "Automation is currently disabled (scripts are not allowed to download pages). Go to the "
                            "quorvel settings to change it.",
                            {});
  }
  // The presence of a form selects the method, so an empty but present form still counts as POST.
  auto outcome = withInterceptedUri(run_intercept_lua(ctx, uri, params, form ? "POST" : "GET"));
  PageText page;
  Uri address;
  if (outcome.ok()) {
    page = outcome.value().first;
    address = outcome.value().second;
  } else {
    std::string text = "intercept.lua error: " + outcome.failure().message + "\n" + outcome.failure().traceback;
    printLine(text);
    page = add_error_message_to_page(text, "{ Quorvel automation script. }");
    address = pathToUri("/error");
  }
  return printResponse(ctx, uri, address, {}, form, page);
}

}  // namespace quorvel
