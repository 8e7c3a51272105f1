// The bytes of a fetched page, immutable and shared by every copy: a page
// goes from the reply through cells, waiters and records to the scripts
// without its bytes being copied, whatever its size.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace quorvel {

class PageText {
 public:
  PageText() : text_(noBytes()) {}
  // Takes the bytes over; pass an rvalue to avoid copying them.
  // (The string itself is not made const, so that release() may move it.)
  PageText(std::string text)  // NOLINT: a page body is made from its bytes
      : text_(std::make_shared<std::string>(std::move(text))) {}
  PageText(const char* text) : PageText(std::string(text)) {}  // NOLINT

  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }  // NOLINT: reads as the bytes
  const char* data() const { return text_->data(); }
  std::size_t size() const { return text_->size(); }
  bool empty() const { return text_->empty(); }

  // The bytes as a string of their own: moved out when this is their only
  // holder (nobody else can then see them), copied otherwise. Leaves this
  // empty.
  std::string release() && {
    std::shared_ptr<const std::string> held = std::move(text_);
    text_ = noBytes();
    if (held.use_count() == 1 && held != noBytes()) return std::move(const_cast<std::string&>(*held));
    return *held;
  }

  friend bool operator==(const PageText& a, std::string_view b) { return std::string_view(*a.text_) == b; }
  friend bool operator==(const PageText& a, const std::string& b) { return *a.text_ == b; }
  friend bool operator==(const PageText& a, const char* b) { return *a.text_ == b; }
  friend bool operator==(const PageText& a, const PageText& b) { return *a.text_ == *b.text_; }
  friend std::ostream& operator<<(std::ostream& out, const PageText& t) { return out << *t.text_; }

 private:
  static const std::shared_ptr<const std::string>& noBytes() {
    static const auto none = std::make_shared<const std::string>();
    return none;
  }
  std::shared_ptr<const std::string> text_;  // never null
};

}  // namespace quorvel
