"""The object list of a 10,000-table database and the diagram of 200 tables, in
the real window, measured in the page.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 bench/schema_screens_bench.py --binary <build>/src/main/korvanest

Run by hand, not by ctest, against the PostgreSQL of scripts/test-servers.sh.
The bench makes two schemas of its own and drops them at the end:
- "bench_browser" with 10,000 tables: the list, open on public (the bench
  makes a table there), is switched to it in the schema picker, filtered as typed
  (one character per frame) and scrolled to its end; frame times rAF to rAF,
  the longest frame and how many exceeded 50 ms;
- "bench_diagram" with 200 tables and about 300 foreign keys: the diagram of
  that schema is opened (the frames until every box is drawn) and laid out in
  each layout; the time the layout took (read from the page) and the longest
  frame the page drew meanwhile.
The machine is shared and noisy: read the figures as a rough picture.

To compare builds, run the list part alone and keep its tables between runs:
KORVANEST_BENCH_PARTS=browser leaves the diagram out, KORVANEST_BENCH_KEEP=1
makes the tables only when they are missing and leaves them at the end.
"""

import os
import statistics
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "workspace"))

import workspace_driver  # noqa: E402
from workspace_driver import WorkspaceSession, lit, postgres_config, psql, wait_for  # noqa: E402

MAKE_BROWSER = """
DO $$ BEGIN FOR i IN 1..10000 LOOP
  EXECUTE format('CREATE TABLE bench_browser.%I (id int PRIMARY KEY, v text)', 'item_' || lpad(i::text, 5, '0'));
  IF i % 500 = 0 THEN COMMIT; END IF;
END LOOP; END $$;
"""

# 200 tables; table i references table i/2 (199 keys) and, for every second table, table i-1 (100 keys).
MAKE_DIAGRAM = """
CREATE SCHEMA bench_diagram;
DO $$ BEGIN FOR i IN 1..200 LOOP
  EXECUTE format('CREATE TABLE bench_diagram.t%s (id int PRIMARY KEY, parent int, sibling int, name text, at timestamp)', i);
  IF i > 1 THEN
    EXECUTE format('ALTER TABLE bench_diagram.t%s ADD FOREIGN KEY (parent) REFERENCES bench_diagram.t%s', i, i / 2);
  END IF;
  IF i > 1 AND i % 2 = 0 THEN
    EXECUTE format('ALTER TABLE bench_diagram.t%s ADD FOREIGN KEY (sibling) REFERENCES bench_diagram.t%s', i, i - 1);
  END IF;
END LOOP; END $$;
"""

# Table by table with a commit every 500: one transaction dropping 10,000 tables runs out of lock slots.
DROP_TABLES = """
DO $$ DECLARE r record; n int := 0; BEGIN
  FOR r IN SELECT schemaname, tablename FROM pg_tables WHERE schemaname IN ('bench_browser', 'bench_diagram') LOOP
    EXECUTE format('DROP TABLE IF EXISTS %I.%I CASCADE', r.schemaname, r.tablename);
    n := n + 1; IF n % 500 = 0 THEN COMMIT; END IF;
  END LOOP; END $$;
"""
DROP = "DROP SCHEMA IF EXISTS bench_browser CASCADE; DROP SCHEMA IF EXISTS bench_diagram CASCADE"
# A table of its own in public, so that the list opens on public and the 10,000 are picked in the picker,
# as a user does, whatever else the server holds.
PUBLIC = "CREATE TABLE IF NOT EXISTS public.bench_public (id int)"
DROP_PUBLIC = "DROP TABLE IF EXISTS public.bench_public"


PARTS = set((os.environ.get("KORVANEST_BENCH_PARTS") or "browser,diagram").split(","))
KEEP = os.environ.get("KORVANEST_BENCH_KEEP") == "1"


def count_tables(schema):
    # The bench's own schema names: nothing from outside reaches the statement.
    return int(psql(f"SELECT count(*) FROM pg_tables WHERE schemaname = '{schema}'")[0][0])


def drop_all():
    psql(DROP_TABLES)
    psql(DROP)
    psql(DROP_PUBLIC)

# Records rAF stamps until window.__benchStop is set; resolves with the frame times.
FRAMES_START = """
window.__benchStop = false;
window.__benchFrames = new Promise((resolve) => {
  const stamps = [];
  const tick = (t) => { stamps.push(t); if (window.__benchStop) resolve(stamps.slice(1).map((s, i) => s - stamps[i])); else requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
});
arguments[0](true);
"""

FRAMES_STOP = """
const done = arguments[0];
window.__benchStop = true;
window.__benchFrames.then(done);
"""

# Types the text into the filter one character per frame, as the input event a key makes.
TYPE_PER_FRAME = """
const [text, done] = arguments;
const input = document.querySelector('input[aria-label="Filter tables"]');
const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
let i = 0;
const step = () => {
  if (i >= text.length) { requestAnimationFrame(() => done(true)); return; }
  setter.call(input, text.slice(0, ++i));
  input.dispatchEvent(new Event('input', { bubbles: true }));
  requestAnimationFrame(step);
};
setter.call(input, ''); input.dispatchEvent(new Event('input', { bubbles: true }));
requestAnimationFrame(step);
"""

# Scrolls the list to its end, one step per frame; resolves with the last row drawn.
SCROLL_LIST = """
const [step, done] = arguments;
const list = document.querySelector('[data-testid="table-list"]');
list.scrollTop = 0;
const bottom = () => list.scrollHeight - list.clientHeight;
const tick = () => {
  if (list.scrollTop >= bottom()) {
    requestAnimationFrame(() => {
      const names = [...list.querySelectorAll('[data-testid="table-list-item"]')].map((e) => e.getAttribute('data-name'));
      done(names.sort().pop() ?? null);
    });
    return;
  }
  list.scrollTop = Math.min(bottom(), list.scrollTop + step);
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""


def listed(session):
    """How many rows the object list holds (its group headers included)."""
    lists = session.els("//*[@data-testid='table-list']")
    return int(lists[0].get_attribute("data-row-count")) if lists else -1


def summary(frames):
    if not frames:
        return "no frame drawn"
    return (f"{len(frames)} frames, median {statistics.median(frames):.1f} ms, longest {max(frames):.1f} ms, "
            f"over 50 ms: {sum(1 for f in frames if f > 50)}")


class SchemaScreensBench(WorkspaceSession):
    @classmethod
    def setUpClass(cls):
        browser = "browser" in PARTS
        if not (KEEP and count_tables("bench_browser") == (10000 if browser else 0) and count_tables("bench_diagram") == 200):
            drop_all()
            if browser:
                psql("CREATE SCHEMA bench_browser")
                psql(MAKE_BROWSER)
            psql(MAKE_DIAGRAM)
        psql(PUBLIC)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            if not KEEP:
                drop_all()

    def frames_during(self, work):
        self.driver.execute_async_script(FRAMES_START)
        work()
        return self.driver.execute_async_script(FRAMES_STOP)

    def test_browser_and_diagram(self):
        self.driver.set_script_timeout(300)
        connection = self.create_connection("PG bench", "postgresql", postgres_config())

        # The workspace page is loaded first: the frames are counted from the list being shown.
        self.open_workspace(connection)
        if "browser" in PARTS:
            self.browser()
        if "diagram" in PARTS:
            self.diagram()

    def browser(self):
        def open_list():
            self.show_schema("bench_browser")
            wait_for(lambda: listed(self) >= 10000, timeout=120, what="the 10,000 tables listed")
        opening = self.frames_during(open_list)
        print(f"\nopen the list of 10,000 tables: {summary(opening)}", file=sys.stderr)

        typing = self.frames_during(lambda: self.driver.execute_async_script(TYPE_PER_FRAME, "item_09"))
        wait_for(lambda: 1000 <= listed(self) <= 1002, what="1,000 matches")
        print(f"filter typed one character per frame: {summary(typing)}", file=sys.stderr)
        self.driver.execute_async_script(TYPE_PER_FRAME, "")
        wait_for(lambda: listed(self) >= 10000, what="all rows again")

        last = []
        scrolling = self.frames_during(lambda: last.append(self.driver.execute_async_script(SCROLL_LIST, 600)))
        print(f"scroll to the end, 600 px per frame: {summary(scrolling)}; last row drawn {last[0]}", file=sys.stderr)
        self.assertEqual(last[0], "item_10000")

    def diagram(self):
        # The diagram of the 200 tables: the 10,000 go first, so that "all tables" is about those 200.
        psql(DROP_TABLES.replace("'bench_browser', 'bench_diagram'", "'bench_browser'"))
        psql("DROP SCHEMA IF EXISTS bench_browser CASCADE")
        self.click(self.tid("connection-refresh"), what="Refresh")
        # The list is read again from a catalog that has just lost 10,000 tables, which can take long on a
        # busy server: the schema is picked in the list that comes back, not in the one still shown.
        wait_for(lambda: listed(self) < 10000 and not self.els(self.tid("connection-refresh") + "//*[contains(@class,'animate-spin')]"),
                 timeout=300, what="the list read again without the 10,000 tables")
        self.show_schema("bench_diagram")
        self.driver.execute_async_script(TYPE_PER_FRAME, "")
        try:
            wait_for(lambda: 200 <= listed(self) <= 202, timeout=60, what="200 tables")
        except AssertionError:
            print(f"the list holds {listed(self)} rows; schemas offered: "
                  f"{[o.get_attribute('value') for o in self.els(self.tid('schema-select') + '//option')]}", file=sys.stderr)
            raise
        diagram = "//*[@data-testid='schema-diagram'][not(ancestor::*[contains(@class,'hidden')])]"
        drawn = "return document.querySelectorAll('[data-testid=\"diagram-node\"]').length;"

        def open_diagram():
            self.click(self.tid("open-diagram"), what="View diagram (all tables)")
            wait_for(lambda: self.els(diagram + "[@data-status='ready']"), timeout=120, what="the diagram")
            count = int(self.wait_visible(diagram).get_attribute("data-node-count"))
            wait_for(lambda: self.driver.execute_script(drawn) >= count, timeout=120, what="every box drawn")
        opening = self.frames_during(open_diagram)
        nodes = int(self.wait_visible(diagram).get_attribute("data-node-count"))
        edges = int(self.wait_visible(diagram).get_attribute("data-edge-count"))
        print(f"diagram: {nodes} boxes, {edges} lines; opening it: {summary(opening)}", file=sys.stderr)
        for label, layout in (("Left-right", "left-right"), ("Snowflake", "snowflake"), ("Compact", "compact")):
            def arrange():
                self.click(diagram + "//*[@data-testid='diagram-layout']", what="Auto-arrange layout")
                self.click(f"//*[@role='menuitem'][starts-with(normalize-space(), {lit(label)})]", what=label)
                wait_for(lambda: self.els(diagram + f"[@data-layout='{layout}']"), timeout=120, what=label)
            frames = self.frames_during(arrange)
            took = float(self.wait_visible(diagram).get_attribute("data-layout-ms"))
            thread = self.wait_visible(diagram).get_attribute("data-layout-thread")
            print(f"layout {label:<10} {took:8.1f} ms in the {thread}; frames meanwhile: {summary(frames)}", file=sys.stderr)


if __name__ == "__main__":
    workspace_driver.run_main()
