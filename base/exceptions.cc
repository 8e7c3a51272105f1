/*
 * Builds each exception's display text once, in its constructor, so that what() only hands out a
 * stored string. The connection failures pass their kind and finished text to a shared base, and
 * the two functions at the end turn a caught failure into text.
 */
#include "base/exceptions.h"

#include "base/printed_value.h"

namespace quorvel {

// display_ is built from message_, not from the parameter, which has been moved from by then; this
// relies on message_ being declared first.
InternalError::InternalError(std::string message)
    : message_(std::move(message)), display_("InternalError " + showText(message_)) {}

UserError::UserError(std::string message)
    : message_(std::move(message)), display_("user error (" + message_ + ")") {}

UrlMismatchException::UrlMismatchException(std::string requested_path, std::string received_uri_shown)
    : ConnectionException(Kind::UrlMismatch,
                          "Error loading URL: " + requested_path + ", received: " + received_uri_shown),
      requested_path_(std::move(requested_path)) {}

NotLoggedInException::NotLoggedInException() : ConnectionException(Kind::NotLoggedIn, "Not logged in") {}

ApiPageException::ApiPageException(std::string page_text)
    : ConnectionException(Kind::ApiPage, "Error loading API, page returned: " + page_text),
      page_text_(std::move(page_text)) {}

HttpRequestException::HttpRequestException(const std::string& uri_path, const std::string& caught_display)
    : ConnectionException(Kind::HttpRequest, "Network connection error while loading " + uri_path +
                                                 " (exception: " + caught_display + ")") {}

StateException::StateException() : ConnectionException(Kind::State, "Error loading state") {}

std::string displayText(const std::exception& e) { return e.what(); }

std::string displayCurrentException() {
  try {
    // Rethrows the exception being handled to find its type, so this must be called inside a catch
    // block; with none in flight, the program terminates.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace quorvel
