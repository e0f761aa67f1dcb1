"""Start-up and idle memory of the program beside a blank WebKitGTK window, in one run.

Run under Xvfb:
  xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 bench/window_startup_bench.py \
      --binary <build>/src/main/korvanest --blank <build>/bench/blank_webview_window [--runs 7]

The program runs on one data folder made by a first, uncounted start (an empty
library), as every start after a user's first does.
- Times, through WebKitWebDriver, from the program's process start (the boot
  clock, as bench/startup_bench.py reads it) to the page's marks:
  "korvanest:first-answer" (the first command answered in the page) and
  "korvanest:home-shown" (the frame that shows the home screen).
- The same for the blank window (its about:blank page's time origin and its
  second frame, which it prints with --report): what WebKitGTK itself takes
  before any page of ours could run. Twice: as WebKitGTK sets itself up, and
  with --program-setup, set up as the program sets up its own window (the
  session bus when none exists, no GL compositing where rendering could only
  be software): the cheapest blank window the same choices give.
- Idle memory: the program and the blank window are each started on their own
  (no driver), left until their memory settles, and the PSS of the process and
  its WebKit children (web process, network process) is summed.
Printed: each run, then the medians side by side. With --compare an earlier
build is started in turn with the first, so a change is seen before and after
under the same load.
PSS splits each shared library page among every process that maps it, other
WebKit programs on the machine included: on a shared machine the figures move
with what else runs (by some 70 MB for the program, as another WebKit program
comes or goes), so compare the two measured in the same run. The private dirty
pages are printed beside it: they do not move so.
With --breakdown each idle measurement also says, for each process, where its
private dirty pages (and PSS) lie: the malloc heap, thread stacks, other
anonymous memory (in the web process mostly the script engine's heaps and
compiled code), the executable's own pages, the WebKit libraries, the software
GL driver (Mesa and the LLVM it links), the other libraries, and its threads.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from startup_bench import process_start_epoch, program_pid, start, stop, wait_for


# The blank window as WebKitGTK sets itself up, and set up as the program sets up its own.
BLANKS = [("blank window", []), ("blank window, program's setup", ["--program-setup"])]


def memory_kb(pid):
    """The PSS of a process and its private dirty pages: the memory it wrote and only it
    maps (heaps, stacks, the engine's code), which other programs on the machine do not
    move as they move the PSS of the shared libraries' pages."""
    pss = private = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Private_Dirty:"):
                    private = int(line.split()[1])
    except OSError:
        pass
    return pss, private


def descendants(pid):
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        kids = [c for c, parent in parents.items() if parent == p]
        found += kids
        todo += kids
    return found


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


# A thread's stack: an anonymous mapping of the default 8 MiB stack size, less
# its guard page or not.
STACK_KB = (8192, 8188, 8184)


def mapping_class(path, size_kb, executable):
    if path == "[heap]":
        return "heap"
    if path == "[stack]" or (not path and size_kb in STACK_KB):
        return "stacks"
    if not path or path.startswith("["):
        return "anonymous"
    if executable and path == executable:
        return "executable"
    name = os.path.basename(path)
    if name.startswith(("libwebkit2gtk", "libjavascriptcoregtk")):
        return "webkit"
    if name.startswith(("libLLVM", "swrast_dri", "libgallium", "libEGL_mesa", "libGLX_mesa")):
        return "gl driver"
    return "libraries"


def breakdown(pid, executable=None):
    """Private dirty and PSS (kB) of one process by the kind of mapping, and its thread count."""
    classes = {}
    current = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                fields = line.split()
                if not fields:
                    continue
                if fields[0].endswith(":"):
                    if current and fields[0] in ("Private_Dirty:", "Pss:"):
                        entry = classes.setdefault(current, [0, 0])
                        entry[0 if fields[0] == "Private_Dirty:" else 1] += int(fields[1])
                    continue
                start, end = (int(x, 16) for x in fields[0].split("-"))
                path = " ".join(fields[5:]) if len(fields) > 5 else ""
                current = mapping_class(path, (end - start) // 1024, executable)
        threads = len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return None
    return classes, threads


def describe_breakdown(name, found):
    classes, threads = found
    order = ["heap", "stacks", "anonymous", "executable", "webkit", "gl driver", "libraries"]
    items = ", ".join(f"{c} {classes[c][0] / 1024:.1f}/{classes[c][1] / 1024:.1f}" for c in order if c in classes)
    return f"    {name} ({threads} threads), private dirty/PSS MB: {items}"


def settled_pss(pid, timeout=60.0):
    """Sums the PSS of pid and its children once the web process exists and the sum has
    stayed within 1% over five samples half a second apart; the parts by process name,
    and the sum of their private dirty pages."""
    deadline = time.monotonic() + timeout
    history = []
    while time.monotonic() < deadline:
        procs = [pid] + descendants(pid)
        parts = {}
        private = 0
        for p in procs:
            pss, own = memory_kb(p)
            parts[process_name(p)] = parts.get(process_name(p), 0) + pss
            private += own
        total = sum(parts.values())
        if any("WebProcess" in name or "WebKitWeb" in name for name in parts):
            history.append(total)
        if len(history) >= 5 and max(history[-5:]) - min(history[-5:]) <= 0.01 * max(history[-5:]):
            return total, parts, private
        time.sleep(0.5)
    raise RuntimeError("the memory did not settle")


def end_process(process):
    process.terminate()
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def idle_memory(command, env, details=None):
    """The settled memory of the command's processes; with details (a list), each
    process's breakdown is added to it as printed lines."""
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # A slow machine can hold the web process still before its page has loaded:
        # sampling starts after a few seconds.
        time.sleep(4.0)
        settled = settled_pss(process.pid)
        if details is not None:
            executable = os.path.realpath(command[0])
            for p in [process.pid] + descendants(process.pid):
                found = breakdown(p, executable)
                if found:
                    details.append(describe_breakdown(process_name(p), found))
        return settled
    finally:
        end_process(process)


def describe(parts):
    return ", ".join(f"{name} {kb / 1024:.0f}" for name, kb in sorted(parts.items()))


def one_start(binary, data_home):
    driver = start(binary, data_home)
    try:
        pid = wait_for(lambda: program_pid(binary, data_home), what="the program's process")
        started = process_start_epoch(pid)
        marks = wait_for(lambda: driver.execute_script("""
            const at = (name) => { const m = performance.getEntriesByName(name)[0];
                                   return m ? performance.timeOrigin + m.startTime : null; };
            const home = at('korvanest:home-shown');
            return home === null ? null
                : { home, answer: at('korvanest:first-answer'), origin: performance.timeOrigin };"""),
            what="the home screen's mark", timeout=120)
        answer = marks["answer"]
        return {"answer": None if answer is None else answer - started * 1000.0,
                "home": marks["home"] - started * 1000.0,
                "origin": marks["origin"] - started * 1000.0}
    finally:
        stop(driver, binary, data_home)


def blank_start(blank, env, setup):
    """The blank window's page: its time origin and its second frame, from its process start."""
    process = subprocess.Popen([blank, "--report"] + setup, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    try:
        started = process_start_epoch(process.pid)
        line = process.stdout.readline()
        if not line.startswith("blank-page "):
            raise RuntimeError("the blank window did not report its page")
        page = json.loads(line.split(" ", 1)[1])
        return {"origin": page["origin"] - started * 1000.0, "home": page["drawn"] - started * 1000.0}
    finally:
        end_process(process)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--blank", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--compare", metavar="BINARY",
                        help="a second build of the program (an earlier one), started in turn with --binary in "
                             "the same run: its figures are printed beside the others")
    parser.add_argument("--breakdown", action="store_true",
                        help="print where each idle process's memory lies, by the kind of mapping")
    args = parser.parse_args()
    programs = [("ours", os.path.realpath(args.binary))]
    if args.compare:
        programs.append(("compared", os.path.realpath(args.compare)))
    blank = os.path.realpath(args.blank)

    # The first start makes the data folder (store, key, migrations); the counted
    # ones start on it as every later start does. Each build has a folder of its own.
    homes = {label: tempfile.mkdtemp(prefix="korvanest-start-bench-") for label, _ in programs}
    starts = {label: [] for label, _ in programs}
    blanks = {label: [] for label, _ in BLANKS}
    try:
        for label, binary in programs:
            one_start(binary, homes[label])
        blank_env = dict(os.environ, XDG_DATA_HOME=homes["ours"],
                         XDG_CACHE_HOME=os.path.join(homes["ours"], "blank-cache"))
        for _ in range(args.runs):
            for label, binary in programs:
                starts[label].append(one_start(binary, homes[label]))
            for label, setup in BLANKS:
                blanks[label].append(blank_start(blank, blank_env, setup))
    finally:
        for home in homes.values():
            shutil.rmtree(home, ignore_errors=True)
    for i in range(args.runs):
        for label, _ in programs:
            run = starts[label][i]
            answer = "n/a" if run["answer"] is None else f"{run['answer']:.0f} ms"
            print(f"start {i + 1} {label}: process start → page origin {run['origin']:.0f} ms, → first answer "
                  f"{answer}, → home screen drawn {run['home']:.0f} ms")
        for label, _ in BLANKS:
            plain = blanks[label][i]
            print(f"start {i + 1} {label}: → page origin {plain['origin']:.0f} ms, "
                  f"→ second frame drawn {plain['home']:.0f} ms")

    idle = {label: [] for label, _ in programs}
    theirs = {label: [] for label, _ in BLANKS}
    idle_private = {label: [] for label, _ in programs}
    theirs_private = {label: [] for label, _ in BLANKS}
    homes = {label: tempfile.mkdtemp(prefix="korvanest-idle-bench-") for label, _ in programs}
    envs = {label: dict(os.environ, XDG_DATA_HOME=home, XDG_CACHE_HOME=os.path.join(home, "cache"))
            for label, home in homes.items()}
    # A file written moments ago (a build just linked or copied) keeps dirty pages in
    # the page cache until they are written back, and a process that maps them
    # counts them as its private dirty pages: some 6 MB of the program's executable.
    os.sync()
    try:
        for label, binary in programs:
            idle_memory([binary], envs[label])  # makes the data folder, not counted
        for i in range(args.runs):
            for label, setup in BLANKS:
                details = [] if args.breakdown else None
                blank_total, blank_parts, blank_private = idle_memory([blank] + setup, envs["ours"], details)
                theirs[label].append(blank_total)
                theirs_private[label].append(blank_private)
                print(f"idle {i + 1}: {label} {blank_total / 1024:.0f} MB PSS ({describe(blank_parts)}), "
                      f"private dirty {blank_private / 1024:.0f} MB")
                for line in details or []:
                    print(line)
            for label, binary in programs:
                details = [] if args.breakdown else None
                total, parts, private = idle_memory([binary], envs[label], details)
                idle[label].append(total)
                idle_private[label].append(private)
                print(f"idle {i + 1}: {label} {total / 1024:.0f} MB PSS ({describe(parts)}), private dirty {private / 1024:.0f} MB")
                for line in details or []:
                    print(line)
    finally:
        for home in homes.values():
            shutil.rmtree(home, ignore_errors=True)

    print(f"\nload average at the end: {os.getloadavg()[0]:.1f}")
    for label, _ in programs:
        runs = starts[label]
        answers = [r["answer"] for r in runs if r["answer"] is not None]
        print(f"{label}, medians of {args.runs}: process start → first answer "
              + (f"{statistics.median(answers):.0f} ms" if answers else "n/a (no mark)")
              + f", → home screen drawn {statistics.median(r['home'] for r in runs):.0f} ms"
              + f", page origin {statistics.median(r['origin'] for r in runs):.0f} ms")
    for label, _ in BLANKS:
        print(f"{label}, medians of {args.runs}: process start → page origin "
              f"{statistics.median(b['origin'] for b in blanks[label]):.0f} ms, → second frame drawn "
              f"{statistics.median(b['home'] for b in blanks[label]):.0f} ms")
    for blank_label, _ in BLANKS:
        blank_med = statistics.median(theirs[blank_label])
        for label, _ in programs:
            ours_med = statistics.median(idle[label])
            print(f"idle PSS: {blank_label} {blank_med / 1024:.0f} MB, {label} {ours_med / 1024:.0f} MB "
                  f"({ours_med / blank_med:.2f}x)")
    for blank_label, _ in BLANKS:
        blank_med = statistics.median(theirs_private[blank_label])
        for label, _ in programs:
            ours_med = statistics.median(idle_private[label])
            print(f"idle private dirty: {blank_label} {blank_med / 1024:.0f} MB, {label} {ours_med / 1024:.0f} MB "
                  f"({ours_med / blank_med:.2f}x)")
    return 0


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.exit(main())
