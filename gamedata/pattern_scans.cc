#include "gamedata/pattern_scans.h"

#include <cstddef>

namespace quorvel {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Positions in increasing order, and a cursor that only moves forward: the
// scanners ask about increasing positions, so each list is walked once.
class Marks {
 public:
  void add(std::size_t at) { at_.push_back(at); }
  // The first mark at or after `from` (kNone when none).
  std::size_t firstFrom(std::size_t from) {
    while (next_ < at_.size() && at_[next_] < from) ++next_;
    return next_ < at_.size() ? at_[next_] : kNone;
  }
  // The last mark before `limit` (kNone when none).
  std::size_t lastBefore(std::size_t limit) {
    while (last_ < at_.size() && at_[last_] < limit) ++last_;
    return last_ > 0 ? at_[last_ - 1] : kNone;
  }

 private:
  std::vector<std::size_t> at_;
  std::size_t next_ = 0;
  std::size_t last_ = 0;
};

Marks nulsOf(std::string_view text) {
  Marks nuls;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') nuls.add(i);
  }
  return nuls;
}

// Moves `i` past the next run of digits at or after it, with `run` at its
// start; false when no digit is left.
bool nextDigitRun(std::string_view text, std::size_t& i, std::size_t& run) {
  while (i < text.size() && !isDigit(text[i])) ++i;
  if (i >= text.size()) return false;
  run = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  return true;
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
  // Every tail, by the place of its quote. Tails never overlap (a tail holds
  // only one quote), so a later quote is a later end: the longest match from
  // a start takes the last quote its `.*` can reach, before the next NUL.
  Marks tails;
  for (std::size_t b = 0; b < text.size(); ++b) {
    if (text[b] != '}') continue;
    std::size_t q = semirareTailQuote(text, b);
    if (q != kNone) tails.add(q);
  }
  Marks nuls = nulsOf(text);
  for (std::size_t s = 0; s < text.size(); ++s) {
    if (text[s] != '{') continue;
    std::size_t g = s + 1;
    while (g < text.size() && text[g] == ' ') ++g;
    if (g >= text.size() || text[g] != '"') continue;
    ++g;
    const std::size_t nul = nuls.firstFrom(g);
    const std::size_t q = tails.lastBefore(nul == kNone ? text.size() : nul);
    if (q == kNone || q < g) continue;
    return {{std::string(text.substr(g, q - g))}};
  }
  return {};
}

PatternMatches scanChoiceEntries(std::string_view text) {
  // Each "]," by the place of its bracket; the list of a match runs from its
  // "[" to the last such bracket before the next NUL.
  Marks closings;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == ']' && text[i + 1] == ',') closings.add(i);
  }
  Marks nuls = nulsOf(text);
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
    const std::size_t nul = nuls.firstFrom(open + 1);
    const std::size_t close = closings.lastBefore(nul == kNone ? text.size() : nul);
    if (close == kNone || close <= open) continue;
    out.push_back({std::string(text.substr(run, i - run)), std::string(text.substr(open, close + 1 - open))});
    i = close + 2;
  }
  return out;
}

PatternMatches scanWorthlessIds(std::string_view text) {
  PatternMatches out;
  std::size_t i = 0;
  std::size_t run = 0;
  while (nextDigitRun(text, i, run)) {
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
  std::size_t run = 0;
  while (nextDigitRun(text, i, run)) {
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

PatternMatches scanGroupListEntryHeads(std::string_view text) {
  PatternMatches out;
  std::size_t i = 0;
  std::size_t run = 0;
  while (nextDigitRun(text, i, run)) {
    if (i + 2 >= text.size() || text[i] != ':' || text[i + 1] != '[' || !isDigit(text[i + 2])) continue;
    std::size_t k = i + 2;
    while (k < text.size() && isDigit(text[k])) ++k;
    out.push_back({std::string(text.substr(run, i - run)), std::string(text.substr(i + 2, k - i - 2))});
    i = k;
  }
  return out;
}

}  // namespace quorvel
