#include "base/posix_regex.h"

#include <regex.h>

#include "base/exceptions.h"

namespace quorvel {

namespace {

// RAII for a compiled POSIX pattern.
class Regex {
 public:
  Regex(std::string_view pattern, int flags) {
    std::string p(pattern);
    int rc = regcomp(&re_, p.c_str(), REG_EXTENDED | flags);
    if (rc != 0) {
      char buf[256];
      regerror(rc, &re_, buf, sizeof buf);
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
  while (pos <= text.size()) {
    m[0].rm_so = static_cast<regoff_t>(pos);
    m[0].rm_eo = static_cast<regoff_t>(text.size());
    int flags = REG_STARTEND | (pos > 0 ? REG_NOTBOL : 0);
    if (regexec(re.get(), text.data(), m.size(), m.data(), flags) != 0) break;
    std::vector<std::string> groups;
    for (std::size_t g = 1; g < m.size(); ++g) {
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
  regmatch_t m[1];
  m[0].rm_so = 0;
  m[0].rm_eo = static_cast<regoff_t>(text.size());
  return regexec(re.get(), text.data(), 1, m, REG_STARTEND) == 0;
}

}  // namespace quorvel
