"""Start-up to a large library: from the program's process start to the home
screen drawing 1,000 saved connections in 50 groups, in the real window.

Run under Xvfb:
  xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 bench/startup_bench.py \
      --binary <build>/korvanest [--runs 7]

The library is made once through the program's own commands in a throw-away
data folder (XDG_DATA_HOME), then the program is started again and again on it.
Each start is timed from the process's start time (/proc, clock ticks on the
boot clock) to the page's "korvanest:home-shown" performance mark, which the
home screen sets after the frame that first shows the loaded library; the mark's
absolute time is performance.timeOrigin + startTime, read through WebKitWebDriver.
Printed: each run, and the median and best per layout (groups collapsed, all
groups expanded).
The tree draws only the rows near its view: a run counts the rows the tree holds
(its data-row-count) and reports how many it drew.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

DRIVER = "/usr/bin/WebKitWebDriver"
GROUPS, PER_GROUP = 50, 20

INVOKE = """
const [name, args, done] = arguments;
window.__KORVANEST__.invoke(name, args).then(
  (value) => done({ ok: true, value }), (error) => done({ ok: false, value: error }));
"""

# Makes the whole library inside the page in one go (sequentially, like a user's
# library grows), answering the ids of the groups.
SEED = """
const [groups, perGroup, done] = arguments;
const k = window.__KORVANEST__;
(async () => {
  const ids = [];
  for (let g = 0; g < groups; g++) {
    const group = await k.invoke('connections_groups_create', { data: { name: `Team ${String(g + 1).padStart(2, '0')}` } });
    ids.push(group.id);
    for (let c = 0; c < perGroup; c++) {
      const n = g * perGroup + c + 1;
      await k.invoke('connections_create', { data: {
        name: `service-${String(n).padStart(4, '0')}`,
        type: n % 3 === 0 ? 'sqlite' : 'postgresql',
        groupId: group.id,
        tags: [],
        config: n % 3 === 0
          ? { type: 'sqlite', filePath: `/srv/data/service-${n}.sqlite`, mode: 'readwrite', foreignKeys: true }
          : { type: 'postgresql', host: `db-${n}.internal`, port: 5432, database: 'app',
              auth: { type: 'password', username: 'app' }, options: {} } } });
    }
  }
  return ids;
})().then((ids) => done({ ok: true, value: ids }), (error) => done({ ok: false, value: String(error && error.message || error) }));
"""


def process_start_epoch(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[19])  # field 22: starttime, after pid and comm
    # The start time counts on the boot clock. The boot's epoch is taken from the
    # two clocks read together, not from /proc/stat's btime, which is rounded to a
    # whole second (an error of up to a second, the same for every start).
    boot_epoch = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
    return boot_epoch + ticks / os.sysconf("SC_CLK_TCK")


def program_pid(binary, data_home):
    marker = ("XDG_DATA_HOME=" + data_home).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != binary:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


def start(binary, data_home):
    options = Options()
    options.binary_location = binary
    options.add_argument("--automation")
    for legacy in ("platform", "version"):
        options._caps.pop(legacy, None)
    options.set_capability("browserName", "korvanest")
    os.environ["XDG_DATA_HOME"] = data_home
    os.environ["XDG_CACHE_HOME"] = os.path.join(data_home, "cache")
    driver = webdriver.WebKitGTK(executable_path=DRIVER, options=options)
    driver.set_script_timeout(600)
    return driver


def wait_for(predicate, timeout=60.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise RuntimeError(f"timed out waiting for {what}")


def stop(driver, binary, data_home):
    driver.quit()
    wait_for(lambda: program_pid(binary, data_home) is None, what="the program to end")


def bridge_ready(driver):
    return driver.execute_script("return typeof window.__KORVANEST__ === 'object' && document.readyState === 'complete'")


def seed(binary, data_home, expanded):
    driver = start(binary, data_home)
    try:
        wait_for(lambda: bridge_ready(driver), what="the bridge")
        answer = driver.execute_async_script(SEED, GROUPS, PER_GROUP)
        if not answer["ok"]:
            raise RuntimeError(f"seeding failed: {answer['value']}")
        tree = driver.execute_async_script(INVOKE, "connections_get_tree", {})["value"]
        for group in tree["groups"]:
            if bool(group.get("expanded")) != expanded:
                result = driver.execute_async_script(INVOKE, "connections_groups_toggle_expanded",
                                                       {"id": group["id"], "expanded": expanded})
                if not result["ok"]:
                    raise RuntimeError(f"changing the expansion failed: {result['value']}")
        tree = driver.execute_async_script(INVOKE, "connections_get_tree", {})["value"]
        if any(bool(g.get("expanded")) != expanded for g in tree["groups"]):
            raise RuntimeError("the groups' expansion did not stick")
        count = sum(len(g.get("connections", [])) for g in tree["groups"])
        if (len(tree["groups"]), count) != (GROUPS, GROUPS * PER_GROUP):
            raise RuntimeError(f"unexpected library: {len(tree['groups'])} groups, {count} connections")
    finally:
        stop(driver, binary, data_home)


def one_start(binary, data_home, expected_rows):
    requested = time.time()
    driver = start(binary, data_home)
    try:
        pid = wait_for(lambda: program_pid(binary, data_home), what="the program's process")
        started = process_start_epoch(pid)
        mark = wait_for(lambda: driver.execute_script("""
            const m = performance.getEntriesByName('korvanest:home-shown')[0];
            const tree = document.querySelector('[role=tree][data-row-count]');
            const drawn = document.querySelectorAll('[data-row-kind]').length;
            return m ? { at: performance.timeOrigin + m.startTime, drawn,
                         rows: tree ? Number(tree.getAttribute('data-row-count')) : drawn } : null"""),
            what="the home screen's mark")
        if mark["rows"] < expected_rows:
            raise RuntimeError(f"the home screen drew {mark['rows']} rows, expected {expected_rows}")
        return {"process_to_home_ms": mark["at"] - started * 1000.0,
                "request_to_home_ms": mark["at"] - requested * 1000.0, "rows": mark["rows"], "drawn": mark["drawn"]}
    finally:
        stop(driver, binary, data_home)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    binary = os.path.realpath(args.binary)
    print(f"library: {GROUPS * PER_GROUP} connections in {GROUPS} groups; {args.runs} starts per layout")
    for layout, expanded, rows in (("groups collapsed", False, GROUPS), ("all groups expanded", True,
                                                                          GROUPS + GROUPS * PER_GROUP)):
        data_home = tempfile.mkdtemp(prefix="korvanest-startup-bench-")
        try:
            seed(binary, data_home, expanded)
            one_start(binary, data_home, rows)  # warm the page cache once, not counted
            runs = [one_start(binary, data_home, rows) for _ in range(args.runs)]
        finally:
            shutil.rmtree(data_home, ignore_errors=True)
        for i, run in enumerate(runs, 1):
            print(f"  {layout}: run {i}: process start → home {run['process_to_home_ms']:.0f} ms "
                  f"(session request → home {run['request_to_home_ms']:.0f} ms, {run['rows']} rows, "
                  f"{run['drawn']} drawn)")
        times = [r["process_to_home_ms"] for r in runs]
        print(f"{layout}: median {statistics.median(times):.0f} ms, best {min(times):.0f} ms, "
              f"worst {max(times):.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
