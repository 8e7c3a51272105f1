/*
 * Runs the request scripts through run_lua_code and, except for sentchat, narrows the list of
 * results to the shape the caller needs. The page scripts share one path: pageFields builds the
 * input, runPageScript makes the call and oneText demands a single text. The chat scripts also
 * turn a std::system_error into a ScriptFailure. The intercept script must return two texts, and
 * withInterceptedUri parses the second as a separate, later step. A failure from the call is
 * passed on before any result is looked at.
 */
#include "scripting/script_runners.h"

#include <system_error>
#include <utility>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/printed_value.h"

namespace quorvel {

namespace {

// The fields of the page scripts (process, printer, chat, automate).
Params pageFields(const Uri& requested, const Uri& retrieved, const Params& params) {
  // "path" and "query" come from the retrieved URI and the other pair from the requested one, so a
  // script can tell them apart when they differ.
  return Params{{"path", retrieved.path()},
                {"query", retrieved.query()},
                {"raw_input_params", show(params)},
                {"requestpath", requested.path()},
                {"requestquery", requested.query()}};
}

// Builds the failure for a script that ran without a Lua error but returned the wrong number or
// kind of values. Absent results keep their place in the printed list, and the traceback is empty
// because nothing was raised.
ScriptFailure shapeFailure(const std::string& kind, const ScriptResults& results) {
  std::vector<std::optional<std::string>> texts;
  for (const auto& r : results) texts.push_back(r ? std::optional<std::string>(r->str()) : std::nullopt);
  return ScriptFailure{"Lua " + kind + " call error, return values = " + show(texts), ""};
}

// Exactly one present value.
ScriptOutcome<PageText> oneText(ScriptOutcome<ScriptResults> outcome, const std::string& kind) {
  if (!outcome.ok()) return outcome.failure();
  ScriptResults& results = outcome.value();
  // Both tests are needed: a bare return gives size 0, "return page, nil" gives size 2, and
  // "return nil" gives size 1 with an absent value; all three are shape failures. A returned
  // number passes, since takeResults has already made it a text.
  if (results.size() == 1 && results[0]) return std::move(*results[0]);
  return shapeFailure(kind, results);
}

ScriptOutcome<PageText> runPageScript(const std::string& path, const std::string& level, const std::string& kind,
                                      const RefType& ref, const Uri& requested, const Uri& retrieved,
                                      const PageText& page_text, const Params& params) {
  return oneText(run_lua_code(level, path, ref, pageFields(requested, retrieved, params), page_text), kind);
}

// The chat road has no page to fail: a chat script that cannot be read is a
// failure of that script like any other, and the road goes on as for one.
ScriptOutcome<ScriptResults> runChatScript(const std::string& path, const RefType& ref, const Params& fields,
                                           const PageText& page_text) {
  try {
    // Only std::system_error is turned into a failure; other exceptions from the set-up still
    // leave this function.
    return run_lua_code("whenever", path, ref, fields, page_text);
  } catch (const std::system_error& e) {
    return ScriptFailure{e.what(), ""};
  }
}

}  // namespace

ScriptOutcome<PageText> run_process_page_lua(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                             const PageText& page_text, const Params& params) {
  return runPageScript("scripts/process-page.lua", "process", "process", ref, requested, retrieved, page_text, params);
}

ScriptOutcome<PageText> run_printer_lua(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                        const PageText& page_text, const Params& params) {
  return runPageScript("scripts/printer.lua", "printer", "printer", ref, requested, retrieved, page_text, params);
}

ScriptOutcome<PageText> run_chat_lua(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                     const PageText& page_text, const Params& params) {
  return oneText(runChatScript("scripts/chat.lua", ref, pageFields(requested, retrieved, params), page_text), "chat");
}

ScriptOutcome<PageText> run_automate_lua(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                         const PageText& page_text, const Params& params) {
  return runPageScript("scripts/automate.lua", "automate", "automate", ref, requested, retrieved, page_text, params);
}

ScriptOutcome<PageText> run_sendchat_lua(const RefType& ref, const Uri& requested, const Params& params) {
  // There is no retrieved URI here, so "path" and "query" are left out and run_lua_code logs the
  // shown path as absent.
  const Params fields{
      {"raw_input_params", show(params)}, {"requestpath", requested.path()}, {"requestquery", requested.query()}};
  // The kind is "chat" as for chat.lua, so a wrong result shape from either script reads "Lua chat
  // call error".
  return oneText(runChatScript("scripts/sendchat.lua", ref, fields, PageText()), "chat");
}

void run_sentchat_lua(const RefType& ref, const PageText& reply_text) {
  // Lua errors are printed by run_lua_code; a missing script is printed here.
  try {
    (void)run_lua_code("whenever", "scripts/sentchat.lua", ref, Params{}, reply_text);
  } catch (const std::system_error& e) {
    printLine(std::string("sentchat error: ") + e.what());
  }
}

ScriptOutcome<std::pair<PageText, std::string>> run_intercept_lua(const RefType& ref, const Uri& requested,
                                                                  const Params& params,
                                                                  const std::string& request_type) {
  const Params fields{{"requestpath", requested.path()},
                      {"requestquery", requested.query()},
                      {"raw_input_params", show(params)},
                      {"request_type", request_type}};
  ScriptOutcome<ScriptResults> outcome = run_lua_code("intercept", "scripts/intercept.lua", ref, fields, PageText());
  if (!outcome.ok()) return outcome.failure();
  ScriptResults& results = outcome.value();
  // A script that returns only a page, or nil for the URL, fails here. The URL is not parsed yet,
  // so a malformed one still counts as success at this point.
  if (results.size() == 2 && results[0] && results[1]) {
    return std::pair<PageText, std::string>(std::move(*results[0]), results[1]->str());
  }
  return shapeFailure("intercept", results);
}

ScriptOutcome<std::pair<PageText, Uri>> withInterceptedUri(ScriptOutcome<std::pair<PageText, std::string>> outcome) {
  if (!outcome.ok()) return outcome.failure();
  try {
    Uri uri = pathToUri(outcome.value().second);
    return std::pair<PageText, Uri>(std::move(outcome.value().first), std::move(uri));
  } catch (const InternalError& e) {
    return ScriptFailure{displayText(e), ""};
  }
}

}  // namespace quorvel
