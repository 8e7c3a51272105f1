/*
 * Lets scripts fetch pages, either waiting at once or taking a callback to wait with later. Both
 * ways read the arguments, have build_script_request check the method and URL, and start the
 * request through process_page, which gives back a waiter. The blocking form calls that waiter
 * immediately; the other wraps it as a Lua function. In the end the script gets two values, the
 * page body and the page's URI as text.
 */
#include "scripting/submit_page.h"

#include <memory>
#include <string_view>
#include <utility>

#include "base/exceptions.h"
#include "base/printed_value.h"
#include "http/request_builder.h"
#include "base/text.h"
#include "http/uri.h"
#include "client/text_logs.h"
#include "scripting/lua_api.h"
#include "scripting/run_levels.h"
#include "scripting/script_call.h"
#include "scripting/script_functions.h"

namespace quorvel {

namespace {

// A request that build_script_request refuses throws before process_page is called, so nothing is
// started. For the asynchronous form the error therefore comes from the first call, not from the
// callback.
PageWaiter startRequest(const RefType& ref, const std::string& method, const std::string& url,
                        const std::optional<Params>& params) {
  const ScriptRequest request = build_script_request(method, url, params);
  return ref.processing().process_page(ref, pathToUri(request.path), request.form);
}

void pushPage(lua_State* L, const FetchedPage& page) {
  // pushHandedPage is used instead of a plain push so that a script returning this body unchanged
  // gives back the same buffer.
  pushHandedPage(L, page.body);
  lua::lua_pushbytes(L, show(page.uri));
}

// Steps shared by both Lua functions: the blocking flag first, then the
// arguments (method, url, optional parameter table).
struct ScriptPageArgs {
  std::string method;
  std::string url;
  std::optional<Params> params;
};

ScriptPageArgs readPageArgs(lua_State* L, const RefType& ref, const std::string& function) {
  log_timed_action(ref, "> " + function + "_func", [] {});
  // Comes before the arguments are read, so a blocked script gets this message even when its
  // arguments are wrong too.
  if (ref.global().lua_scripting_blocked.get()) throw UserError("Scripted file downloads blocked.");
  std::vector<std::string> texts = readRequiredTextArgs(L, function, 2);
  std::optional<Params> params = readOptionalParamsTable(L, function, 3);
  return ScriptPageArgs{std::move(texts[0]), std::move(texts[1]), std::move(params)};
}

}  // namespace

std::string scriptFormEncode(const Params& params) { return formEncode(params); }

ScriptRequest build_script_request(const std::string& method, const std::string& url,
                                   const std::optional<Params>& params) {
  const std::optional<Uri> uri = Uri::parse(url);
  if (!uri) throw UserError("submit page error: unknown url " + show(url));
  // A query is taken as written (so a script can pass on the browser's own
  // request byte for byte), except where a parameter table would make a
  // second one.
  const bool has_query = !uri->query().empty();
  // With GET, "/a.php?x=1" passes as written without a table but is refused with one, even an
  // empty one. POST may keep its query, since its parameters travel in the form. An empty path, or
  // one without a leading slash, is refused for any method.
  if (uri->path().empty() || uri->path()[0] != '/' || (has_query && method == "GET" && params)) {
    throw UserError("submit page error: unknown url " + show(*uri));
  }
  if (method == "GET") {
    if (!params) return ScriptRequest{uri->path() + uri->query(), std::nullopt};
    const std::string text = escapeBrackets(uri->path() + "?" + scriptFormEncode(*params));
    // Parsed again because the encoded parameters were added after the first check.
    if (!Uri::parse(text)) throw UserError("submit page error: uri " + show(text) + " not recognized.");
    return ScriptRequest{text, std::nullopt};
  }
  if (method == "POST") {
    if (!params) {
      throw UserError("submit page error: parameters " + show(std::optional<Params>{}) + " not recognized.");
    }
    return ScriptRequest{uri->path() + uri->query(), params};
  }
  throw UserError("submit page error: unknown method " + show(method) + ", should be GET or POST");
}

FetchedPage submit_page(const RefType& ref, const std::string& method, const std::string& url,
                        const std::optional<Params>& params) {
  // The trailing () waits for the page inside the logged action, whereas async_submit_page logs
  // only the start of the request.
  return log_timed_action(ref, "submit_page", [&] { return startRequest(ref, method, url, params)().page; });
}

std::function<FetchedPage()> async_submit_page(const RefType& ref, const std::string& method, const std::string& url,
                                               const std::optional<Params>& params) {
  PageWaiter waiter =
      log_timed_action(ref, "async_submit_page", [&] { return startRequest(ref, method, url, params); });
  return [waiter = std::move(waiter)] { return waiter().page; };
}

int submit_page_func(lua_State* L, const RefType& ref) {
  const ScriptPageArgs args = readPageArgs(L, ref, "submit_page");
  const FetchedPage page = submit_page(ref, args.method, args.url, args.params);
  pushPage(L, page);
  log_timed_action(ref, "< submit_page_func " + show(uriForLog(page.uri)), [] {});
  return 2;
}

int async_submit_page_func(lua_State* L, const RefType& ref) {
  const ScriptPageArgs args = readPageArgs(L, ref, "async_submit_page");
  std::function<FetchedPage()> wait = async_submit_page(ref, args.method, args.url, args.params);
  log_timed_action(ref, "< async_submit_page_func requested", [] {});
  // The closure owns the waiter and its own copy of ref, because it runs after this function has
  // returned. Wrapping it means that an exception while waiting reaches the script as a Lua error
  // from the callback.
  wrap_raw_lua_function(
      L,
      [wait = std::move(wait), ref](lua_State* L2) {
        const FetchedPage page = wait();
        log_timed_action(ref, "< async_submit_page_func result " + show(uriForLog(page.uri)), [] {});
        pushPage(L2, page);
        return 2;
      },
      "async_submit_page_callback");
  return 1;
}

void addSubmitPageScriptFunctions(ScriptFunctionRegistry& registry) {
  registry.addRaw("submit_page", {"automate", "intercept"}, &submit_page_func);
  registry.addRaw("async_submit_page", {"automate", "intercept"}, &async_submit_page_func);
}

}  // namespace quorvel
