"""The page of ZorInspect --report in a real browser: headless Chromium
driven through Selenium, on a generated tree with a file changed past its
bound, one deleted from the converted side, one left at version 2 on both
sides, a clip that grows and a track named with markup.

    ReportInBrowser.py --inspect ZorInspect --converter ZorConverter --generate ZorGenerate

Chromium and its driver are found on PATH (chromium, chromedriver) or
through ZOR_CHROMIUM and ZOR_CHROMEDRIVER. Without them, or without
Selenium, the test is skipped (exit status 77), unless CI=true: there it
fails. Everything happens in a temporary directory of its own.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ReportTree  # noqa: E402

SKIP = 77


def unavailable(why):
    if os.environ.get("CI") == "true":
        print("FAIL: " + why + " (CI=true: the browser test must run)")
        sys.exit(1)
    print("SKIP: " + why)
    sys.exit(SKIP)


class Checks:
    def __init__(self):
        self.failures = []
        self.passed = 0

    def check(self, condition, what):
        if condition:
            self.passed += 1
        else:
            self.failures.append(what)
            print("failed: " + what)


def png_colours(png):
    """The distinct colours of a PNG (8-bit RGB or RGBA), decoded with zlib alone."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, width, height, colour = 8, b"", 0, 0, 0
    while pos < len(png):
        (length,) = struct.unpack(">I", png[pos:pos + 4])
        kind = png[pos + 4:pos + 8]
        body = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6):
                raise ValueError("a PNG of depth %d and colour type %d" % (depth, colour))
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    previous = bytearray(stride)
    colours = set()
    for row in range(height):
        start = row * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        if row % 4 == 0:
            for x in range(0, width, 4):
                colours.add(bytes(line[x * channels:x * channels + 3]))
        previous = line
    return width, height, colours


def start_browser(chromium, driver_path, profile, javascript=True):
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    options.binary_location = chromium
    for argument in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--user-data-dir=" + profile, "--window-size=1280,1600"]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    if not javascript:
        options.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The driver is given, so that Selenium never looks for one elsewhere.
    return webdriver.Chrome(service=Service(executable_path=driver_path), options=options)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--inspect", required=True)
    parser.add_argument("--converter", required=True)
    parser.add_argument("--generate", required=True)
    args = parser.parse_args()

    try:
        import selenium  # noqa: F401
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
    except ImportError:
        unavailable("python3 has no selenium (Debian: python3-selenium)")
    chromium = os.environ.get("ZOR_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = os.environ.get("ZOR_CHROMEDRIVER") or shutil.which("chromedriver")
    if not chromium or not driver_path:
        unavailable("no chromium and chromedriver (Debian: chromium, chromium-driver)")

    checks = Checks()
    work = tempfile.mkdtemp(prefix="zor-report-browser-")
    try:
        facts = ReportTree.build(work, args.generate, args.converter)
        made = subprocess.run([args.inspect, "--report", "report.html", "copy", "tree"], cwd=work,
                              capture_output=True, text=True)
        checks.check(made.returncode == 1, "the report's exit status is 1, as --compare-trees': %d %s"
                     % (made.returncode, made.stderr))
        page = os.path.join(work, "report.html")
        source = open(page, encoding="utf-8").read()
        checks.check(not re.search(r"https?:", source), "no http or https address in the page's source")
        checks.check("<link" not in source, "no <link> in the page")

        driver = start_browser(chromium, driver_path, os.path.join(work, "profile"))
        try:
            driver.get("file://" + page)
            rows = driver.find_elements(By.CSS_SELECTOR, "#files tbody tr")
            statuses = {row.get_attribute("data-path"): row.get_attribute("data-status") for row in rows}
            checks.check(len(rows) == len(facts["files"]) and sorted(statuses) == facts["files"],
                         "one row per data file: %d rows for %d files" % (len(rows), len(facts["files"])))
            expected = {path: "ok" for path in facts["files"]}
            expected[facts["beyond"]] = "beyond"
            expected[facts["missing"]] = "missing"
            expected[facts["not-converted"]] = "not-converted"
            checks.check(statuses == expected, "every row has its status: %s" %
                         {p: s for p, s in statuses.items() if expected.get(p) != s})

            summary = driver.find_element(By.ID, "summary").text
            for words in ["FAIL", "1 file beyond its bounds", "1 missing", "1 not converted", "1 file grew"]:
                checks.check(words in summary, "the summary says %r: %r" % (words, summary))
            checks.check(driver.title.startswith("FAIL: 1 file beyond its bounds"), "the title: " + driver.title)

            # The track named with markup is text: its script never ran and no element came of it.
            checks.check(driver.execute_script("return window.markupRan === undefined"), "the markup's script never ran")
            markup_row = driver.find_element(By.CSS_SELECTOR, '#files tr[data-path="%s"]' % facts["markup"])
            checks.check(ReportTree.MARKUP_NAME in markup_row.text, "the markup shows as text: " + markup_row.text)
            checks.check(not driver.find_elements(By.CSS_SELECTOR, "#files b, section.file h3 b"),
                         "no element made from the markup")

            # A click sorts by the column, a second reverses.
            header = driver.find_elements(By.CSS_SELECTOR, "#files thead th")[4]
            checks.check(header.text == "bytes before", "the fifth column is bytes before: " + header.text)

            def column(index):
                # The cells' text as the page holds it, on screen or not.
                return driver.execute_script(
                    "return Array.prototype.map.call(document.querySelectorAll('#files tbody tr'),"
                    " function (row) { return row.cells[arguments[0]].textContent; });".replace("arguments[0]",
                                                                                                str(index)))

            header.click()
            ascending = column(4)
            numbers = [float(v) for v in ascending if re.fullmatch(r"\d+", v)]
            checks.check(numbers == sorted(numbers) and len(set(numbers)) > 2, "a click sorts: %s" % numbers)
            checks.check(header.get_attribute("aria-sort") == "ascending", "the heading says ascending")
            header.click()
            descending = column(4)
            checks.check([float(v) for v in descending if re.fullmatch(r"\d+", v)] == numbers[::-1],
                         "a second click reverses")
            checks.check(header.get_attribute("aria-sort") == "descending", "the heading says descending")

            # The filter narrows the rows to the paths that hold its text.
            box = driver.find_element(By.ID, "filter")
            box.send_keys("take1/")
            visible = [row.get_attribute("data-path") for row in rows if row.is_displayed()]
            wanted = [path for path in facts["files"] if "take1/" in path]
            checks.check(sorted(visible) == wanted and 0 < len(wanted) < len(rows),
                         "the filter shows %s, wants %s" % (visible, wanted))
            checks.check(driver.find_element(By.ID, "shown").text.startswith("%d of %d" % (len(wanted), len(rows))),
                         "the count of rows shown")
            box.send_keys(Keys.BACKSPACE * len("take1/"))
            checks.check(all(row.is_displayed() for row in rows), "an empty filter shows every row")

            # The worst file, the one changed past its bound, has its plot drawn.
            lines = driver.find_elements(By.CSS_SELECTOR,
                                         'section.file[data-path="%s"] figure.plot svg polyline' % facts["beyond"])
            checks.check(len(lines) >= 3, "the worst file's plot has its lines: %d" % len(lines))
            checks.check(bool(lines) and lines[0].size["width"] > 100, "the plot's line is drawn wide")
            rings = driver.find_elements(By.CSS_SELECTOR,
                                         'section.file[data-path="%s"] figure.plot circle.worst' % facts["beyond"])
            checks.check(len(rings) == 2, "its largest error is ringed in both panels")

            # No number that is not one: neither the text shown nor the page's own values hold inf or NaN.
            shown = driver.execute_script("return document.body.innerText")
            checks.check(not re.search(r"\b(inf|nan)\b", shown, re.I),
                         "no inf or NaN in the page's text: %s" % re.findall(r".{0,40}\b(?:inf|nan)\b.{0,10}", shown, re.I))
            values = driver.execute_script(
                "return Array.prototype.map.call(document.querySelectorAll('[data-v]'),"
                " function (cell) { return cell.getAttribute('data-v'); });")
            checks.check(values and not [v for v in values if re.search(r"inf|nan", v, re.I)],
                         "no inf or NaN among the cells' values")
            nan_row = driver.find_element(By.CSS_SELECTOR, '#files tr[data-path="%s"]' % facts["nan"])
            checks.check(nan_row.get_attribute("data-status") == "ok" and "%" in nan_row.text,
                         "the clip with a NaN translation is ok, its worst value a percentage: " + nan_row.text)

            # The status and the worst value are never cut, at any width from 1,280 pixels.
            for width in (1280, 1600, 1920):
                driver.set_window_size(width, 1600)
                cut = driver.execute_script("""
                    var cut = [];
                    document.querySelectorAll('#files tbody tr').forEach(function (row) {
                      row.style.contentVisibility = 'visible';  // laid out, on screen or not
                      [1, 9, 10, 11, 12].forEach(function (i) {
                        var cell = row.cells[i];
                        if (cell.scrollWidth > cell.clientWidth + 1 || cell.scrollHeight > cell.clientHeight + 1)
                          cut.push(row.getAttribute('data-path') + ' column ' + (i + 1) + ': ' + cell.textContent);
                      });
                    });
                    return cut;""")
                checks.check(not cut, "no status or worst-value cell cut at %d pixels: %s" % (width, cut[:5]))
            driver.set_window_size(1280, 1600)

            # Status sorts by severity: beyond, then not-converted, then missing, then ok.
            status_header = driver.find_elements(By.CSS_SELECTOR, "#files thead th")[1]
            status_header.click()
            order = [s for s in column(1)]
            rank = {"beyond": 0, "failed": 1, "malformed": 2, "not-converted": 3, "missing": 4, "not-reached": 5, "not-checked": 6,
                    "left-alone": 7, "ok": 8}
            checks.check([rank[s] for s in order] == sorted(rank[s] for s in order) and order[0] == "beyond",
                         "status sorts most severe first: %s" % order[:4])

            checks.check(driver.execute_script("return performance.getEntriesByType('resource').length") == 0,
                         "the page fetched nothing")
            width, height, colours = png_colours(driver.get_screenshot_as_png())
            checks.check(width > 0 and height > 0 and len(colours) > 20,
                         "the screenshot is not blank: %d colours in %dx%d" % (len(colours), width, height))
            severe = [entry for entry in driver.get_log("browser") if entry.get("level") == "SEVERE"]
            checks.check(not severe, "no errors in the console: %s" % severe)
        finally:
            driver.quit()

        # Without its script the page still says everything but sorts nothing.
        driver = start_browser(chromium, driver_path, os.path.join(work, "profile-off"), javascript=False)
        try:
            driver.get("file://" + page)
            checks.check("FAIL" in driver.find_element(By.ID, "summary").text, "without script: the verdict")
            checks.check("1 not converted" in driver.find_element(By.ID, "summary").text, "without script: why")
            checks.check("bytes before" in driver.find_element(By.ID, "totals").text, "without script: the totals")
            problems = driver.find_element(By.ID, "problems").text
            checks.check(facts["beyond"] in problems and facts["missing"] in problems,
                         "without script: the problems")
            checks.check(len(driver.find_elements(By.CSS_SELECTOR, "#files tbody tr")) == len(facts["files"]),
                         "without script: every row")
            checks.check(driver.find_element(By.ID, "filter").get_attribute("disabled") is not None,
                         "without script the filter is off")
        finally:
            driver.quit()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("%d passed, %d failed" % (checks.passed, len(checks.failures)))
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
