#!/bin/bash
# Stage: the libFuzzer targets. Replays the seed corpus, then runs each target
# for a minute on a scratch copy of it; any crash, leak, sanitizer report or
# timeout fails the stage. Budget: about 6 minutes.
set -euo pipefail
cd "$(dirname "$0")/../.."

export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" = 0 ]; then
  # libclang-rt-14-dev holds libFuzzer and the sanitizer runtimes of clang 14.
  apt-get install -y --no-install-recommends clang libclang-rt-14-dev
fi

build=build-fuzz
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DZOR_BUILD_FUZZERS=ON -DZOR_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j 4 --target FuzzConvert FuzzDecode FuzzSearch

seconds=${ZOR_FUZZ_SECONDS:-60}
for target in FuzzConvert FuzzDecode FuzzSearch; do
  echo "--- $target: replaying fuzz/corpus/$target"
  "$build/fuzz/$target" -runs=0 "fuzz/corpus/$target"
  work="$build/run/$target"
  rm -rf "$work" && mkdir -p "$work/corpus"
  echo "--- $target: fuzzing for $seconds s"
  # New inputs go to the scratch corpus; the checked-in seeds stay as they are.
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" "fuzz/corpus/$target"
  if compgen -G "$work/crash-*" >/dev/null || compgen -G "$work/leak-*" >/dev/null ||
     compgen -G "$work/timeout-*" >/dev/null || compgen -G "$work/oom-*" >/dev/null; then
    echo "$target found a fault: $(ls "$work")" >&2
    exit 1
  fi
done
echo "--- fuzzing found nothing"
