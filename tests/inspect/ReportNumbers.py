"""The numbers of every file in the page of ZorInspect --report, in its
--json document and in the lines of --compare-trees must be the same, and
so must the totals; no browser needed.

    ReportNumbers.py --inspect ZorInspect --converter ZorConverter --generate ZorGenerate
"""

import argparse
import html.parser
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ReportTree  # noqa: E402


class Rows(html.parser.HTMLParser):
    """The rows of the page's table of files, and its table of counts."""

    def __init__(self):
        super().__init__()
        self.rows, self.counts = [], {}
        self.table, self.row, self.cell, self.text = None, None, None, ""

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "table":
            self.table = attrs.get("id")
        elif tag == "tr" and self.table == "files" and "data-path" in attrs:
            self.row = {"path": attrs["data-path"], "status": attrs["data-status"], "cells": []}
        elif tag == "tr" and self.table == "counts":
            self.row = {"cells": []}
        elif tag in ("td", "th") and self.row is not None:
            self.cell = {"v": attrs.get("data-v")}
            self.text = ""

    def handle_data(self, data):
        if self.cell is not None:
            self.text += data

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.cell["text"] = self.text
            self.row["cells"].append(self.cell)
            self.cell = None
        elif tag == "tr" and self.row is not None:
            if self.table == "files":
                self.rows.append(self.row)
            else:
                self.counts[self.row["cells"][0]["text"].strip()] = int(self.row["cells"][1]["text"])
            self.row = None
        elif tag == "table":
            self.table = None


LINE = re.compile(r"^(?P<path>.*?): (?P<status>ok|beyond|not-converted|left-alone|missing|malformed|failed|not-checked|not-reached)\b(?P<rest>.*)$")
FACTS = re.compile(r"; (?P<tracks>\d+) tracks, (?P<frames>\d+) frames; (?P<before>\d+) -> (?P<after>\d+) bytes "
                   r"\((?P<ratio>[\d.]+)%(?:, grew)?\)")
INTERVALS = re.compile(r"; (?P<compressed>\d+) compressed and (?P<data>\d+) data intervals")
# A translation carries its unit; a fraction far past its bound reads as a multiple.
WORST = re.compile(r"(?P<kind>rotation|translation) (?P<error>\S+)(?: file units)? of its bound (?P<bound>\S+)(?: file units)? "
                   r"\((?:(?P<percent>[\d.]+)%|\u00d7(?P<times>[\d.]+))\) "
                   r"at track (?P<track>\d+) \"(?P<name>.*?)\" (?P<channel>[rt]\d) frame (?P<frame>\d+)")
ANGLE = re.compile(r", (?P<degrees>\S+) degrees at track (?P<track>\d+) \".*?\" frame (?P<frame>\d+)")


def close(a, b, relative):
    return abs(a - b) <= relative * max(abs(a), abs(b)) + 1e-300


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--inspect", required=True)
    parser.add_argument("--converter", required=True)
    parser.add_argument("--generate", required=True)
    args = parser.parse_args()
    failures, passed = [], 0

    def check(condition, what):
        nonlocal passed
        if condition:
            passed += 1
        else:
            failures.append(what)
            print("failed: " + what)

    work = tempfile.mkdtemp(prefix="zor-report-numbers-")
    try:
        facts = ReportTree.build(work, args.generate, args.converter, files=20, seed=9)

        def inspect(*arguments):
            return subprocess.run([args.inspect, *arguments], cwd=work, capture_output=True, text=True)

        text, data, page = inspect("--compare-trees", "copy", "tree"), inspect("--json", "--compare-trees", "copy",
                                                                                "tree"), inspect("--report", "r.html",
                                                                                                 "copy", "tree")
        check(text.returncode == data.returncode == page.returncode == 1,
              "one exit status: %d %d %d" % (text.returncode, data.returncode, page.returncode))
        document = json.loads(data.stdout)
        rows = Rows()
        rows.feed(open(os.path.join(work, "r.html"), encoding="utf-8").read())
        lines = [LINE.match(line) for line in text.stdout.split("\n\n")[0].splitlines()]
        files = document["files"]
        check(len(files) == len(rows.rows) == len(lines) == len(facts["files"]),
              "one entry per data file: %d %d %d %d" % (len(files), len(rows.rows), len(lines), len(facts["files"])))

        for entry, row, line in zip(files, rows.rows, lines):
            path = entry["path"]
            check(line is not None and line["path"] == path == row["path"], "the same file in each place: %s" % path)
            check(entry["status"] == row["status"] == line["status"], "%s: the same status" % path)
            cells = row["cells"]
            # The exact value where a number is shown rounded, else the text of a whole number.
            value = [cell["v"] if cell["v"] is not None else cell["text"] for cell in cells]
            number = [float(v) if re.fullmatch(r"[-+0-9.eE]+", v or "") else None for v in value]
            # path, status, tracks, frames, before, after, ratio, compressed, data, rotation, angle, translation, where
            check(number[2] == entry["tracks"] and number[3] == entry["frames"], "%s: tracks and frames" % path)
            check(number[4] == entry["bytes"] and number[5] == entry["bytesAfter"], "%s: the sizes" % path)
            check(number[6] == entry["ratio"], "%s: the ratio" % path)
            facts_match = FACTS.search(line["rest"])
            if entry["status"] != "missing":
                check(facts_match is not None, "%s: the line has the shape and the sizes" % path)
            if facts_match:
                check(int(facts_match["tracks"]) == entry["tracks"] and int(facts_match["frames"]) == entry["frames"],
                      "%s: the line's tracks and frames" % path)
                check(int(facts_match["before"]) == entry["bytes"] and
                      int(facts_match["after"]) == entry["bytesAfter"], "%s: the line's sizes" % path)
                check(abs(float(facts_match["ratio"]) - 100 * entry["ratio"]) <= 0.0051, "%s: the line's ratio" % path)
            if not entry["compared"]:
                check(all(n is None for n in number[7:12]), "%s: no numbers where nothing was compared" % path)
                continue
            check(number[7] == entry["compressedIntervals"] and number[8] == entry["dataIntervals"],
                  "%s: the intervals" % path)
            counts = INTERVALS.search(line["rest"])
            check(counts and int(counts["compressed"]) == entry["compressedIntervals"] and
                  int(counts["data"]) == entry["dataIntervals"], "%s: the line's intervals" % path)
            check(number[9] == entry["rotation"]["fraction"] and number[11] == entry["translation"]["fraction"],
                  "%s: the worst errors against their bounds" % path)
            check(number[10] == entry["angle"]["degrees"], "%s: the rotation angle" % path)
            worsts = {m["kind"]: m for m in WORST.finditer(line["rest"])}
            for kind in ("rotation", "translation"):
                worst, found = entry[kind], worsts.get(kind)
                check(found is not None, "%s: the line's worst %s" % (path, kind))
                if not found:
                    continue
                check(close(float(found["error"]), worst["error"], 5e-6) and
                      close(float(found["bound"]), worst["bound"], 5e-6), "%s: the %s error and bound" % (path, kind))
                if found["percent"] is not None:
                    check(abs(float(found["percent"]) - 100 * worst["fraction"]) <= 0.0051,
                          "%s: the %s fraction" % (path, kind))
                else:
                    check(abs(float(found["times"]) - worst["fraction"]) <= 0.051 and worst["fraction"] >= 10,
                          "%s: the %s multiple" % (path, kind))
                check((int(found["track"]), found["channel"], int(found["frame"])) ==
                      (worst["track"], worst["channel"], worst["frame"]), "%s: where the worst %s is" % (path, kind))
            angle = ANGLE.search(line["rest"])
            check(angle and close(float(angle["degrees"]), entry["angle"]["degrees"], 5e-6) and
                  int(angle["frame"]) == entry["angle"]["frame"], "%s: the line's angle" % path)
            worst = entry[entry["worstKind"]]
            where = cells[12]["text"]
            check(where.startswith("track %d " % worst["track"]) and
                  where.endswith(" %s frame %d" % (worst["channel"], worst["frame"])),
                  "%s: where the worst error is: %r" % (path, where))
            if path == facts["markup"]:
                check(ReportTree.MARKUP_NAME in where, "%s: the markup's name as text: %r" % (path, where))

        summary = document["summary"]
        counts = summary["counts"]
        total = re.search(r"^(\d+) data files: (.*)$", text.stdout, re.M)
        check(total and int(total[1]) == summary["files"], "the number of files")
        for status, count in counts.items():
            check(total and re.search(r"\b%d %s\b" % (count, re.escape(status)), total[2]), "the line's %s" % status)
        check(rows.counts.get("data files") == summary["files"] and
              rows.counts.get("converted") == counts["ok"] + counts["beyond"] and
              rows.counts.get("not converted") == counts["not-converted"] and
              rows.counts.get("missing from the converted tree") == summary["missingFrom"]["converted"],
              "the page's totals: %s" % rows.counts)
        check(text.stdout.rstrip("\n").endswith(summary["verdict"] + ": " + summary["reason"]),
              "the same verdict and reason")
        check(counts == {"ok": len(facts["files"]) - 3, "beyond": 1, "not-converted": 1, "left-alone": 0,
                         "missing": 1, "malformed": 0, "failed": 0, "not-checked": 0, "not-reached": 0}, "the counts of the tree made: %s" % counts)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("%d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
