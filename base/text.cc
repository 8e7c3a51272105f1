/*
 * Hashes, encodes, decodes and splits byte strings, returning new ones and sharing no mutable
 * state. decodeFormText cuts a form text into pairs and decodes each name and value with
 * formDecode. blankPasswordValues uses formDecode only to compare names and copies the text itself
 * undecoded.
 */
#include "base/text.h"

#include <openssl/evp.h>

#include "base/exceptions.h"

namespace quorvel {

std::string md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
    throw InternalError("MD5 digest failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string percentEncodeUnlessPlain(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, since a negative char would make c >> 4 index outside hex; byte 0xE9 gives "%E9".
    unsigned char c = static_cast<unsigned char>(text[i]);
    // "%" is not kept either, so distinct names stay distinct: "a/b" gives "a%2Fb", but "a%2Fb"
    // gives "a%252Fb".
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                c == '_' || c == '-';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string fileNameSafe(std::string_view name) { return percentEncodeUnlessPlain(name); }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string escapeBrackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[') {
      out += "%5B";
    } else if (c == ']') {
      out += "%5D";
    } else {
      out += c;
    }
  }
  return out;
}

std::string formDecode(std::string_view text) {
  std::string plus(text);
  // Must precede the %XX decoding, so that an encoded plus survives: "a+b%2Bc" gives "a b+c".
  for (char& c : plus)
    if (c == '+') c = ' ';
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < plus.size(); ++i) {
    // A "%" without two hex digits after it stays as it is: "5%" and "%zz" come out unchanged.
    if (plus[i] == '%' && i + 2 < plus.size() && hexval(plus[i + 1]) >= 0 && hexval(plus[i + 2]) >= 0) {
      out += static_cast<char>(hexval(plus[i + 1]) * 16 + hexval(plus[i + 2]));
      i += 2;
    } else {
      out += plus[i];
    }
  }
  return out;
}

std::string blankPasswordValues(std::string_view text) {
  auto endsValue = [](char c) { return c == '&' || c == '#' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f; };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    out += c;
    if (c != '?' && c != '&') continue;
    // A pair starts here: its name runs to "=" unless the pair ends first.
    std::size_t end = i;
    while (end < text.size() && text[end] != '=' && !endsValue(text[end])) ++end;
    // The decoded name is compared, so "pass%77ord" matches too. On a mismatch i has not moved, so
    // a "?" inside the name can still open a pair.
    if (end == text.size() || text[end] != '=' || formDecode(text.substr(i, end - i)) != "password") continue;
    out.append(text, i, end + 1 - i);
    // The value is skipped, not copied; the outer loop then copies the byte that ended it, and an
    // "&" there opens the next pair.
    i = end + 1;
    while (i < text.size() && !endsValue(text[i])) ++i;
  }
  return out;
}

Params decodeFormText(std::string_view text) {
  Params out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    // Splitting comes before decoding, so "%26" and "%3D" stay data. Empty parts count: "a=1&&b"
    // gives three pairs, the middle one with empty name and value.
    std::size_t amp = text.find('&', start);
    std::string_view part = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(formDecode(part), "");
    } else {
      out.emplace_back(formDecode(part.substr(0, eq)), formDecode(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace quorvel
