// The cost of one script state change (set_state) as the state grows: for
// tables of 100 to 50,000 keys, the time per call of setting a new key (the
// table grows), setting a key that is there, and removing one, in the session
// table and in the day table's fight keys (neither is mirrored, so no round
// trip to the game server is timed). A page-load row's snapshot of the state
// is held while the changes are made, as during a page.
//
// The database writes run on their worker and are not part of the figures;
// the time to store them all is printed apart. The data directory is made in
// /dev/shm when there is one, so that the disk's flushes do not hold the
// worker up.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "persistence/state_tables.h"
#include "scripting/state_functions.h"
#include "tests/support/state_test_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::RefType;
using quorvel::testing::StateTestEnv;

constexpr int kRounds = 7;
constexpr int kCallsPerRound = 300;

// The median over rounds of the time per call, so that a round in which the
// database worker took the processor counts for little. `call` gets a number
// that is new at every call.
template <typename F>
double microsecondsPerCall(F&& call) {
  std::vector<double> rounds;
  int n = 0;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) call(n++);
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCallsPerRound);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[kRounds / 2];
}

struct Figures {
  double grow = 0, replace = 0, remove = 0;
};

std::string makeDataDir() {
  const std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string pattern = (base / "quorvel-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern + "/";
}

Figures measureIn(StateTestEnv& env, const std::string& stateset, std::size_t size) {
  quorvel::StateTables tables;
  quorvel::StateTable& table = stateset == "session" ? tables.session : tables.day;
  const std::string prefix = stateset == "fight" ? "fight." : "";
  for (std::size_t i = 0; i < size; ++i) table.set(prefix + "key " + std::to_string(i), "value");
  env.loadTables(tables);
  const RefType& ref = env.ref;
  // What a page-load row keeps of the state before the page.
  const auto snapshot = quorvel::tablesOf(env.state());

  Figures f;
  f.grow = microsecondsPerCall([&](int i) { quorvel::set_state(ref, stateset, "new " + std::to_string(i), "v"); });
  f.replace = microsecondsPerCall(
      [&](int i) { quorvel::set_state(ref, stateset, "key " + std::to_string(i * 7 % size), "changed"); });
  f.remove = microsecondsPerCall([&](int i) { quorvel::set_state(ref, stateset, "new " + std::to_string(i), ""); });
  if (snapshot->session.size() + snapshot->day.size() != size) std::printf("the snapshot changed!\n");

  const auto start = Clock::now();
  env.drain();
  const double stored = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("%-8s %6zu keys: set new %7.1f us, set held %7.1f us, unset %7.1f us  (writes stored %.0f ms later)\n",
              stateset.c_str(), size, f.grow, f.replace, f.remove, stored);
  return f;
}

Figures measure(const std::string& stateset, std::size_t size) {
  const std::string data_dir = makeDataDir();
  Figures f;
  {
    StateTestEnv env(data_dir);
    f = measureIn(env, stateset, size);
  }
  std::filesystem::remove_all(data_dir);
  return f;
}

}  // namespace

int main() {
  std::printf("set_state cost per call (median of %d rounds of %d calls), by table size\n", kRounds, kCallsPerRound);
  for (const char* stateset : {"session", "fight"}) {
    std::vector<Figures> all;
    for (std::size_t size : {100, 1000, 10000, 50000}) all.push_back(measure(stateset, size));
    std::printf("%-8s 50,000 keys / 100 keys: set new %.2f, set held %.2f, unset %.2f\n", stateset,
                all.back().grow / all.front().grow, all.back().replace / all.front().replace,
                all.back().remove / all.front().remove);
  }
  return 0;
}
