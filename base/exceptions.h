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

class InternalError : public std::exception {
 public:
  explicit InternalError(std::string message);
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  std::string message_;
  std::string display_;
};

class UserError : public std::exception {
 public:
  explicit UserError(std::string message);
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  std::string message_;
  std::string display_;
};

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

class NotLoggedInException : public ConnectionException {
 public:
  NotLoggedInException();
};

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

class StateException : public ConnectionException {
 public:
  StateException();
};

// The display text of any failure: what() for std::exception, a fixed text
// for anything else.
std::string displayText(const std::exception& e);
std::string displayCurrentException();

}  // namespace quorvel
