#!/usr/bin/env python3
"""Adds up the test results of the builds and prints one closing line.

Each gtest program writes its cases to <build>/test-results/<name>.xml; ctest writes
its own JUnit file. A ctest test without a gtest file (a script, or a program that
died before writing) counts as one case with ctest's verdict.
"""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def gtest_counts(path):
    passed = failed = skipped = 0
    root = ET.parse(path).getroot()
    for case in root.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
        elif case.get("result") == "skipped" or case.get("status") == "notrun" or case.find("skipped") is not None:
            skipped += 1
        else:
            passed += 1
    return passed, failed, skipped


def build_counts(build):
    build = Path(build)
    passed = failed = skipped = 0
    junit = build / "ctest-junit.xml"
    if not junit.exists():
        return 0, 1, 0, ["no test results (ctest did not run)"]
    notes = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name")
        status = case.get("status")
        ctest_failed = case.find("failure") is not None or status in ("fail", "failed")
        ctest_skipped = status in ("notrun", "disabled") or case.find("skipped") is not None
        result = build / "test-results" / f"{name}.xml"
        if result.exists():
            try:
                p, f, s = gtest_counts(result)
            except ET.ParseError:
                p, f, s = 0, 1, 0
            if ctest_failed and f == 0:
                f += 1
                notes.append(f"{name}: the program failed outside its test cases")
            passed, failed, skipped = passed + p, failed + f, skipped + s
        elif ctest_failed:
            failed += 1
            notes.append(f"{name}: failed")
        elif ctest_skipped:
            skipped += 1
        else:
            passed += 1
    return passed, failed, skipped, notes


def main(argv):
    total_p = total_f = total_s = 0
    extra_failed = 0
    for arg in argv[1:]:
        if arg.startswith("--check="):
            name, verdict = arg.split("=", 1)[1].rsplit(":", 1)
            print(f"  check {name}: {verdict}")
            if verdict == "passed":
                total_p += 1
            else:
                total_f += 1
            continue
        if arg.startswith("--failed-step="):
            extra_failed += 1
            print(f"  step failed: {arg.split('=', 1)[1]}")
            continue
        p, f, s, notes = build_counts(arg)
        print(f"  {arg}: {p} passed, {f} failed, {s} skipped")
        for note in dict.fromkeys(notes):
            print(f"    {note}")
        total_p, total_f, total_s = total_p + p, total_f + f, total_s + s
    total_f += extra_failed
    line = f"{total_p} passed, {total_f} failed"
    if total_s:
        line += f", {total_s} skipped"
    print(line)
    return 1 if total_f else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
