#!/bin/bash
# Keeps the benchmarks compiling and running: builds them, runs each briefly,
# and runs the conversion-against-copy script on a small tree. Nothing here
# judges a time. Budget: about 3 minutes.
set -euo pipefail
cd "$(dirname "$0")/../.."

export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" = 0 ]; then
  # assimp-testmodels brings the real BVH recordings the benchmarks also use.
  apt-get install -y --no-install-recommends cmake make g++ libbenchmark-dev time bc assimp-testmodels
fi

cmake -S . -B build-bench -DZOR_BUILD_BENCHMARKS=ON -DZOR_BUILD_TESTS=OFF
cmake --build build-bench -j 4
./build-bench/bench/ZorSegmentationBench --benchmark_min_time=0.01
bench/convert-vs-copy.sh build-bench --megabytes 2 --repetitions 1
