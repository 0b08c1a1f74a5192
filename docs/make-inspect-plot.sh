#!/bin/bash
# Makes the plot in docs/ from a real recording: the motion capture 01_01.bvh
# of Debian's assimp-testmodels (2752 frames, 31 joints), turned into a
# version-2 file with BvhToZor, a copy converted with ZorConverter, and
# channel r3 of track 12 ("Spine") plotted with ZorInspect against the
# original; renders it to PNG when rsvg-convert is there (Debian: librsvg2-bin).
# Usage: docs/make-inspect-plot.sh [BUILD_DIR [OUT_DIR]]   (defaults: build, docs)
set -euo pipefail
cd "$(dirname "$0")/.."
recording=/usr/share/assimp/models/BVH/01_01.bvh
if [ ! -r "$recording" ]; then
  echo "$recording is missing (Debian: assimp-testmodels)" >&2
  exit 1
fi
build=$(cd "${1:-build}" && pwd)
out=$(mkdir -p "${2:-docs}" && cd "${2:-docs}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/mocap"
"$build/BvhToZor" "$recording" "$work/mocap/01_01.zor" > /dev/null
cp -a "$work/mocap" "$work/mocap-backup"
# The converter exits with 1 on every path; its output tells a failure.
(cd "$work" && "$build/ZorConverter" mocap > converter.txt) || true
if grep -q "convert error" "$work/converter.txt"; then
  cat "$work/converter.txt"
  exit 1
fi
(cd "$work" && "$build/ZorInspect" --svg inspect-plot.svg mocap/01_01.zor --track 12 --channel r3 \
  --against mocap-backup/01_01.zor > /dev/null)
(cd "$work" && "$build/ZorInspect" --compare-trees mocap-backup mocap > /dev/null)
cp "$work/inspect-plot.svg" "$out/inspect-plot.svg"
if command -v rsvg-convert > /dev/null; then
  rsvg-convert -o "$out/inspect-plot.png" "$out/inspect-plot.svg"
fi
