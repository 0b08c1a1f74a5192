#!/bin/bash
# Times the converter against `cp -r` of the same tree followed by `sync`, and
# against the I/O floor of an in-place conversion (inplace-floor.cpp), on
# generated trees and on the real BVH recordings (when they are installed), at
# each thread setting asked for; prints the medians, the ratios, the CPU use
# and the peak memory of each, and a table of them all.
#
#   bench/convert-vs-copy.sh [BUILD_DIR] [--all] [--trees LIST] [--megabytes M]
#                            [--repetitions N] [--threads LIST]
#                            [--floor SOURCE | --no-floor]
#                            [--work DIR] [--bvh DIR] [--tree DIR]
#                            [--cpus LIST]
#
# Trees (LIST is a comma-separated selection; default: mixed,bvh):
#   mixed   about M MB (default 40) of mixed generated clips
#   bvh     the BVH recordings of BVH_DIR, converted with BvhToZor
#   small   2000 small clips: 4 to 20 tracks, 30 to 200 frames (about 56 MB)
#   clip54  one 54 MB clip: 300 tracks x 9000 frames
#   clip500 one 500 MB clip: 2778 tracks x 9000 frames
#   clip1g  one 1 GB clip: 5600 tracks x 9000 frames; at each thread setting
#           its peak memory and the time of one conversion only (no copy,
#           no floor, no sync)
# --all selects all of them. The big clips need a few GB of disk under the
# work directory (default: a fresh one under TMPDIR), each removed once it is
# measured.
#
# --tree DIR measures a tree of your own instead; DIR itself is only read
# (every conversion works on a copy of it).
#
# --threads LIST (comma-separated, default 1,default): each entry is a number
# of threads N or `default`. The converter runs with ZOR_THREADS=N in its
# environment, or with ZOR_THREADS unset for `default` (the script unsets any
# ZOR_THREADS it inherits); the floor runs with N threads, or with the
# processor count of `nproc` for `default`.
#
# --cpus LIST (a taskset list, such as 0,1) runs the whole script pinned to
# those processors: the copies, the converter (whose default threads are then
# the processors it may run on) and the floor, at `default` with as many
# threads as LIST names. A tree measured at both 1 and `default` then also
# gets, on its `default` row, the conversion against the larger of the floor
# and the one-thread conversion divided by the processors: perfect scaling
# where the work is bound by the processor.
#
# --floor SOURCE is the floor program's C++ source (default:
# ../shared/bench/inplace-floor.cpp beside the repository, when it exists); it
# is compiled with g++ into the work directory. When the default source is not
# there, the floor is left out with a note and the rest is measured; a SOURCE
# given with --floor that does not exist or does not compile stops the script
# before anything is measured. --no-floor leaves the floor out on purpose.
#
# BUILD_DIR (default: build) must hold ZorConverter, ZorGenerate and
# BvhToZor. For each tree and each thread setting, each repetition
# copies the source tree three times: once timed as the reference
# (cp -r + sync), once untimed as the tree to convert, and once untimed as the
# tree for the floor (which destroys its data files); the conversion of its
# fresh copy and the floor's run on its own are each timed with a sync after
# them too, so the three alternate. Ratios (conversion over copy, conversion
# over floor) are taken per repetition, then their median. CPU/wall is the
# user + system time of the converter process (from bash's `times`) over the
# wall time of that process alone, without the sync after it; the median over
# the repetitions. The peak memory is that of one more conversion of a fresh
# copy at the same thread setting (from /usr/bin/time -v). Nothing here asserts
# a time.
set -euo pipefail
export LC_ALL=C

# The command line as typed, each word quoted only where the shell needs it.
commandLine=
for word in "$0" "$@"; do
  if [[ -n $word && $word =~ ^[A-Za-z0-9_./,:=+@%-]+$ ]]; then
    commandLine+="${commandLine:+ }$word"
  else
    commandLine+="${commandLine:+ }$(printf '%q' "$word")"
  fi
done
repositoryRoot=$(cd "$(dirname "$0")/.." && pwd)
defaultFloor=$repositoryRoot/../shared/bench/inplace-floor.cpp

build=build
megabytes=40
repetitions=9
work=
tree=
trees=mixed,bvh
threadList=1,default
floorSource=
noFloor=0
bvhDir=/usr/share/assimp/models/BVH
cpus=
arguments=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --megabytes) megabytes=$2; shift 2 ;;
    --all) trees=mixed,bvh,small,clip54,clip500,clip1g; shift ;;
    --trees) trees=$2; shift 2 ;;
    --repetitions) repetitions=$2; shift 2 ;;
    --threads) threadList=$2; shift 2 ;;
    --floor) floorSource=$2; shift 2 ;;
    --no-floor) noFloor=1; shift ;;
    --work) work=$2; shift 2 ;;
    --bvh) bvhDir=$2; shift 2 ;;
    --tree) tree=$(cd "$2" && pwd); shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
if [ -n "$cpus" ] && [ "${ZOR_BENCH_PINNED:-}" != "$cpus" ]; then
  command -v taskset > /dev/null || { echo "--cpus needs taskset (Debian package: util-linux)" >&2; exit 2; }
  # Once more, the whole script on those processors alone.
  ZOR_BENCH_PINNED=$cpus exec taskset -c "$cpus" bash "$0" "${arguments[@]}"
fi
build=$(cd "$build" && pwd)
converter=$build/ZorConverter
for program in "$converter" "$build/ZorGenerate" "$build/BvhToZor"; do
  [ -x "$program" ] || { echo "missing $program (build first)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (Debian package: time)" >&2; exit 2; }
[ -n "${EPOCHREALTIME:-}" ] || { echo "needs bash 5 or later (EPOCHREALTIME)" >&2; exit 2; }
[[ $repetitions =~ ^[1-9][0-9]*$ ]] || { echo "--repetitions takes a positive number" >&2; exit 2; }

cores=$(nproc)
threadSettings=()
for setting in ${threadList//,/ }; do
  [[ $setting == default || $setting =~ ^[1-9][0-9]*$ ]] ||
    { echo "--threads takes numbers and 'default', comma-separated, not '$setting'" >&2; exit 2; }
  threadSettings+=("$setting")
done
[ ${#threadSettings[@]} -gt 0 ] || { echo "--threads names no setting" >&2; exit 2; }
# `default` is the converter's own choice: nothing inherited may stand in for it.
unset ZOR_THREADS

floorNote=
if [ "$noFloor" = 1 ]; then
  floorSource=
  floorNote="floor left out: --no-floor"
elif [ -n "$floorSource" ]; then
  [ -f "$floorSource" ] ||
    { echo "missing floor source $floorSource (give another with --floor, or leave the floor out with --no-floor)" >&2; exit 2; }
elif [ -f "$defaultFloor" ]; then
  floorSource=$defaultFloor
else
  floorNote="no floor source at $defaultFloor, so the floor is left out; give one with --floor SOURCE"
fi

if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/zor-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)

floor=
if [ -n "$floorSource" ]; then
  floorSource=$(cd "$(dirname "$floorSource")" && pwd)/$(basename "$floorSource")
  g++ -O2 -pthread "$floorSource" -o "$work/inplace-floor" ||
    { echo "could not compile the floor source $floorSource" >&2; exit 2; }
  floor=$work/inplace-floor
fi

echo "cores (nproc): $cores${cpus:+ (pinned to CPUs $cpus)}"
if [[ " ${threadSettings[*]} " == *" default "* ]]; then
  echo "thread settings: ${threadSettings[*]} (default: ZOR_THREADS unset for the converter, $cores threads for the floor)"
else
  echo "thread settings: ${threadSettings[*]}"
fi
if [ -n "$floor" ]; then echo "floor: $floorSource"; else echo "$floorNote"; fi

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
lowest() { sort -g | head -1; }
highest() { sort -g | tail -1; }
# The user + system time, in seconds, of the finished children in a file written by `times`.
childCpu() { awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$1"; }

# The converter on the tree at $2 (relative to the current directory) at thread setting $1.
# A function, not a subshell: called in the script's own shell, as cp runs.
runConverter() {
  if [ "$1" = default ]; then
    "$converter" "$2" || true
  else
    ZOR_THREADS=$1 "$converter" "$2" || true
  fi
}

checkConversion() {
  if grep -q "convert error" "$work/convert.log"; then
    echo "conversion failed:" >&2; tail -3 "$work/convert.log" >&2; exit 1
  fi
}

# One tree: for each thread setting, repetitions of copy, conversion and floor,
# then the medians, the ratios, the CPU use and the peak memory.
measure() {
  local name=$1 source=$2
  local bytes largest files
  bytes=$(find "$source" -type f -name '*.zor' -printf '%s\n' | awk '{ s += $1 } END { print s }')
  largest=$(find "$source" -type f -name '*.zor' -printf '%s\n' | sort -n | tail -1)
  files=$(find "$source" -type f -name '*.zor' | wc -l)
  local megabytes; megabytes=$(echo "$bytes / 1000000" | bc -l)
  printf '%s: %d files, %.1f MB, largest file %.2f MB\n' "$name" "$files" "$megabytes" \
    "$(echo "$largest / 1000000" | bc -l)"
  local setting
  oneThreadMedian=
  for setting in "${threadSettings[@]}"; do
    measureAt "$name" "$source" "$setting" "$files" "$megabytes"
  done
}

measureAt() {
  local name=$1 source=$2 setting=$3 files=$4 megabytes=$5
  local floorThreads=$setting
  [ "$setting" = default ] && floorThreads=$cores
  local copies=() converts=() floors=() copyRatios=() floorRatios=() loads=()
  local i start exited end copy convert floorTime cpu cpuOverWall floorFailed
  for ((i = 1; i <= repetitions; ++i)); do
    rm -rf "$work/copy" "$work/convert" "$work/floor"
    sync
    start=$EPOCHREALTIME; cp -r "$source" "$work/copy"; sync; end=$EPOCHREALTIME
    copy=$(echo "$end - $start" | bc -l)
    cp -r "$source" "$work/convert"; sync
    cd "$work"
    times > times.before
    start=$EPOCHREALTIME
    runConverter "$setting" convert > convert.log
    exited=$EPOCHREALTIME
    times > times.after
    sync
    end=$EPOCHREALTIME
    cd - > /dev/null
    checkConversion
    convert=$(echo "$end - $start" | bc -l)
    cpu=$(echo "$(childCpu "$work/times.after") - $(childCpu "$work/times.before")" | bc -l)
    cpuOverWall=$(echo "$cpu / ($exited - $start)" | bc -l)
    copies+=("$copy"); converts+=("$convert"); loads+=("$cpuOverWall")
    copyRatios+=("$(echo "$convert / $copy" | bc -l)")
    local line
    line=$(printf '  %-16s threads %-7s run %d: cp -r + sync %.3f s, conversion + sync %.3f s (CPU/wall %.2f)' \
      "$name" "$setting" "$i" "$copy" "$convert" "$cpuOverWall")
    if [ -n "$floor" ]; then
      cp -r "$source" "$work/floor"; sync
      cd "$work"
      floorFailed=0
      start=$EPOCHREALTIME; "$floor" floor "$floorThreads" > floor.log 2>&1 || floorFailed=1; sync; end=$EPOCHREALTIME
      cd - > /dev/null
      if [ "$floorFailed" = 1 ]; then
        echo "the floor failed:" >&2; tail -3 "$work/floor.log" >&2; exit 1
      fi
      floorTime=$(echo "$end - $start" | bc -l)
      floors+=("$floorTime"); floorRatios+=("$(echo "$convert / $floorTime" | bc -l)")
      line+=$(printf ', floor + sync %.3f s; vs copy %.2f, vs floor %.2f' "$floorTime" "${copyRatios[-1]}" "${floorRatios[-1]}")
    else
      line+=$(printf '; vs copy %.2f' "${copyRatios[-1]}")
    fi
    echo "$line"
  done
  rm -rf "$work/copy" "$work/convert" "$work/floor"; cp -r "$source" "$work/convert"; sync
  peakOf "$work/convert" "$setting"
  local copyMedian convertMedian copyRatio loadMedian peakMiB
  copyMedian=$(printf '%s\n' "${copies[@]}" | median)
  convertMedian=$(printf '%s\n' "${converts[@]}" | median)
  copyRatio=$(printf '%s\n' "${copyRatios[@]}" | median)
  loadMedian=$(printf '%s\n' "${loads[@]}" | median)
  peakMiB=$(echo "$peak / 1024" | bc -l)
  echo "$name, threads $setting:"
  printf '  median cp -r + sync:      %.3f s\n' "$copyMedian"
  printf '  median conversion + sync: %.3f s\n' "$convertMedian"
  printf '  median vs copy:           %.2f (lowest %.2f, highest %.2f)\n' "$copyRatio" \
    "$(printf '%s\n' "${copyRatios[@]}" | lowest)" "$(printf '%s\n' "${copyRatios[@]}" | highest)"
  local floorCells='' floorRatioCell=''
  if [ -n "$floor" ]; then
    local floorMedian floorRatio
    floorMedian=$(printf '%s\n' "${floors[@]}" | median)
    floorRatio=$(printf '%s\n' "${floorRatios[@]}" | median)
    printf '  median floor + sync:      %.3f s (floor with %s thread%s)\n' "$floorMedian" "$floorThreads" \
      "$([ "$floorThreads" = 1 ] || echo s)"
    printf '  median vs floor:          %.2f (lowest %.2f, highest %.2f)\n' "$floorRatio" \
      "$(printf '%s\n' "${floorRatios[@]}" | lowest)" "$(printf '%s\n' "${floorRatios[@]}" | highest)"
    floorCells=$(printf ' %.3f s |' "$floorMedian")
    floorRatioCell=$(printf ' %.2f |' "$floorRatio")
  fi
  [ "$setting" = 1 ] && oneThreadMedian=$convertMedian
  local scalingCell=' |'
  if [ "$setting" = default ] && [ -n "$oneThreadMedian" ]; then
    local halved target
    halved=$(echo "$oneThreadMedian / $cores" | bc -l)
    target=$halved
    if [ -n "$floor" ] && [ "$(echo "$floorMedian > $halved" | bc -l)" = 1 ]; then target=$floorMedian; fi
    printf '  vs the larger of the floor and one thread / %d: %.2f\n' "$cores" "$(echo "$convertMedian / $target" | bc -l)"
    scalingCell=$(printf ' %.2f |' "$(echo "$convertMedian / $target" | bc -l)")
  fi
  printf '  median CPU/wall of the conversion: %.2f\n' "$loadMedian"
  printf '  peak memory of a conversion: %.1f MiB\n' "$peakMiB"
  rows+=("$(printf '| %s | %s | %d | %.1f MB | %.3f s |%s %.3f s | %.2f |%s%s %.2f | %.1f MiB |' \
    "$name" "$setting" "$files" "$megabytes" "$copyMedian" "$floorCells" "$convertMedian" \
    "$copyRatio" "$floorRatioCell" "$scalingCell" "$loadMedian" "$peakMiB")")
}

# One conversion of the tree at dir (converted in place) at thread setting $2:
# its peak resident memory in KiB (peak), its wall time as /usr/bin/time gives
# it (elapsed) and its user + system time over that wall time (load).
peakOf() {
  local dir=$1 setting=$2
  (
    cd "$(dirname "$dir")"
    [ "$setting" = default ] || export ZOR_THREADS=$setting
    /usr/bin/time -v "$converter" "$(basename "$dir")" > convert.log 2> time.log || true
  )
  checkConversion
  local log; log=$(dirname "$dir")/time.log
  peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log")
  elapsed=$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$log")
  load=$(awk -F': ' '
    /User time \(seconds\)/ { cpu += $2 }
    /System time \(seconds\)/ { cpu += $2 }
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); for (k = 1; k <= n; ++k) wall = wall * 60 + p[k] }
    END { print (wall > 0 ? cpu / wall : 0) }' "$log")
}

rows=()
printTable() {
  echo
  if [ -n "$floor" ]; then
    echo "| tree | threads | files | size | cp -r + sync | floor + sync | conversion + sync | vs copy | vs floor | vs scaling | CPU/wall | peak memory |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
  else
    echo "| tree | threads | files | size | cp -r + sync | conversion + sync | vs copy | vs scaling | CPU/wall | peak memory |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
  fi
  printf '%s\n' "${rows[@]}"
  echo "(medians of $repetitions repetitions; the ratios are taken per repetition, then their median;"
  echo " CPU/wall: user + system time of the converter over its own wall time, without the sync;"
  echo " vs scaling: at default, the conversion over the larger of the floor and the one-thread conversion / $cores;"
  if [[ " ${threadSettings[*]} " == *" default "* ]]; then
    echo " threads default: ZOR_THREADS unset for the converter, $cores threads (nproc) for the floor)"
  else
    echo " threads N: ZOR_THREADS=N for the converter, N threads for the floor)"
  fi
  [ -n "$floor" ] || echo "($floorNote)"
  echo
  echo "command: $commandLine"
}

if [ -n "$tree" ]; then
  measure "$(basename "$tree")" "$tree"
  printTable
  exit 0
fi

generate() {
  "$build/ZorGenerate" --dir "$work/$1" "${@:2}" > /dev/null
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
          "$build/BvhToZor" "$file" "$work/bvh/$(basename "$file" .bvh).zor" > /dev/null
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
      for setting in "${threadSettings[@]}"; do
        rm -rf "$work/convert"; cp -r "$work/clip1g" "$work/convert"; sync
        peakOf "$work/convert" "$setting"
        printf 'one 1 GB clip, threads %s: %.1f MB, one conversion %s (no sync), CPU/wall %.2f, peak memory %.1f MiB\n' \
          "$setting" "$(echo "$bytes / 1000000" | bc -l)" "$elapsed" "$load" "$(echo "$peak / 1024" | bc -l)"
        floorCells=
        [ -z "$floor" ] || floorCells=' |'
        rows+=("$(printf '| one 1 GB clip | %s | 1 | %.1f MB | |%s %s (once, no sync) | |%s | %.2f | %.1f MiB |' \
          "$setting" "$(echo "$bytes / 1000000" | bc -l)" "$floorCells" "$elapsed" "$floorCells" "$load" \
          "$(echo "$peak / 1024" | bc -l)")")
      done ;;
    *) echo "unknown tree $selected" >&2; exit 2 ;;
  esac
  rm -rf "${work:?}/$selected" "$work/copy" "$work/convert" "$work/floor"
done
printTable
