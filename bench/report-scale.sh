#!/bin/bash
# Measures ZorInspect --report over a tree of many files: generates FILES
# clips (default 10000: 4 to 20 tracks, 30 to 600 frames), keeps a copy,
# converts the tree, puts in a file changed past its bound, one deleted and
# one left at version 2, then times the report (and its peak memory), prints
# the page's size, and times its opening and its sorting in headless
# Chromium with bench/report-open-time.py.
#
#   bench/report-scale.sh [BUILD_DIR] [--files N] [--worst N] [--work DIR]
#
# Needs a build of ZorConverter, ZorInspect and ZorGenerate in BUILD_DIR
# (default: build), GNU time (Debian: time), and for the opening Debian's
# chromium, chromium-driver and python3-selenium. The tree (about 0.8 GB for
# 10000 files) goes under the work directory (default: a fresh one under
# TMPDIR, or a fresh one under DIR), removed at the end. Nothing here asserts a time or a size.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=build
files=10000
worst=20
work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --worst) worst=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
build=$(cd "$build" && pwd)
for program in "$build/ZorConverter" "$build/ZorInspect" "$build/ZorGenerate"; do
  [ -x "$program" ] || { echo "$program is missing: build it first" >&2; exit 1; }
done
if [ -z "$work" ]; then
  work=$(mktemp -d)
else
  work=$(mkdir -p "$work" && cd "$work" && mktemp -d "$(pwd)/report-scale.XXXXXX")
fi
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "== $files files"
"$build/ZorGenerate" --dir tree --seed 77 --files "$files" --tracks 4-20 --frames 30-600
cp -r tree copy
"$build/ZorConverter" tree > converter.txt || true
if grep -q "convert error" converter.txt; then tail -3 converter.txt; exit 1; fi
python3 - "$root/tests/inspect" <<'PY'
import os, shutil, sys
sys.path.insert(0, sys.argv[1])
import ReportTree
ReportTree.move_past_bound("tree/set00/clip00000.zor")
os.remove("tree/set00/clip00002.zor")
shutil.copyfile("copy/set00/clip00003.zor", "tree/set00/clip00003.zor")
PY
du -sh copy tree

echo "== ZorInspect --report (worst $worst)"
status=0
/usr/bin/time -f "%e s elapsed, %M kB peak memory" "$build/ZorInspect" --report report.html copy tree \
  --worst "$worst" || status=$?
echo "exit status $status (1: the three files put in)"
echo "== ZorInspect --json --compare-trees"
/usr/bin/time -f "%e s elapsed, %M kB peak memory" "$build/ZorInspect" --json --compare-trees copy tree \
  > report.json || true
ls -l report.html report.json | awk '{print $5, $9}'
echo "== opening the page"
/usr/bin/python3 "$root/bench/report-open-time.py" report.html 5
