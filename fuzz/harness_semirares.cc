// The semirare list reader.
#include "fuzz/support.h"
#include "gamedata/semirares.h"

// An exception from the reader is not caught, so it stops the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quorvel::parse_semirares(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
