#!/bin/bash
# Converts one large generated clip (1 GB by default) with the Linux build and
# with the 32-bit Windows build under wine, and checks that both leave the
# very same bytes and print the same output; prints the peak memory of each.
# Too big for a test: run it by hand.
#
#   bench/wine-large-clip.sh [BUILD_DIR] [WINDOWS_BUILD_DIR] [--tracks T] [--frames F] [--work DIR]
#
# BUILD_DIR (default: build) must hold ZorConverter and ZorGenerate;
# WINDOWS_BUILD_DIR (default: build-windows) ZorConverter.exe (see the README's
# Windows section). Needs wine and /usr/bin/time, and about three times the
# clip's size on the disk of the work directory (default: a fresh one under
# TMPDIR, removed at the end).
set -euo pipefail

build=
windowsBuild=
tracks=5600
frames=9000
work=
while [ $# -gt 0 ]; do
  case "$1" in
    --tracks) tracks=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) if [ -z "$build" ]; then build=$1; else windowsBuild=$1; fi; shift ;;
  esac
done
build=$(cd "${build:-build}" && pwd)
windowsBuild=$(cd "${windowsBuild:-build-windows}" && pwd)
for program in "$build/ZorConverter" "$build/ZorGenerate" "$windowsBuild/ZorConverter.exe"; do
  [ -e "$program" ] || { echo "missing $program (build first)" >&2; exit 2; }
done
command -v wine > /dev/null || { echo "missing wine (Debian packages: wine wine32)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (Debian package: time)" >&2; exit 2; }

if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/zor-wine.XXXXXX")
  trap 'wineserver --kill > /dev/null 2>&1 || true; rm -rf "$work"' EXIT
fi
mkdir -p "$work/linux" "$work/windows"

"$build/ZorGenerate" --dir "$work/source" --seed 1000 --files 1 --tracks "$tracks" --frames "$frames"
clip=$(find "$work/source" -name '*.zor')
cp "$clip" "$work/linux/clip.zor"
mv "$clip" "$work/windows/clip.zor"

peak() { awk -F': ' '/Maximum resident set size/ { printf "%.1f MiB", $2 / 1024 }' "$1"; }
elapsed() { awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$1"; }

(cd "$work/linux" && /usr/bin/time -v "$build/ZorConverter" . > ../linux.out 2> ../linux.time || true)
echo "Linux: $(elapsed "$work/linux.time"), peak $(peak "$work/linux.time")"

export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
wineboot --init > /dev/null 2>&1
wineserver --wait
(cd "$work/windows" && /usr/bin/time -v wine "$windowsBuild/ZorConverter.exe" . < /dev/null > ../windows.out 2> ../windows.time || true)
wineserver --kill > /dev/null 2>&1 || true
echo "wine, 32-bit .exe: $(elapsed "$work/windows.time"), peak of its process $(peak "$work/windows.time")"

status=0
if grep -q "convert error" "$work/linux.out" "$work/windows.out"; then
  echo "a conversion failed:" >&2; tail -3 "$work/linux.out" "$work/windows.out" >&2; status=1
fi
if ! diff <(tr -d '\r' < "$work/windows.out") "$work/linux.out" > /dev/null; then
  echo "the two builds print different output" >&2; status=1
fi
if cmp "$work/linux/clip.zor" "$work/windows/clip.zor"; then
  echo "same bytes: $(stat -c %s "$work/linux/clip.zor") bytes, $(md5sum < "$work/linux/clip.zor" | cut -d' ' -f1)"
else
  status=1
fi
exit $status
