// Byte-text helpers shared by every layer: form decoding, percent-encoding,
// safe file names and MD5. Texts are bytes; nothing is re-encoded. All
// functions are pure and safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// Name/value pairs in their order: a query, a form or a list of headers.
using Params = std::vector<std::pair<std::string, std::string>>;

// Lower-case hexadecimal MD5 digest of `bytes`.
std::string md5Hex(std::string_view bytes);

// A-Z a-z 0-9 blank _ - stay, every other byte becomes %XX (upper-case
// hexadecimal digits).
std::string percentEncodeUnlessPlain(std::string_view text);
// A character name (or any game-supplied name) made safe as part of a file
// name: encoded as percentEncodeUnlessPlain, so the name never starts with
// ".".
std::string fileNameSafe(std::string_view name);

// The text with A-Z turned into a-z; every other byte unchanged.
std::string lowerAscii(std::string_view text);

// "[" and "]" written as "%5B" and "%5D": PHP array names (ids[]=1) come
// unescaped from browsers and scripts, and RFC 3986 does not allow brackets
// there.
std::string escapeBrackets(std::string_view text);

// A form-encoded text (a query without its "?", or a request body): split at
// "&", name and value at the first "="; the empty text gives no pairs.
Params decodeFormText(std::string_view text);
// Decoding of one form-encoded component: "+" to blank, then %XX.
std::string formDecode(std::string_view text);

// Any text that may hold a query (a request line as received, say) made fit
// to print: every pair after a "?" or "&" whose name form-decodes to
// "password" keeps its name and "=" and loses its value, which ends at the
// next "&", "#", blank or control byte.
std::string blankPasswordValues(std::string_view text);

}  // namespace quorvel
