#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Lines and branches covered per folder, from gcovr's JSON summary.

Usage: coverage_summary.py SUMMARY.json

A folder is src/ (the driver) and each program or library folder under tools/
(tools/host, tools/hub, ...). Prints a table, the whole last.
"""

import json
import sys


def folder(path):
    parts = path.split("/")
    if parts[0] == "tools" and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def percent(covered, total):
    return "%5.1f%%" % (100.0 * covered / total) if total else "    -"


def main():
    with open(sys.argv[1]) as f:
        summary = json.load(f)
    folders = {}
    for entry in summary["files"]:
        counts = folders.setdefault(folder(entry["filename"]), [0, 0, 0, 0])
        counts[0] += entry["line_covered"]
        counts[1] += entry["line_total"]
        counts[2] += entry["branch_covered"]
        counts[3] += entry["branch_total"]
    print("%-16s %8s %7s %10s %7s" % ("folder", "lines", "", "branches", ""))
    whole = [0, 0, 0, 0]
    for name in sorted(folders):
        c = folders[name]
        whole = [a + b for a, b in zip(whole, c)]
        print("%-16s %8d %7s %10d %7s" % (name, c[1], percent(c[0], c[1]), c[3],
                                          percent(c[2], c[3])))
    print("%-16s %8d %7s %10d %7s" % ("all", whole[1], percent(whole[0], whole[1]), whole[3],
                                      percent(whole[2], whole[3])))


if __name__ == "__main__":
    main()
