// Growth check of one harness: each seed (a file of the given corpus
// directories) is repeated until it is at least 128 KiB long, and the harness
// is timed on that input and on the same input twice over. Linear work
// doubles; the check fails when the time grows more than kMaxRatio times.
// Times are the best of a few runs, and pairs too fast to measure pass.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/support.h"

namespace {

constexpr double kMaxRatio = 3.0;
constexpr double kMeasurable = 0.002;  // seconds
constexpr std::size_t kBaseSize = 128 * 1024;

double bestSeconds(const std::string& input) {
  double best = 1e9;
  for (int k = 0; k < 5; ++k) {
    const auto start = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (best > 2.0) break;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  int seeds = 0;
  for (int a = 1; a < argc; ++a) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[a])) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (seed.empty()) continue;
      std::string base;
      while (base.size() < kBaseSize) base += seed;
      const double single = bestSeconds(base);
      const double twice = bestSeconds(base + base);
      const double ratio = twice / std::max(single, 1e-9);
      const bool bad = twice > kMeasurable && ratio > kMaxRatio;
      ++seeds;
      if (bad) ++failures;
      std::printf("%s %s: %zu bytes %.4f s, doubled %.4f s, ratio %.2f\n", bad ? "GROWTH" : "ok",
                  entry.path().filename().c_str(), base.size(), single, twice, ratio);
    }
  }
  std::printf("%d seeds, %d growing faster than linear\n", seeds, failures);
  return failures == 0 ? 0 : 1;
}
