#!/bin/bash
# Makes the plot in docs/ from the example clip: writes the clip (version 2),
# converts a copy with ZorConverter and plots channel r2 of track "arm" with
# ZorInspect against the original; renders it to PNG when rsvg-convert is there.
# Usage: docs/make-inspect-plot.sh [BUILD_DIR [OUT_DIR]]   (defaults: build, docs)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
out=$(mkdir -p "${2:-docs}" && cd "${2:-docs}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/tests/inspect/ZorExampleClip" "$work/clip-v2.zor"
mkdir "$work/clips"
cp "$work/clip-v2.zor" "$work/clips/clip.zor"
# The converter exits with 1 on every path; its output tells a failure.
(cd "$work" && "$build/ZorConverter" clips > converter.txt) || true
if grep -q "convert error" "$work/converter.txt"; then
  cat "$work/converter.txt"
  exit 1
fi
mv "$work/clips/clip.zor" "$work/clip.zor"
(cd "$work" && "$build/src/inspect/ZorInspect" --svg inspect-plot.svg clip.zor --track 1 --channel r2 --against clip-v2.zor)
(cd "$work" && "$build/src/inspect/ZorInspect" --compare clip-v2.zor clip.zor > /dev/null)
cp "$work/inspect-plot.svg" "$out/inspect-plot.svg"
if command -v rsvg-convert > /dev/null; then
  rsvg-convert -o "$out/inspect-plot.png" "$out/inspect-plot.svg"
fi
