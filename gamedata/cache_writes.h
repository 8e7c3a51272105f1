// Writing the cached data files. A cached file is replaced only as a whole,
// through a temporary file in the working directory and a rename, and ends
// with one line feed.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Replaces `target` (a path relative to the working directory) with `text`
// followed by one line feed. Failures of the file system are thrown.
void writeCacheFile(const std::string& target, std::string_view text);

// writeCacheFile when `has_content`; otherwise the previous file stays and
// one line says so. A source that answers with something unexpected (an
// error page delivered as a success, a changed format) parses to nothing,
// and an empty cache would break every page that needs the data.
void writeCacheFileUnlessEmpty(const std::string& target, std::string_view text, bool has_content);

// True when the text is empty or only blanks, tabs and line breaks.
bool isBlankText(std::string_view text);

}  // namespace quorvel
