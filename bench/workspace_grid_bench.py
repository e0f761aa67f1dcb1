"""The results grid of the query tab in the real window, measured in the page.

  xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 bench/workspace_grid_bench.py \
      --binary <build>/src/main/korvanest [--runs 5] [--step 480] [--scroll-in-frame]

Run by hand, not by ctest. Uses a new user's sample SQLite database, so no
server is needed. Reports, with the Performance API through WebKitWebDriver:
- answer to first paint: from the page's mark "korvanest:query-page-answer"
  (set the moment a page's answer is in the page) to the first frame that shows
  the grid holding the rows, for 500 and 10,000 rows;
- scrolling the 10,000-row grid from top to bottom, one step per frame: the
  frame times (rAF to rAF), the longest frame, how many exceeded 50 ms and how
  many were drawn with rows missing (see SCROLL for --scroll-in-frame).
The machine is shared and noisy: read the figures as a rough picture.
"""

import os
import statistics
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "workspace"))

import workspace_driver  # noqa: E402
from workspace_driver import WorkspaceSession, wait_for  # noqa: E402

QUERY = (
    "SELECT {run} AS run, oi.order_id, oi.line_no, b.title, c.email, oi.quantity, oi.unit_price, o.status, o.ordered_at "
    "FROM order_items oi JOIN books b ON b.id = oi.book_id JOIN orders o ON o.id = oi.order_id "
    "JOIN customers c ON c.id = o.customer_id ORDER BY oi.order_id, oi.line_no"
)

# Resolves with the times (ms) from the answer mark to the first frame whose DOM holds
# the new result (`rows` rows, the run's number in its first cell): "frame" is the rAF
# callback of that frame, "painted" a task posted from it (runs once the frame is out).
WATCH_FIRST_PAINT = """
const [rows, run, done] = arguments;
performance.clearMarks('korvanest:query-page-answer');
const active = () => [...document.querySelectorAll('[data-testid="query-tab"]')].find((t) => t.offsetParent !== null);
const ready = () => {
  const grid = active()?.querySelector('[data-testid="data-grid"]');
  if (!grid || grid.getAttribute('data-row-count') !== String(rows)) return false;
  const first = grid.querySelector('[data-testid="grid-cell"][data-row-index="0"][data-col-field="run"]');
  return !!first && first.textContent.trim() === String(run)
    && performance.getEntriesByName('korvanest:query-page-answer').length > 0;
};
window.__gridBench = new Promise((resolve) => {
  const observer = new MutationObserver(() => {
    if (!ready()) return;
    observer.disconnect();
    requestAnimationFrame((frameTime) => {
      const frame = performance.now();
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        const painted = performance.now();
        const marks = performance.getEntriesByName('korvanest:query-page-answer');
        const answer = marks.length ? marks[marks.length - 1].startTime : NaN;
        resolve({ frame: frame - answer, painted: painted - answer, rows: marks.length ? marks[marks.length - 1].detail.rows : -1 });
      };
      channel.port2.postMessage(0);
    });
  });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true,
                                    attributeFilter: ['data-row-count'] });
});
done(true);
"""

AWAIT_FIRST_PAINT = """
const done = arguments[0];
window.__gridBench.then(done);
"""

# Scrolls the active grid from top to bottom by `step` pixels per frame, recording rAF times.
# By default each step is made by a task posted from the frame, as input comes in between
# frames: the grid sees the scroll event before the next frame is drawn, so each frame
# drawn holds the rows it shows. With `inFrame` the step is made inside the rAF callback;
# its scroll event then comes a frame late and every frame is drawn with the rows of the
# step before (the figures of that mode are of frames partly empty). `gaps` counts the
# frames drawn with rows missing at the top or bottom of the view.
SCROLL = """
const [step, inFrame, done] = arguments;
const tab = [...document.querySelectorAll('[data-testid="query-tab"]')].find((t) => t.offsetParent !== null);
const viewport = tab.querySelector('[data-testid="data-grid-viewport"]');
viewport.scrollTop = 0;
const stamps = [];
const longTasks = [];
let gaps = 0;
let observer = null;
try {
  observer = new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((e) => e.duration)));
  observer.observe({ entryTypes: ['longtask'] });
} catch (e) { observer = null; }
// The page's own work for a step: from the scroll event to the end of the updates it
// queued (the grid's handler runs first; its updates are microtasks queued before ours).
const scripts = [];
viewport.addEventListener('scroll', () => {
  const start = performance.now();
  queueMicrotask(() => scripts.push(performance.now() - start));
});
const channel = new MessageChannel();
const bottom = () => viewport.scrollHeight - viewport.clientHeight;
const scrollOn = () => { viewport.scrollTop = Math.min(bottom(), viewport.scrollTop + step); };
channel.port1.onmessage = scrollOn;
// Whether the rows in the page cover the view below the header, as this frame draws it.
function covered() {
  const view = viewport.getBoundingClientRect();
  const header = viewport.querySelector('[data-testid="grid-header-cell"]');
  const top = header ? header.getBoundingClientRect().bottom : view.top;
  const end = view.top + viewport.clientHeight;
  let first = Infinity, last = -Infinity;
  for (const row of viewport.querySelectorAll('[data-testid="grid-row"]')) {
    const r = row.getBoundingClientRect();
    first = Math.min(first, r.top);
    last = Math.max(last, r.bottom);
  }
  return first <= top + 0.5 && last >= end - 0.5;
}
function tick(t) {
  stamps.push(t);
  if (viewport.scrollTop >= bottom()) {
    // One more frame to draw the last rows.
    requestAnimationFrame((last) => {
      stamps.push(last);
      if (observer) observer.disconnect();
      const frames = stamps.slice(1).map((s, i) => s - stamps[i]);
      const lastRow = tab.querySelectorAll('[data-testid="grid-row"]');
      const shown = [...lastRow].map((r) => Number(r.getAttribute('data-row-index')));
      done({ frames, gaps, scripts, longTasks: observer ? longTasks : null, lastShown: Math.max(...shown), scrollHeight: viewport.scrollHeight });
    });
    return;
  }
  if (inFrame) scrollOn();
  else channel.port2.postMessage(0);
  if (stamps.length > 1 && !covered()) gaps++;
  requestAnimationFrame(tick);
}
requestAnimationFrame(tick);
"""


def set_page_size(session, size):
    pager = session.pager(session.ACTIVE_QUERY)
    session.click(pager + "//*[@data-testid='pager-range']", what="the page size menu")
    field = session.wait_visible(pager + "//input[@aria-label='Limit page size to']")
    field.clear()
    field.send_keys(str(size))
    session.click(pager + "//button[normalize-space()='Set']", what="Set")
    wait_for(lambda: session.wait_visible(pager).get_attribute("data-page-size") == str(size), what=f"size {size}")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


class GridBench(WorkspaceSession):
    def run_measured(self, rows, run):
        # A different literal per run, so that each answer changes what the grid shows.
        self.type_query(QUERY.format(run=run))
        self.driver.execute_async_script(WATCH_FIRST_PAINT, rows, run)
        self.run_query()
        result = self.driver.execute_async_script(AWAIT_FIRST_PAINT)
        self.assertEqual(result["rows"], rows)
        return result

    def test_grid(self):
        self.driver.set_script_timeout(300)
        path = self.call("connections_ensure_sample_db")
        connection = self.create_connection("Sample", "sqlite", {"type": "sqlite", "filePath": path,
                                                                 "mode": "readwrite", "foreignKeys": True})
        self.open_workspace(connection)
        print(f"\nrows  run  answer→frame ms  answer→painted ms", file=sys.stderr)
        summary = {}
        for rows in (500, 10000):
            self.new_query_tab()
            self.type_query(QUERY.format(run=0))
            if rows > 500:
                # The page size is the tab's (500 at first): a first run lets the pager set it.
                self.run_query()
                wait_for(lambda: self.grid_row_count(self.ACTIVE_QUERY) == 500, timeout=60, what="the first page")
                set_page_size(self, rows)
                wait_for(lambda: self.grid_row_count(self.ACTIVE_QUERY) == rows, timeout=60, what=f"{rows} rows")
            # A warm-up run, then the measured ones.
            self.run_measured(rows, 1)
            painted = []
            for run in range(ARGS_RUNS):
                result = self.run_measured(rows, run + 2)
                painted.append(result["painted"])
                print(f"{rows:>5}  {run + 1:>3}  {result['frame']:>14.1f}  {result['painted']:>16.1f}", file=sys.stderr)
            summary[rows] = painted

        scroll = self.driver.execute_async_script(SCROLL, ARGS_STEP, ARGS_IN_FRAME)
        frames = scroll["frames"]
        print("", file=sys.stderr)
        for rows, painted in summary.items():
            print(f"answer → first paint, {rows:>6,} rows: median {statistics.median(painted):7.1f} ms, "
                  f"max {max(painted):7.1f} ms ({len(painted)} runs)", file=sys.stderr)
        print(f"scroll 10,000 rows top to bottom, {ARGS_STEP} px per frame: {len(frames)} frames, "
              f"median {statistics.median(frames):.1f} ms, p95 {percentile(frames, 95):.1f} ms, "
              f"longest {max(frames):.1f} ms, over 50 ms: {sum(1 for f in frames if f > 50)}; "
              f"frames drawn with rows missing: {scroll['gaps']}; last row drawn {scroll['lastShown'] + 1:,}"
              + (" (steps made inside the frame)" if ARGS_IN_FRAME else ""), file=sys.stderr)
        print(f"scroll events: {len(scroll['scripts'])}, the page's work for each: "
              f"median {statistics.median(scroll['scripts']):.1f} ms, longest {max(scroll['scripts']):.1f} ms",
              file=sys.stderr)
        if scroll["longTasks"] is not None:
            print(f"long tasks: {len(scroll['longTasks'])}"
                  + (f", longest {max(scroll['longTasks']):.1f} ms" if scroll["longTasks"] else ""), file=sys.stderr)
        else:
            print("long tasks: not reported by this engine", file=sys.stderr)
        self.assertEqual(scroll["lastShown"] + 1, 10000)


ARGS_RUNS = 5
ARGS_STEP = 480
ARGS_IN_FRAME = False

if __name__ == "__main__":
    for flag, name in (("--runs", "ARGS_RUNS"), ("--step", "ARGS_STEP")):
        if flag in sys.argv:
            i = sys.argv.index(flag)
            globals()[name] = int(sys.argv[i + 1])
            del sys.argv[i:i + 2]
    if "--scroll-in-frame" in sys.argv:
        ARGS_IN_FRAME = True
        sys.argv.remove("--scroll-in-frame")
    workspace_driver.run_main()
