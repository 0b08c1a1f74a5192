#!/bin/bash
# Stage: the plain twins of the SSE2 kernels (ZOR_FORCE_SCALAR=ON), so that
# they keep compiling and giving the program's results: the unit tests, the
# fast search against the plain one, and the model check over random trees.
# Budget: about 3 minutes.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build-scalar
cmake -S . -B "$build" -DZOR_FORCE_SCALAR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j 4 --target ZorConverter ZorUnitTests ZorSegmentationTests
"$build/tests/ZorUnitTests"
"$build/tests/segmentation/ZorSegmentationTests"
ctest --test-dir "$build" --output-on-failure --timeout 600 -R '^ModelRandomTrees$'
echo "scalar stage passed"
