#!/bin/bash
# ZorInspect: its tests again under AddressSanitizer and UndefinedBehaviorSanitizer
# (they feed the decoder every cut and many damaged bytes of a file, and run
# --scan and --compare-trees against the converter on seeded trees), and the
# plot in docs/ (a real recording, see docs/make-inspect-plot.sh) must be what
# the program makes today and must render.
# Budget: 6 minutes.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends librsvg2-bin fonts-dejavu-core assimp-testmodels
fi

cmake -S . -B build-inspect-sanitize -DCMAKE_BUILD_TYPE=Debug -DZOR_SANITIZE=ON
cmake --build build-inspect-sanitize -j 4 --target ZorInspectTests
ctest --test-dir build-inspect-sanitize --output-on-failure -j 2 -R '^Inspect'

[ -x build/ZorInspect ] && [ -x build/BvhToZor ] || { cmake -S . -B build && cmake --build build -j 4; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
docs/make-inspect-plot.sh build "$out"
if ! cmp docs/inspect-plot.svg "$out/inspect-plot.svg"; then
  echo "docs/inspect-plot.svg is not what ZorInspect makes now: run docs/make-inspect-plot.sh"
  exit 1
fi
test -s "$out/inspect-plot.png"
echo "inspect stage passed"
