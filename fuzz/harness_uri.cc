// URI parsing and resolution: the input is a reference, a line feed and a
// base. A parsed reference keeps its exact text; a resolved one parses again
// to itself.
#include "base/exceptions.h"
#include "http/uri.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::vector<std::string> parts =
      fuzz::splitInput(std::string_view(reinterpret_cast<const char*>(data), size), '\n', 2);
  std::optional<Uri> reference = Uri::parse(parts[0]);
  if (!reference) return 0;
  fuzz::requireSame(parts[0], reference->text(), "a parsed reference lost its text");
  (void)show(*reference);
  (void)reference->host();
  (void)reference->port();
  (void)reference->userInfo();
  std::optional<Uri> base = Uri::parse(parts[1]);
  // The program resolves against page addresses: absolute, with a host.
  // (Without an authority a resolved path "//x" has no written form.)
  if (!base || !base->isAbsolute() || !base->hasAuthority()) return 0;
  Uri resolved;
  try {
    resolved = reference->resolvedAgainst(*base);
  } catch (const InternalError&) {
    // An absolute reference without a host whose path comes to "//x" once
    // its dot segments are gone has no written form: a refusal, no fault.
    fuzz::require(reference->isAbsolute() && !reference->hasAuthority(), "a reference does not resolve");
    return 0;
  }
  std::optional<Uri> again = Uri::parse(resolved.text());
  fuzz::require(again.has_value(), "a resolved reference does not parse");
  fuzz::requireSame(resolved.text(), again->text(), "a resolved reference parses to another text");
  return 0;
}
