"""How long a page takes to open in headless Chromium, and how long the
report's table takes to sort: each load from about:blank, timed from the
request to the first frame drawn after the load event, REPETITIONS times.

    python3 bench/report-open-time.py PAGE.html [REPETITIONS]

Prints the median and the largest of each measure, in seconds, and the
page's size. Chromium and chromedriver come from PATH (or ZOR_CHROMIUM and
ZOR_CHROMEDRIVER). Nothing here asserts a time.
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

page = os.path.abspath(sys.argv[1])
repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 5
profile = tempfile.mkdtemp(prefix="zor-open-time-")
options = Options()
options.binary_location = os.environ.get("ZOR_CHROMIUM") or shutil.which("chromium")
for argument in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--user-data-dir=" + profile, "--window-size=1280,1000"]:
    options.add_argument(argument)
if os.geteuid() == 0:
    options.add_argument("--no-sandbox")
driver = webdriver.Chrome(service=Service(os.environ.get("ZOR_CHROMEDRIVER") or shutil.which("chromedriver")),
                          options=options)
driver.set_script_timeout(60)
measures = {"request to first frame after load": [], "request to load event (navigation timing)": [],
            "request to DOM content loaded": [], "first contentful paint": [], "sort by bytes before": [],
            "sort again (reversed)": [], "filter to one set": [],
            "scroll to the middle of the table and draw": []}
try:
    for _ in range(repetitions):
        driver.get("about:blank")
        start = time.monotonic()
        driver.get("file://" + page)
        driver.execute_async_script(
            "var done = arguments[0]; requestAnimationFrame(function () { requestAnimationFrame(done); });")
        measures["request to first frame after load"].append(time.monotonic() - start)
        timing = driver.execute_script("var n = performance.getEntriesByType('navigation')[0];"
                                       "var p = performance.getEntriesByName('first-contentful-paint')[0];"
                                       "return [n.loadEventEnd, n.domContentLoadedEventEnd, p ? p.startTime : -1];")
        measures["request to load event (navigation timing)"].append(timing[0] / 1000)
        measures["request to DOM content loaded"].append(timing[1] / 1000)
        measures["first contentful paint"].append(timing[2] / 1000)
        # The handler and the layout it causes, measured in the page.
        for name in ("sort by bytes before", "sort again (reversed)"):
            measures[name].append(driver.execute_script(
                "var t = performance.now(); document.querySelectorAll('#files thead th')[4].click();"
                "document.body.offsetHeight; return (performance.now() - t) / 1000;"))
        measures["filter to one set"].append(driver.execute_script(
            "var t = performance.now(); var f = document.getElementById('filter'); f.value = 'set01/';"
            "f.dispatchEvent(new Event('input')); document.body.offsetHeight; return (performance.now() - t) / 1000;"))
        driver.execute_script("var f = document.getElementById('filter'); f.value = '';"
                              "f.dispatchEvent(new Event('input'));")
        start = time.monotonic()
        driver.execute_async_script(
            "var done = arguments[0]; var rows = document.querySelectorAll('#files tbody tr');"
            "rows[rows.length >> 1].scrollIntoView();"
            "requestAnimationFrame(function () { requestAnimationFrame(done); });")
        measures["scroll to the middle of the table and draw"].append(time.monotonic() - start)
finally:
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)

print("%s: %d bytes (%.1f MB)" % (page, os.path.getsize(page), os.path.getsize(page) / 1e6))
for name, values in measures.items():
    print("%-42s median %.3f s, largest %.3f s over %d loads" % (name, statistics.median(values), max(values),
                                                               len(values)))
