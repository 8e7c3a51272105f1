// The failures of our own. Each exception's what() is its display text, the
// exact text shown in 500 pages, printed lines and Lua error values.
//
//   InternalError        broken invariants and inputs that cannot be used.
//   ConnectionException  problems talking to the game server (five cases).
//   UserError            a failure raised with a plain message; shows as
//                        "user error (message)".
//
// None derives from another, nor from std::system_error, so a handler for
// platform input/output errors does not catch them.
#pragma once

#include <exception>
#include <string>

namespace quorvel {

// A broken invariant or an input that cannot be used; shows the message quoted.
class InternalError : public std::exception {
 public:
  explicit InternalError(std::string message);
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  std::string message_;
  std::string display_;
};

// A failure with a plain message, shown as "user error (message)".
class UserError : public std::exception {
 public:
  explicit UserError(std::string message);
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  std::string message_;
  std::string display_;
};

// A problem talking to the game server; kind() says which of the five below.
class ConnectionException : public std::exception {
 public:
  enum class Kind { UrlMismatch, NotLoggedIn, ApiPage, HttpRequest, State };
  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return display_.c_str(); }

 protected:
  ConnectionException(Kind kind, std::string display) : kind_(kind), display_(std::move(display)) {}

 private:
  Kind kind_;
  std::string display_;
};

// A raw page getter was redirected to another page than the one it asked for.
// `received_uri_shown` is the received URI in its printed form.
class UrlMismatchException : public ConnectionException {
 public:
  UrlMismatchException(std::string requested_path, std::string received_uri_shown);
  const std::string& requested_path() const { return requested_path_; }

 private:
  std::string requested_path_;
};

// The game answered with its login or maintenance page instead of the one asked for.
class NotLoggedInException : public ConnectionException {
 public:
  NotLoggedInException();
};

// The game API answered with a page that is not the JSON asked for; holds its text.
class ApiPageException : public ConnectionException {
 public:
  explicit ApiPageException(std::string page_text);
  const std::string& page_text() const { return page_text_; }

 private:
  std::string page_text_;
};

// Fetching a page failed; shows only the path of the URI, never its host or
// query (which may carry a pwd hash).
class HttpRequestException : public ConnectionException {
 public:
  HttpRequestException(const std::string& uri_path, const std::string& caught_display);
};

// The game-server page that holds the stored state copy did not read as JSON.
class StateException : public ConnectionException {
 public:
  StateException();
};

// The display text of any failure: what() for std::exception, a fixed text
// for anything else.
std::string displayText(const std::exception& e);
std::string displayCurrentException();

}  // namespace quorvel
