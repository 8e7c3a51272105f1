#!/usr/bin/env bash
# Builds the fuzzing configuration (clang, libFuzzer, ASan+UBSan) in
# build/fuzz, runs every harness's growth check (on its seeds and on the
# shapes in fuzz/growth/<harness>/), then runs each harness on a
# copy of its seed corpus for QUORVEL_FUZZ_SECONDS seconds (default 12;
# 13 harnesses make about 3 minutes). Any finding (a crash, a sanitizer
# report, a failed check, a timeout, running out of memory) fails the run;
# the input that caused it is kept in build/fuzz/findings/.
#   QUORVEL_FUZZ_SECONDS=600 QUORVEL_FUZZ_JOBS=3 tools/fuzz.sh   # a longer run by hand
#   QUORVEL_FUZZ_ONLY="uri json" tools/fuzz.sh                    # some harnesses only
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${QUORVEL_FUZZ_SECONDS:-12}
parallel=${QUORVEL_FUZZ_JOBS:-1}
dir=build/fuzz
if [ ! -f "$dir/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  CC=clang-14 CXX=clang++-14 cmake -S fuzz -B "$dir" -G Ninja "${launcher[@]}" >/dev/null
fi
ninja -C "$dir"
harnesses=${QUORVEL_FUZZ_ONLY:-$(ls fuzz/corpus)}
mkdir -p "$dir/findings" "$dir/runs"

echo "== growth checks (doubling an input at most about doubles its time)"
growth_failed=0
for h in $harnesses; do
  shapes=()
  [ -d "fuzz/growth/$h" ] && shapes=("fuzz/growth/$h")
  if out=$("$dir/growth_$h" "fuzz/corpus/$h" "${shapes[@]}"); then
    printf '%s\n' "$out" | tail -n 1 | sed "s/^/$h: /"
  else
    printf '%s\n' "$out" | grep -v '^ok ' | sed "s/^/$h: /"
    growth_failed=1
  fi
done
[ "$growth_failed" = 0 ] || { echo "growth check failed"; exit 1; }

echo "== fuzzing, ${seconds}s per harness"
run_one() {
  local h=$1 dir=$2 seconds=$3
  local work="$dir/runs/$h"
  rm -rf "$work" && mkdir -p "$work/corpus" && cp "fuzz/corpus/$h/"* "$work/corpus/"
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$dir/fuzz_$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$dir/findings/$h-" "$work/corpus" >"$work/log" 2>&1; then
    echo "$h: $(grep -o 'number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$') executions, no finding"
  else
    echo "$h: FINDING (see $work/log and $dir/findings/$h-*)"
    return 1
  fi
}
export -f run_one
printf '%s\n' $harnesses | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$dir" "$seconds"
