#include "client/records.h"

#include "base/exceptions.h"
#include "base/posix_regex.h"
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

std::string readstatus(const RefType& ref) {
  return ref.processing().status_getter(ref, "readstatus")().first;
}

void ensureStatus(const RefType& ref, const std::string& label) { ref.processing().status_getter(ref, label)(); }

SharedCell<std::shared_ptr<const StateRef>>& getStateRef(const RefType& ref) {
  if (!ref.state_valid) throw InternalError("Invalid state while trying to read");
  return *ref.session_data().state_ref;
}

std::optional<std::string> sessionIdFromCookie(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  auto matches = regexGroups("PHPSESSID=([0-9a-z]+)", *cookie);
  if (matches.size() != 1) return std::nullopt;
  return md5Hex(matches[0][0]);
}

bool canReadState(const RefType& ref) { return ref.state_valid; }

}  // namespace quorvel
