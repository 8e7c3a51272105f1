#!/usr/bin/env bash
# Fails on any project include that goes up or sideways against tools/layers.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t layers < <(grep -v '^#' tools/layers.txt | grep -v '^$')
rank() { local i; for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done; echo -1; }
bad=0
for i in "${!layers[@]}"; do
  folder=${layers[$i]}
  for dir in "$folder" "tests/$folder"; do
    [ -d "$dir" ] || continue
    while IFS= read -r hit; do
      file=${hit%%:*}
      inc=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${hit#*:}")
      target=${inc%%/*}
      [ "$target" = tests ] && continue
      r=$(rank "$target")
      if [ "$r" -lt 0 ] || [ "$r" -gt "$i" ]; then
        echo "layer violation: $file includes $inc ($folder may use only: ${layers[*]:0:$((i + 1))})"
        bad=1
      fi
    done < <(grep -Hn '^#include "' -r "$dir" --include='*.h' --include='*.cc' | sed -E 's/^([^:]+):[0-9]+:/\1:/')
  done
done
[ -d core ] && { echo "layer violation: core/ should not exist"; bad=1; }
[ "$bad" -eq 0 ] && echo "layers ok"
exit "$bad"
