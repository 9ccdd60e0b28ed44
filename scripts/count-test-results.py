#!/usr/bin/env python3
"""Counts the native test cases of one ctest run for scripts/run-tests.sh.

Each ctest test runs one gtest suite and leaves gtest's XML report in the results folder (see
cmake/KovraTestSuites.cmake). The cases are counted from those reports; a ctest test that failed
without a failing case in its report (it crashed, timed out, leaked at exit or never ran) counts as
one more failure. Prints "<passed> <failed> <skipped>".

Usage: count-test-results.py <results folder> <ctest log>
"""
import os
import re
import sys
import xml.etree.ElementTree as ElementTree


def report_path(folder, test):
    return os.path.join(folder, test.replace("/", "_") + ".xml")


def count_report(path):
    """(passed, failed, skipped) of one report, or None when it is missing or unreadable."""
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError):
        return None
    passed = failed = skipped = 0
    for case in root.iter("testcase"):
        if case.find("failure") is not None:
            failed += 1
        elif case.get("result") == "skipped" or case.find("skipped") is not None:
            skipped += 1
        elif case.get("status", "run") == "run":
            passed += 1
    return passed, failed, skipped


def failed_tests(log_text):
    """Names ctest lists under "The following tests FAILED:" ("  12 - name (Failed)")."""
    names = []
    section = log_text.split("The following tests FAILED:", 1)
    if len(section) == 2:
        for line in section[1].splitlines()[1:]:
            match = re.match(r"\s*\d+ - (.+) \([^()]*\)\s*$", line)
            if not match:
                break
            names.append(match.group(1))
    return names


def main():
    folder, log_path = sys.argv[1], sys.argv[2]
    with open(log_path, encoding="utf-8", errors="replace") as log:
        log_text = log.read()
    passed = failed = skipped = 0
    if os.path.isdir(folder):
        for name in sorted(os.listdir(folder)):
            if name.endswith(".xml"):
                counts = count_report(os.path.join(folder, name))
                if counts:
                    passed += counts[0]
                    failed += counts[1]
                    skipped += counts[2]
    for test in failed_tests(log_text):
        counts = count_report(report_path(folder, test))
        if counts is None or counts[1] == 0:
            failed += 1
    print(passed, failed, skipped)


if __name__ == "__main__":
    main()
