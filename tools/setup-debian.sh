#!/bin/bash
# Installs from Debian's packages what the build and every test of the
# suite need (the command in the README's Build section, and .ci/run, start
# with it). Run it as root, or as a user who may use sudo.
#
#   cmake make g++           the build
#   libgtest-dev libgmock-dev the C++ tests
#   python3                  the model over random trees, the report's numbers
#   strace                   the kills, interrupts and I/O errors at chosen
#                            system calls, and the pauses of the edit window
#   acl                      setfacl, for a file with an access list
#   chromium chromium-driver python3-selenium
#                            the report page in a real browser
#
# The tests that run the program as another user (a directory closed to
# it, another user's files) need root and the user nobody, which Debian has;
# run ctest as root for them. The extra stages in .ci/stages install what
# each of them needs beyond this.
set -euo pipefail

packages=(cmake make g++ libgtest-dev libgmock-dev python3 strace acl chromium chromium-driver python3-selenium)

if [ "$(id -u)" = 0 ]; then
  as_root=()
elif command -v sudo > /dev/null; then
  as_root=(sudo)
else
  echo "setup-debian.sh: run it as root (apt-get installs the packages)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${packages[@]}"
