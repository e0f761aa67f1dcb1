"""A large result through the real window against psql, measured in the page.

  scripts/test-servers.sh start /tmp/bench-servers
  xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 bench/window_query_bench.py \
      --binary <build>/src/main/korvanest --env /tmp/bench-servers/env [--rows 1000000] [--runs 5] \
      [--compare <an earlier build's korvanest>] [--no-memory]

Run by hand, not by ctest. Each run of the statement below (N rows from the test
PostgreSQL) is timed three ways, one after the other in the same run:
- `psql -At` writing the rows to /dev/null (wall time of the process);
- db_queries_execute with the automatic limit off, in the page from `invoke`
  to the answer (Performance API);
- db_queries_execute_stream of the statement with its own LIMIT, in the page
  from `invoke` to the "done" message, and to the first rows.
The page keeps what it was given (the answer, every streamed page) until the
run ends, as a result grid holds its rows. The execute column says which road the
answer took: "pieces" when its rows went to the page's process while they were read
(the answer only counting them), "held" through the program's extension in the web view's process,
"reply" as the call's reply (a build or a copied executable without the extension).
Then the peak memory (VmHWM, reset through /proc/<pid>/clear_refs before each
stream) and the PSS at the end of a stream, of the program and of its web
process, for 100,000 and N streamed rows: read by a page that keeps only a count
(what the road itself holds, taken first, before any kept rows have grown the
page's heap), then kept by the page; left out with --no-memory.
With --compare, psql, the execute answer and the stream are timed for each
build in turn (A B A B ..., a fresh window per run, after a warm-up of each
road), so that a change is seen before and after under the same load; the
memory figures are left out.
The machine is shared and noisy: read the ratios, side by side, not the times.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "workspace"))

import workspace_driver  # noqa: E402
from workspace_driver import WorkspaceSession, pg_server, postgres_config, wait_for  # noqa: E402
from window_test import program_pids  # noqa: E402

STATEMENT = (
    "select g, g::bigint * 1000003, (g / 7.0)::numeric(12,4), md5(g::text), "
    "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second', g % 2 = 0, md5(g::text)::uuid, "
    "jsonb_build_object('k', g) from generate_series(1, {n}) g"
)

EXECUTE = """
const [connectionId, query, done] = arguments;
const k = window.__KORVANEST__;
// An earlier build has no held road.
const heldAnswers = () => (window.__KORVANEST_IPC__.heldAnswers ? window.__KORVANEST_IPC__.heldAnswers() : 0);
const pieceAnswers = () => (window.__KORVANEST_IPC__.pieceAnswers ? window.__KORVANEST_IPC__.pieceAnswers() : 0);
const piecesBefore = pieceAnswers();
window.__benchKeep = null;
const started = performance.now();
k.invoke('db_queries_execute', { connectionId, query,
    options: { autoLimit: { mode: 'disabled' }, saveToHistory: false, userAuthored: false } }).then(
  (answer) => {
    const ms = performance.now() - started;
    window.__benchKeep = answer;
    done({ ok: true, ms, rows: answer.rows.length, held: heldAnswers(), pieces: pieceAnswers() > piecesBefore });
  },
  (error) => done({ ok: false, error: JSON.stringify(error) }));
"""

STREAM = """
const [connectionId, query, queryId, keep, done] = arguments;
const k = window.__KORVANEST__;
window.__benchKeep = null;
const kept = [];
let rows = 0, first = null, messages = 0;
const started = performance.now();
const channel = new k.Channel((message) => {
  messages++;
  if (message.type === 'rows') {
    if (first === null) first = performance.now() - started;
    if (keep) kept.push(message.data.rows);
    rows += message.data.rows.length;
  } else if (message.type === 'done') {
    const ms = performance.now() - started;
    channel.close();
    window.__benchKeep = kept;
    done({ ok: true, ms, first, rows, messages });
  } else if (message.type === 'error') {
    channel.close();
    done({ ok: false, error: JSON.stringify(message.data) });
  }
});
k.invoke('db_queries_execute_stream', { connectionId, query, onEvent: channel,
    options: { queryId, autoLimit: { mode: 'disabled' }, saveToHistory: false, userAuthored: false } }).catch(
  (error) => done({ ok: false, error: JSON.stringify(error) }));
"""

RELEASE = "window.__benchKeep = null; return true;"


def psql_seconds(sql):
    server = pg_server()
    binary = next((p for p in workspace_driver.PSQL_CANDIDATES if os.path.exists(p)), "psql")
    env = dict(os.environ, PGPASSWORD=server["password"])
    started = time.monotonic()
    subprocess.run([binary, "-X", "-At", "-h", server["host"], "-p", str(server["port"]), "-U", server["user"],
                    "-d", server["database"], "-c", sql], env=env, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - started


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(entry))
        except OSError:
            continue
    return out


def process_name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def pss_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


class PssPeak:
    """The highest PSS of each process and of their sum, read every `interval` seconds while the block runs.
    PSS counts a page that several processes map once across them (each its share), where VmHWM counts it in
    every process: the program and its web process map the same libraries (WebKit, JavaScriptCore, the GL
    driver) and a sum of their VmHWM counts those pages twice. A reading costs the kernel a walk of the
    process's mappings and holds off the process's own mapping changes meanwhile, so it slows what it
    measures: the benches read it only when asked (--pss), in runs whose times are not the ones to read.
    Not enabled, it reads nothing and its figures stay 0."""

    def __init__(self, pids, interval=0.05, enabled=True):
        self.enabled = enabled
        self.pids = dict(pids)
        self.interval = interval
        self.peak = {name: 0.0 for name in self.pids}
        self.peak_sum = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while True:
            try:
                now = {name: pss_kb(pid) / 1024 for name, pid in self.pids.items()}
            except OSError:
                return
            for name, mb in now.items():
                self.peak[name] = max(self.peak[name], mb)
            self.peak_sum = max(self.peak_sum, sum(now.values()))
            if self._stop.wait(self.interval):
                return

    def __enter__(self):
        if self.enabled:
            self._thread.start()
        return self

    def __exit__(self, *exc):
        if self.enabled:
            self._stop.set()
            self._thread.join()
        return False


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class QueryBench(WorkspaceSession):
    def processes(self):
        (program,) = program_pids(self.data_home)
        web = [p for p in children(program) if "WebProcess" in process_name(p) or "WebKitWeb" in process_name(p)]
        self.assertTrue(web, "the program's web process was not found")
        return {"program": program, "web process": web[0]}

    def execute(self, n):
        answer = self.driver.execute_async_script(EXECUTE, self.connection["id"], STATEMENT.format(n=n))
        self.assertTrue(answer["ok"], answer.get("error"))
        self.assertEqual(answer["rows"], n)
        return answer

    def stream(self, n, run, keep=True):
        sql = STATEMENT.format(n=n) + f" limit {n}"
        answer = self.driver.execute_async_script(STREAM, self.connection["id"], sql, f"bench-stream-{run}", keep)
        self.assertTrue(answer["ok"], answer.get("error"))
        self.assertEqual(answer["rows"], n)
        return answer

    def release(self):
        self.driver.execute_script(RELEASE)

    def connect(self):
        self.driver.set_script_timeout(900)
        self.connection = self.create_connection("Bench PG", "postgresql", postgres_config())
        self.call("connections_connect", {"id": self.connection["id"]})

    def test_query_paths(self):
        if ARGS_CHILD:
            return self.one_compared_run()
        self.connect()
        n = ARGS_ROWS

        # Memory first, while the processes have seen nothing larger.
        memory = []
        for keep in (False, True) if ARGS_MEMORY else ():
            for rows in sorted({100_000, n}):
                self.release()
                self.driver.execute_async_script("const done = arguments[0]; setTimeout(() => done(true), 0);")
                procs = self.processes()
                for pid in procs.values():
                    reset_peak(pid)
                self.stream(rows, f"memory-{rows}-{keep}", keep)
                memory.append((rows, keep, {name: (status_kb(pid, "VmHWM"), pss_kb(pid))
                                            for name, pid in procs.items()}))
        self.release()

        # A warm-up of each path, then the measured runs side by side.
        psql_seconds(STATEMENT.format(n=n))
        held = self.execute(n)["held"]
        self.release()
        self.stream(n, "warm")
        self.release()
        runs = []
        print(f"\n{n:,} rows   psql -At ms   execute ms road   stream ms   stream first rows ms   messages   load",
              file=sys.stderr)
        for run in range(ARGS_RUNS):
            psql_ms = psql_seconds(STATEMENT.format(n=n)) * 1000.0
            execute = self.execute(n)
            self.release()
            stream = self.stream(n, run)
            self.release()
            runs.append((psql_ms, execute["ms"], stream["ms"], stream["first"]))
            road = "pieces" if execute.get("pieces") else "held" if execute["held"] > held else "reply"
            held = execute["held"]
            print(f"run {run + 1:>2}   {psql_ms:>12.0f}   {execute['ms']:>10.0f} {road:<6}  {stream['ms']:>9.0f}   "
                  f"{stream['first']:>20.0f}   {stream['messages']:>8}   load {os.getloadavg()[0]:.1f}", file=sys.stderr)

        psql_med = statistics.median(r[0] for r in runs)
        exec_med = statistics.median(r[1] for r in runs)
        stream_med = statistics.median(r[2] for r in runs)
        first_med = statistics.median(r[3] for r in runs)
        print(f"\nmedians of {len(runs)} runs, {n:,} rows, load {os.getloadavg()[0]:.1f}: psql -At {psql_med:.0f} ms; "
              f"db_queries_execute {exec_med:.0f} ms ({exec_med / psql_med:.2f}x psql); "
              f"db_queries_execute_stream {stream_med:.0f} ms ({stream_med / psql_med:.2f}x psql), "
              f"first rows after {first_med:.0f} ms", file=sys.stderr)
        for rows, keep, figures in memory:
            text = ", ".join(f"{name} peak RSS {hwm / 1024:.0f} MB (PSS at the end {pss / 1024:.0f} MB)"
                             for name, (hwm, pss) in figures.items())
            how = "kept by the page" if keep else "counted, not kept"
            print(f"streamed {rows:,} rows, {how}: {text}", file=sys.stderr)

    def one_compared_run(self):
        """One run of psql, the execute answer and the stream, written to ARGS_CHILD as JSON."""
        self.connect()
        n = ARGS_ROWS
        self.execute(n)
        self.release()
        self.stream(n, "warm")
        self.release()
        psql_ms = psql_seconds(STATEMENT.format(n=n)) * 1000.0
        execute = self.execute(n)
        self.release()
        stream = self.stream(n, "measured")
        self.release()
        with open(ARGS_CHILD, "w") as f:
            json.dump({"psql": psql_ms, "execute": execute["ms"], "stream": stream["ms"], "first": stream["first"],
                       "messages": stream["messages"], "load": os.getloadavg()[0]}, f)


def compare(binaries, argv):
    """Alternates the builds, a fresh window for each run, and prints each one's medians."""
    results = {label: [] for label, _ in binaries}
    print(f"\n{ARGS_ROWS:,} rows, the answer and the stream kept by the page; builds in turn:", file=sys.stderr)
    for run in range(ARGS_RUNS):
        for label, binary in binaries:
            with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
                path = out.name
            try:
                child = subprocess.run([sys.executable, os.path.abspath(__file__), "--binary", binary, "--rows",
                                        str(ARGS_ROWS), "--child", path] + argv, capture_output=True, text=True)
                if child.returncode != 0:
                    sys.exit(f"the run of {binary} failed:\n" + child.stderr[-3000:])
                with open(path) as f:
                    r = json.load(f)
            finally:
                os.unlink(path)
            results[label].append(r)
            print(f"run {run + 1:>2} {label:>8}: psql -At {r['psql']:.0f} ms, execute {r['execute']:.0f} ms "
                  f"({r['execute'] / r['psql']:.2f}x), stream {r['stream']:.0f} ms "
                  f"({r['stream'] / r['psql']:.2f}x), first rows {r['first']:.0f} ms, {r['messages']} messages, "
                  f"load {r['load']:.1f}", file=sys.stderr)
    print(f"\nmedians of {ARGS_RUNS} runs each, load {os.getloadavg()[0]:.1f} at the end:", file=sys.stderr)
    for label, _ in binaries:
        rs = results[label]
        psql_med = statistics.median(r["psql"] for r in rs)
        exec_med = statistics.median(r["execute"] for r in rs)
        exec_ratio = statistics.median(r["execute"] / r["psql"] for r in rs)
        stream_med = statistics.median(r["stream"] for r in rs)
        ratio_med = statistics.median(r["stream"] / r["psql"] for r in rs)
        print(f"{label:>8}: psql -At {psql_med:.0f} ms, db_queries_execute {exec_med:.0f} ms "
              f"({exec_med / psql_med:.2f}x psql; median of the runs' ratios {exec_ratio:.2f}x), "
              f"db_queries_execute_stream {stream_med:.0f} ms "
              f"({stream_med / psql_med:.2f}x psql; median of the runs' ratios {ratio_med:.2f}x), first rows after "
              f"{statistics.median(r['first'] for r in rs):.0f} ms", file=sys.stderr)


ARGS_ROWS = 1_000_000
ARGS_RUNS = 5
ARGS_CHILD = None
ARGS_COMPARE = None
ARGS_MEMORY = True

if __name__ == "__main__":
    if "--no-memory" in sys.argv:
        sys.argv.remove("--no-memory")
        ARGS_MEMORY = False
    for flag, name, kind in (("--rows", "ARGS_ROWS", int), ("--runs", "ARGS_RUNS", int), ("--child", "ARGS_CHILD", str),
                             ("--compare", "ARGS_COMPARE", str)):
        if flag in sys.argv:
            i = sys.argv.index(flag)
            globals()[name] = kind(sys.argv[i + 1])
            del sys.argv[i:i + 2]
    if ARGS_COMPARE:
        i = sys.argv.index("--binary")
        current = os.path.realpath(sys.argv[i + 1])
        rest = sys.argv[1:i] + sys.argv[i + 2:]
        compare([("current", current), ("compared", os.path.realpath(ARGS_COMPARE))], rest)
    else:
        workspace_driver.run_main()
