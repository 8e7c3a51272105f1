#include "fuzz/support.h"

#include "http/http_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/printed_value.h"

namespace quorvel::fuzz {

namespace {

class FixedTransport final : public ByteTransport {
 public:
  FixedTransport(std::string input, std::size_t chunk) : input_(std::move(input)), chunk_(std::max<std::size_t>(chunk, 1)) {}
  std::size_t receive(char* buffer, std::size_t max, std::optional<Deadline>) override {
    const std::size_t n = std::min({max, chunk_, input_.size() - pos_});
    std::memcpy(buffer, input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void send(std::string_view) override {}
  void shutdownSend() override {}
  void shutdownBoth() override {}

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

}  // namespace

std::unique_ptr<PlainStream> streamOver(std::string input, std::size_t chunk) {
  return std::make_unique<PlainStream>(std::make_unique<FixedTransport>(std::move(input), chunk));
}

std::vector<std::string> splitInput(std::string_view input, char separator, std::size_t parts) {
  std::vector<std::string> out;
  while (out.size() + 1 < parts) {
    const std::size_t at = input.find(separator);
    if (at == std::string_view::npos) break;
    out.emplace_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  out.emplace_back(input);
  out.resize(parts);
  return out;
}

void require(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "FINDING: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void requireSame(const std::string& expected, const std::string& actual, std::string_view what) {
  if (expected == actual) return;
  std::fprintf(stderr, "expected %s\nactual   %s\n", showText(expected).c_str(), showText(actual).c_str());
  require(false, what);
}

std::vector<std::string> headLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

namespace {

// A version the first line can carry: one word without blanks or controls.
bool isOneWord(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= 32 || c == 127) return false;
  }
  return true;
}

}  // namespace

bool writable(const Headers& headers) {
  bool first = true;
  for (const auto& [name, value] : headerPairs(headers)) {
    // The version travels as a header that the writer puts into the first
    // line; one sent as an ordinary header line is not written back as such.
    if (name == kHttpVersionHeader && (!first || !isOneWord(value))) return false;
    first = false;
    // A carriage return read at the start of a name leaves a leading blank.
    if (name.empty() || name[0] == ' ' || name[0] == '\t') return false;
    for (unsigned char c : name) {
      if (c < 32 || c == 127) return false;
    }
  }
  return true;
}

}  // namespace quorvel::fuzz
