"""A streamed query result through the real window, against the real PostgreSQL
of scripts/test-servers.sh: many batches in order with values exactly as the
server has them, a page that stalls holding the stream back, a cancel and a
dropped channel in the middle, and an error after the rows before it.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 stream_test.py --binary <korvanest>
"""

import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "window"))

import workspace_driver  # noqa: E402
from window_test import AWKWARD_TEXTS, program_pids  # noqa: E402
from workspace_driver import WorkspaceSession, postgres_config, psql, wait_for  # noqa: E402

def sql_literal(text):
    return "'" + text.replace("'", "''") + "'"


FIXTURE_SQL = (
    "DROP TABLE IF EXISTS st_texts; CREATE TABLE st_texts (id int PRIMARY KEY, body text);"
    "INSERT INTO st_texts VALUES " + ",".join(f"({i}, {sql_literal(t)})" for i, t in enumerate(AWKWARD_TEXTS)) + ";"
)

# Rows of awkward texts and JSON values; a few pages hold a "__proto__" key
# or text, or a value nested deeper than the window puts in as a value, and
# reach the page by its other road.
LONG_ROWS = 60_000
LONG_SELECT = (
    "SELECT g, CASE WHEN g % 15013 = 0 THEN '__proto__' WHEN g % 15017 = 0 THEN '\\u005f_proto__' "
    "ELSE t.body END AS body, "
    "CASE WHEN g % 9973 = 0 THEN jsonb_build_object('__proto__', jsonb_build_object('p', g), 'g', g) "
    "WHEN g % 10007 = 0 THEN (repeat('[', 70) || g || repeat(']', 70))::jsonb "
    "ELSE jsonb_build_object('g', g, 'body', t.body) END AS j "
    f"FROM generate_series(1, {LONG_ROWS}) g JOIN st_texts t ON t.id = g % {len(AWKWARD_TEXTS)}"
)

# Streams a statement; answers with every message's type, each row as
# JSON.stringify writes it, the row keys, the shapes of the rows messages
# (their keys in order, the row keys' types) and how many evaluations brought
# them.
STREAM_ALL = """
const [connectionId, query, queryId, done] = arguments;
const k = window.__KORVANEST__;
const kinds = [], rows = [], keys = [], shapes = new Set();
let evaluations = 0, open = false, last = null;
const channel = new k.Channel((m) => {
  if (!open) { open = true; evaluations++; queueMicrotask(() => { open = false; }); }
  kinds.push(m.type);
  last = m;
  if (m.type === 'rows') {
    for (const row of m.data.rows) rows.push(JSON.stringify(row));
    for (const key of m.data.rowKeys) keys.push(key);
    shapes.add(Object.keys(m).join() + ' ' + Object.keys(m.data).join() + ' ' +
               Array.isArray(m.data.rowKeys) + ' ' + [...new Set(m.data.rowKeys.map((key) => typeof key))].join());
  }
  if (m.type === 'done' || m.type === 'error') {
    channel.close();
    done({ kinds, rows, keys, shapes: [...shapes], evaluations, last });
  }
});
k.invoke('db_queries_execute_stream', { connectionId, query, onEvent: channel,
    options: { queryId, autoLimit: { mode: 'disabled' }, saveToHistory: false, userAuthored: false } })
  .catch((error) => done({ failed: error }));
"""

# Starts a stream whose page stalls on its first rows for `stall` ms, then
# counts the rows and checks their order; window.__slow says how it went.
STREAM_SLOW = """
const [connectionId, query, queryId, stall] = arguments;
const k = window.__KORVANEST__;
const state = window.__slow = { rows: 0, outOfOrder: 0, kinds: [], finished: false };
let stalled = false;
const channel = new k.Channel((m) => {
  state.kinds.push(m.type);
  if (m.type === 'rows') {
    if (!stalled) {
      stalled = true;
      const until = performance.now() + stall;
      while (performance.now() < until) {}
    }
    for (const row of m.data.rows) {
      state.rows++;
      if (row[0] !== state.rows || row[1].length !== 2048) state.outOfOrder++;
    }
  }
  if (m.type === 'done' || m.type === 'error') { state.finished = true; channel.close(); }
});
k.invoke('db_queries_execute_stream', { connectionId, query, onEvent: channel,
    options: { queryId, autoLimit: { mode: 'disabled' }, saveToHistory: false, userAuthored: false } })
  .catch((error) => { state.failed = error; state.finished = true; });
return true;
"""

# Streams until `after` rows have come, then cancels the query or drops the
# channel; answers with what came, the command's answer, and what came after.
STREAM_STOPPED = """
const [connectionId, query, queryId, after, how, done] = arguments;
const k = window.__KORVANEST__;
const kinds = [];
let rows = 0, inOrder = true, stopped = false, last = null, answered = false, answer;
const finish = () => setTimeout(() => done({ kinds, rows, inOrder, last, answer }), 500);
const channel = new k.Channel((m) => {
  kinds.push(m.type);
  last = m;
  if (m.type === 'rows') {
    for (const row of m.data.rows) { rows++; if (row[0] !== rows) inOrder = false; }
    if (!stopped && rows >= after) {
      stopped = true;
      if (how === 'cancel') k.invoke('db_queries_cancel', { queryId });
      else channel.close();
    }
  }
});
k.invoke('db_queries_execute_stream', { connectionId, query, onEvent: channel,
    options: { queryId, autoLimit: { mode: 'disabled' }, saveToHistory: false, userAuthored: false } })
  .then((value) => { answer = { ok: true, value }; finish(); }, (error) => { answer = { ok: false, error }; finish(); });
"""


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def running(marker):
    return int(psql("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() "
                    f"AND position({sql_literal(marker)} in query) > 0", single=True))


class StreamThroughTheWindow(WorkspaceSession):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        psql(FIXTURE_SQL)

    def setUp(self):
        if not hasattr(type(self), "connection"):
            connection = self.create_connection("Stream PG", "postgresql", postgres_config())
            self.call("connections_connect", {"id": connection["id"]})
            type(self).record = connection
            type(self).connection = connection["id"]
        self.driver.set_script_timeout(300)

    def test_a_long_stream_arrives_whole_in_order_with_the_servers_values(self):
        answer = self.driver.execute_async_script(STREAM_ALL, self.connection, f"{LONG_SELECT} ORDER BY g LIMIT {LONG_ROWS}",
                                                  "st-long")
        self.assertNotIn("failed", answer, answer.get("failed"))
        kinds = answer["kinds"]
        self.assertEqual(kinds[0], "meta")
        self.assertEqual(kinds[-1], "done", answer["last"])
        self.assertEqual(set(kinds[1:-1]), {"rows"})
        self.assertEqual(answer["last"]["data"]["totalStreamed"], LONG_ROWS)
        self.assertGreater(answer["evaluations"], 2, "the stream should take several batches")
        # The server's own JSON of each row is the reference.
        expected = [line[0] for line in psql(
            f"SELECT json_build_array(g, body, j)::text FROM ({LONG_SELECT}) s ORDER BY g")]
        got = answer["rows"]
        self.assertEqual(len(got), LONG_ROWS)
        wrong = next((i for i, (a, b) in enumerate(zip(got, expected)) if json.loads(a) != json.loads(b)), None)
        self.assertIsNone(wrong, wrong is not None and f"row {wrong}: {got[wrong]} against {expected[wrong]}")
        self.assertTrue(any('"__proto__"' in row for row in got))
        # Each row's key, its position, as a text in the message as the sink wrote it.
        self.assertEqual(answer["shapes"], ["type,data rows,rowKeys true string"])
        self.assertEqual(answer["keys"], [str(i) for i in range(LONG_ROWS)])

    def test_a_stalled_page_holds_the_stream_and_the_server_back(self):
        rows = 100_000
        marker = "st_slow_marker"
        sql = f"SELECT g AS {marker}, repeat(md5(g::text), 64) FROM generate_series(1, {rows}) g LIMIT {rows}"
        (program,) = program_pids(self.data_home)
        before = rss_kb(program)
        peak = [before]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], rss_kb(program))
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            self.driver.execute_script(STREAM_SLOW, self.connection, sql, "st-slow", 6000)
            # While the page is stalled the query waits on the server, unfinished.
            time.sleep(4)
            self.assertEqual(running(marker), 1, "the server should still be sending the rows")
            state = wait_for(lambda: self.driver.execute_script("return window.__slow.finished && window.__slow"),
                             timeout=300, what="the stream to end")
        finally:
            sampling.set()
            sampler.join()
        self.assertNotIn("failed", state, state.get("failed"))
        self.assertEqual(state["kinds"][-1], "done")
        self.assertEqual(state["rows"], rows)
        self.assertEqual(state["outOfOrder"], 0)
        # The whole result is over 200 MB of text: the program held a small part of it.
        self.assertLess((peak[0] - before) / 1024, 120, f"the program grew from {before} to {peak[0]} kB")

    def test_a_cancel_in_the_middle_ends_with_the_cancel_after_the_rows_before_it(self):
        marker = "st_cancel_marker"
        sql = f"SELECT g AS {marker}, md5(g::text) FROM generate_series(1, 20000000) g LIMIT 20000000"
        answer = self.driver.execute_async_script(STREAM_STOPPED, self.connection, sql, "st-cancel", 20_000, "cancel")
        kinds = answer["kinds"]
        self.assertEqual(kinds[0], "meta")
        self.assertEqual(kinds[-1], "error")
        self.assertEqual(set(kinds[1:-1]), {"rows"})
        self.assertEqual(answer["last"]["data"], {"code": "QUERY_002", "message": "[QUERY_002] Query was cancelled"})
        self.assertTrue(answer["inOrder"])
        self.assertGreaterEqual(answer["rows"], 20_000)
        self.assertEqual(answer["answer"], {"ok": True, "value": None})
        wait_for(lambda: running(marker) == 0, what="the query to end on the server")
        self.assertEqual(self.call("db_queries_list_active", {}), [])

    def test_dropping_the_channel_stops_the_query(self):
        marker = "st_dropped_marker"
        sql = f"SELECT g AS {marker}, md5(g::text) FROM generate_series(1, 20000000) g LIMIT 20000000"
        answer = self.driver.execute_async_script(STREAM_STOPPED, self.connection, sql, "st-dropped", 5_000, "drop")
        self.assertEqual(answer["answer"], {"ok": True, "value": None})
        self.assertTrue(answer["inOrder"])
        wait_for(lambda: running(marker) == 0, what="the query to end on the server")
        self.assertEqual(self.call("db_queries_list_active", {}), [])

    def test_an_error_part_way_comes_after_the_rows_before_it(self):
        sql = "SELECT g, 1 / (g - 30000) FROM generate_series(1, 60000) g LIMIT 60000"
        answer = self.driver.execute_async_script(STREAM_ALL, self.connection, sql, "st-error")
        kinds = answer["kinds"]
        self.assertEqual(kinds[0], "meta")
        self.assertEqual(kinds[-1], "error")
        self.assertEqual(set(kinds[1:-1]), {"rows"})
        self.assertIn("division by zero", answer["last"]["data"]["message"])
        rows = [json.loads(r) for r in answer["rows"]]
        self.assertGreater(len(rows), 0)
        self.assertLess(len(rows), 30_000)
        self.assertEqual([r[0] for r in rows], list(range(1, len(rows) + 1)))

    def open_recorded(self, table):
        """Opens the table's view, noting whether a page of it ever streamed in."""
        self.open_workspace(self.record)
        self.driver.execute_script(WATCH_STREAMING)
        return self.open_table(table)

    def open_size_menu(self, pager):
        """The page size menu; a press landing while the bar is drawn anew is pressed again."""
        menu = pager + "//*[@data-testid='pager-size-menu']"
        for attempt in range(3):
            self.click(pager + "//*[@data-testid='pager-range']", what="the page size menu")
            try:
                return self.wait_visible(menu, what="the page size menu", timeout=5 if attempt < 2 else 20)
            except AssertionError:
                if attempt == 2:
                    raise

    def streamed(self):
        return self.driver.execute_script("return window.__streamed")

    def test_t_the_table_view_streams_its_page_when_streaming_is_on(self):
        psql(TABLE_SQL)
        self.addCleanup(lambda: self.call("settings_set", {"key": "open_table.streaming_enabled", "value": "true"}))
        self.call("settings_set", {"key": "open_table.streaming_enabled", "value": "true"})
        view = self.open_recorded("st_rows")
        self.wait_rows(view, 500)
        pager = self.pager(view)
        # The page size menu and the next page.
        self.open_size_menu(pager)
        self.click(pager + "//*[@data-testid='pager-size-1000']", what="1,000 rows a page")
        self.wait_rows(view, 1000)
        self.click(pager + "//*[@data-testid='pager-next']", what="Next page")
        self.wait_cell(view, 0, "id", "1001")
        self.assertEqual(self.wait_visible(pager).get_attribute("data-page"), "2")
        self.open_size_menu(pager)
        field = self.wait_visible(pager + "//input[@aria-label='Limit page size to']")
        field.clear()
        field.send_keys(str(TABLE_ROWS))
        self.click(pager + "//button[normalize-space()='Set']", what="Set")
        self.wait_rows(view, TABLE_ROWS)
        self.assertTrue(self.streamed())
        # The end of the page, scrolled to: its last row, the big integer in its document exact.
        self.driver.execute_script(
            "const v = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;"
            "v.scrollTop = v.scrollHeight;", view + "//*[@data-testid='data-grid-viewport']")
        self.wait_cell(view, TABLE_ROWS - 1, "id", str(TABLE_ROWS))
        self.assertEqual(self.cell_text(view, TABLE_ROWS - 1, "big"), "9007199254740993")
        self.assertEqual(self.cell_text(view, TABLE_ROWS - 1, "doc"), '{"n": 9007199254740993}')

        # A page larger than the table (the automatic limit past its rows): the room kept
        # below the rows while they stream in is gone once they are all there.
        self.addCleanup(lambda: self.call("settings_set", {"key": "auto_limit.limit", "value": "500"}))
        self.call("settings_set", {"key": "auto_limit.limit", "value": str(2 * TABLE_ROWS)})
        view = self.open_recorded("st_rows")
        self.wait_rows(view, TABLE_ROWS)
        viewport = view + "//*[@data-testid='data-grid-viewport']"
        heights = []
        wait_for(lambda: heights.append(self.driver.execute_script(SCROLLED_HEIGHT, view, viewport)) or heights[-1] is not None,
                 what="the stream's end")
        self.assertTrue(self.streamed())
        self.assertEqual(heights[-1], (TABLE_ROWS + 1) * 24, "the header and the rows, no more")
        self.call("settings_set", {"key": "auto_limit.limit", "value": "500"})

        # Off: the page is read in one answer, as before.
        self.call("settings_set", {"key": "open_table.streaming_enabled", "value": "false"})
        view = self.open_recorded("st_rows")
        self.wait_rows(view, 500)
        self.assertFalse(self.streamed())


# The viewport's scrolled height once the view is no longer streaming (null while it is).
SCROLLED_HEIGHT = """
const at = (xpath) => document.evaluate(xpath, document, null, 9, null).singleNodeValue;
const view = at(arguments[0]);
return view && !view.hasAttribute('data-streaming') ? at(arguments[1]).scrollHeight : null;
"""

# window.__streamed: whether a table view ever said its page was streaming in.
WATCH_STREAMING = """
window.__streamed = false;
new MutationObserver((records) => {
  if (records.some((r) => r.oldValue === 'true' || r.target.getAttribute('data-streaming') === 'true')) window.__streamed = true;
}).observe(document.body, { subtree: true, attributes: true, attributeOldValue: true, attributeFilter: ['data-streaming'] });
"""

TABLE_ROWS = 10_000
TABLE_SQL = (
    "DROP TABLE IF EXISTS st_rows; CREATE TABLE st_rows (id int PRIMARY KEY, body text, big int8, doc jsonb);"
    f"INSERT INTO st_rows SELECT g, 'row ' || g, 9007199254740983 + g / 1000, jsonb_build_object('n', 9007199254740983 + g / 1000) "
    f"FROM generate_series(1, {TABLE_ROWS}) g;"
)


if __name__ == "__main__":
    workspace_driver.run_main()
