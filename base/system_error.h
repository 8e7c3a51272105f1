// The one place where an operating-system error number becomes an exception.
#pragma once

#include <string>

namespace quorvel {

// Raises std::system_error (generic category, so its text is strerror's) for
// `code`, described by `what`.
[[noreturn]] void throwSystemError(int code, const std::string& what);
// The same for the current errno.
[[noreturn]] void throwErrno(const std::string& what);

}  // namespace quorvel
