// The faxbot monster list reader; its parse failures are results.
#include "base/exceptions.h"
#include "fuzz/support.h"
#include "gamedata/faxbot_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)quorvel::parse_faxbot_monsterlist(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const quorvel::InternalError&) {
  }
  return 0;
}
