"""A table of 1,000,000 rows streamed into the table view of the real window,
measured in the page.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 bench/table_stream_bench.py --binary <release build>/src/main/korvanest [--runs 3] [--rows N]

Run by hand, not by ctest, against the PostgreSQL of scripts/test-servers.sh.
The table tab's page size is the automatic limit, set here to the table's
size, and "Stream results progressively" is on. Each run opens the table in a
freshly loaded page and reports, with the Performance API through
WebKitWebDriver, from the double-click that opens it:
- first rows: the first frame whose grid holds rows;
- painted: when the frame that drew them was laid out and painted (the task
  after that frame's rendering; the frame after it may wait for the stream's
  next batches);
- all rows: the first frame whose grid holds every row, the stream ended;
- the longest gap between two frames (rAF to rAF) until then, and how many
  gaps exceeded 50 ms;
- the longest gap in the two seconds after that frame, while the view takes
  in the whole page (names its rows by their key, reads the table's count);
- beside it, in the same run, `psql -At` reading the view's statement to
  /dev/null (wall time), and the peak memory (VmHWM, reset before the run)
  of the program and of its web process while the page streamed in, with
  what each held at the run's start and the rise over it (what the stream
  and the view cost, apart from the open workspace's own memory); and the
  highest PSS of the two together, sampled every 50 ms, which counts the
  library pages both map once (a sum of VmHWM counts them twice), with
  --pss only: the sampling slows the runs, whose times are then not to be read.
Each run loads the page again; before its start the page's collection is
asked for and let settle (as the page asks for one after closing a tab), so
that a run does not carry the garbage of the page loaded before it
(--no-settle leaves that out).
--label names the build in the output, so that two builds run one after the
other in one sitting can be told apart; --no-fill --keep-table reuse the table.
The machine is shared and noisy: read the figures as a rough picture.
"""

import argparse
import os
import statistics
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "workspace"))

import workspace_driver  # noqa: E402
from workspace_driver import WorkspaceSession, postgres_config, psql  # noqa: E402

sys.path.insert(0, HERE)
import window_query_bench as wq  # noqa: E402

# Watches the next table view to open: frame stamps from the double-click on,
# the first frame with rows and the first with all of them.
WATCH = """
const [rows, done] = arguments;
const state = { start: null, first: null, painted: null, all: null, stamps: [] };
window.__tableBench = new Promise((resolve) => {
  document.addEventListener('dblclick', (e) => { if (state.start === null) state.start = performance.now(); }, true);
  const view = () => document.querySelector('[data-testid="table-view"][data-table="tsb_rows"]');
  function tick(t) {
    if (state.start !== null) {
      state.stamps.push(t);
      const v = view();
      const grid = v && v.querySelector('[data-testid="data-grid"]');
      const count = grid ? Number(grid.getAttribute('data-row-count')) : 0;
      if (state.first === null && count > 0) state.first = t - state.start;
      // Run once the frame begun here has been laid out and painted.
      if (state.painted === null) setTimeout(() => {
        const g = view() && view().querySelector('[data-testid="data-grid"]');
        if (state.painted === null && g && Number(g.getAttribute('data-row-count')) > 0) state.painted = performance.now() - state.start;
      }, 0);
      if (count === rows && !v.hasAttribute('data-streaming')) {
        state.all = t - state.start;
        const gaps = state.stamps.slice(1).map((s, i) => s - state.stamps[i]);
        const result = { first: state.first, painted: state.painted, all: state.all, longest: Math.max(0, ...gaps),
                         over50: gaps.filter((g) => g > 50).length, frames: gaps.length, after: 0 };
        let last = t;
        const after = (s) => {
          result.after = Math.max(result.after, s - last);
          last = s;
          if (s - t < 2000) requestAnimationFrame(after);
          else resolve(result);
        };
        requestAnimationFrame(after);
        return;
      }
    }
    requestAnimationFrame(tick);
  }
  requestAnimationFrame(tick);
});
done(true);
"""

# The same rows through the stream alone, counted and dropped: what the
# delivery to the page costs the frames, without the view.
STREAM_ALONE = """
const [connectionId, query, rows, done] = arguments;
const k = window.__KORVANEST__;
const stamps = [];
let count = 0, first = null, finished = false;
const start = performance.now();
function tick(t) {
  stamps.push(t);
  if (!finished) requestAnimationFrame(tick);
}
requestAnimationFrame(tick);
const channel = new k.Channel((m) => {
  if (m.type === 'rows') {
    if (first === null) first = performance.now() - start;
    count += m.data.rows.length;
  }
  if (m.type === 'done' || m.type === 'error') {
    channel.close();
    requestAnimationFrame((t) => {
      finished = true;
      stamps.push(t);
      const gaps = stamps.slice(1).map((s, i) => s - stamps[i]);
      done({ count, kind: m.type, first, all: t - start, longest: Math.max(0, ...gaps),
             over50: gaps.filter((g) => g > 50).length, frames: gaps.length });
    });
  }
});
k.invoke('db_queries_execute_stream', { connectionId, query, onEvent: channel,
    options: { queryId: 'bench-stream-alone-' + Date.now(), autoLimit: { mode: 'disabled' }, saveToHistory: false,
               userAuthored: false } }).catch((error) => done({ failed: error }));
"""

AWAIT = """
const done = arguments[0];
window.__tableBench.then(done);
"""


def fill_bench_table(name, rows):
    """A table of `rows` rows: an integer key, a text, a numeric and a timestamptz."""
    psql(f"DROP TABLE IF EXISTS {name}; CREATE TABLE {name} (id int PRIMARY KEY, name text, amount numeric(12,2), "
         "created timestamptz);"
         f"INSERT INTO {name} SELECT g, 'customer ' || g, g * 1.25, timestamptz '2026-01-01' + g * interval '1 minute' "
         f"FROM generate_series(1, {rows}) g; ANALYZE {name};")


def settle(session):
    """Asks the window for the page's collection and waits until it has run (the window runs one in 5 s at most)."""
    answer = session.invoke("plugin:window|collect_garbage", {"label": "main"})
    due = answer["value"] if answer.get("ok") and isinstance(answer.get("value"), int) else 5000
    time.sleep(due / 1000 + 1)


def stream_table_pages(session, rows):
    """Tables open streamed, a page of `rows` rows; answers a new PostgreSQL connection."""
    session.call("settings_set", {"key": "open_table.streaming_enabled", "value": "true"})
    session.call("settings_set", {"key": "auto_limit.limit", "value": str(rows)})
    return session.create_connection("Bench PG", "postgresql", postgres_config())


def pss_text(mb, before="", after=""):
    return f"; PSS of both{before} {mb:.0f}{after}" if ARGS.pss else ""


class TableStreamBench(WorkspaceSession):
    processes = wq.QueryBench.processes

    def test_stream_into_the_table_view(self):
        self.driver.set_script_timeout(3600)
        rows = ARGS.rows
        if ARGS.fill:
            fill_bench_table("tsb_rows", rows)
        query = f'SELECT * FROM "public"."tsb_rows" LIMIT {rows} OFFSET 0'
        try:
            connection = stream_table_pages(self, rows)
            results = []
            print(f"\n{rows:,} rows, {ARGS.label}\nrun  first rows ms  painted ms  all rows ms  psql -At ms  ratio  longest frame gap ms  "
                  f"gaps > 50 ms  frames  longest gap after ms  peak MB program + web = sum (start; rise)[; PSS of both, sampled]  load", file=sys.stderr)
            for run in range(ARGS.runs):
                self.open_workspace(connection)
                client_ms = wq.psql_seconds(query) * 1000.0
                if ARGS.settle:
                    settle(self)
                procs = self.processes()
                before = {name: wq.status_kb(pid, "VmRSS") / 1024 for name, pid in procs.items()}
                for pid in procs.values():
                    wq.reset_peak(pid)
                self.driver.execute_async_script(WATCH, rows)
                with wq.PssPeak(procs, enabled=ARGS.pss) as pss:
                    self.open_table("tsb_rows")
                    result = self.driver.execute_async_script(AWAIT)
                peaks = {name: wq.status_kb(pid, "VmHWM") / 1024 for name, pid in procs.items()}
                result.update(pss=pss.peak_sum, pss_program=pss.peak["program"], pss_web=pss.peak["web process"])
                result.update(psql=client_ms, ratio=result["all"] / client_ms, program=peaks["program"],
                              web=peaks["web process"], peak=peaks["program"] + peaks["web process"],
                              before=before["program"] + before["web process"],
                              rise_program=peaks["program"] - before["program"],
                              rise_web=peaks["web process"] - before["web process"])
                results.append(result)
                print(f"{run + 1:>3}  {result['first']:>13.1f}  {result['painted']:>10.1f}  {result['all']:>11.1f}  "
                      f"{client_ms:>11.0f}  {result['ratio']:>5.2f}  {result['longest']:>20.1f}"
                      f"  {result['over50']:>12}  {result['frames']:>6}  {result['after']:>20.1f}  "
                      f"{result['program']:.0f} + {result['web']:.0f} = {result['peak']:.0f} (start "
                      f"{before['program']:.0f} + {before['web process']:.0f}; rise +{result['rise_program']:.0f} "
                      f"+{result['rise_web']:.0f}){pss_text(result['pss'])}  {os.getloadavg()[0]:.1f}",
                      file=sys.stderr)
            median = lambda runs, key: statistics.median(r[key] for r in runs)  # noqa: E731
            alone = []
            for run in range(ARGS.runs if ARGS.alone else 0):
                result = self.driver.execute_async_script(STREAM_ALONE, connection["id"], query, rows)
                self.assertEqual(result.get("count"), rows, result)
                alone.append(result)
            print(f"\n{rows:,} rows streamed into the table view ({ARGS.label}), medians of {len(results)} runs: "
                  f"first rows {median(results, 'first'):.1f} ms (painted {median(results, 'painted'):.1f} ms), all rows {median(results, 'all'):.1f} ms "
                  f"beside psql -At {median(results, 'psql'):.0f} ms ({median(results, 'ratio'):.2f}x, the median of the runs' ratios), "
                  f"peak program {median(results, 'program'):.0f} MB + web process {median(results, 'web'):.0f} MB = {median(results, 'peak'):.0f} MB "
                  f"(both {median(results, 'before'):.0f} MB at the run's start, the rise over it program "
                  f"+{median(results, 'rise_program'):.0f} MB, web process +{median(results, 'rise_web'):.0f} MB"
                  f"{pss_text(median(results, 'pss'), ' at most', ' MB, sampled')}), "
                  f"longest frame gap {median(results, 'longest'):.1f} ms, longest gap after {median(results, 'after'):.1f} ms; "
                  f"load {os.getloadavg()[0]:.1f}", file=sys.stderr)
            if alone:
                print(f"the same rows through the stream alone (counted, dropped): first rows {median(alone, 'first'):.1f} ms, "
                      f"all rows {median(alone, 'all'):.1f} ms, longest frame gap {median(alone, 'longest'):.1f} ms",
                      file=sys.stderr)
        finally:
            self.call("settings_set", {"key": "auto_limit.limit", "value": "500"})
            if ARGS.drop:
                psql("DROP TABLE IF EXISTS tsb_rows")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rows", type=int, default=1_000_000)
    # Kept between runs (filling 10,000,000 rows takes a while): --no-fill uses the table as it is.
    parser.add_argument("--no-fill", dest="fill", action="store_false")
    parser.add_argument("--keep-table", dest="drop", action="store_false")
    parser.add_argument("--alone", action="store_true", help="also the stream alone, without the view")
    parser.add_argument("--label", default="this build")
    parser.add_argument("--pss", action="store_true",
                        help="also the highest PSS of the program and its web process together, sampled every 50 ms "
                             "(the sampling slows the runs: read their times from runs without it)")
    parser.add_argument("--no-settle", dest="settle", action="store_false",
                        help="start each run without asking for the page's collection first")
    ARGS, rest = parser.parse_known_args()
    sys.argv = [sys.argv[0]] + rest
    workspace_driver.run_main()
