/*
 * Fetches a page by path and yields its body once the final address has been checked. Two getters
 * go through retrieve_page, the other two through http_request with new_page false, which leaves
 * the session's status slot in place. Each gets a waiter, and running it in checked() is what
 * raises a failed fetch.
 */
#include "client/raw_getters.h"

#include <memory>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "client/text_logs.h"

namespace quorvel {

namespace {

std::string checked(const std::string& path, const Uri& uri, const FetchWaiter& waiter) {
  FetchedPage page = waiter();
  checkFinalUri(path, uri, page.uri);
  return std::move(page.body);
}

}  // namespace

void checkFinalUri(const std::string& path, const Uri& requested, const Uri& final_uri) {
  // Tested first, so asking for /login.php itself succeeds instead of raising
  // NotLoggedInException. Queries are not compared.
  if (final_uri.path() == requested.path()) return;
  if (final_uri.path() == "/maint.php" || final_uri.path() == "/login.php") throw NotLoggedInException();
  printLine("got uri: " + show(uriForLog(final_uri)) + " when raw-getting " + path);
  throw UrlMismatchException(path, show(uriForLog(final_uri)));
}

std::string rawGetPage(const std::string& path, const RefType& ref) {
  const Uri uri = pathToUri(path);
  return checked(path, uri, ref.processing().retrieve_page(ref, uri, std::nullopt).first);
}

std::string rawPostPage(const std::string& path, const Params& form, const RefType& ref) {
  const Uri uri = pathToUri(path);
  return checked(path, uri, ref.processing().retrieve_page(ref, uri, form).first);
}

std::string rawGetPageDirect(const std::string& path, const RefType& ref) {
  const Uri uri = pathToUri(path);
  return checked(path, uri, ref.processing().http_request(ref, uri, std::nullopt, false).first);
}

std::function<std::string()> rawGetPageAsync(const std::string& path, const RefType& ref) {
  const Uri uri = pathToUri(path);
  // Called outside the lambda so the request is queued now; the lambda keeps its own copies and
  // needs no ref later.
  FetchWaiter waiter = ref.processing().http_request(ref, uri, std::nullopt, false).first;
  return [path, uri, waiter] { return checked(path, uri, waiter); };
}

}  // namespace quorvel
