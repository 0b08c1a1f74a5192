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
  apt-get install -y --no-install-recommends g++-mingw-w64-i686 wine wine32 googletest python3
fi

build=build-windows
# A format that the runtime may not know is an error, not a warning: the
# output under wine would look right all the same.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DZOR_GTEST_FROM_SOURCE=ON \
  -DCMAKE_CXX_FLAGS=-Werror=format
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
# One server for the whole stage: a server that is shutting down while the
# next test program starts drops that program's connection. Its background
# services start with the first program; that one gets no pipe of ctest's,
# or they would hold it open and a test's output would never end.
wineserver --persistent
wine cmd /c exit < /dev/null > /dev/null 2>&1
trap 'wineserver --kill || true' EXIT

# Only the system's DLLs: the runtime is linked in.
if i686-w64-mingw32-objdump -p "$build/ZorConverter.exe" | grep 'DLL Name' | grep -viE 'kernel32|msvcrt'; then
  echo "ZorConverter.exe needs a DLL beyond the system's" >&2
  exit 1
fi

status=0
ctest --test-dir "$build" --output-on-failure -j 2 || status=$?

# Links that only the host can make: wine shows Unix symbolic links to the
# program as the files and directories they point to (directories with the
# reparse-point flag). The walk must end the cycle, and a file reached
# through a link must be converted where it lives, the link left a link.
links="$PWD/$build/links-check"
rm -rf "$links" && mkdir -p "$links/root/sub" "$links/elsewhere" "$links/work"
# The one-track, one-frame file of the format tests and its version-3 form.
clip='\x02\x00\x00\x00\x01\x00\x01\x00\x41\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\x7f\x00\x00\xc0\x3f\x00\x00\x80\xbe\x00\x00\x00\x00'
converted='03000000010001004101000000 0e0e0002000102000002000102000002000102000002000102ff7f02000102fe5f02000102 01f0020001020000'
printf "$clip" > "$links/root/a.zor"
printf "$clip" > "$links/root/sub/b.zor"
printf "$clip" > "$links/elsewhere/e.zor"
ln -s .. "$links/root/sub/loop"
ln -s . "$links/root/sub/self"
ln -s ../elsewhere/e.zor "$links/root/c.zor"
exe="$PWD/$build/ZorConverter.exe"
# (The program's exit status is 1 on every path.)
output=$(cd "$links/work" && { wine "$exe" ../root || true; } | od -An -c | tr -s ' \n' ' ')
expected=$(printf 'ZorConverter v2.01\r\nCompressing ../root/a.zor\r\nCompressing ../root/c.zor\r\nCompressing ../root/sub/b.zor\r\n' | od -An -c | tr -s ' \n' ' ')
linksStatus=0
check() { if [ "$1" != "$2" ]; then echo "links under wine: $3: got [$1], want [$2]" >&2; linksStatus=1; fi; }
check "$output" "$expected" "output"
for file in root/a.zor root/sub/b.zor elsewhere/e.zor; do
  check "$(od -An -tx1 "$links/$file" | tr -d ' \n')" "${converted// /}" "$file"
done
check "$(readlink "$links/root/c.zor")" "../elsewhere/e.zor" "root/c.zor stays a link"
check "$(cd "$links" && find . | sort | tr '\n' ' ')" \
  ". ./elsewhere ./elsewhere/e.zor ./root ./root/a.zor ./root/c.zor ./root/sub ./root/sub/b.zor ./root/sub/loop ./root/sub/self ./work " \
  "nothing left behind"
if [ "$linksStatus" = 0 ]; then echo "links under wine: passed"; else status=1; fi

# The .exe against the plain model of the converter, byte for byte over
# seeded random trees: the Windows program as a Linux command, line ends folded.
if command -v python3 > /dev/null; then
  cat > "$build/zor-under-wine" <<'WRAPPER'
#!/bin/bash
set -o pipefail
wine "$(dirname "$0")/ZorConverter.exe" "$@" | sed 's/\r$//'
WRAPPER
  chmod +x "$build/zor-under-wine"
  python3 tests/model/RandomTrees.py "$build/zor-under-wine" 1 80 || status=1
else
  echo "model check under wine: no python3" >&2
  status=1
fi

exit "$status"
