// Shared helpers of the fuzzing harnesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/conn_ops.h"
#include "http/http_message.h"

namespace quorvel::fuzz {

// A plain stream reading a fixed input, `chunk` bytes at most per receive;
// what is written is dropped.
std::unique_ptr<PlainStream> streamOver(std::string input, std::size_t chunk);

// The input split at each byte `separator`, into at most `parts` parts (the
// last part keeps any further separators); missing parts are empty.
std::vector<std::string> splitInput(std::string_view input, char separator, std::size_t parts);

// Aborts with the message when `ok` is false: a finding.
void require(bool ok, std::string_view what);
// Aborts with the message and both texts, printed, when they differ.
void requireSame(const std::string& expected, const std::string& actual, std::string_view what);

// A head's text split after each line feed, line ends kept.
std::vector<std::string> headLines(const std::string& text);
// Whether the head writer can give `headers` back as read: heads with names
// it cannot write (empty or blank names, control bytes) or a version that is
// not one word are left to the header-line tests.
bool writable(const Headers& headers);

}  // namespace quorvel::fuzz

// Every harness defines this, the libFuzzer entry point.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
