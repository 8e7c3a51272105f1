#include "logtools/ascension_log_page.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "base/atomic_file.h"
#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "base/text.h"
#include "base/posix_regex.h"
#include "base/settings.h"
#include "logtools/log_upload.h"
#include "base/os_helpers.h"
#include "base/system_error.h"
#include "logtools/log_copy.h"

namespace quorvel {

namespace {

constexpr const char* kLogNamePattern = "^(.+)-([0-9]+)(.ascension-log.sqlite3|.ascension-log.sqlite3.bz2)$";
constexpr const char* kPlainEnding = ".ascension-log.sqlite3";
constexpr const char* kCompressedEnding = ".ascension-log.sqlite3.bz2";

// Decimal texts of any length, compared as numbers.
bool numberGreater(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

std::string htmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The name as it must stand in a link for the browser to send it back
// unchanged: names on disk may hold "%XX" escapes, which the query decoding
// would otherwise undo. Ordinary names are written as they are.
std::string linkName(const std::string& name) { return percentEncodeUnlessPlain(name); }

std::string logLink(const LogEntry& entry, const std::string& pwd) {
  const std::string link = "<a href=\"custom-logs?which=" + linkName(entry.name) + "-" + entry.number + "&pwd=" + pwd +
                           "\">" + entry.number + "</a>";
  return entry.compressed ? "<small>" + link + "</small>" : link;
}

std::string listPage(const std::vector<LogEntry>& entries, const std::string& pwd) {
  std::string page =
      "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features are "
      "still being developed. Choosing a log uploads its parse, with the character's name and player id, to the log "
      "service at " +
      htmlEscaped(logServiceUrl()) + ".<table>\n";
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t end = i;
    std::string links;
    while (end < entries.size() && entries[end].name == entries[i].name) {
      if (end != i) links += ", ";
      links += logLink(entries[end], pwd);
      ++end;
    }
    page += "<tr><td>" + entries[i].name + "</td><td>" + links + "</td></tr>\n";
    i = end;
  }
  page += "</table></body></html>";
  return page;
}

// The file name without its ending: the key as written on disk, whose number
// may carry leading zeros.
std::string stemOf(const LogEntry& entry) {
  const std::size_t ending = std::char_traits<char>::length(entry.compressed ? kCompressedEnding : kPlainEnding);
  return entry.file_name.substr(0, entry.file_name.size() - ending);
}

// The stem that a key stands for: the one written exactly as the key when
// there is one, else the one with the fewest leading zeros (then byte order),
// so that "Bob-7" never reaches "Bob-007" while "Bob-7" itself is there.
std::optional<std::string> chosenStem(const std::string& key, const std::vector<LogEntry>& entries) {
  std::optional<std::string> best;
  for (const LogEntry& entry : entries) {
    if (entry.key() != key) continue;
    std::string stem = stemOf(entry);
    if (stem == key) return stem;
    if (!best || stem.size() < best->size() || (stem.size() == best->size() && stem < *best)) best = std::move(stem);
  }
  return best;
}

std::string parseAndUpload(const std::string& key, const std::vector<LogEntry>& entries) {
  const std::optional<std::string> stem = chosenStem(key, entries);
  if (!stem) throw InternalError("Not a listed ascension log: " + showText(key));
  const LogEntry* plain = nullptr;
  const LogEntry* compressed = nullptr;
  for (const LogEntry& entry : entries) {
    if (entry.key() != key || stemOf(entry) != *stem) continue;
    (entry.compressed ? compressed : plain) = &entry;
  }

  // The compressed form wins; it may also have appeared since the listing,
  // when a compression run finished in the meantime.
  std::string path;
  if (compressed) {
    path = filePathFor("sqlite3 log", compressed->file_name);
  } else if (const std::string bz2 = filePathFor("sqlite3 log", plain->file_name + ".bz2"); pathExists(bz2)) {
    path = bz2;
  }
  std::string copy;
  if (!path.empty()) {
    printLine("processing compressed " + path);
    copy = copy_log_for_parsing(path, true);
  } else {
    path = filePathFor("sqlite3 log", plain->file_name);
    printLine("processing " + path);
    copy = copy_log_for_parsing(path, false);
  }
  printLine("  parsing log");
  const std::string result = upload_ascension_log(copy, key);
  writeFileWhole("parsed-log-" + key + ".html", result);
  printLine("log parsing done!");
  return result;
}

}  // namespace

std::optional<LogEntry> logEntryFor(const std::string& file_name) {
  const auto matches = regexGroups(kLogNamePattern, file_name);
  if (matches.size() != 1 || matches[0].size() != 3) return std::nullopt;
  const std::vector<std::string>& groups = matches[0];
  LogEntry entry;
  if (groups[2] == kPlainEnding) {
    entry.compressed = false;
  } else if (groups[2] == kCompressedEnding) {
    entry.compressed = true;
  } else {
    return std::nullopt;  // a dot of the pattern stood for another character
  }
  entry.name = groups[0];
  const std::size_t digit = groups[1].find_first_not_of('0');
  entry.number = digit == std::string::npos ? "0" : groups[1].substr(digit);
  entry.file_name = file_name;
  return entry;
}

std::vector<LogEntry> listAscensionLogs() {
  const std::string directory = directoryFor("sqlite3 log");
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), &::closedir);
  if (!dir) throwErrno(directory);
  std::vector<LogEntry> entries;
  errno = 0;
  while (const dirent* item = ::readdir(dir.get())) {
    if (std::optional<LogEntry> entry = logEntryFor(item->d_name)) entries.push_back(std::move(*entry));
    errno = 0;
  }
  if (errno != 0) throwErrno(directory);
  std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.name != b.name) return a.name < b.name;
    return numberGreater(a.number, b.number);
  });
  return entries;
}

std::string custom_logs_page(const std::optional<std::string>& which, const std::string& pwd) {
  const std::vector<LogEntry> entries = listAscensionLogs();
  if (!which) return listPage(entries, pwd);
  return parseAndUpload(*which, entries);
}

}  // namespace quorvel
