#include "fuzz/support.h"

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

}  // namespace quorvel::fuzz
