#!/bin/bash
# Stage: the whole test suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build directory of its own.
# Budget: about 10 minutes. strace lets the fault tests inject errors, kills
# and interrupts at chosen system calls (without it they skip, and fail under CI=true).
set -euo pipefail
cd "$(dirname "$0")/../.."

export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends strace acl
fi

cmake -S . -B build-sanitize -DZOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-sanitize -j 4
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-sanitize --output-on-failure -j 2 --timeout 900
