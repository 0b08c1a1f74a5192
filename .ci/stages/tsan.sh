#!/bin/bash
# Stage: the conversion and safety tests built with clang and ThreadSanitizer
# (ZOR_SANITIZE_THREAD), the converter the command-line tests run included:
# CTest's labels "conversion" (the unit tests, ZorCliTests, the model over
# random trees, the differential search) and "safety" (tests/faults: crashes,
# kills, full disks, interrupts, trust, the edit window, links; and the
# file-system layer of tests/platform). The inspect, report and tool tests
# are left to the other stages.
#
# Budget: about 7 minutes. From an empty build directory it took 4m37s here
# on an idle machine and 6m42s on a busy one, the tests 4 to 5.5 minutes of
# it; the longest are the model over random trees and the fault tests' kills.
# strace lets the fault tests inject errors, kills and interrupts at chosen
# system calls, acl lets them set their access lists (without them they skip, and fail under CI=true).
#
# Where ThreadSanitizer itself is in the way, and only there:
# - Converter.HugeClaimedCountsAreRefusedBeforeAllocation asks for an
#   impossible allocation and wants the null pointer back; ThreadSanitizer's
#   allocator ends the process instead unless allocator_may_return_null=1,
#   which that test sets for itself, as it does under AddressSanitizer.
# - FuzzFindings.NoTracksWithAHugeFrameCountNeedsNoMemoryForIt runs the
#   program under a 512 MB address space limit; ThreadSanitizer maps its
#   allocator and shadow at fixed addresses terabytes wide and can't start
#   under it, so the test skips in this build, as under AddressSanitizer.
# Every other test, those under strace and those that time their kills
# included, runs as it does in the plain build.
#
# Any report, in a test or in a converter that a test ran, ends that
# process (halt_on_error) with status 66 and is written to a file of its own
# under a report directory; a report there fails the stage even where the
# test that ran the program looked at its output alone. (A run under a low
# open-file limit may have no descriptor left for the symbolizer; its report
# then names code by module and offset.)
set -euo pipefail
cd "$(dirname "$0")/../.."

export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" = 0 ]; then
  # libclang-rt-14-dev holds the ThreadSanitizer runtime of clang 14.
  apt-get install -y --no-install-recommends clang libclang-rt-14-dev strace acl
fi

build=build-tsan
CC=clang CXX=clang++ cmake -S . -B "$build" -DZOR_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j 4 --target ZorConverter ZorUnitTests ZorCliTests ZorFaultTests ZorPlatformTests \
  ZorSegmentationTests

# Some tests run the program as another user: the reports' directory is
# open to everyone, as /tmp is.
reports=$(mktemp -d "${TMPDIR:-/tmp}/zor-tsan-reports.XXXXXX")
chmod 1777 "$reports"
trap 'rm -rf "$reports"' EXIT
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66:log_path=$reports/report"

status=0
ctest --test-dir "$build" --output-on-failure -L '^(conversion|safety)$' -j 2 --timeout 600 || status=$?

if compgen -G "$reports/report*" > /dev/null; then
  for report in "$reports"/report*; do
    echo "--- ThreadSanitizer: $report"
    cat "$report"
  done
  echo "ThreadSanitizer reported in $(ls "$reports" | wc -l) process(es)" >&2
  status=1
fi
[ "$status" = 0 ] && echo "tsan stage passed"
exit "$status"
