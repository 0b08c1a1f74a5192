#!/bin/bash
# Makes the picture of a report in docs/: a tree of 14 generated clips and
# two of its own (one that grows, one with a track named with markup),
# converted, with a file changed past its bound, one deleted and one left at
# version 2 (tests/inspect/ReportTree.py), its report made with ZorInspect
# --report and the top of the page taken by headless Chromium.
# Usage: docs/make-report-screenshot.sh [BUILD_DIR [OUT_DIR]]   (defaults: build, docs)
# Needs Debian's chromium, chromium-driver and python3-selenium.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
out=$(mkdir -p "${2:-docs}" && cd "${2:-docs}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$root" "$build" "$work" "$out/report.png" <<'PY'
import os, shutil, subprocess, sys, tempfile
root, build, work, png = sys.argv[1:5]
sys.path.insert(0, os.path.join(root, "tests", "inspect"))
import ReportTree
from ReportInBrowser import start_browser
ReportTree.build(work, os.path.join(build, "ZorGenerate"), os.path.join(build, "ZorConverter"))
# The directories under the names a user would give them.
os.rename(os.path.join(work, "copy"), os.path.join(work, "clips-backup"))
os.rename(os.path.join(work, "tree"), os.path.join(work, "clips"))
subprocess.run([os.path.join(build, "ZorInspect"), "--report", "report.html", "clips-backup",
                "clips"], cwd=work, stdout=subprocess.DEVNULL)
chromium = shutil.which("chromium")
driver = start_browser(chromium, shutil.which("chromedriver"), os.path.join(work, "profile"))
try:
    driver.set_window_size(1280, 1700)
    driver.get("file://" + os.path.join(work, "report.html"))
    driver.save_screenshot(png)
finally:
    driver.quit()
PY
echo "$out/report.png"
