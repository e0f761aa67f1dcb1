#!/usr/bin/env python3
"""Runs a build tree's CTest tests once, then once more those that failed and
drive a server or the window (labels integration, e2e).

    scripts/run-ctest.py <build dir> [-j N] [-L label] [-LE label] [-R regex]

A test of any other label (unit, fuzz) fails the run at its first failure. A
test that passed only on its rerun is listed at the end with the last lines of
its first failure, so that a flaky test is never silent. Exit status 0 only
when every test passed, on its first run or on its rerun.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

RERUN_LABELS = {"integration", "e2e"}
TAIL_LINES = 15


def ctest(build, *args):
    return subprocess.call(["ctest", "--test-dir", build, *args])


def labels_by_test(build):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
    labels = {}
    for test in json.loads(out).get("tests", []):
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                labels[test["name"]] = set(prop["value"])
        labels.setdefault(test["name"], set())
    return labels


def results(junit):
    """name -> (passed, output) for every test the run reported."""
    found = {}
    if not os.path.exists(junit):
        return found
    for case in ET.parse(junit).getroot().iter("testcase"):
        status = case.get("status")
        if status == "disabled":
            continue
        # A test that skipped itself (gtest's SKIPPED, a skip code) has not
        # failed; one that CTest did not run (a fixture that failed, a
        # missing program) has: it proved nothing.
        skip = case.find("skipped")
        skipped = skip is not None and skip.get("message", "").startswith(("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION"))
        failed = not skipped and (status != "run" or case.find("failure") is not None)
        out = case.findtext("system-out") or ""
        found[case.get("name")] = (not failed, out)
    return found


def failed_cases(text):
    """The cases a gtest program reported failed, from its closing summary."""
    cases = re.findall(r"^\[  FAILED  \] ([^\s,]+\.[^\s,]+)", text, re.M)
    return sorted(set(cases))


def described(name, output):
    cases = failed_cases(output)
    return name + (f" [cases: {', '.join(cases)}]" if cases else "")


def tail(text, n=TAIL_LINES):
    lines = text.rstrip().splitlines()
    return "\n".join("    | " + line for line in lines[-n:]) or "    | (no output)"


def name_regex(names):
    return "^(" + "|".join(re.escape(n) for n in sorted(names)) + ")$"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("-j", "--jobs", default=str(os.cpu_count() or 2))
    parser.add_argument("-L", dest="label")
    parser.add_argument("-LE", dest="exclude")
    parser.add_argument("-R", dest="regex")
    opts = parser.parse_args()
    build = os.path.abspath(opts.build)

    select = []
    if opts.label:
        select += ["-L", opts.label]
    if opts.exclude:
        select += ["-LE", opts.exclude]
    if opts.regex:
        select += ["-R", opts.regex]
    # A failing program's output is kept to its end, where gtest lists the
    # failed cases and a sanitizer writes its report.
    common = ["--output-on-failure", "-j", opts.jobs, "--no-tests=error",
              "--test-output-size-failed", "1000000", "--test-output-truncation", "head"]

    first_xml = os.path.join(build, "Testing", "first-run.xml")
    rerun_xml = os.path.join(build, "Testing", "rerun.xml")
    for path in (first_xml, rerun_xml):
        if os.path.exists(path):
            os.remove(path)
    status = ctest(build, *common, *select, "--output-junit", first_xml)
    first = results(first_xml)
    if status != 0 and not first:
        print(f"ctest failed before it ran a test (status {status})", file=sys.stderr)
        return 1

    labels = labels_by_test(build)
    failed = {name for name, (ok, _) in first.items() if not ok}
    rerun = {name for name in failed if labels.get(name, set()) & RERUN_LABELS}
    hard = failed - rerun

    flaky, still = [], set()
    if rerun:
        print(f"\n== rerunning {len(rerun)} failed server or window test(s) once: {', '.join(sorted(rerun))}",
              flush=True)
        ctest(build, *common, "-R", name_regex(rerun), "--output-junit", rerun_xml)
        second = results(rerun_xml)
        for name in sorted(rerun):
            ok, _ = second.get(name, (False, ""))
            (flaky.append(name) if ok else still.add(name))

    print("\n== tests that passed only on their rerun: " + (str(len(flaky)) if flaky else "none"))
    for name in flaky:
        print(f"  {described(name, first[name][1])} (labels: {', '.join(sorted(labels.get(name, ())))}); "
              "its first failure ended:")
        print(tail(first[name][1]))
    bad = sorted(hard | still)
    if bad:
        print(f"\n== failed: {len(bad)}")
        for name in bad:
            why = "first run, not rerun" if name in hard else "first run and rerun"
            print(f"  {described(name, first[name][1])} ({why}; labels: "
                  f"{', '.join(sorted(labels.get(name, ()))) or 'none'})")
    print(f"\n== {len(first)} tests run, {len(first) - len(failed)} passed at once, "
          f"{len(flaky)} on their rerun, {len(bad)} failed", flush=True)
    return 1 if bad or (status != 0 and not failed) else 0


if __name__ == "__main__":
    sys.exit(main())
