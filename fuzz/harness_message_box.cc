// The message box put into a page: colour, message and page are the input's
// parts between NUL bytes.
#include "fuzz/support.h"
#include "gamedata/message_box.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::vector<std::string> parts =
      fuzz::splitInput(std::string_view(reinterpret_cast<const char*>(data), size), '\0', 3);
  (void)add_message_to_page(parts[0], parts[1], parts[2]);
  (void)add_error_message_to_page(parts[1], parts[2]);
  return 0;
}
