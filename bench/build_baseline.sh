#!/usr/bin/env bash
# Builds the quorvel binary of an earlier commit (plain Release) for the
# side-by-side rows of bench/page_road, and prints its path.
# Usage: bench/build_baseline.sh <commit>
set -euo pipefail
cd "$(dirname "$0")/.."
rev=$(git rev-parse --short "${1:?usage: build_baseline.sh <commit>}")
out=build/baseline-$rev
if [ ! -x "$out/quorvel" ]; then
  tree=$(mktemp -d)
  git worktree add -q --detach "$tree/src" "$rev"
  cmake -S "$tree/src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$out" quorvel >/dev/null
  git worktree remove --force "$tree/src"
  rm -rf "$tree"
fi
echo "$PWD/$out/quorvel"
