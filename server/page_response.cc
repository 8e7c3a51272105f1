/*
 * Turns finished page text into the browser's response. printResponse runs the printer script and
 * hands its text, or the unprinted page with an error box, to pageRoadResponse, which adds status
 * and headers. Callers that pass game reply headers on filter them through withoutFramingHeaders
 * first.
 */
#include "server/page_response.h"

#include <cctype>

#include "http/response_makers.h"
#include "gamedata/message_box.h"
#include "client/text_logs.h"
#include "scripting/script_runners.h"
#include "server/page_processor.h"

namespace quorvel {

Response pageRoadResponse(int code, std::string body, const Params& extra) {
  Params headers{{"Cache-Control", "no-cache"}, {"Content-Type", "text/html; charset=UTF-8"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  Response r = make_response(std::move(body), headers);
  r.code = code;
  return r;
}

Params withoutFramingHeaders(const Params& headers) {
  static const char* const framing[] = {"content-length", "transfer-encoding", "connection", "keep-alive",
                                        "te", "trailer", "upgrade"};
  Params out;
  for (const auto& pair : headers) {
    std::string lower = pair.first;
    // Only the copy is lowered, so kept pairs retain their spelling: "Keep-Alive" matches and is
    // dropped, "Set-Cookie" passes unchanged. The unsigned char cast is needed because tolower is
    // undefined for negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool drop = false;
    for (const char* name : framing) drop = drop || lower == name;
    if (!drop) out.push_back(pair);
  }
  return out;
}

Response printResponse(const RefType& ref, const Uri& requested, const Uri& final_uri, const Params& extra,
                       const std::optional<Params>& form, const PageText& page) {
  // When requested and final_uri are the same, the query pairs appear twice: "?a=1" gives a=1,
  // a=1, then the form.
  Params params = scriptParameters(requested, final_uri, form);
  auto outcome = log_time_interval(ref, "printing: " + show(uriForLog(requested)),
                                   [&] { return run_printer_lua(ref, requested, final_uri, page, params); });
  std::string body;
  if (outcome.ok()) {
    // The printer's result is usually this page's alone: no copy then.
    body = std::move(outcome.value()).release();
  } else {
    body = add_error_message_to_page(
        "printer.lua error: " + outcome.failure().message + "\n" + outcome.failure().traceback, page.str());
  }
  return log_time_interval(ref, "making response", [&] { return pageRoadResponse(200, std::move(body), extra); });
}

}  // namespace quorvel
