// The choice spoiler reader.
#include "fuzz/support.h"
#include "gamedata/choice_spoilers.h"

// Nothing is caught here, so an exception that leaves the reader ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quorvel::parse_choice_spoilers(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
