// Scripted page requests: submit_page and async_submit_page for scripts of
// the levels "automate" and "intercept".
//
// A scripted request takes the road of a browser page: the context's
// process_page fetches it on the session's connection, runs process-page.lua
// over it and logs it. The script's URL selects the path on the game server
// and may carry a query, sent as written; further parameters travel in the
// parameter table (the query of a GET, or the body of a POST).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "client/records.h"
#include "base/text.h"

struct lua_State;

namespace quorvel {

class ScriptFunctionRegistry;

// What build_script_request makes of a script's (method, url, params).
struct ScriptRequest {
  std::string path;            // absolute path and the URL's query as written, or for a
                               // GET with params "?" + their encoding
  std::optional<Params> form;  // present only for POST
  bool operator==(const ScriptRequest&) const = default;
};

// Fails with UserError ("submit page error: ...") for a URL that is not an
// absolute path, a GET whose URL has a query and a parameter table as well,
// a method other than "GET"/"POST", or a POST without params.
ScriptRequest build_script_request(const std::string& method, const std::string& url,
                                   const std::optional<Params>& params);

// The form encoding of GET parameters: name=value joined by "&"; blank to
// "+", unreserved and gen/sub-delimiter characters kept except "#", "&", "="
// and "+", every other byte %XX (the encoding of formEncode).
std::string scriptFormEncode(const Params& params);

// Starts the request through ref's process_page and waits for its page.
FetchedPage submit_page(const RefType& ref, const std::string& method, const std::string& url,
                        const std::optional<Params>& params);
// Starts the request and returns at once; running the returned action waits
// for the page, any number of times, always yielding the same page and
// never sending again.
std::function<FetchedPage()> async_submit_page(const RefType& ref, const std::string& method, const std::string& url,
                                               const std::optional<Params>& params);

// The raw functions behind the Lua globals; `ref` is the set-up's context.
// Both fail with "Scripted file downloads blocked." while
// lua_scripting_blocked is set.
int submit_page_func(lua_State* state, const RefType& ref);
int async_submit_page_func(lua_State* state, const RefType& ref);

// Adds submit_page and async_submit_page to the "automate" and "intercept" sets.
void addSubmitPageScriptFunctions(ScriptFunctionRegistry& registry);

}  // namespace quorvel
