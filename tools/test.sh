#!/usr/bin/env bash
# Installs the dependencies, builds everything (benchmarks included) and runs
# every test in the AddressSanitizer+UBSan build (the flavour that catches the most).
# QUORVEL_TEST_FLAVOURS="plain thread" picks other flavours. Then the fuzzing
# harnesses run briefly (tools/fuzz.sh, about 3 minutes); QUORVEL_FUZZ_SECONDS=0
# leaves them out.
# Warnings are errors here (Debian's g++ builds them clean).
# Leak detection is off for the tests, except in the one target that turns it
# on for the Lua binding (scripting_leak_check, tests/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/deps.sh
./tools/check_layers.sh
jobs=$(nproc)
for flavour in ${QUORVEL_TEST_FLAVOURS:-address}; do
  dir=build/test-$flavour
  sanitize=""
  [ "$flavour" = plain ] || sanitize=$flavour
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE="$sanitize" -DQUORVEL_WERROR=ON >/dev/null
  ninja -C "$dir"
  echo "== tests ($flavour)"
  ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=second_deadlock_stack=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
done
if [ "${QUORVEL_FUZZ_SECONDS:-12}" != 0 ]; then
  echo "== fuzzing"
  ./tools/fuzz.sh
fi
