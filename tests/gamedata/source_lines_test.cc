// The line-based readers of downloaded sources on newline-dense input: a
// download of nothing but short lines that yield no record must cost time
// and memory of the text alone, not of every line.
#include "gamedata/source_lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "gamedata/choice_spoilers.h"
#include "gamedata/consumption_files.h"
#include "gamedata/data_download.h"
#include "gamedata/faxbot_list.h"
#include "gamedata/pulverize_groups.h"
#include "gamedata/semirares.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' allocator hooks (g++ ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* ptr);
#define QUORVEL_COUNTS_ALLOCATIONS 1
#endif

namespace quorvel {
namespace {

// Allocations made by the test's own thread while a count runs, and the
// most bytes held at once above the start.
struct AllocationCount {
  std::size_t allocations = 0;
  std::size_t peak_bytes = 0;
};

#ifdef QUORVEL_COUNTS_ALLOCATIONS
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
thread_local long long held = 0;
thread_local long long peak = 0;

void onMalloc(const volatile void*, std::size_t size) {
  if (!counting) return;
  ++allocations;
  held += static_cast<long long>(size);
  if (held > peak) peak = held;
}

void onFree(const volatile void* ptr) {
  if (!counting || ptr == nullptr) return;
  held -= static_cast<long long>(__sanitizer_get_allocated_size(ptr));
}

bool installHooks() { return __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0; }
#endif

AllocationCount countAllocations(const std::function<void()>& work) {
#ifdef QUORVEL_COUNTS_ALLOCATIONS
  static const bool installed = installHooks();
  EXPECT_TRUE(installed);
  allocations = 0;
  held = peak = 0;
  counting = true;
  work();
  counting = false;
  return {allocations, static_cast<std::size_t>(peak)};
#else
  work();
  return {};
#endif
}

// The consumption rows of a text, as the loader reads a downloaded file.
std::size_t consumptionRows(std::string_view text) {
  return parseTsvText<std::pair<std::string, std::int64_t>>("fullness.txt", text, parse_consumption_row).size();
}

struct Reader {
  const char* name;
  std::function<std::size_t(std::string_view)> parse;  // the number of records
  std::string head;                                    // put before the lines
};

std::size_t pulverizeGroups(std::string_view text) {
  try {
    return parse_pulverize_groups(text).size();
  } catch (const InternalError&) {  // no "var groupNames" line
    return 0;
  }
}

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      {"tab-separated rows", consumptionRows, "1\n"},
      {"semirares", [](std::string_view t) { return parse_semirares(t).size(); }, ""},
      {"choice spoilers", [](std::string_view t) { return parse_choice_spoilers(t).size(); }, "var advOptions = {\n"},
      {"pulverize groups", pulverizeGroups, "var groupNames = [];\nvar worthless = ({\n"},
      {"pulverize group list", pulverizeGroups, "var groupNames = [];\nvar groupList = ({\n"},
      {"faxbot list", [](std::string_view t) { return parse_faxbot_monsterlist(t).size(); }, "<monsterdata>\n"},
  };
  return all;
}

std::string repeated(const std::string& head, const std::string& line, std::size_t bytes) {
  std::string text = head;
  text.reserve(head.size() + bytes);
  while (text.size() < head.size() + bytes) text += line;
  return text;
}

// Lines that yield nothing cost no allocation each: a hundred times the
// lines costs a few more allocations (a buffer that grows), not a hundred
// times as many, and the memory held stays far below one copy per line.
TEST(NewlineDenseSources, LinesThatYieldNothingCostNoAllocationEach) {
#ifndef QUORVEL_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted in the sanitizer builds";
#endif
  for (const char* line : {"\n", "x\n", "\r\n", "#\n"}) {
    for (const Reader& reader : readers()) {
      const std::string small = repeated(reader.head, line, 2000);
      const std::string large = repeated(reader.head, line, 200000);
      const AllocationCount few = countAllocations([&] { EXPECT_EQ(reader.parse(small), 0u); });
      const AllocationCount many = countAllocations([&] { EXPECT_EQ(reader.parse(large), 0u); });
      EXPECT_LT(many.allocations, few.allocations + 64) << reader.name << ", lines " << testing::PrintToString(line);
      EXPECT_LT(many.peak_bytes, large.size() + 4096) << reader.name << ", lines " << testing::PrintToString(line);
    }
  }
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer runs plain loops several times slower than the other builds.
constexpr double kSlowdown = 4;
#else
constexpr double kSlowdown = 1;
#endif

// Line feeds parse in time linear in the text, in every reader: half the
// largest download a fetch takes (64 MiB) in half of three seconds.
TEST(NewlineDenseSources, ThirtyTwoMebibytesOfLineFeedsParseInASecondAndAHalf) {
  const std::string line_feeds(32u << 20, '\n');
  for (const Reader& reader : readers()) {
    const std::string text = reader.head + line_feeds;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.parse(text), 0u) << reader.name;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 1.5 * kSlowdown) << reader.name;
  }
}

// Valid records cost memory linear in what they yield: the lines are not
// copied once or twice on the way to the records.
TEST(NewlineDenseSources, ValidRecordsCostMemoryOfTheirRecords) {
#ifndef QUORVEL_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted in the sanitizer builds";
#endif
  std::string faxbot;
  for (int i = 0; i < 20000; ++i) {
    faxbot += "<monsterdata>\n<name>m" + std::to_string(i) +
              "</name>\n<actual_name>a</actual_name>\n"
              "<command>c</command>\n<category>k</category>\n</monsterdata>\n";
  }
  std::size_t records = 0;
  const AllocationCount cost = countAllocations([&] { records = parse_faxbot_monsterlist(faxbot).size(); });
  EXPECT_EQ(records, 20000u);
  // The records themselves: four pairs of short texts each, in a list.
  const std::size_t record_bytes = records * (sizeof(Pairs) + 4 * sizeof(std::pair<std::string, std::string>));
  EXPECT_LT(cost.peak_bytes, record_bytes + faxbot.size() / 2);
  EXPECT_LT(cost.allocations, 100 * records);
}

}  // namespace
}  // namespace quorvel
