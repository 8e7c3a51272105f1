/*
 * Gives the layers of a request checked access to their context and to the page's status slot. The
 * accessors turn an unset field into an InternalError, and the status and state helpers go through
 * them. The slot adds a deadline and a failure text, under a mutex of its own, to the cell it
 * derives from. A separate helper hashes the session id found in a Cookie header.
 */
#include "client/records.h"

#include <algorithm>

#include "base/exceptions.h"
#include "base/text.h"

namespace quorvel {

const ConnectionType& RefType::connection() const {
  if (!other_stuff.connection) throw InternalError("No connection in this context");
  return *other_stuff.connection;
}

SessionDataType& RefType::session_data() const {
  if (!other_stuff.session_data) throw InternalError("No session data in this context");
  return *other_stuff.session_data;
}

const ProcessingRefStuff& RefType::processing() const {
  if (!processing_stuff) throw InternalError("No page operations in this context");
  return *processing_stuff;
}

RefType RefType::withStateValid(bool valid) const {
  RefType copy = *this;
  copy.state_valid = valid;
  return copy;
}

void StatusSlot::setDueBy(std::chrono::steady_clock::time_point due) {
  std::lock_guard<std::mutex> lock(mutex_);
  due_ = due;
}

std::optional<StatusValue> StatusSlot::takeInTime(std::chrono::milliseconds fallback) {
  std::optional<std::chrono::steady_clock::time_point> due;
  {
    // Copied out under the lock, which is released before the wait; holding it would block
    // setDueBy and markFailed meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    due = due_;
  }
  constexpr std::chrono::milliseconds kMargin{1000};
  auto limit = fallback;
  if (due) {
    // A due time 2300.4 ms ahead gives 2301 + 1000 = 3301 ms, one already past 0 + 1000 ms. The
    // fallback gets no margin.
    limit = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                       *due - std::chrono::steady_clock::now())) +
            kMargin;
  }
  return take_for(limit);
}

// Records only the text and leaves the cell's value alone, so readers must ask failure() as well.
void StatusSlot::markFailed(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  failure_ = text;
}

std::optional<std::string> StatusSlot::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

std::string readstatus(const RefType& ref) {
  return ref.processing().status_getter(ref, "readstatus")().first;
}

void ensureStatus(const RefType& ref, const std::string& label) { ref.processing().status_getter(ref, label)(); }

SharedCell<std::shared_ptr<const StateRef>>& getStateRef(const RefType& ref) {
  if (!ref.state_valid) throw InternalError("Invalid state while trying to read");
  return *ref.session_data().state_ref;
}

namespace {

bool sessionIdByte(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

}  // namespace

// The matches of "PHPSESSID=([0-9a-z]+)" taken left to right, each as long as
// it goes, the next search starting where a match ended: a name with no
// value byte after it is no match, and no match can start inside a value
// (values hold no upper-case letter).
std::optional<std::string> sessionIdFromCookie(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  constexpr std::string_view kName = "PHPSESSID=";
  const std::string_view text = *cookie;
  std::optional<std::string_view> only;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = text.find(kName, pos);
    if (at == std::string_view::npos) break;
    const std::size_t start = at + kName.size();
    std::size_t end = start;
    while (end < text.size() && sessionIdByte(text[end])) ++end;
    if (end == start) {
      // A name without a value is skipped: "PHPSESSID=; PHPSESSID=ab1" still yields the hash of
      // "ab1".
      pos = at + 1;
      continue;
    }
    // Equal values count as two matches: "PHPSESSID=ab1; PHPSESSID=ab1" gives no id.
    if (only) return std::nullopt;  // more than one match
    only = text.substr(start, end - start);
    pos = end;
  }
  if (!only) return std::nullopt;
  return md5Hex(*only);
}

bool canReadState(const RefType& ref) { return ref.state_valid; }

}  // namespace quorvel
