/*
 * Turns operating-system error numbers into std::system_error exceptions; throwErrno passes the
 * current errno to throwSystemError.
 */
#include "base/system_error.h"

#include <cerrno>
#include <system_error>

namespace quorvel {

void throwSystemError(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

void throwErrno(const std::string& what) { throwSystemError(errno, what); }

}  // namespace quorvel
