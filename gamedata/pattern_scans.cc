#include "gamedata/pattern_scans.h"

#include <cstddef>

namespace quorvel {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// For each position, the first NUL at or after it (text.size() when none):
// `.*` can run from a position up to, not past, that byte.
std::vector<std::size_t> nextNuls(std::string_view text) {
  std::vector<std::size_t> next(text.size() + 1, text.size());
  for (std::size_t i = text.size(); i-- > 0;) next[i] = text[i] == '\0' ? i : next[i + 1];
  return next;
}

// For each position p, the greatest q <= p with marks[q] (kNone when none).
std::vector<std::size_t> lastMarkAtOrBefore(const std::vector<bool>& marks) {
  std::vector<std::size_t> last(marks.size(), kNone);
  std::size_t seen = kNone;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (marks[i]) seen = i;
    last[i] = seen;
  }
  return last;
}

// The tail `", *SEMIRARE *}` ending with the brace at `brace`: the position
// of its quote, or kNone.
std::size_t semirareTailQuote(std::string_view text, std::size_t brace) {
  std::size_t i = brace;
  while (i > 0 && text[i - 1] == ' ') --i;
  constexpr std::string_view kWord = "SEMIRARE";
  if (i < kWord.size() || text.substr(i - kWord.size(), kWord.size()) != kWord) return kNone;
  i -= kWord.size();
  while (i > 0 && text[i - 1] == ' ') --i;
  if (i < 2 || text[i - 1] != ',' || text[i - 2] != '"') return kNone;
  return i - 2;
}

}  // namespace

PatternMatches scanSemirareEntry(std::string_view text) {
  // Every tail, marked at its quote. Tails never overlap (a tail holds only
  // one quote), so a later quote is a later end: the longest match from a
  // start takes the last quote the `.*` can reach.
  std::vector<bool> quote_of_tail(text.size(), false);
  for (std::size_t b = 0; b < text.size(); ++b) {
    if (text[b] != '}') continue;
    std::size_t q = semirareTailQuote(text, b);
    if (q != kNone) quote_of_tail[q] = true;
  }
  const std::vector<std::size_t> last_tail = lastMarkAtOrBefore(quote_of_tail);
  const std::vector<std::size_t> nul = nextNuls(text);
  for (std::size_t s = 0; s < text.size(); ++s) {
    if (text[s] != '{') continue;
    std::size_t g = s + 1;
    while (g < text.size() && text[g] == ' ') ++g;
    if (g >= text.size() || text[g] != '"') continue;
    ++g;
    // The group runs from g to a tail's quote, with no NUL before it.
    std::size_t reach = nul[g];
    if (reach >= text.size()) reach = text.size() - 1;
    std::size_t q = g < text.size() ? last_tail[reach] : kNone;
    if (q == kNone || q < g) continue;
    return {{std::string(text.substr(g, q - g))}};
  }
  return {};
}

PatternMatches scanChoiceEntries(std::string_view text) {
  // Each "]," marked at its bracket; the list of a match runs from its "["
  // to the last such bracket before the next NUL.
  std::vector<bool> closing(text.size(), false);
  for (std::size_t i = 0; i + 1 < text.size(); ++i) closing[i] = text[i] == ']' && text[i + 1] == ',';
  const std::vector<std::size_t> last_closing = lastMarkAtOrBefore(closing);
  const std::vector<std::size_t> nul = nextNuls(text);
  PatternMatches out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isDigit(text[i])) {
      ++i;
      continue;
    }
    // A run of digits; a start inside it reaches the same ":" as its first
    // digit, so only the run's first digit can start the leftmost match.
    const std::size_t run = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    if (i + 1 >= text.size() || text[i] != ':' || text[i + 1] != '[') continue;
    const std::size_t open = i + 1;
    std::size_t reach = nul[open + 1 <= text.size() ? open + 1 : text.size()];
    if (reach == 0) continue;
    std::size_t close = last_closing[reach - 1];
    if (close == kNone || close <= open) continue;
    out.push_back({std::string(text.substr(run, i - run)), std::string(text.substr(open, close + 1 - open))});
    i = close + 2;
  }
  return out;
}

PatternMatches scanWorthlessIds(std::string_view text) {
  PatternMatches out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isDigit(text[i])) {
      ++i;
      continue;
    }
    const std::size_t run = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    if (i + 1 < text.size() && text[i] == ':' && text[i + 1] == '1') {
      out.push_back({std::string(text.substr(run, i - run))});
      i += 2;
    }
  }
  return out;
}

PatternMatches scanGroupListEntries(std::string_view text) {
  PatternMatches out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isDigit(text[i])) {
      ++i;
      continue;
    }
    const std::size_t run = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    if (i + 1 >= text.size() || text[i] != ':' || text[i + 1] != '[') continue;
    // The list must reach its "]" through digits and commas only; the
    // bytes it passes hold no ":", so no later start rescans them.
    std::size_t k = i + 2;
    while (k < text.size() && (isDigit(text[k]) || text[k] == ',')) ++k;
    if (k == i + 2 || k >= text.size() || text[k] != ']') continue;
    out.push_back({std::string(text.substr(run, k + 1 - run))});
    i = k + 1;
  }
  return out;
}

}  // namespace quorvel
