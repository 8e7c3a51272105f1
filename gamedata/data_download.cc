#include "gamedata/data_download.h"

#include "base/console_line.h"
#include "base/exceptions.h"
#include "gamedata/data_sources.h"
#include "gamedata/remote_fetch.h"
#include "gamedata/source_lines.h"

namespace quorvel {

std::string load_data_file(const std::string& first, const std::string& second) {
  try {
    return fetchRemoteText(first);
  } catch (const std::exception& e) {
    printLine("load_data_file exception: " + displayText(e));
  }
  return fetchRemoteText(second);
}

std::string data_file_urls(std::string_view file_name) {
  return load_data_file(dataDirectoryUrl(file_name), mirrorUrl(file_name));
}

TsvRow splitTsvFields(std::string_view line) {
  TsvRow fields;
  std::size_t pos = 0;
  while (true) {
    std::size_t tab = line.find('\t', pos);
    if (tab == std::string_view::npos) {
      fields.emplace_back(line.substr(pos));
      return fields;
    }
    fields.emplace_back(line.substr(pos, tab - pos));
    pos = tab + 1;
  }
}

std::vector<TsvRow> tsvRows(std::string_view file_name, std::string_view text) {
  std::vector<std::string> lines = splitLines(text);
  if (lines.empty()) throw InternalError("Empty data file: " + std::string(file_name));
  std::vector<TsvRow> rows;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line.front() == '#') continue;
    rows.push_back(splitTsvFields(line));
  }
  return rows;
}

}  // namespace quorvel
