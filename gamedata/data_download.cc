/*
 * Fetches a data file from one address or, failing that, another, and cuts tab-separated text into
 * rows. One row buffer serves all lines of a text, so a callback that keeps a row must copy it.
 */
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
  // Outside the try block, so a failure here reaches the caller.
  return fetchRemoteText(second);
}

std::string data_file_urls(std::string_view file_name) {
  return load_data_file(dataDirectoryUrl(file_name), mirrorUrl(file_name));
}

TsvRow splitTsvFields(std::string_view line) {
  TsvRow fields;
  splitTsvFieldsInto(line, fields);
  return fields;
}

void splitTsvFieldsInto(std::string_view line, TsvRow& row) {
  std::size_t count = 0;
  auto put = [&](std::string_view field) {
    if (count < row.size()) {
      row[count].assign(field);
    } else {
      row.emplace_back(field);
    }
    ++count;
  };
  std::size_t pos = 0;
  while (true) {
    std::size_t tab = line.find('\t', pos);
    if (tab == std::string_view::npos) {
      // Runs once per line even with nothing left, so "a\t" gives "a" and "".
      put(line.substr(pos));
      break;
    }
    put(line.substr(pos, tab - pos));
    pos = tab + 1;
  }
  // Drops fields left from a longer earlier line: after five fields, "a\tb" sets count to 2 and
  // the row shrinks to two.
  row.resize(count);
}

void forEachTsvRow(std::string_view file_name, std::string_view text, const std::function<void(const TsvRow&)>& take) {
  if (text.empty()) throw InternalError("Empty data file: " + std::string(file_name));
  TsvRow row;
  bool first = true;
  for (std::string_view line : TextLines(text)) {
    // Tested before the filter below, so the first line is dropped even when it is empty or begins
    // with "#".
    if (first) {
      first = false;
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    splitTsvFieldsInto(line, row);
    take(row);
  }
}

std::vector<TsvRow> tsvRows(std::string_view file_name, std::string_view text) {
  std::vector<TsvRow> rows;
  forEachTsvRow(file_name, text, [&](const TsvRow& row) { rows.push_back(row); });
  return rows;
}

}  // namespace quorvel
