// URI parsing and resolution: the input is a reference, a line feed and a
// base. A parsed reference keeps its exact text; a resolved one parses again
// to itself.
#include "core/uri.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::vector<std::string> parts =
      fuzz::splitInput(std::string_view(reinterpret_cast<const char*>(data), size), '\n', 2);
  std::optional<Uri> reference = Uri::parse(parts[0]);
  if (!reference) return 0;
  fuzz::require(reference->text() == parts[0], "a parsed reference lost its text");
  (void)show(*reference);
  (void)reference->host();
  (void)reference->port();
  (void)reference->userInfo();
  std::optional<Uri> base = Uri::parse(parts[1]);
  if (!base) return 0;
  const Uri resolved = reference->resolvedAgainst(*base);
  std::optional<Uri> again = Uri::parse(resolved.text());
  fuzz::require(again.has_value(), "a resolved reference does not parse");
  fuzz::require(again->text() == resolved.text(), "a resolved reference parses to another text");
  return 0;
}
