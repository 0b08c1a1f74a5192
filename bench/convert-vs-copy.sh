#!/bin/bash
# Times the converter against `cp -r` of the same tree followed by `sync`, on
# generated trees and on the real BVH recordings (when they are installed),
# prints the medians and the peak memory of each, and a table of them all.
#
#   bench/convert-vs-copy.sh [BUILD_DIR] [--all] [--trees LIST] [--megabytes M]
#                            [--repetitions N] [--work DIR] [--bvh DIR] [--tree DIR]
#
# Trees (LIST is a comma-separated selection; default: mixed,bvh):
#   mixed   about M MB (default 40) of mixed generated clips
#   bvh     the BVH recordings of BVH_DIR, converted with BvhToZor
#   small   2000 small clips: 4 to 20 tracks, 30 to 200 frames (about 56 MB)
#   clip54  one 54 MB clip: 300 tracks x 9000 frames
#   clip500 one 500 MB clip: 2778 tracks x 9000 frames
#   clip1g  one 1 GB clip: 5600 tracks x 9000 frames; its peak memory and
#           the time of one conversion only
# --all selects all of them. The big clips need a few GB of disk under the
# work directory (default: a fresh one under TMPDIR), each removed once it is
# measured.
#
# --tree DIR measures a tree of your own instead; DIR itself is only read
# (every conversion works on a copy of it).
#
# BUILD_DIR (default: build) must hold ZorConverter and tools/ZorGenerate,
# tools/BvhToZor. Each repetition copies the source tree twice: once timed as
# the reference (cp -r + sync), once untimed as the tree to convert; the
# conversion of that fresh copy is timed with a sync after it too, so copy
# and conversion alternate. Nothing here asserts a time.
set -euo pipefail

build=build
megabytes=40
repetitions=9
work=
tree=
trees=mixed,bvh
bvhDir=/usr/share/assimp/models/BVH
while [ $# -gt 0 ]; do
  case "$1" in
    --megabytes) megabytes=$2; shift 2 ;;
    --all) trees=mixed,bvh,small,clip54,clip500,clip1g; shift ;;
    --trees) trees=$2; shift 2 ;;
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
  peakOf "$work/convert"
  local files; files=$(find "$source" -type f -name '*.zor' | wc -l)
  local megabytes; megabytes=$(echo "$bytes / 1000000" | bc -l)
  local copyMedian convertMedian ratioMedian
  copyMedian=$(printf '%s\n' "${copies[@]}" | median)
  convertMedian=$(printf '%s\n' "${converts[@]}" | median)
  ratioMedian=$(printf '%s\n' "${ratios[@]}" | median)
  printf '%s: %d files, %.1f MB, largest file %.2f MB\n' "$name" "$files" "$megabytes" \
    "$(echo "$largest / 1000000" | bc -l)"
  printf '  median cp -r + sync:      %.3f s\n' "$copyMedian"
  printf '  median conversion + sync: %.3f s\n' "$convertMedian"
  printf '  median ratio:             %.2f (lowest %.2f, highest %.2f)\n' "$ratioMedian" \
    "$(printf '%s\n' "${ratios[@]}" | sort -g | head -1)" "$(printf '%s\n' "${ratios[@]}" | sort -g | tail -1)"
  printf '  peak memory of a conversion: %.1f MiB\n' "$(echo "$peak / 1024" | bc -l)"
  rows+=("$(printf '| %s | %d | %.1f MB | %.3f s | %.3f s | %.2f | %.1f MiB |' "$name" "$files" "$megabytes" \
    "$copyMedian" "$convertMedian" "$ratioMedian" "$(echo "$peak / 1024" | bc -l)")")
}

# The peak resident memory, in KiB, of one conversion of the tree at dir (converted in place).
peakOf() {
  (cd "$(dirname "$1")" && /usr/bin/time -v "$converter" "$(basename "$1")" > convert.log 2> time.log || true)
  if grep -q "convert error" "$work/convert.log"; then
    echo "conversion failed:" >&2; tail -3 "$work/convert.log" >&2; exit 1
  fi
  peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$(dirname "$1")/time.log")
  elapsed=$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$(dirname "$1")/time.log")
}

rows=()
printTable() {
  echo
  echo "| tree | files | size | cp -r + sync | conversion + sync | ratio | peak memory |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo "(medians of $repetitions pairs)"
}

if [ -n "$tree" ]; then
  measure "$(basename "$tree")" "$tree"
  printTable
  exit 0
fi

generate() {
  "$build/tools/ZorGenerate" --dir "$work/$1" "${@:2}" > /dev/null
}

for selected in ${trees//,/ }; do
  case "$selected" in
    mixed)
      echo "generating about $megabytes MB of mixed clips"
      generate mixed --seed 2026 --megabytes "$megabytes"
      measure "mixed, $megabytes MB" "$work/mixed" ;;
    bvh)
      if ls "$bvhDir"/*.bvh > /dev/null 2>&1; then
        mkdir -p "$work/bvh"
        for file in "$bvhDir"/*.bvh; do
          "$build/tools/BvhToZor" "$file" "$work/bvh/$(basename "$file" .bvh).zor" > /dev/null
        done
        measure "BVH recordings" "$work/bvh"
      else
        echo "no BVH recordings in $bvhDir (Debian package: assimp-testmodels); real clips left out"
      fi ;;
    small)
      echo "generating 2000 small clips"
      generate small --seed 2000 --files 2000 --tracks 4-20 --frames 30-200
      measure "2000 small clips" "$work/small" ;;
    clip54)
      echo "generating one clip of 300 tracks x 9000 frames"
      generate clip54 --seed 54 --files 1 --tracks 300 --frames 9000
      measure "one 54 MB clip" "$work/clip54" ;;
    clip500)
      echo "generating one clip of 2778 tracks x 9000 frames"
      generate clip500 --seed 500 --files 1 --tracks 2778 --frames 9000
      measure "one 500 MB clip" "$work/clip500" ;;
    clip1g)
      echo "generating one clip of 5600 tracks x 9000 frames"
      generate clip1g --seed 1000 --files 1 --tracks 5600 --frames 9000
      bytes=$(find "$work/clip1g" -type f -name '*.zor' -printf '%s\n' | awk '{ s += $1 } END { print s }')
      peakOf "$work/clip1g"
      printf 'one 1 GB clip: %.1f MB, one conversion %s (no sync), peak memory %.1f MiB\n' \
        "$(echo "$bytes / 1000000" | bc -l)" "$elapsed" "$(echo "$peak / 1024" | bc -l)"
      rows+=("$(printf '| one 1 GB clip | 1 | %.1f MB | | %s (once, no sync) | | %.1f MiB |' \
        "$(echo "$bytes / 1000000" | bc -l)" "$elapsed" "$(echo "$peak / 1024" | bc -l)")") ;;
    *) echo "unknown tree $selected" >&2; exit 2 ;;
  esac
  rm -rf "$work/$selected" "$work/copy" "$work/convert"
done
printTable
