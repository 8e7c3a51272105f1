// The pulverize group reader; its parse failures are results.
#include "base/exceptions.h"
#include "fuzz/support.h"
#include "gamedata/pulverize_groups.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)quorvel::parse_pulverize_groups(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const quorvel::InternalError&) {
  }
  return 0;
}
