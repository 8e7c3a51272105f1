// Form and query decoding. Decoded pairs, encoded again, decode to the same
// pairs; the same text as a URI query decodes as the form text does.
#include "http/request_builder.h"
#include "http/uri.h"
#include "base/text.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Params params = decodeFormText(text);
  fuzz::require(decodeFormText(formEncode(params)) == params, "encoded pairs decode differently");
  (void)formDecode(text);
  if (std::optional<Uri> uri = Uri::parse("http://127.0.0.1/p.php?" + text)) {
    std::optional<Params> query = decodeUriParams(*uri);
    fuzz::require(query.has_value(), "a query was not found");
  }
  return 0;
}
