"""Paging through 1,000,000 Redis keys in the key browser of the real window,
beside `redis-cli --scan > /dev/null`, in one run.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \\
      /usr/bin/python3 bench/redis_browser_bench.py --binary <build>/src/main/korvanest [--keys 1000000]

Run by hand, not by ctest; needs the test Redis of scripts/test-servers.sh (it
fills and then empties database 30). Reports:
- redis-cli --scan of every key, to /dev/null;
- the scan commands alone, as the browser sends them (count 10,000 per step,
  every key's TYPE and TTL included), called through the page's bridge;
- the whole listing drawn: the browser's first scan, then "Load more" until it
  goes, each click timed until its keys are in the list (a click should cost
  about one page, whatever was loaded before it);
- peak resident memory of the program and of the web view's processes, once
  100,000 keys are listed and at the end.
The machine is shared and noisy: compare the ratios, not the times.
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "redis"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "workspace"))

import key_browser_test as kbt  # noqa: E402
import workspace_driver  # noqa: E402
from app_driver import wait_for  # noqa: E402

DB = 30
KEYS = int(os.environ.get("KORVANEST_BENCH_KEYS", "1000000"))
if "--keys" in sys.argv:
    at = sys.argv.index("--keys")
    KEYS = int(sys.argv[at + 1])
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


def show_memory(title, figures):
    print(f"{title}:")
    for name, (rss, hwm) in sorted(figures.items()):
        print(f"  {name:<24} now {rss:8.1f} MiB   peak {hwm:8.1f} MiB")


# One "Load more": clicked, then timed until the list has its new keys and a
# frame has been drawn with them (or the scan has ended).
LOAD_MORE = """
const done = arguments[arguments.length - 1];
const browser = () => document.querySelector('[data-testid="redis-key-browser"]');
const button = document.querySelector('[data-testid="redis-load-more"]');
if (!button) { done(null); return; }
const before = Number(browser().dataset.loaded);
const started = performance.now();
button.click();
const step = () => {
  const b = browser();
  if ((b.dataset.loading === 'false' && Number(b.dataset.loaded) > before) || b.dataset.scanEnded === 'true') {
    done((performance.now() - started) / 1000);
  } else {
    requestAnimationFrame(step);
  }
};
requestAnimationFrame(step);
"""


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

    def test_paging_through_every_key(self):
        cli_seconds = redis_cli_scan_seconds()
        driver_pid = self.driver.service.process.pid
        self.open_redis(self.connection, DB)  # connects; the first scan runs here
        commands_seconds, command_keys = self.commands_alone_seconds()

        # The whole listing: the first scan again, then Load more until it goes.
        started = time.perf_counter()
        self.click(self.tid("connection-refresh"))
        wait_for(lambda: self.browser_attr("data-loading") == "true", what="the rescan")
        self.wait_scan_done(timeout=600)
        clicks = []
        memory_at_100k = None
        self.driver.set_script_timeout(600)
        while self.visible(self.tid("redis-load-more")):
            before = int(self.browser_attr("data-loaded"))
            if memory_at_100k is None and before >= 100_000:
                memory_at_100k = memory(driver_pid)
            # Clicked and watched in the page, frame by frame, until the new keys are drawn.
            seconds = self.driver.execute_async_script(LOAD_MORE)
            assert seconds is not None, "Load more was not there to click"
            clicks.append(seconds)
        self.driver.set_script_timeout(30)
        listing_seconds = time.perf_counter() - started
        loaded = int(self.browser_attr("data-loaded"))
        at_end = memory(driver_pid)

        print()
        print(f"keys in the database         {KEYS:>12,}")
        print(f"redis-cli --scan             {cli_seconds:10.2f} s")
        print(f"scan commands alone          {commands_seconds:10.2f} s  ({command_keys:,} keys)  "
              f"x{commands_seconds / cli_seconds:.2f} of redis-cli (goal within 2x)")
        print(f"whole listing drawn          {listing_seconds:10.2f} s  ({loaded:,} keys)  "
              f"x{listing_seconds / cli_seconds:.2f} of redis-cli (goal within 3x)")
        if clicks:
            first, last = clicks[: max(1, len(clicks) // 10)], clicks[-max(1, len(clicks) // 10):]
            print(f"Load more clicks             {len(clicks):>12}  median {statistics.median(clicks):.3f} s, "
                  f"first tenth {statistics.mean(first):.3f} s, last tenth {statistics.mean(last):.3f} s")
        if memory_at_100k:
            show_memory("memory once 100,000 keys were listed", memory_at_100k)
        show_memory(f"memory with {loaded:,} keys listed", at_end)
        self.assertEqual(loaded, KEYS)


if __name__ == "__main__":
    workspace_driver.run_main()
