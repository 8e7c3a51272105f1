/*
 * Runs the request reader behind a wrapper that notes stream errors and counts lines, then turns a
 * failed read into an HTTP status with a short reason. Data flows from the caller's connection
 * through the wrapper into receiveHTTPFrom; the failure's text and the wrapper's notes together
 * choose the refusal. Nothing is sent here: the caller can build the answer with refusalResponse
 * and a printable form of the failure with printableFailure.
 */
#include "http/browser_refusal.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"

namespace quorvel {
namespace {

// Watches the reads of one request, so a failed read can be told apart by
// where it happened: the reader turns an over-long line into the same head
// failure wherever it is, and a stream failure into plain text.
class WatchedConn final : public ConnFunctionsBundle {
 public:
  explicit WatchedConn(ConnFunctionsBundle& inner) : inner_(inner) {}

  // Lines read whole so far.
  int wholeLines() const { return whole_lines_; }
  // The receiver asks the connection it was handed, here the wrapper, whether the last line feed
  // was added at the end of the input, so the question must reach the real stream.
  bool lastLineEndedAtInputEnd() const override { return inner_.lastLineEndedAtInputEnd(); }
  const std::optional<std::error_code>& streamError() const { return error_; }

 protected:
  std::string doReadBlock(std::size_t n) override {
    return watch([&] { return inner_.connReadBlock(static_cast<std::int64_t>(n)); });
  }
  std::string doReadLine(std::size_t limit) override {
    std::string line = watch([&] { return inner_.connReadLine(limit); });
    // Reached only when the read returned, so a line whose read throws is not counted.
    ++whole_lines_;
    return line;
  }
  void doWrite(std::string_view text) override { inner_.connWrite(text); }
  void doFlush() override { inner_.connFlush(); }
  std::string doGetContents() override {
    return watch([&] { return inner_.connGetContents(); });
  }

 private:
  template <typename F>
  std::string watch(F&& read) {
    try {
      return read();
    } catch (const std::system_error& e) {
      // Only the code is kept and the exception goes on unchanged, so the reader still forms its
      // own failure. Exceptions of other types leave no code.
      error_ = e.code();
      throw;
    }
  }

  ConnFunctionsBundle& inner_;
  int whole_lines_ = 0;
  std::optional<std::error_code> error_;
};

std::optional<BrowserRefusal> refusalFor(const HttpFailure& failure, const WatchedConn& watched) {
  const auto& error = watched.streamError();
  const bool line_too_long = error && *error == std::error_code(static_cast<int>(StreamErrc::line_too_long),
                                                                streamErrorCategory());
  switch (failure.kind) {
    case HttpFailure::Kind::Closed:
    case HttpFailure::Kind::Reset:
      return std::nullopt;
    case HttpFailure::Kind::Parse:
      if (line_too_long) {
        // An over-long first line throws before the count rises, giving 0 and so 414; after one
        // whole line the count is 1 and the answer is 431.
        if (watched.wholeLines() == 0) return BrowserRefusal{414, "The request line is too long."};
        return BrowserRefusal{431, "The request head is too large."};
      }
      if (failure.text.ends_with("Message body too large")) return BrowserRefusal{413, "The request body is too large."};
      // Tests against the kCut constants follow a rewording in the header, while the quoted
      // literals must be kept equal to the reader's messages by hand.
      if (failure.text == std::string("receiveHTTP ") + kCutInRequestLine)
        return BrowserRefusal{400, "The request was cut off in its request line."};
      if (failure.text == std::string("receiveHTTP ") + kCutInHeaderLine)
        return BrowserRefusal{400, "The request was cut off in a header line."};
      if (failure.text == std::string("receiveHTTP ") + kCutBeforeEmptyLine)
        return BrowserRefusal{400, "The request was cut off before the end of its head."};
      if (failure.text == std::string("receiveHTTP ") + kCutBody ||
          failure.text == std::string("receiveHTTP ") + kCutChunkedBody)
        return BrowserRefusal{400, "The request body was cut off."};
      // Must stand before the bare "parseRequestHead " test below, which would match this text too
      // and blame the request line.
      if (failure.text.starts_with(std::string("parseRequestHead ") + kBadHeaderNameMessage))
        return BrowserRefusal{400, "A request header line cannot be read."};
      if (failure.text.starts_with(std::string("receiveHTTP ") + kBadHeaderNameMessage))
        return BrowserRefusal{400, "A request trailer line cannot be read."};
      if (failure.text.starts_with("receiveHTTP Conflicting Content-Length values "))
        return BrowserRefusal{400, "The request's Content-Length values disagree."};
      if (failure.text.starts_with("parseRequestHead ")) return BrowserRefusal{400, "The request line cannot be read."};
      if (failure.text.ends_with("Unknown Transfer-Encoding"))
        return BrowserRefusal{400, "The request's Transfer-Encoding is not supported."};
      if (failure.text.starts_with("unrecognized Content-Length value"))
        return BrowserRefusal{400, "The request's Content-Length is not a number."};
      return BrowserRefusal{400, "The request cannot be read."};
    case HttpFailure::Kind::Misc:
      if (error && *error == std::errc::timed_out)
        return BrowserRefusal{408, "The request did not arrive in time."};
      // Any other failure of the stream means the browser is gone.
      if (error) return std::nullopt;
      return BrowserRefusal{400, "The request cannot be read."};
  }
  return std::nullopt;
}

const char* reasonPhrase(int code) {
  switch (code) {
    case 403:
      return "Forbidden";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    // A code without its own case gets the phrase of 400, so a new refusal code needs a case here.
    default:
      return "Bad Request";
  }
}

}  // namespace

BrowserRead readBrowserRequestFrom(ConnFunctionsBundle& conn, const BrowserReadLimits& limits) {
  WatchedConn watched(conn);
  HttpResult<Request> request = receiveHTTPFrom(watched, limits);
  std::optional<BrowserRefusal> refusal;
  // Must run before the request is moved into the result below, since the failure is read from it.
  if (!request.ok()) refusal = refusalFor(request.failure(), watched);
  return BrowserRead{std::move(request), std::move(refusal)};
}

BrowserRead readBrowserRequest(PlainStream& conn, const BrowserReadLimits& limits) {
  // One fixed point in time covers head and body together: with the default 30000 ms, bytes
  // trickling in do not extend it.
  conn.setReadDeadline(std::chrono::steady_clock::now() + limits.time_limit);
  BrowserRead read = readBrowserRequestFrom(conn, limits);
  conn.setReadDeadline(std::nullopt);
  return read;
}

Response refusalResponse(const BrowserRefusal& refusal) {
  Response r;
  r.code = refusal.code;
  r.reason = reasonPhrase(refusal.code);
  r.headers = {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}, {"Connection", "close"}};
  r.body = refusal.reason + "\n";
  return r;
}

HttpFailure printableFailure(HttpFailure failure) {
  // npos is the largest size_t, so the min below picks the earlier match and leaves the text uncut
  // when neither is found.
  std::size_t end = failure.text.find_first_of("\r\n");
  // A request line whose line end was lost runs on into the next header.
  end = std::min(end, lowerAscii(failure.text).find("cookie:"));
  if (end != std::string::npos) {
    failure.text.resize(end);
    while (!failure.text.empty() && (failure.text.back() == ' ' || failure.text.back() == '\t'))
      failure.text.pop_back();
  }
  failure.text = blankPasswordValues(failure.text);
  // Cutting last makes the 200 bytes hold for the blanked text, whatever blanking did to its
  // length.
  if (failure.text.size() > 200) failure.text.resize(200);
  return failure;
}

}  // namespace quorvel
