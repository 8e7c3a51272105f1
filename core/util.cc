/*
 * Turns texts, settings and paths into the forms other code needs: digests, match groups, decoded
 * form pairs, encoded names and existing directories. No function keeps state that changes between
 * calls, and settings are read from the environment each time. A path grows from dataDirectory
 * through directoryFor, which creates what is missing, to filePathFor. A query goes from
 * decodeUriParams through decodeFormText, which splits it before formDecode touches the pieces.
 */
#include "core/util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "core/exceptions.h"
#include "core/printed_value.h"
#include "core/records.h"

namespace quorvel {

const std::string& currentVersion() {
  // Built once on the first call, even when several threads arrive together; the returned
  // reference stays valid until the program's static objects are destroyed.
  static const std::string version = "3.0-rc6-beta";
  return version;
}

const std::string& userAgent() {
  static const std::string agent = "quorvel/" + currentVersion();
  return agent;
}

Uri pathToUri(std::string_view text) {
  auto uri = Uri::parse(text);
  if (!uri) throw InternalError("Invalid URI: " + std::string(text));
  return *uri;
}

std::string md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
    throw InternalError("MD5 digest failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xA7 gives 'a' and then '7', so the 16 bytes of an MD5 digest become
    // 32 lower-case digits.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

namespace {

// RAII for a compiled POSIX pattern.
class Regex {
 public:
  Regex(std::string_view pattern, int flags) {
    // regcomp needs a NUL-terminated pattern, which a string_view does not promise.
    std::string p(pattern);
    int rc = regcomp(&re_, p.c_str(), REG_EXTENDED | flags);
    if (rc != 0) {
      char buf[256];
      regerror(rc, &re_, buf, sizeof buf);
      // Throwing from the constructor means the destructor does not run, so regfree is not called
      // on a pattern that failed to compile.
      throw InternalError("Invalid regular expression " + p + ": " + buf);
    }
  }
  ~Regex() { regfree(&re_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  const regex_t* get() const { return &re_; }
  std::size_t groups() const { return re_.re_nsub; }

 private:
  regex_t re_;
};

}  // namespace

std::vector<std::vector<std::string>> regexGroups(std::string_view pattern, std::string_view text) {
  Regex re(pattern, 0);
  std::vector<regmatch_t> m(re.groups() + 1);
  std::vector<std::vector<std::string>> out;
  std::size_t pos = 0;
  // The end position itself is tried too, because a pattern may match empty there: "(a*)" on "ba"
  // gives "", "a" and "".
  while (pos <= text.size()) {
    m[0].rm_so = static_cast<regoff_t>(pos);
    m[0].rm_eo = static_cast<regoff_t>(text.size());
    // REG_STARTEND takes the range from m[0], so no terminating NUL is needed, and the offsets
    // found still count from the start of text. REG_NOTBOL keeps "^" from matching again at a
    // later starting position.
    int flags = REG_STARTEND | (pos > 0 ? REG_NOTBOL : 0);
    if (regexec(re.get(), text.data(), m.size(), m.data(), flags) != 0) break;
    std::vector<std::string> groups;
    for (std::size_t g = 1; g < m.size(); ++g) {
      // A group that took no part in the match has offset -1 and becomes an empty string, so group
      // numbers keep their places. The caller cannot tell it from a group that matched nothing.
      if (m[g].rm_so < 0) {
        groups.emplace_back();
      } else {
        groups.emplace_back(text.substr(m[g].rm_so, m[g].rm_eo - m[g].rm_so));
      }
    }
    out.push_back(std::move(groups));
    std::size_t end = static_cast<std::size_t>(m[0].rm_eo);
    // An empty match would find itself again; step past it.
    pos = end > static_cast<std::size_t>(m[0].rm_so) ? end : end + 1;
  }
  return out;
}

bool regexMatches(std::string_view pattern, std::string_view text) {
  Regex re(pattern, REG_NEWLINE | REG_NOSUB);
  // REG_NOSUB reports no offsets, yet m[0] is still required as the input range for REG_STARTEND.
  regmatch_t m[1];
  m[0].rm_so = 0;
  m[0].rm_eo = static_cast<regoff_t>(text.size());
  return regexec(re.get(), text.data(), 1, m, REG_STARTEND) == 0;
}

std::optional<std::string> sessionIdFromCookie(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  auto matches = regexGroups("PHPSESSID=([0-9a-z]+)", *cookie);
  // Two matches are as unusable as none: "PHPSESSID=a1; PHPSESSID=b2" gives no id, because nothing
  // here decides between them.
  if (matches.size() != 1) return std::nullopt;
  return md5Hex(matches[0][0]);
}

// An unset variable is absent while one set to nothing is an empty string; callers that treat both
// alike test for empty themselves.
std::optional<std::string> getEnvSetting(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string dataDirectory() {
  std::string base;
  // An empty value would put the databases at the filesystem root.
  if (auto dir = getEnvSetting("QUORVEL_DIRECTORY"); dir && !dir->empty()) {
    base = *dir;
  } else if (auto home = getEnvSetting("HOME")) {
    base = *home + "/.quorvel";
  } else {
    throw std::system_error(ENOENT, std::generic_category(), "HOME: getEnv: does not exist");
  }
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

namespace {

void makeDirectories(const std::string& path) {
  std::string prefix;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      // Runs at each slash and once at the end, parents first: "/a/b/" tries "/a", "/a/b" and
      // "/a/b/". EEXIST is accepted, so repeated calls and two callers creating the same directory
      // at once both succeed.
      if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "createDirectory " + prefix);
    }
    if (i < path.size()) prefix += path[i];
  }
}

}  // namespace

std::string directoryFor(std::string_view path_type) {
  const char* sub = nullptr;
  if (path_type == "detailed log") sub = "logs/detailed/";
  else if (path_type == "log") sub = "logs/";
  else if (path_type == "sqlite3 log") sub = "logs/raw/";
  else if (path_type == "state") sub = "state/";
  else throw InternalError("Invalid directory path type: " + std::string(path_type));
  std::string dir = dataDirectory() + sub;
  makeDirectories(dir);
  return dir;
}

// Creates the directory but not the file, and appends file_name as given, without encoding it.
std::string filePathFor(std::string_view path_type, std::string_view file_name) {
  return directoryFor(path_type) + std::string(file_name);
}

std::optional<std::string> readFileIfPresent(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), path + ": openFile");
  }
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      // Built before the close, which may overwrite errno. An interrupted read (EINTR) skips this
      // branch and is tried again.
      std::system_error failure(errno, std::generic_category(), path + ": read");
      ::close(fd);
      throw failure;
    }
  }
  ::close(fd);
  return text;
}

std::string percentEncodeUnlessPlain(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // As a signed char, a byte above 127 would be negative and index outside the digit table. "%"
    // is encoded as well, so two different texts never give the same result: "a.b" becomes "a%2Eb"
    // and "a%2Eb" becomes "a%252Eb".
    unsigned char c = static_cast<unsigned char>(text[i]);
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
  // Has to come before the %XX step, so that a written "%2B" ends as a plus sign and not as a
  // blank.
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
    // A "%" without two hexadecimal digits after it stays as it is. Decoded output is not scanned
    // again: "%2541" gives "%41".
    if (plus[i] == '%' && i + 2 < plus.size() && hexval(plus[i + 1]) >= 0 && hexval(plus[i + 2]) >= 0) {
      out += static_cast<char>(hexval(plus[i + 1]) * 16 + hexval(plus[i + 2]));
      i += 2;
    } else {
      out += plus[i];
    }
  }
  return out;
}

Params decodeFormText(std::string_view text) {
  Params out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    // Splitting happens on the undecoded text, so "%26" and "%3D" stay inside their component.
    // "a=1&b&c=2=3" gives (a,1), (b,empty) and (c,2=3), and a trailing "&" adds a pair of two
    // empty strings.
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

std::optional<Params> decodeUriParams(const Uri& uri) {
  const std::string& query = uri.query();
  if (query.empty()) return std::nullopt;
  // The stored query still begins with its "?", which is dropped here.
  return decodeFormText(std::string_view(query).substr(1));
}

bool canReadState(const RefType& ref) { return ref.state_valid; }

}  // namespace quorvel
