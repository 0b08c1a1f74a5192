#!/bin/bash
# 32-bit Windows: cross-build with Debian's MinGW-w64 and run every test under
# wine. Budget: about 15 minutes on a fresh machine, most of it the packages.
set -euo pipefail
cd "$(dirname "$0")/../.."

export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" = 0 ]; then
  # wine32 is an i386 package; googletest ships the sources in /usr/src/googletest.
  dpkg --add-architecture i386
  apt-get update
  apt-get install -y --no-install-recommends g++-mingw-w64-i686 wine wine32 googletest
fi

build=build-windows
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DZOR_GTEST_FROM_SOURCE=ON
cmake --build "$build" -j 4

# A fresh wine prefix of our own, set up once before the tests; console
# programs need no display.
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko prompt: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
rm -rf "$WINEPREFIX"
wineboot --init
wineserver --wait

# Only the system's DLLs: the runtime is linked in.
if i686-w64-mingw32-objdump -p "$build/ZorConverter.exe" | grep 'DLL Name' | grep -viE 'kernel32|msvcrt'; then
  echo "ZorConverter.exe needs a DLL beyond the system's" >&2
  exit 1
fi

status=0
ctest --test-dir "$build" --output-on-failure -j 2 || status=$?
wineserver --kill || true
exit "$status"
