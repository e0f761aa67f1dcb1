"""A whole answer kept by the core, through the real window, against psql.

  scripts/test-servers.sh start /tmp/bench-servers
  KORVANEST_TEST_ENV=/tmp/bench-servers/env xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 \
      bench/window_kept_answer_bench.py --binary <release build>/src/main/korvanest [--rows 1000000,10000000] [--runs 3]

Run by hand, not by ctest. For each size N of the 8-column statement of
window_query_bench.py, each run times, one after the other in the same run:
- `psql -At` writing the rows to /dev/null (wall time of the process);
- db_queries_execute_stream with keepRows (the rows go to the core's result file,
  the page hears counts), from `invoke` to "done", in the page;
- first rows: from `invoke` to the answer of the first window read (60 rows) made
  as soon as the first count came, as the grid makes it;
- the longest gap between two of the page's animation frames while the stream ran;
- jump: a read of the grid's window at row 0.9 N (the grid's block of 200 rows),
  median of three;
- peak memory (VmHWM, reset through /proc/<pid>/clear_refs before the run) of the
  program and of its web process, and their sum.
The result is closed after each run. Medians of the runs are printed with the load.
The machine is shared and noisy: read the ratios, side by side, not the times.
"""

import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "workspace"))

import window_query_bench as wq  # noqa: E402
import workspace_driver  # noqa: E402
from workspace_driver import WorkspaceSession, postgres_config  # noqa: E402

KEPT = """
const [connectionId, query, queryId, done] = arguments;
const k = window.__KORVANEST__;
let first = null, firstAsked = false, stored = 0, id = null, longest = 0, last = performance.now(), frames = true;
const tick = (t) => { const now = performance.now(); longest = Math.max(longest, now - last); last = now;
                      if (frames) requestAnimationFrame(tick); };
requestAnimationFrame(tick);
const started = performance.now();
const channel = new k.Channel((message) => {
  if (message.type === 'meta') id = message.data.resultId;
  else if (message.type === 'rows') {
    stored = message.data.stored;
    if (!firstAsked) {
      firstAsked = true;
      k.invoke('db_results_rows', { resultId: id, offset: 0, count: 60 }).then(() => { first = performance.now() - started; });
    }
  } else if (message.type === 'done') {
    const ms = performance.now() - started;
    frames = false;
    channel.close();
    const wait = () => first === null ? setTimeout(wait, 5) : done({ ok: true, ms, first, rows: stored, id, longest });
    wait();
  } else if (message.type === 'error') {
    frames = false;
    channel.close();
    done({ ok: false, error: JSON.stringify(message.data) });
  }
});
k.invoke('db_queries_execute_stream', { connectionId, query, keepRows: true, onEvent: channel,
    options: { queryId, autoLimit: { mode: 'disabled' }, saveToHistory: false, userAuthored: false } }).catch(
  (error) => done({ ok: false, error: JSON.stringify(error) }));
"""

JUMP = """
const [resultId, offset, done] = arguments;
const k = window.__KORVANEST__;
const started = performance.now();
k.invoke('db_results_rows', { resultId, offset, count: 200 }).then(
  (page) => done({ ok: true, ms: performance.now() - started, rows: page.rows.length }),
  (error) => done({ ok: false, error: JSON.stringify(error) }));
"""


class KeptBench(WorkspaceSession):
    processes = wq.QueryBench.processes

    def test_kept_answers(self):
        self.driver.set_script_timeout(3600)
        self.connection = self.create_connection("Bench PG", "postgresql", postgres_config())
        self.call("connections_connect", {"id": self.connection["id"]})
        summary = []
        for n in ARGS_ROWS:
            sql = wq.STATEMENT.format(n=n)
            runs = []
            print(f"\n{n:,} rows: psql -At ms | kept stream ms | first rows ms | longest frame ms | jump ms | "
                  f"peak MB program + web = sum | load", file=sys.stderr)
            for run in range(ARGS_RUNS):
                psql_ms = wq.psql_seconds(sql) * 1000.0
                procs = self.processes()
                for pid in procs.values():
                    wq.reset_peak(pid)
                r = self.driver.execute_async_script(KEPT, self.connection["id"], sql, f"kept-{n}-{run}")
                self.assertTrue(r["ok"], r.get("error"))
                self.assertEqual(r["rows"], n)
                peaks = {name: wq.status_kb(pid, "VmHWM") / 1024 for name, pid in procs.items()}
                jumps = []
                for _ in range(3):
                    j = self.driver.execute_async_script(JUMP, r["id"], int(n * 0.9))
                    self.assertTrue(j["ok"], j.get("error"))
                    self.assertEqual(j["rows"], 200)
                    jumps.append(j["ms"])
                self.call("db_results_close", {"resultId": r["id"]})
                row = (psql_ms, r["ms"], r["first"], r["longest"], statistics.median(jumps), peaks["program"],
                       peaks["web process"])
                runs.append(row)
                print(f"run {run + 1}: {psql_ms:.0f} | {r['ms']:.0f} ({r['ms'] / psql_ms:.2f}x) | {r['first']:.0f} | "
                      f"{r['longest']:.0f} | {row[4]:.1f} | {row[5]:.0f} + {row[6]:.0f} = {row[5] + row[6]:.0f} | "
                      f"load {os.getloadavg()[0]:.1f}", file=sys.stderr)
            med = [statistics.median(r[i] for r in runs) for i in range(7)]
            ratio = statistics.median(r[1] / r[0] for r in runs)
            summary.append(
                f"{n:,} rows, medians of {len(runs)}: psql -At {med[0]:.0f} ms, kept stream {med[1]:.0f} ms "
                f"({ratio:.2f}x psql, median of the runs' ratios), first rows {med[2]:.0f} ms, longest frame "
                f"{med[3]:.0f} ms, jump to row {int(n * 0.9):,} {med[4]:.1f} ms, peak program {med[5]:.0f} MB + "
                f"web process {med[6]:.0f} MB = {med[5] + med[6]:.0f} MB; load {os.getloadavg()[0]:.1f}")
        print("\n" + "\n".join(summary), file=sys.stderr)


ARGS_ROWS = [1_000_000]
ARGS_RUNS = 3

if __name__ == "__main__":
    for flag in ("--rows", "--runs"):
        if flag in sys.argv:
            i = sys.argv.index(flag)
            value = sys.argv[i + 1]
            del sys.argv[i:i + 2]
            if flag == "--rows":
                ARGS_ROWS = [int(v) for v in value.split(",")]
            else:
                ARGS_RUNS = int(value)
    workspace_driver.run_main()
