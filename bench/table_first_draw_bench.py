"""What the table view's first drawing of rows costs the page, split into its
steps, in the real window.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 bench/table_first_draw_bench.py --binary <release build>/src/main/korvanest \
      [--runs 7] [--rows N] [--css 'extra CSS for the page']

Run by hand, not by ctest, against the PostgreSQL of scripts/test-servers.sh,
with "Stream results progressively" on. Each run opens the table in a freshly
loaded page; when the grid first holds rows (the view's script for them has
run) it forces the style of one cell, then the layout of the page, and reports
from the double-click:
- script: until the grid holds rows;
- style: the forced style recalculation of the new rows;
- layout: the forced layout after it;
- to frame: from there to the next animation frame;
- frame: that frame to the next one (its paint, and the next batch of rows).
--css adds a style sheet to the page before the table opens, so that one rule
can be overridden and its share measured without a new build. The page's
clock has a resolution of 1 ms and the machine is shared: compare medians of
runs taken alternately in one sitting.
"""

import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "workspace"))

import workspace_driver  # noqa: E402
from workspace_driver import WorkspaceSession, psql  # noqa: E402

sys.path.insert(0, HERE)
from table_stream_bench import fill_bench_table, stream_table_pages  # noqa: E402

WATCH = """
const done = arguments[0];
const state = { start: null };
window.__firstDraw = new Promise((resolve) => {
  document.addEventListener('dblclick', () => { if (state.start === null) state.start = performance.now(); }, true);
  const observer = new MutationObserver(() => {
    const grid = document.querySelector('[data-testid="table-view"][data-table="tfd_rows"] [data-testid="data-grid"]');
    if (!grid || !(Number(grid.getAttribute('data-row-count')) > 0)) return;
    observer.disconnect();
    const rows = performance.now();
    const cell = grid.querySelector('[data-testid="grid-cell"]');
    getComputedStyle(cell).color;
    const styled = performance.now();
    document.body.getBoundingClientRect();
    cell.getBoundingClientRect();
    const laidOut = performance.now();
    requestAnimationFrame((a) => requestAnimationFrame((b) => resolve({
      script: rows - state.start, style: styled - rows, layout: laidOut - styled, toFrame: a - laidOut,
      frame: b - a, elements: grid.querySelectorAll('*').length })));
  });
  observer.observe(document.body, { attributes: true, subtree: true, attributeFilter: ['data-row-count'], childList: true });
});
done(true);
"""

ADD_CSS = "const s = document.createElement('style'); s.textContent = arguments[0]; document.head.appendChild(s);"

KEYS = ("script", "style", "layout", "toFrame", "frame")


class TableFirstDrawBench(WorkspaceSession):
    def test_first_draw_of_the_table_view(self):
        self.driver.set_script_timeout(600)
        rows = ARGS.rows
        fill_bench_table("tfd_rows", rows)
        try:
            connection = stream_table_pages(self, rows)
            results = []
            print("\nrun  script ms  style ms  layout ms  to frame ms  frame ms  grid elements", file=sys.stderr)
            for run in range(ARGS.runs):
                self.open_workspace(connection)
                self.driver.execute_async_script(WATCH)
                if ARGS.css:
                    self.driver.execute_script(ADD_CSS, ARGS.css)
                self.open_table("tfd_rows")
                r = self.driver.execute_async_script("window.__firstDraw.then(arguments[0]);")
                results.append(r)
                print(f"{run + 1:>3}  {r['script']:>9.1f}  {r['style']:>8.1f}  {r['layout']:>9.1f}  {r['toFrame']:>11.1f}"
                      f"  {r['frame']:>8.1f}  {r['elements']:>13}", file=sys.stderr)
            medians = ", ".join(f"{k} {statistics.median(r[k] for r in results):.1f} ms" for k in KEYS)
            print(f"\nmedians of {len(results)} runs{' with --css' if ARGS.css else ''}: {medians}", file=sys.stderr)
        finally:
            self.call("settings_set", {"key": "auto_limit.limit", "value": "500"})
            psql("DROP TABLE IF EXISTS tfd_rows")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--css", default="")
    ARGS, rest = parser.parse_known_args()
    sys.argv = [sys.argv[0]] + rest
    workspace_driver.run_main()
