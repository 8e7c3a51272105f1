// The printed-value reader for the kinds the program stores (the first byte
// picks the kind). Whatever reads is printed and must read back to the same
// value, printed the same.
#include "base/printed_value.h"
#include "fuzz/support.h"

namespace quorvel {
namespace {

template <class T>
void roundTrip(std::string_view text) {
  std::optional<T> value = safeRead<T>(text);
  if (!value) return;
  const std::string printed = show(*value);
  std::optional<T> again = safeRead<T>(printed);
  fuzz::require(again.has_value(), "a printed value does not read back");
  fuzz::require(*again == *value, "a printed value reads back as another value");
  fuzz::require(show(*again) == printed, "a value prints differently after a round trip");
}

}  // namespace
}  // namespace quorvel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0: roundTrip<std::string>(text); break;
    case 1: roundTrip<std::int64_t>(text); break;
    case 2: roundTrip<std::uint8_t>(text); break;
    case 3: roundTrip<std::vector<std::string>>(text); break;
    case 4: roundTrip<Pairs>(text); break;
    case 5: roundTrip<StringMap>(text); break;
    case 6: roundTrip<std::optional<std::int64_t>>(text); break;
    case 7: roundTrip<std::optional<std::optional<std::int32_t>>>(text); break;
    case 8: roundTrip<TimePoint>(text); break;
    case 9: roundTrip<std::tuple<std::string, std::int64_t, std::vector<std::int64_t>>>(text); break;
    case 10: roundTrip<std::vector<std::pair<std::string, std::vector<std::int64_t>>>>(text); break;
    default: roundTrip<std::vector<Pairs>>(text); break;
  }
  return 0;
}
