// The runners of the seven request scripts under scripts/. Each binds one
// script file to one run level, builds the script's input fields, calls
// run_lua_code and checks the shape of the result. They run on the caller's
// thread. A failing script comes back as a ScriptFailure; only the set-up's
// exceptions (missing script file) pass through, except on the chat road,
// where a chat script that cannot be read is that script's failure (its
// message the file and the reason, no traceback).
//
// Input fields: "path"/"query" of the retrieved URI, "requestpath"/
// "requestquery" of the requested URI (a query keeps its "?", empty when
// there is none), "raw_input_params" (the printed list of the parameter
// pairs), "request_type" and "text" (the page bytes).
#pragma once

#include <string>
#include <utility>

#include "http/uri.h"
#include "base/text.h"
#include "client/page_text.h"
#include "scripting/script_call.h"

namespace quorvel {

struct RefType;

// scripts/process-page.lua at "process": exactly one text result is the page
// (the given page's own buffer when the script hands back those bytes).
ScriptOutcome<PageText> run_process_page_lua(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                             const PageText& page_text, const Params& params);
// scripts/printer.lua at "printer"; same fields and rule.
ScriptOutcome<PageText> run_printer_lua(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                        const PageText& page_text, const Params& params);
// scripts/chat.lua at "whenever"; same fields and rule.
ScriptOutcome<PageText> run_chat_lua(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                     const PageText& page_text, const Params& params);
// scripts/automate.lua at "automate"; same fields and rule.
ScriptOutcome<PageText> run_automate_lua(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                         const PageText& page_text, const Params& params);
// scripts/sendchat.lua at "whenever", with an empty "text": exactly one text
// result; the empty text means the message goes to the game server.
ScriptOutcome<PageText> run_sendchat_lua(const RefType& ref, const Uri& requested, const Params& params);
// scripts/sentchat.lua at "whenever" with the reply as "text" and no other
// fields. Its results and failures are ignored (run_lua_code prints a Lua
// error; a missing script prints "sentchat error: <file>: <reason>").
void run_sentchat_lua(const RefType& ref, const PageText& reply_text);

// scripts/intercept.lua at "intercept", with an empty "text": exactly two text
// results, the page text and the URL text as the script wrote it.
// `request_type` is "GET" or "POST". Never raises for what the script
// returned: the URL becomes a URI where the road first uses it
// (withInterceptedUri).
ScriptOutcome<std::pair<PageText, std::string>> run_intercept_lua(const RefType& ref, const Uri& requested,
                                                                  const Params& params,
                                                                  const std::string& request_type);

// The intercept outcome with its URL read by pathToUri. A URL that is no URI
// reference is the script's failure, with the message of pathToUri's
// InternalError as shown ("InternalError \"Invalid URI: /x y\"") and no
// traceback; a failure passes through unchanged.
ScriptOutcome<std::pair<PageText, Uri>> withInterceptedUri(ScriptOutcome<std::pair<PageText, std::string>> outcome);

}  // namespace quorvel
