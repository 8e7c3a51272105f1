// Growth check of one harness: each seed (a file of the given directories)
// is repeated to 4 KiB, then to twice that, and so on up to 1 MiB, and the
// harness is timed at each size. Linear work doubles its time; the check
// fails when a doubling multiplies it by more than kMaxRatio (taken over two
// doublings). A seed that holds two kShapeMark lines is a shape: a head, a
// part to repeat and a tail, so that the input stays well formed as it
// grows. Times are the best of a few runs; steps too fast to measure pass,
// and the sizes stop growing once a run is slow (so quadratic work fails
// quickly).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"

namespace {

constexpr double kMaxRatio = 3.0;
constexpr double kMeasurable = 0.005;  // seconds
constexpr double kSlow = 0.5;          // seconds
constexpr std::size_t kFirstSize = 4 * 1024;
constexpr std::string_view kShapeMark = "\n--repeat--\n";
constexpr std::size_t kLastSize = 1024 * 1024;

double bestSeconds(const std::string& input) {
  double best = 1e9;
  for (int k = 0; k < 7; ++k) {
    const auto start = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (best >= kSlow) break;
  }
  return best;
}

struct Shape {
  std::string head;
  std::string unit;
  std::string tail;
};

Shape shapeOf(const std::string& seed) {
  const std::size_t first = seed.find(kShapeMark);
  const std::size_t second = first == std::string::npos ? first : seed.find(kShapeMark, first + kShapeMark.size());
  if (second == std::string::npos) return {"", seed, ""};
  const std::size_t unit_at = first + kShapeMark.size();
  return {seed.substr(0, first), seed.substr(unit_at, second - unit_at), seed.substr(second + kShapeMark.size())};
}

std::string repeatedTo(const Shape& shape, std::size_t size) {
  std::string out = shape.head;
  while (out.size() + shape.tail.size() < size) out += shape.unit;
  return out + shape.tail;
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
      const Shape shape = shapeOf(seed);
      if (shape.unit.empty()) continue;
      ++seeds;
      // Times at the sizes so far; a step is judged over two doublings, which
      // smooths the bumps of caches and the allocator (linear work grows 4
      // times, quadratic 16 times).
      std::vector<double> times{bestSeconds(repeatedTo(shape, kFirstSize))};
      std::size_t size = kFirstSize;
      bool bad = false;
      double ratio = 0;
      while (!bad && times.back() < kSlow && size < kLastSize) {
        size *= 2;
        times.push_back(bestSeconds(repeatedTo(shape, size)));
        if (times.size() < 3) continue;
        ratio = std::sqrt(times.back() / std::max(times[times.size() - 3], 1e-9));
        bad = times.back() > kMeasurable && ratio > kMaxRatio;
      }
      const double previous = times.back();
      if (bad) ++failures;
      std::printf("%s %s: %zu bytes %.4f s, growth per doubling %.2f\n", bad ? "GROWTH" : "ok",
                  entry.path().filename().c_str(), size, previous, ratio);
    }
  }
  std::printf("%d seeds, %d growing faster than linear\n", seeds, failures);
  return failures == 0 ? 0 : 1;
}
