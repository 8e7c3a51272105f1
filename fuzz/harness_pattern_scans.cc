// The data-file scanners against the regular expressions they stand for: on
// inputs small enough for the regex, each scanner gives exactly the regex's
// matches. Larger inputs (the growth check) run the scanners alone.
#include "base/posix_regex.h"
#include "fuzz/support.h"
#include "gamedata/pattern_scans.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  // A string, not a view of the fuzzer's bytes: the sanitizer's regexec
  // interceptor ignores REG_STARTEND and reads up to a NUL.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const PatternMatches semirare = scanSemirareEntry(text);
  const PatternMatches choices = scanChoiceEntries(text);
  const PatternMatches worthless = scanWorthlessIds(text);
  const PatternMatches group_list = scanGroupListEntries(text);
  const PatternMatches entry_heads = scanGroupListEntryHeads(text);
  if (size > 2048) return 0;
  PatternMatches first = regexGroups("\\{ *\"(.*)\", *SEMIRARE *\\}", text);
  if (first.size() > 1) first.resize(1);
  fuzz::require(semirare == first, "semirare scanner differs from the regex");
  fuzz::require(choices == regexGroups("([0-9]+):(\\[.*\\]),", text), "choice scanner differs from the regex");
  fuzz::require(worthless == regexGroups("([0-9]+):1", text), "worthless scanner differs from the regex");
  fuzz::require(group_list == regexGroups("([0-9]+:\\[[0-9,]+\\])", text), "group-list scanner differs from the regex");
  fuzz::require(entry_heads == regexGroups("([0-9]+):\\[([0-9]+)", text), "entry scanner differs from the regex");
  return 0;
}
