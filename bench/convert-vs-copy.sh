#!/bin/bash
# Times the converter on a generated tree of mixed clips (and on a tree of the
# real BVH recordings, when they are installed) against `cp -r` of the same
# tree followed by `sync`, and reports the peak memory of a conversion.
#
#   bench/convert-vs-copy.sh [BUILD_DIR] [--megabytes M] [--repetitions N] [--work DIR]
#                            [--bvh DIR] [--tree DIR]
#
# --tree DIR measures a tree of your own instead of the generated and BVH ones;
# DIR itself is only read (every conversion works on a copy of it).
#
# BUILD_DIR (default: build) must hold ZorConverter and tools/ZorGenerate,
# tools/BvhToZor. Each repetition copies the source tree twice: once timed as
# the reference (cp -r + sync), once untimed as the tree to convert; the
# conversion is timed with a sync after it too. Nothing here asserts a time.
set -euo pipefail

build=build
megabytes=40
repetitions=5
work=
tree=
bvhDir=/usr/share/assimp/models/BVH
while [ $# -gt 0 ]; do
  case "$1" in
    --megabytes) megabytes=$2; shift 2 ;;
    --repetitions) repetitions=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --bvh) bvhDir=$2; shift 2 ;;
    --tree) tree=$(cd "$2" && pwd); shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
build=$(cd "$build" && pwd)
converter=$build/ZorConverter
for program in "$converter" "$build/tools/ZorGenerate" "$build/tools/BvhToZor"; do
  [ -x "$program" ] || { echo "missing $program (build first)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (Debian package: time)" >&2; exit 2; }

if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/zor-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One tree: repetitions of copy and conversion, then the medians and peak memory.
measure() {
  local name=$1 source=$2
  local bytes largest
  bytes=$(find "$source" -type f -name '*.zor' -printf '%s\n' | awk '{ s += $1 } END { print s }')
  largest=$(find "$source" -type f -name '*.zor' -printf '%s\n' | sort -n | tail -1)
  local copies=() converts=() ratios=()
  for ((i = 1; i <= repetitions; ++i)); do
    rm -rf "$work/copy" "$work/convert"
    sync
    local start end
    start=$(now); cp -r "$source" "$work/copy"; sync; end=$(now)
    local copy; copy=$(echo "$end - $start" | bc -l)
    cp -r "$source" "$work/convert"; sync
    # In this shell, as cp runs: a subshell would add a fork to the conversion's time.
    cd "$work"
    start=$(now); "$converter" convert > convert.log || true; sync; end=$(now)
    cd - > /dev/null
    local convert; convert=$(echo "$end - $start" | bc -l)
    if grep -q "convert error" "$work/convert.log"; then
      echo "conversion failed:" >&2; tail -3 "$work/convert.log" >&2; exit 1
    fi
    copies+=("$copy"); converts+=("$convert"); ratios+=("$(echo "$convert / $copy" | bc -l)")
    printf '  %-10s run %d: cp -r + sync %.3f s, conversion + sync %.3f s, ratio %.2f\n' \
      "$name" "$i" "$copy" "$convert" "${ratios[-1]}"
  done
  rm -rf "$work/convert"; cp -r "$source" "$work/convert"; sync
  (cd "$work" && /usr/bin/time -v "$converter" convert > convert.log 2> time.log || true)
  local peak; peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.log")
  local limit=$(( (largest * 3 / 2 + 16 * 1048576) / 1024 ))
  printf '%s: %d files, %.1f MB, largest file %.2f MB\n' "$name" \
    "$(find "$source" -type f -name '*.zor' | wc -l)" "$(echo "$bytes / 1048576" | bc -l)" \
    "$(echo "$largest / 1048576" | bc -l)"
  printf '  median cp -r + sync:      %.3f s\n' "$(printf '%s\n' "${copies[@]}" | median)"
  printf '  median conversion + sync: %.3f s\n' "$(printf '%s\n' "${converts[@]}" | median)"
  printf '  median ratio:             %.2f (target: at most 2)\n' "$(printf '%s\n' "${ratios[@]}" | median)"
  printf '  peak memory of a conversion: %d KiB (1.5 x largest file + 16 MiB = %d KiB)\n' "$peak" "$limit"
}

if [ -n "$tree" ]; then
  measure "$(basename "$tree")" "$tree"
  exit 0
fi

echo "generating about $megabytes MB of mixed clips in $work/mixed"
"$build/tools/ZorGenerate" --dir "$work/mixed" --seed 2026 --megabytes "$megabytes" > /dev/null
measure mixed "$work/mixed"

if ls "$bvhDir"/*.bvh > /dev/null 2>&1; then
  mkdir -p "$work/bvh"
  for file in "$bvhDir"/*.bvh; do
    "$build/tools/BvhToZor" "$file" "$work/bvh/$(basename "$file" .bvh).zor" > /dev/null
  done
  measure bvh "$work/bvh"
else
  echo "no BVH recordings in $bvhDir (Debian package: assimp-testmodels); real clips left out"
fi
