// Fetching a game data file from its outside source, falling back to the data
// mirror, and reading the tab-separated data files. Safe for concurrent use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The body fetched from `first`; when that fails for any reason, one line
// "load_data_file exception: <failure>" is printed and the body fetched from
// `second` is returned. A failure of the second fetch is thrown.
std::string load_data_file(const std::string& first, const std::string& second);

// load_data_file of a file of the outside data directory, with its mirror copy
// second.
std::string data_file_urls(std::string_view file_name);

using TsvRow = std::vector<std::string>;

// The fields of one line, split at each tab, empty fields kept: "a\tb" gives
// "a" and "b", a trailing tab gives a last empty field, "x" gives "x".
TsvRow splitTsvFields(std::string_view line);
// The same into `row`, reusing its texts, so that a file of rows the reader
// drops costs no allocation per short line.
void splitTsvFieldsInto(std::string_view line, TsvRow& row);

// Each row of a tab-separated data file, in order, to `take`: its lines
// without the first (a version line), without empty lines and without lines
// that begin with "#". A carriage return stays in the last field of its
// line. The row is only lent for the call. A text without any line throws
// InternalError "Empty data file: <file_name>".
void forEachTsvRow(std::string_view file_name, std::string_view text, const std::function<void(const TsvRow&)>& take);

// The rows of forEachTsvRow, as a list.
std::vector<TsvRow> tsvRows(std::string_view file_name, std::string_view text);

// The rows of the text that `parse_row` accepts, in file order; the others
// are dropped silently.
template <class Row>
std::vector<Row> parseTsvText(std::string_view file_name, std::string_view text,
                              const std::function<std::optional<Row>(const TsvRow&)>& parse_row) {
  std::vector<Row> out;
  forEachTsvRow(file_name, text, [&](const TsvRow& row) {
    if (std::optional<Row> parsed = parse_row(row)) out.push_back(std::move(*parsed));
  });
  return out;
}

// Fetches the data file with data_file_urls and parses it with parseTsvText.
template <class Row>
std::vector<Row> read_tsv_data_file(std::string_view file_name,
                                    const std::function<std::optional<Row>(const TsvRow&)>& parse_row) {
  return parseTsvText<Row>(file_name, data_file_urls(file_name), parse_row);
}

}  // namespace quorvel
