"""Paging through 1,000,000 Redis keys in the key browser of the real window,
beside `redis-cli --scan > /dev/null`, in one run.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \\
      /usr/bin/python3 bench/redis_browser_bench.py --binary <build>/src/main/korvanest [--keys 1000000] [--runs 3]

Run by hand, not by ctest; needs the test Redis of scripts/test-servers.sh (it
fills and then empties database 30). Reports:
- redis-cli --scan of every key, to /dev/null;
- the scan commands alone, as the browser sends them (count 10,000 per step,
  every key's TYPE and TTL included), called through the page's bridge;
- the whole listing drawn: the browser's first scan, then "Load more" until it
  goes, each click timed until its keys are in the list (a click should cost
  about one page, whatever was loaded before it);
- peak resident memory of the program and of the web view's processes, once
  100,000 keys are listed and at the end;
- memory that comes back: from the home screen, a visit of the workspace that
  lists only the first scan's keys, then --closed-rounds rounds (5 by default,
  0 for none) of opening the workspace, listing every key and going back home
  inside the page (no reload), with the web process's resident memory once it
  settles after each, beside what it held on the home screen before the first,
  after the first-scan visit (what having opened the workspace costs, whatever
  was listed) and when the window had just started; split by kind of mapping
  (the engine's heaps are in the anonymous memory, its compiled code apart).
Each figure is the median of the runs (3 by default), printed with the load
average. The machine is shared and noisy: compare the ratios, not the times.

With --trace N, N Load more clicks after 100,000 listed keys are then traced
from click to drawn: the page's marks (click to the command sent, the command,
its answer to the keys listed, listed to the frame) beside the server's own
timestamps from MONITOR (when the command's SCAN and its last TYPE/TTL ran),
which split the command into the way there, the server's work and the way
back (our reading of the replies, the answer's text and the bridge). MONITOR
slows the server, so the traced clicks are not counted in the figures above.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "redis"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "workspace"))

import key_browser_test as kbt  # noqa: E402
import workspace_driver  # noqa: E402

DB = 30
KEYS = int(os.environ.get("KORVANEST_BENCH_KEYS", "1000000"))
if "--keys" in sys.argv:
    at = sys.argv.index("--keys")
    KEYS = int(sys.argv[at + 1])
    del sys.argv[at:at + 2]
RUNS = 3
if "--runs" in sys.argv:
    at = sys.argv.index("--runs")
    RUNS = int(sys.argv[at + 1])
    del sys.argv[at:at + 2]
# Rounds of open, list everything, go home, measured after each (0: none).
CLOSED_ROUNDS = 5
if "--closed-rounds" in sys.argv:
    at = sys.argv.index("--closed-rounds")
    CLOSED_ROUNDS = int(sys.argv[at + 1])
    del sys.argv[at:at + 2]
# Load more clicks traced after the runs (0: none), with the server's MONITOR on.
TRACE = 0
if "--trace" in sys.argv:
    at = sys.argv.index("--trace")
    TRACE = int(sys.argv[at + 1])
    del sys.argv[at:at + 2]


def fill():
    kbt.cli(DB, "FLUSHDB")
    chunk = 100_000
    for start in range(0, KEYS, chunk):
        lines = []
        for n in range(start, min(KEYS, start + chunk)):
            k = f"bench:{n % 100}:{n}"
            lines.append(f"*3\r\n$3\r\nSET\r\n${len(k)}\r\n{k}\r\n$1\r\nv\r\n")
        kbt.cli(DB, "--pipe", raw=False, data="".join(lines).encode())


def redis_cli_scan_seconds():
    s = kbt.server()
    env = dict(os.environ, REDISCLI_AUTH=s["password"])
    started = time.perf_counter()
    with open(os.devnull, "wb") as null:
        subprocess.run(["redis-cli", "-h", s["host"], "-p", s["port"], "-n", str(DB), "--scan"],
                       env=env, check=True, stdout=null)
    return time.perf_counter() - started


def descendants(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                for child in f.read().split():
                    out.append(int(child))
                    out.extend(descendants(int(child)))
        except OSError:
            pass
    return out


def memory(driver_pid):
    """{process name: (VmRSS MiB, VmHWM MiB)} of the driver's descendants."""
    result = {}
    for pid in descendants(driver_pid):
        try:
            with open(f"/proc/{pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        name = fields["Name"].strip()
        rss = int(fields.get("VmRSS", "0 kB").split()[0]) / 1024
        hwm = int(fields.get("VmHWM", "0 kB").split()[0]) / 1024
        old = result.get(name, (0, 0))
        result[name] = (old[0] + rss, old[1] + hwm)
    return result


def web_process_mib(driver_pid):
    # /proc/<pid>/status gives the name cut to 15 characters: "WebKitWebProces".
    return sum(rss for name, (rss, _) in memory(driver_pid).items() if name.startswith("WebKitWebProc"))


def resident_by_kind(driver_pid):
    """The web process's resident MiB by kind of mapping (from smaps): the C heap, other anonymous memory
    (the engine's own heaps among it), shared memory (memfd, shm) and files."""
    kinds = {}
    for pid in descendants(driver_pid):
        try:
            with open(f"/proc/{pid}/status") as f:
                if not f.readline().split(":", 1)[1].strip().startswith("WebKitWebProc"):
                    continue
            with open(f"/proc/{pid}/smaps") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        kind = None
        for line in lines:
            head = line.split()
            if not head:
                continue
            if not head[0].endswith(":") or "-" in head[0]:
                path = " ".join(head[5:]) if len(head) > 5 else ""
                if path == "[heap]":
                    kind = "C heap"
                elif path == "" or path.startswith("[anon"):
                    kind = "anonymous"
                elif path.startswith("/memfd:") or path.startswith("/dev/shm") or "(deleted)" in path:
                    kind = "shared"
                elif path.startswith("["):
                    kind = "other"
                else:
                    kind = "files"
                if kind == "anonymous" and "x" in head[1]:
                    kind = "compiled code"
            elif head[0] == "Rss:":
                kinds[kind] = kinds.get(kind, 0) + int(head[1]) / 1024
    return kinds


def show_kinds(kinds):
    return ", ".join(f"{k} {v:.0f}" for k, v in sorted(kinds.items(), key=lambda kv: -kv[1]))


def settled_mib(driver_pid, seconds=30):
    """The web process's resident memory once three readings a second apart agree within 1 %."""
    readings = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        readings.append(web_process_mib(driver_pid))
        last = readings[-3:]
        if len(last) == 3 and max(last) - min(last) <= 0.01 * max(last):
            break
        time.sleep(1)
    return readings[-1]


# The page asks for its collection a moment after a listing goes (COLLECT_AFTER_MS, 2 s), and a full
# collection of a large heap takes a while on a busy machine: memory is read back home after this.
COLLECTION_SECONDS = 8

# Back to the home screen through the page's own router, as the user goes: no reload.
GO_HOME = """
const [done] = arguments;
const a = document.createElement('a');
a.href = '/';
document.body.append(a);
a.click();
a.remove();
const wait = () => document.querySelector('[data-testid="workspace"]') ? setTimeout(wait, 50) : done(true);
wait();
"""


def show_memory(title, figures):
    print(f"{title}:")
    for name, (rss, hwm) in sorted(figures.items()):
        print(f"  {name:<24} now {rss:8.1f} MiB   peak {hwm:8.1f} MiB")


# The listing as a user gets it, run inside the page so that no WebDriver
# round trip is timed: the rescan from cursor 0 (when asked for), then "Load
# more" clicked until `stopAt` keys are listed or the button goes. Each step is
# timed from the click until its keys are in the list and a frame is being
# drawn with them. The browser counts the scan rounds it has ended, so a step
# waits for that count to move: a round that begins and ends between two
# frames is still seen (a flag that is true only while loading is not).
# With `parts`, each step also gives its split from the page's marks: click to
# the command sent, the command (sent to answered, summed over its calls), the
# answer to the keys listed, and listed to the frame.
LISTING = """
const [rescan, stopAt, parts, done] = arguments;
const browser = () => document.querySelector('[data-testid="redis-key-browser"]');
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
const loaded = () => Number(browser().dataset.loaded);
const rounds = () => Number(browser().dataset.rounds);
const marks = (name) => performance.getEntriesByName('korvanest:redis-scan-' + name, 'mark');
async function step(click) {
  const before = rounds();
  const started = performance.now();
  click();
  let drawn;
  for (;;) {
    drawn = await frame();
    if (rounds() > before) break;
  }
  const seconds = (performance.now() - started) / 1000;
  if (!parts) return seconds;
  const sent = marks('sent'), answered = marks('answered'), listed = marks('listed');
  if (!sent.length || !answered.length || !listed.length) return { seconds };
  let command = 0;
  for (let i = 0; i < answered.length; i++) command += answered[i].startTime - sent[i].startTime;
  const last = listed[listed.length - 1].startTime;
  return {
    seconds,
    calls: sent.length,
    toSent: (sent[0].startTime - started) / 1000,
    command: command / 1000,
    toListed: (last - answered[answered.length - 1].startTime) / 1000,
    toFrame: (drawn - last) / 1000,
    sentAt: performance.timeOrigin + sent[0].startTime,
    answeredAt: performance.timeOrigin + answered[answered.length - 1].startTime,
  };
}
(async () => {
  let first = null;
  if (rescan) first = await step(() => document.querySelector('[data-testid="connection-refresh"]').click());
  const clicks = [];
  for (;;) {
    const button = document.querySelector('[data-testid="redis-load-more"]');
    if (!button || loaded() >= stopAt) break;
    clicks.push(await step(() => button.click()));
  }
  return { ok: true, first, clicks, loaded: loaded() };
})().then(done, (error) => done({ ok: false, error: String(error && error.message || error) }));
"""

def monitor(out):
    """MONITOR written to the file `out` (a pipe nobody reads while the page runs would stall it)."""
    s = kbt.server()
    env = dict(os.environ, REDISCLI_AUTH=s["password"])
    return subprocess.Popen(["redis-cli", "-h", s["host"], "-p", s["port"], "MONITOR"], env=env,
                            stdout=out, stderr=subprocess.DEVNULL)


def monitored(lines):
    """(server time in ms since the epoch, command word) of each command MONITOR saw in database DB."""
    out = []
    for line in lines:
        head, _, rest = line.partition(" ")
        if not rest.startswith(f"[{DB} "):
            continue
        try:
            at = float(head) * 1000
        except ValueError:
            continue
        word = rest.partition("] ")[2].split(" ", 1)[0].strip('"').upper()
        out.append((at, word))
    return out


def show_trace(steps, commands):
    print()
    print(f"{len(steps)} Load more clicks traced (ms; MONITOR on):")
    print("  click>sent  sent>SCAN  server work  last reply>answer  answer>listed  listed>frame   total  calls")
    for st in steps:
        if "sentAt" not in st:
            print(f"  (no marks) total {st['seconds'] * 1000:.1f}")
            continue
        seen = [c for c in commands if st["sentAt"] - 1 <= c[0] <= st["answeredAt"] + 1]
        scans = [c for c in seen if c[1] == "SCAN"]
        if not scans:
            print(f"  (no server commands seen) total {st['seconds'] * 1000:.1f}")
            continue
        first_scan, last = scans[0][0], seen[-1][0]
        there = first_scan - st["sentAt"]
        server = last - first_scan
        back = st["answeredAt"] - last
        print(f"  {st['toSent'] * 1000:10.1f} {there:10.1f} {server:12.1f} {back:18.1f} {st['toListed'] * 1000:14.1f}"
              f" {st['toFrame'] * 1000:13.1f} {st['seconds'] * 1000:7.1f}  {st['calls']:5}  ({len(seen)} commands;"
              f" sent {st['sentAt'] / 1000:.6f}, server done {last / 1000:.6f}, answered {st['answeredAt'] / 1000:.6f})")


class RedisBrowserBench(workspace_driver.WorkspaceSession):
    @classmethod
    def setUpClass(cls):
        print(f"filling database {DB} with {KEYS:,} keys…", flush=True)
        fill()
        super().setUpClass()
        s = kbt.server()
        config = {"type": "redis", "host": s["host"], "port": int(s["port"]), "database": str(DB), "options": {},
                  "ssl": {"mode": "disable"}, "auth": {"type": "password", "password": s["password"]}}
        answer = cls.invoke(cls, "connections_create", {"data": {"name": "Redis bench", "type": "redis", "config": config, "tags": []}})
        assert answer["ok"], answer["value"]
        cls.connection = answer["value"]

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            kbt.cli(DB, "FLUSHDB")

    open_redis = kbt.RedisKeyBrowserTest.open_redis
    browser_attr = kbt.RedisKeyBrowserTest.browser_attr
    wait_scan_done = kbt.RedisKeyBrowserTest.wait_scan_done
    BROWSER = kbt.RedisKeyBrowserTest.BROWSER

    def commands_alone_seconds(self):
        # The loop runs in the page, so the pages cross the bridge as the
        # browser gets them and only the totals come back through the driver.
        self.driver.set_script_timeout(1800)
        answer = self.driver.execute_async_script("""
            const [connectionId, database, done] = arguments;
            (async () => {
              const started = performance.now();
              let cursor, keys = 0;
              for (;;) {
                const args = { connectionId, database, pattern: '*', count: 10000 };
                if (cursor !== undefined) args.cursor = cursor;
                const page = await window.__KORVANEST__.invoke('redis_scan_keys_paged', args);
                keys += page.items.length;
                if (page.nextCursor === null) break;
                cursor = page.nextCursor;
              }
              return { ok: true, seconds: (performance.now() - started) / 1000, keys };
            })().then(done, (error) => done({ ok: false, error: String(error && error.message || error) }));
        """, self.connection["id"], f"db{DB}")
        self.driver.set_script_timeout(30)
        assert answer["ok"], answer
        return answer["seconds"], answer["keys"]

    def listing(self, driver_pid):
        """One whole listing: (seconds from the rescan until the last keys are drawn,
        the Load more times, memory once 100,000 keys were listed)."""
        self.driver.set_script_timeout(1800)
        try:
            started = time.perf_counter()
            part = self.driver.execute_async_script(LISTING, True, 100_000, False)
            assert part["ok"], part
            at_100k = memory(driver_pid) if part["loaded"] >= 100_000 else None
            rest = self.driver.execute_async_script(LISTING, False, KEYS + 1, False)
            assert rest["ok"], rest
            wall = time.perf_counter() - started
        finally:
            self.driver.set_script_timeout(30)
        clicks = part["clicks"] + rest["clicks"]
        return part["first"] + sum(clicks), wall, clicks, rest["loaded"], at_100k

    def trace(self, clicks):
        self.driver.set_script_timeout(1800)
        try:
            part = self.driver.execute_async_script(LISTING, True, 100_000, False)
            assert part["ok"], part
            with tempfile.TemporaryFile() as out:
                watcher = monitor(out)
                time.sleep(0.5)  # MONITOR is on before the first click
                traced = self.driver.execute_async_script(LISTING, False, part["loaded"] + clicks * 5000, True)
                assert traced["ok"], traced
                time.sleep(1)
                watcher.terminate()
                watcher.wait()
                out.seek(0)
                lines = out.read().decode("utf-8", "replace").splitlines()
        finally:
            self.driver.set_script_timeout(30)
        show_trace(traced["clicks"], monitored(lines))

    def visit(self, driver_pid, every_key):
        """From home: opens the workspace, lists every key (or only the first scan's), goes home; the web
        process's memory with the keys listed and once it settles back home."""
        row = f"//*[@data-row-kind='connection'][.//*[normalize-space()={kbt.lit(self.connection['name'])}]]"
        for attempt in range(3):
            self.double_click(self.wait_visible(row, what="the connection's row"))
            try:
                self.wait_visible(self.BROWSER, what="the key browser", timeout=30)
                break
            except AssertionError:
                if attempt == 2:
                    raise
        self.wait_scan_done()
        self.driver.set_script_timeout(1800)
        try:
            if every_key:
                listed = self.driver.execute_async_script(LISTING, False, KEYS + 1, False)
                assert listed["ok"], listed
                self.assertEqual(listed["loaded"], KEYS)
            peak = web_process_mib(driver_pid)
            self.driver.execute_async_script(GO_HOME)
        finally:
            self.driver.set_script_timeout(30)
        self.wait_for_home()
        time.sleep(COLLECTION_SECONDS)
        return peak, settled_mib(driver_pid), resident_by_kind(driver_pid)

    def closed_rounds(self, driver_pid):
        """A visit of the workspace with the first scan's keys only, then rounds of every key listed: the
        web process's memory back home after each."""
        self.go_home()
        time.sleep(COLLECTION_SECONDS)
        before = settled_mib(driver_pid)
        first_page = self.visit(driver_pid, False)
        return before, first_page, [self.visit(driver_pid, True) for _ in range(CLOSED_ROUNDS)]

    def test_paging_through_every_key(self):
        driver_pid = self.driver.service.process.pid
        at_start = settled_mib(driver_pid)
        kinds_at_start = resident_by_kind(driver_pid)
        self.open_redis(self.connection, DB)  # connects; the first scan runs here
        load_before = os.getloadavg()
        runs = []
        memory_at_100k = None
        for run in range(RUNS):
            cli_seconds = redis_cli_scan_seconds()
            commands_seconds, command_keys = self.commands_alone_seconds()
            listing_seconds, wall, clicks, loaded, at_100k = self.listing(driver_pid)
            memory_at_100k = memory_at_100k or at_100k
            self.assertEqual(command_keys, KEYS)
            self.assertEqual(loaded, KEYS)
            runs.append((cli_seconds, commands_seconds, listing_seconds, wall, clicks))
            print(f"run {run + 1}: redis-cli {cli_seconds:.2f} s, commands {commands_seconds:.2f} s, "
                  f"listing {listing_seconds:.2f} s (wall {wall:.2f} s, {len(clicks)} clicks), "
                  f"load {os.getloadavg()[0]:.1f}", flush=True)
        at_end = memory(driver_pid)
        load_after = os.getloadavg()
        if TRACE:
            self.trace(TRACE)

        def median(i):
            return statistics.median(r[i] for r in runs)

        cli_seconds, commands_seconds, listing_seconds = median(0), median(1), median(2)
        clicks = [c for r in runs for c in r[4]]
        print()
        print(f"keys in the database         {KEYS:>12,}   (medians of {len(runs)} runs; load average "
              f"{load_before[0]:.1f} before, {load_after[0]:.1f} after)")
        print(f"redis-cli --scan             {cli_seconds:10.2f} s")
        print(f"scan commands alone          {commands_seconds:10.2f} s  "
              f"x{commands_seconds / cli_seconds:.2f} of redis-cli (goal within 2x)")
        print(f"whole listing drawn          {listing_seconds:10.2f} s  "
              f"x{listing_seconds / cli_seconds:.2f} of redis-cli (goal within 3x; wall {median(3):.2f} s)")
        if clicks:
            per_run = runs[0][4]
            first, last = per_run[: max(1, len(per_run) // 10)], per_run[-max(1, len(per_run) // 10):]
            print(f"Load more clicks             {len(per_run):>12} a run  median {statistics.median(clicks):.3f} s, "
                  f"first tenth {statistics.mean(first):.3f} s, last tenth {statistics.mean(last):.3f} s (run 1)")
        if memory_at_100k:
            show_memory("memory once 100,000 keys were listed (run 1)", memory_at_100k)
        show_memory(f"memory with {KEYS:,} keys listed, peak over all runs", at_end)
        if CLOSED_ROUNDS:
            before, first_page, after = self.closed_rounds(driver_pid)
            visited = first_page[1]
            print(f"web process on the home screen at start          {at_start:8.1f} MiB ({show_kinds(kinds_at_start)})")
            print(f"web process on the home screen before the rounds {before:8.1f} MiB")
            print(f"web process back home after a visit that listed the first scan's keys only "
                  f"{visited:8.1f} MiB ({show_kinds(first_page[2])})")
            for i, (listed, home, kinds) in enumerate(after):
                print(f"  round {i + 1}: {listed:8.1f} MiB with every key listed, {home:8.1f} MiB back home "
                      f"({home / before:.2f}x before; goal within 1.10x; {home / visited:.2f}x after the first-scan "
                      f"visit; {home / at_start:.2f}x at start); load {os.getloadavg()[0]:.1f}; back home "
                      f"{show_kinds(kinds)}")


if __name__ == "__main__":
    workspace_driver.run_main()
