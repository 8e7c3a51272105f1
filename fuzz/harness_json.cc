// The JSON readers through the program's own entry points: the strict reader
// behind the scripts' JSON functions (what it reads is written, and the
// written text reads back and writes the same), and the status parse with the
// facts taken from it.
#include "base/exceptions.h"
#include "client/game_api.h"
#include "fuzz/support.h"
#include "scripting/lua_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    auto value = readStrictJson(text);
    const std::string written = writeStrictJson(value);
    auto again = readStrictJson(written);
    fuzz::require(writeStrictJson(again) == written, "written JSON reads back differently");
  } catch (const InternalError&) {
  }
  try {
    ApiInfo info = parseApiInfo(text);
    for (const auto& fact : {+[](const ApiInfo& i) { (void)i.name(); }, +[](const ApiInfo& i) { (void)i.pwd(); },
                             +[](const ApiInfo& i) { (void)i.turnsplayed(); },
                             +[](const ApiInfo& i) { (void)i.current_ascension(); },
                             +[](const ApiInfo& i) { (void)i.daysthisrun(); }}) {
      try {
        fact(info);
      } catch (const InternalError&) {
      }
    }
  } catch (const InternalError&) {
  }
  try {
    (void)inventoryCountsOf(text);
  } catch (const InternalError&) {
  } catch (const UserError&) {
    // An inventory key that is no number.
  }
  return 0;
}
