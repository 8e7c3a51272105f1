// Line and block handling shared by the readers of downloaded sources. The
// sources are never run or given to a full parser: they are cut into lines
// and blocks, and values are taken out with POSIX patterns. A download may
// be tens of megabytes of nothing but line feeds, so the readers walk its
// lines as views into the text: a line that yields nothing costs no copy and
// no allocation. Pure functions.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/posix_regex.h"

namespace quorvel {

// The lines of a text, as views into it, by the rules of splitLines.
class TextLines {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    Iterator() = default;
    Iterator(std::string_view text, std::size_t start) : text_(text), start_(start) { findEnd(); }
    std::string_view operator*() const { return text_.substr(start_, end_ - start_); }
    Iterator& operator++() {
      start_ = end_ + 1 >= text_.size() ? kDone : end_ + 1;
      findEnd();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return start_ == other.start_; }

   private:
    static constexpr std::size_t kDone = std::string_view::npos;
    void findEnd() {
      if (start_ == kDone) return;
      // An empty line is the common case of a newline-dense download.
      if (text_[start_] == '\n') {
        end_ = start_;
        return;
      }
      end_ = text_.find('\n', start_);
      if (end_ == std::string_view::npos) end_ = text_.size();
    }
    std::string_view text_;
    std::size_t start_ = kDone;
    std::size_t end_ = 0;
  };

  explicit TextLines(std::string_view text) : text_(text) {}
  Iterator begin() const { return text_.empty() ? Iterator() : Iterator(text_, 0); }
  Iterator end() const { return Iterator(); }

 private:
  std::string_view text_;
};

// Lines split at each line feed. A carriage return stays at the end of its
// line; text after the last line feed is a line; a final line feed adds no
// empty line, so the empty text has no lines.
std::vector<std::string> splitLines(std::string_view text);

// The block of `lines` (any range of texts): from the first line in which
// `start` matches (that line included), every line up to, not including, the
// first one in which `end` matches; the start line is itself tested against
// the end pattern. No start line gives no lines; no end line runs the block
// to the last line. Each line of the block goes to `take`, in order.
template <class Lines, class Take>
void forBlockLines(const Lines& lines, const PosixPattern& start, const PosixPattern& end, Take&& take) {
  auto it = std::begin(lines);
  const auto last = std::end(lines);
  while (it != last && !start.matches(*it)) ++it;
  for (; it != last && !end.matches(*it); ++it) take(std::string_view(*it));
}

// The block of forBlockLines gathered line by line, run together with
// nothing between them, so that one walk over the lines can gather several
// blocks.
class BlockGatherer {
 public:
  BlockGatherer(const PosixPattern& start, const PosixPattern& end) : start_(start), end_(end) {}
  void feed(std::string_view line) {
    if (state_ == State::Before && start_.matches(line)) state_ = State::Inside;
    if (state_ != State::Inside) return;
    if (end_.matches(line)) {
      state_ = State::Done;
    } else if (!line.empty()) {
      text_ += line;
    }
  }
  const std::string& text() const { return text_; }

 private:
  enum class State { Before, Inside, Done };
  const PosixPattern& start_;
  const PosixPattern& end_;
  State state_ = State::Before;
  std::string text_;
};

// forBlockLines with patterns matched newline-sensitively anywhere in a line.
std::vector<std::string> selectBlock(const std::vector<std::string>& lines, std::string_view start_pattern,
                                     std::string_view end_pattern);

// The lines run together with nothing between them.
std::string joinLines(const std::vector<std::string>& lines);

}  // namespace quorvel
