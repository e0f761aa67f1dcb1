"""The connection workspace on the real program, in the real window under Xvfb,
against the real PostgreSQL of scripts/test-servers.sh and a new user's sample
SQLite database.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 workspace_test.py --binary <korvanest>

A connection is made through the bridge (that is set-up, not what is tested);
everything after it is done the way a user does it: double-clicks, clicks and
typing. What the server holds afterwards is read with psql (or sqlite3).
"""

import os
from unittest import mock
import shutil
import sqlite3
import tempfile

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

import workspace_driver
import window_test  # noqa: E402  (on the path once workspace_driver is imported)
from workspace_driver import WorkspaceSession, lit, mariadb, mariadb_config, pg_server, postgres_config, psql, wait_for

FIXTURE_SQL = """
DROP TABLE IF EXISTS ws_items, ws_nokey, ws_nulls, ws_typed, ws_checked, ws_multi, ws_seq, ws_seq_child, ws_paste CASCADE;
CREATE TABLE ws_multi (id uuid PRIMARY KEY, a text, b integer, c text);
INSERT INTO ws_multi VALUES ('00000000-0000-4000-8000-000000000001', 'a1', 1, 'c1'),
  ('00000000-0000-4000-8000-000000000002', 'a2', 2, 'c2'), ('00000000-0000-4000-8000-000000000003', 'a3', 3, 'c3');
CREATE TABLE ws_paste (id integer PRIMARY KEY, a text, b text, c text);
INSERT INTO ws_paste VALUES (1, 'NULL', E'two\nlines', 'c1'), (2, NULL, E'tab\there', 'c2'), (3, 'a3', 'b3', 'c3'),
  (4, 'a4', 'b4', 'c4');
CREATE TABLE ws_seq (id serial PRIMARY KEY, v text);
INSERT INTO ws_seq (v) VALUES ('x'), ('y'), ('z');
CREATE TABLE ws_seq_child (id int PRIMARY KEY, seq_id int REFERENCES ws_seq (id));
INSERT INTO ws_seq_child VALUES (1, 1);
CREATE TABLE ws_checked (id integer PRIMARY KEY, qty integer NOT NULL CHECK (qty >= 0));
INSERT INTO ws_checked SELECT g, g FROM generate_series(1, 5) AS g;
CREATE TABLE ws_items (id integer PRIMARY KEY, name text NOT NULL, qty integer NOT NULL, note text);
INSERT INTO ws_items SELECT g, 'item-' || lpad(g::text, 4, '0'), (g * 7919) % 1000, NULL
  FROM generate_series(1, 1200) AS g;
CREATE TABLE ws_nokey (a integer, b text);
INSERT INTO ws_nokey VALUES (1, 'one'), (1, 'one'), (2, 'two');
CREATE TABLE ws_nulls (id serial PRIMARY KEY, label text, extra text);
INSERT INTO ws_nulls (label, extra) VALUES ('same', NULL), ('same', NULL), (NULL, NULL);
CREATE TABLE ws_typed (id uuid PRIMARY KEY, amount numeric(25,3), doc jsonb);
INSERT INTO ws_typed VALUES ('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 1, '{}'),
  ('b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12', 2, '{}');
ANALYZE ws_items;
"""

CANCEL_PROBE = "ws-cancel-probe"

# Records the text of every read-only notice the grid of ws_items shows, however briefly.
WATCH_READ_ONLY_NOTICES = """
window.readOnlyNoticesSeen = [];
const notices = "[data-testid='table-view'][data-table='ws_items'] [data-testid='grid-read-only-reason']";
new MutationObserver(() => {
  for (const notice of document.querySelectorAll(notices)) {
    if (notice.dataset.seen) continue;
    notice.dataset.seen = 'true';
    window.readOnlyNoticesSeen.push(notice.textContent.trim());
  }
}).observe(document.body, { childList: true, subtree: true });
"""


STRIP_OVERFLOWS = """
const strip = document.querySelector('[data-testid="workspace-tab"]').parentElement;
return strip.scrollWidth > strip.clientWidth;
"""
ACTIVE_TAB_ID = "return document.querySelector('[data-testid=\"workspace-tab\"][aria-selected=\"true\"]').dataset.tabId;"
ACTIVE_TAB_IN_STRIP = """
const tab = document.querySelector('[data-testid="workspace-tab"][aria-selected="true"]');
const strip = tab.parentElement.getBoundingClientRect(), r = tab.getBoundingClientRect();
return r.left >= strip.left - 0.5 && r.right <= strip.right + 0.5;
"""


def running_probe_count():
    return int(psql(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid()"
        f" AND query LIKE '%{CANCEL_PROBE}%'", single=True))


class PostgresWorkspaceTest(WorkspaceSession):
    """One program and one PostgreSQL connection; the tests run in name order and share the workspace."""

    @classmethod
    def setUpClass(cls):
        psql(FIXTURE_SQL)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            psql("DROP TABLE IF EXISTS ws_items, ws_nokey, ws_nulls, ws_typed, ws_checked, ws_multi, ws_seq,"
                 " ws_seq_child, ws_paste CASCADE")

    def setUp(self):
        if not getattr(type(self), "connection", None):
            type(self).connection = self.create_connection("PG workspace", "postgresql", postgres_config())
            self.open_workspace(self.connection)

    def test_a_the_workspace_lists_the_tables_of_the_database(self):
        wait_for(lambda: {"ws_items", "ws_nokey", "ws_nulls"} <= set(self.table_names()), what="the fixture tables")
        self.assertEqual(self.call("connections_runtime_state", {"connectionId": self.connection["id"]}), "connected")

    def test_b_a_query_typed_in_the_editor_runs_and_pages(self):
        tab = self.new_query_tab()
        self.type_query("SELECT g AS n, md5(g::text) AS h FROM generate_series(1, 1234) AS g ORDER BY g")
        self.run_query()
        self.wait_rows(self.ACTIVE_QUERY, 500)
        self.assertEqual(self.cell_text(self.ACTIVE_QUERY, 0, "n"), "1")
        pager = self.pager(self.ACTIVE_QUERY)
        self.assertEqual(self.text_of_xpath(pager + "//*[@data-testid='pager-range']"), "1-500")

        pages = [(2, "501", "501-1,000", 500), (3, "1001", "1,001-1,234", 234)]
        viewport = self.els(self.ACTIVE_QUERY + "//*[@data-testid='data-grid-viewport']")[0]
        for page, first, label, rows in pages:
            with self.subTest(page=page):
                # Read at the end of a page, the next one starts at its top.
                self.driver.execute_script("arguments[0].scrollTop = arguments[0].scrollHeight;", viewport)
                wait_for(lambda: self.driver.execute_script("return arguments[0].scrollTop", viewport) > 0,
                         what="the page scrolled to its end")
                self.click(pager + "//*[@data-testid='pager-next']", what="Next page")
                wait_for(lambda: self.wait_visible(pager).get_attribute("data-page") == str(page),
                         what=f"page {page}")
                self.wait_cell(self.ACTIVE_QUERY, 0, "n", first)
                self.wait_rows(self.ACTIVE_QUERY, rows)
                self.assertEqual(self.driver.execute_script("return arguments[0].scrollTop", viewport), 0)
                self.assertEqual(self.text_of_xpath(pager + "//*[@data-testid='pager-range']"), label)
        # The short last page makes the total known and ends the paging forward.
        self.assertEqual(self.text_of_xpath(pager + "//*[@data-testid='pager-count']"), "of 1,234")
        self.assertFalse(self.wait_visible(pager + "//*[@data-testid='pager-next']").is_enabled())
        # Back a page shows page 2 again.
        self.click(pager + "//*[@data-testid='pager-prev']", what="Previous page")
        self.wait_cell(self.ACTIVE_QUERY, 0, "n", "501")
        self.assertTrue(tab.is_displayed())

    def test_b2_a_join_repeating_a_key_and_a_column_name_shows_every_row(self):
        # a.id is a primary-key column that repeats down the join, and both columns are named id.
        self.new_query_tab()
        self.type_query("SELECT a.id, b.id, a.name FROM ws_items a JOIN ws_items b ON b.id <= 3"
                        " WHERE a.id <= 2 ORDER BY a.id, b.id")
        self.run_query()
        self.wait_rows(self.ACTIVE_QUERY, 6)
        rows = wait_for(lambda: [
            [c.get_attribute("textContent").strip() for c in row.find_elements(
                "xpath", ".//*[@data-testid='grid-cell']")]
            for row in self.els(self.ACTIVE_QUERY + "//*[@data-testid='grid-row']")] or None, what="the rows")
        self.assertEqual(rows, [[a, b, f"item-000{a}"] for a in "12" for b in "123"])

    def test_b3_a_clicked_cell_or_row_number_selects_and_the_arrows_move_on(self):
        self.new_query_tab()
        self.type_query("SELECT id, name FROM ws_items ORDER BY id LIMIT 40")
        self.run_query()
        self.wait_rows(self.ACTIVE_QUERY, 40)
        selected = lambda: [e.get_attribute("data-row-index") for e in self.els(
            self.ACTIVE_QUERY + "//*[@data-testid='grid-row'][@aria-selected='true']")]
        self.click(self.cell_xpath(self.ACTIVE_QUERY, 0, "name"), what="the first name cell")
        wait_for(lambda: selected() == ["0"], what="row 1 selected")
        # The keys go to the grid although the click landed on a cell.
        for _ in range(2):
            self.driver.switch_to.active_element.send_keys(Keys.ARROW_DOWN)
        wait_for(lambda: selected() == ["2"], what="row 3 selected after two arrows down")
        self.click(f"{self.ACTIVE_QUERY}//*[@data-testid='grid-row-number'][@data-row-index='5']",
                   what="the number of row 6")
        wait_for(lambda: selected() == ["5"], what="row 6 selected")
        self.assertEqual(self.cell_text(self.ACTIVE_QUERY, 5, "name"), "item-0006")

    def test_c_cancel_stops_a_pg_sleep_on_the_server(self):
        self.new_query_tab()
        self.type_query(f"SELECT pg_sleep(120) AS slept, '{CANCEL_PROBE}' AS probe")
        self.run_query()
        wait_for(lambda: running_probe_count() == 1, timeout=30, what="pg_sleep to run on the server")
        self.click(self.ACTIVE_QUERY + "//*[@data-testid='query-cancel']", what="Cancel")
        wait_for(lambda: running_probe_count() == 0, timeout=20, what="the server to stop running pg_sleep")
        self.wait_gone(self.ACTIVE_QUERY + "//*[@data-testid='query-cancel']", what="the Cancel button to go")
        self.assertFalse(self.visible(self.ACTIVE_QUERY + "//*[@data-testid='query-error']"))
        # The result area says so, with how long it ran.
        note = self.wait_visible(self.ACTIVE_QUERY + "//*[@data-testid='query-cancelled']", what="the cancel note")
        self.assertIn("Query cancelled", note.text)
        self.assertRegex(note.text, r"after \d+(\.\d+)?m?s")
        # The tab and the connection go on working.
        self.type_query("SELECT 'after' AS state")
        self.run_query()
        self.wait_cell(self.ACTIVE_QUERY, 0, "state", "after")

    def test_d_a_table_sorts_and_filters(self):
        self.driver.execute_script(WATCH_READ_ONLY_NOTICES)
        view = self.open_table("ws_items")
        self.wait_rows(view, 500)
        # Clicked as soon as the rows show: the headers are where they were drawn.
        header = f"{view}//*[@data-testid='grid-header-cell'][@data-field='qty']"
        low, high = psql("SELECT min(qty), max(qty) FROM ws_items")[0]
        for sort, edge in (("ascending", low), ("descending", high)):
            with self.subTest(sort=sort):
                self.click(header, what="the qty header")
                wait_for(lambda: self.wait_visible(header).get_attribute("aria-sort") == sort, what=f"{sort} sort")
                self.wait_cell(view, 0, "qty", edge)
                values = [int(v) for v in self.column_texts(view, "qty", 15)]
                self.assertEqual(values, sorted(values, reverse=sort == "descending"))
        # A keyed table never said it had no key, not even while its structure was read: a
        # notice shown and taken away above the grid moves the headers under the pointer.
        wait_for(lambda: self.wait_visible(self.grid(view)).get_attribute("data-read-only") == "false",
                 what="the rows to be editable")
        self.assertEqual(self.driver.execute_script("return window.readOnlyNoticesSeen"), [])
        # A third click removes the sort.
        self.click(header, what="the qty header")
        wait_for(lambda: self.wait_visible(header).get_attribute("aria-sort") == "none", what="no sort")

        self.click(self.tid("table-filter-toggle", view), what="Filter")
        row = self.wait_visible(self.tid("filter-row", view), what="a filter row")
        Select(row.find_element("xpath", ".//*[@data-testid='filter-column']")).select_by_visible_text("name")
        cases = [("=", "item-0042", 1, "item-0042"), ("LIKE", "-00", 99, "item-0001")]
        for operator, value, rows, first in cases:
            with self.subTest(operator=operator):
                row = self.wait_visible(self.tid("filter-row", view))
                Select(row.find_element("xpath", ".//*[@data-testid='filter-operator']")).select_by_value(operator)
                field = self.wait_visible(self.tid("filter-value", view))
                field.send_keys(Keys.CONTROL, "a")
                field.send_keys(value)
                self.click(self.tid("filter-apply", view), what="Apply")
                self.wait_rows(view, rows)
                if rows == 1:
                    self.wait_cell(view, 0, "name", first)
                names = set(self.column_texts(view, "name", min(rows, 10)))
                self.assertTrue(all(value in n for n in names), names)
        self.click(self.tid("filter-clear-all", view), what="Clear All")
        self.wait_rows(view, 500)
        self.click(self.tid("table-filter-toggle", view), what="Filter")

    def test_e_an_edited_cell_is_previewed_and_committed(self):
        view = self.open_table("ws_items")
        self.wait_rows(view, 500)
        target = self.cell_text(view, 2, "id")
        self.edit_cell(view, 2, "name", "renamed by e2e")
        wait_for(lambda: self.cell(view, 2, "name").get_attribute("data-modified") == "true", what="a modified mark")
        self.assertEqual(self.cell_text(view, 2, "name"), "renamed by e2e")
        self.assertEqual(self.pending_count(view), "1 pending")
        # Nothing reaches the server before the commit.
        self.assertEqual(psql(f"SELECT name FROM ws_items WHERE id = {target}", single=True),
                         f"item-{int(target):04d}")

        statements = self.open_preview(view)
        self.assertEqual(len(statements), 1, statements)
        text = statements[0]
        self.assertIn('UPDATE ONLY "public"."ws_items" SET "name" = ', text)
        self.assertIn('WHERE "id" = ', text)
        self.assertIn('"renamed by e2e"', text)  # the bound value, listed after the statement
        self.assertNotIn("'renamed by e2e'", text)  # never spliced into the text
        self.submit_preview(view)

        wait_for(lambda: psql(f"SELECT name FROM ws_items WHERE id = {target}", single=True) == "renamed by e2e",
                 what="the new name on the server")
        self.assertEqual(psql("SELECT count(*) FROM ws_items WHERE name = 'renamed by e2e'", single=True), "1")
        # The page reloads from the server: nothing is marked as pending any more.
        wait_for(lambda: not self.visible(f"{view}//*[@data-testid='grid-cell'][@data-modified='true']"),
                 what="no modified cells after the reload")

    def test_e2_a_uuid_keyed_row_keeps_every_digit_typed(self):
        view = self.open_table("ws_typed")
        # The edits of one table tab hold the workspace's pending changes: whatever fails
        # here, none are left behind for the cases after this one.
        self.addCleanup(self.discard_pending, view)
        self.wait_rows(view, 2)
        target = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"
        row = self.column_texts(view, "id", 2).index(target)
        amount = "1234567890123456789012.345"  # 25 digits, beyond any double
        doc = '{"n": 12345678901234567890123}'
        self.edit_cell(view, row, "amount", amount)
        self.edit_cell(view, row, "doc", doc)
        self.assertEqual(self.pending_count(view), "2 pending")
        before = self.session_activity()
        self.commit(view)
        wait_for(lambda: psql(f"SELECT amount::text FROM ws_typed WHERE id = '{target}'", single=True) == amount,
                 what="the numeric as typed on the server")
        # The edits ran in the tab's own session, its transaction committed.
        self.assertTrue(self.sessions_now_in("committed", before), self.call("sessions_list", {}))
        self.assertEqual(psql(f"SELECT doc::text FROM ws_typed WHERE id = '{target}'", single=True), doc)
        self.assertEqual(psql(f"SELECT jsonb_typeof(doc -> 'n') FROM ws_typed WHERE id = '{target}'",
                              single=True), "number")
        self.assertEqual(psql("SELECT string_agg(amount::text || ' ' || doc::text, ',') FROM ws_typed"
                              " WHERE id <> '" + target + "'", single=True), "2.000 {}")
        # Read back, the grid shows the digits as they are stored.
        wait_for(lambda: self.cell_text(view, self.column_texts(view, "id", 2).index(target), "amount") == amount,
                 what="the reloaded numeric")
        self.assertEqual(self.cell_text(view, self.column_texts(view, "id", 2).index(target), "doc"), doc)

    def test_f_edits_on_page_one_and_page_two_commit_to_their_own_rows(self):
        view = self.open_table("ws_items")
        self.wait_rows(view, 500)
        first_page_id = self.cell_text(view, 3, "id")
        self.edit_cell(view, 3, "qty", "-1")
        pager = self.pager(view)
        self.click(pager + "//*[@data-testid='pager-next']", what="Next page")
        wait_for(lambda: self.wait_visible(pager).get_attribute("data-page") == "2", what="page 2")
        wait_for(lambda: self.cell_text(view, 3, "id") != first_page_id, what="the rows of page 2")
        # Row 3 of page 2 is not the row edited on page 1: it shows its own value, unmarked.
        self.assertNotEqual(self.cell(view, 3, "qty").get_attribute("data-modified"), "true")
        untouched_id = self.cell_text(view, 3, "id")
        second_page_id = self.cell_text(view, 5, "id")
        self.edit_cell(view, 5, "qty", "-2")
        self.assertEqual(self.pending_count(view), "2 pending")
        self.commit(view)

        wait_for(lambda: psql("SELECT id, qty FROM ws_items WHERE qty < 0 ORDER BY qty DESC")
                 == [[first_page_id, "-1"], [second_page_id, "-2"]], what="both edits on their own rows")
        self.assertNotEqual(psql(f"SELECT qty FROM ws_items WHERE id = {untouched_id}", single=True), "-1")

    def test_f2_a_commit_is_all_or_nothing_and_names_the_failed_edit(self):
        view = self.open_table("ws_checked")
        self.wait_rows(view, 5)
        ids = [self.cell_text(view, row, "id") for row in range(5)]
        before = psql("SELECT id, qty FROM ws_checked ORDER BY id")
        for row, qty in enumerate(["10", "11", "-1", "13", "14"]):
            self.edit_cell(view, row, "qty", qty)
        self.assertEqual(self.pending_count(view), "5 pending")
        used = self.session_activity()
        self.click(self.tid("pending-commit", view), what="Commit")
        # The third edit breaks the CHECK constraint: the message names it,
        # nothing reached the server, and every edit stays pending.
        self.wait_visible("//*[contains(text(), 'Edit 3 of 5')]", what="the failure naming the third edit")
        self.assertEqual(psql("SELECT id, qty FROM ws_checked ORDER BY id"), before)
        wait_for(lambda: self.pending_count(view) == "5 pending", what="the edits still pending")
        # In the tab's session, whose transaction was rolled back.
        self.assertTrue(self.sessions_now_in("rolledback", used), self.call("sessions_list", {}))
        self.click("//*[@role='dialog' or @role='alertdialog']//button[normalize-space()='Dismiss']", what="Dismiss")
        self.wait_gone("//*[contains(text(), 'Edit 3 of 5')]", what="the error to close")
        self.edit_cell(view, 2, "qty", "12")
        self.commit(view)
        wait_for(lambda: psql("SELECT id, qty FROM ws_checked ORDER BY id")
                 == [[i, str(q)] for i, q in zip(ids, range(10, 15))], what="all five edits on the server")

    def test_f3_a_commit_joins_the_transaction_the_tab_holds(self):
        view = self.open_table("ws_checked")
        self.wait_rows(view, 5)
        tab = self.wait_visible(view).get_attribute("data-tab-id")
        session = wait_for(lambda: next((s["session_id"] for s in self.call("sessions_list", {})
                                         if s["session_id"].startswith(f"session-{tab}-")), None),
                           what="the table tab's session")
        ids = [self.cell_text(view, row, "id") for row in range(5)]
        before = psql("SELECT id, qty FROM ws_checked ORDER BY id")

        def held():
            return self.call("sessions_is_in_transaction", {"sessionId": session})

        def end_held():
            if held():
                self.call("sessions_rollback_transaction", {"sessionId": session})
        self.addCleanup(end_held)
        self.addCleanup(self.discard_pending, view)
        # The tab's transaction, begun as a typed BEGIN begins it, with work of its own.
        self.call("sessions_execute_query", {"sessionId": session, "query": "BEGIN"})
        self.call("sessions_execute_query",
                  {"sessionId": session, "query": f"UPDATE ws_checked SET qty = 99 WHERE id = {ids[4]}"})

        self.edit_cell(view, 0, "qty", "20")
        self.edit_cell(view, 1, "qty", "-1")
        self.click(self.tid("pending-commit", view), what="Commit")
        # The second edit breaks the CHECK: only the commit's edits are undone,
        # the held transaction and its own work stay.
        self.wait_visible("//*[contains(text(), 'Edit 2 of 2')]", what="the failure naming the second edit")
        self.assertTrue(held())
        wait_for(lambda: self.pending_count(view) == "2 pending", what="the edits still pending")
        self.click("//*[@role='dialog' or @role='alertdialog']//button[normalize-space()='Dismiss']", what="Dismiss")
        self.wait_gone("//*[contains(text(), 'Edit 2 of 2')]", what="the error to close")
        self.wait_gone("//*[@role='dialog' or @role='alertdialog']", what="the error dialog to go")

        self.edit_cell(view, 1, "qty", "21")
        self.commit(view)
        self.assertTrue(held(), "the commit of the edits leaves the tab's transaction open")
        self.assertEqual(psql("SELECT id, qty FROM ws_checked ORDER BY id"), before)
        self.call("sessions_execute_query", {"sessionId": session, "query": "COMMIT"})
        after = {i: q for i, q in psql("SELECT id, qty FROM ws_checked ORDER BY id")}
        self.assertEqual((after[ids[0]], after[ids[1]], after[ids[4]]), ("20", "21", "99"))

    def test_g_a_table_without_a_key_refuses_edits(self):
        view = self.open_table("ws_nokey")
        self.wait_rows(view, 3)
        reason = self.wait_visible(self.tid("grid-read-only-reason", view), what="the read-only reason")
        self.assertIn("no primary key or unique index", reason.text)
        self.assertEqual(self.wait_visible(self.grid(view)).get_attribute("data-read-only"), "true")
        self.double_click(self.cell(view, 0, "b"))
        # The menu of a later right-click shows the double-click was handled: no editor opened.
        self.right_click(self.cell(view, 0, "b"))
        self.wait_visible(self.menu_item_xpath("Copy"))
        self.assertFalse(self.visible(self.tid("grid-cell-editor", view)))
        for button in ("table-add-row", "table-delete-row"):
            self.assertFalse(self.wait_visible(self.tid(button, view)).is_enabled(), button)
        for entry in ("Set NULL", "Duplicate Row", "Delete Row"):
            self.assertFalse(self.visible(self.menu_item_xpath(entry)), entry)
        self.driver.find_element("xpath", "//body").send_keys(Keys.ESCAPE)
        self.assertEqual(psql("SELECT count(*) FROM ws_nokey WHERE a = 1 AND b = 'one'", single=True), "2")

    def test_h_rows_holding_null_update_exactly_one_row(self):
        view = self.open_table("ws_nulls")
        self.wait_rows(view, 3)
        rows = {self.cell_text(view, r, "id"): r for r in range(3)}
        # NULL is shown as NULL and kept as null, not as the text.
        self.assertEqual(self.cell(view, rows["1"], "extra").get_attribute("data-null"), "true")
        self.assertEqual(self.cell_text(view, rows["1"], "extra"), "NULL")

        self.edit_cell(view, rows["1"], "label", "changed")
        self.edit_cell(view, rows["3"], "extra", "filled")
        self.right_click(self.cell(view, rows["2"], "label"))
        self.menu_item("Duplicate Row")
        self.wait_rows(view, 4)
        self.commit(view)

        expected = [["1", "changed", None], ["2", "same", None], ["3", None, "filled"], ["4", "same", None]]
        wait_for(lambda: psql("SELECT id, label, extra FROM ws_nulls ORDER BY id") == expected,
                 what="one changed row per edit and a duplicate holding null")
        self.assertEqual(psql("SELECT count(*) FROM ws_nulls WHERE label = 'NULL' OR extra = 'NULL'",
                              single=True), "0")

        # Setting a cell to NULL from the cell menu stores a real null in that one row.
        self.wait_rows(view, 4)
        rows = {self.cell_text(view, r, "id"): r for r in range(4)}
        self.right_click(self.cell(view, rows["4"], "label"))
        self.menu_item("Set NULL")
        self.commit(view)
        wait_for(lambda: psql("SELECT id FROM ws_nulls WHERE label IS NULL ORDER BY id") == [["3"], ["4"]],
                 what="row 4's label to be null")

    def header(self, view, field):
        return self.wait_visible(f"{view}//*[@data-testid='grid-header-cell'][@data-field={lit(field)}]",
                                 what=f"the header of {field}")

    def header_menu(self, view, field, entry):
        """A right click on a column's header opens its menu (it no longer sorts)."""
        for attempt in range(3):
            self.right_click(self.header(view, field))
            try:
                self.wait_visible(self.menu_item_xpath(entry), what=f"menu item {entry!r}", timeout=5)
                break
            except AssertionError:
                if attempt == 2:
                    raise
        self.menu_item(entry)

    def test_i_a_hidden_uuid_key_still_names_the_rows_of_a_multi_cell_set_null(self):
        view = self.open_table("ws_multi")
        self.addCleanup(self.discard_pending, view)
        self.wait_rows(view, 3)
        ids = self.column_texts(view, "id", 3)
        headers = lambda: [e.get_attribute("data-field") for e in self.visible(f"{view}//*[@data-testid='grid-header-cell']")]

        self.header_menu(view, "b", "Sort descending")
        wait_for(lambda: self.header(view, "b").get_attribute("aria-sort") == "descending", what="b sorted descending")
        self.wait_cell(view, 0, "b", "3")
        self.header_menu(view, "b", "Remove sort")
        wait_for(lambda: self.header(view, "b").get_attribute("aria-sort") == "none", what="no sort")
        self.wait_rows(view, 3)
        wait_for(lambda: self.column_texts(view, "id", 3) == ids, what="the unsorted order again")

        self.header_menu(view, "id", "Hide this column")
        wait_for(lambda: headers() == ["a", "b", "c"], what="the key column hidden")
        self.assertEqual(self.wait_visible(self.tid("table-columns", view)).get_attribute("data-hidden"), "1")

        # Cells a1..b2: a click and a shift-click select the rectangle; its menu nulls all four.
        self.cell(view, 0, "a").click()
        ActionChains(self.driver).key_down(Keys.SHIFT).click(self.cell(view, 1, "b")).key_up(Keys.SHIFT).perform()
        wait_for(lambda: len(self.visible(f"{view}//*[@data-testid='grid-cell'][@data-selected='true']")) == 4,
                 what="four selected cells")
        for attempt in range(3):
            self.right_click(self.cell(view, 1, "b"))
            try:
                self.wait_visible(self.menu_item_xpath("Set NULL (4 cells)"), timeout=5)
                break
            except AssertionError:
                if attempt == 2:
                    raise
        self.assertTrue(self.visible(self.menu_item_xpath("Clear Cells (4 cells)")))
        self.menu_item("Set NULL (4 cells)")
        self.assertEqual(self.pending_count(view), "4 pending")
        # One UPDATE per row, by the hidden key.
        statements = self.open_preview(view)
        self.assertEqual(len(statements), 2, statements)
        self.assertTrue(all('SET "a" = $1, "b" = $2 WHERE "id" = $3' in s for s in statements), statements)
        self.submit_preview(view)

        expected = [[ids[0], None, None, "c1"], [ids[1], None, None, "c2"], [ids[2], "a3", "3", "c3"]]
        wait_for(lambda: psql("SELECT id, a, b, c FROM ws_multi ORDER BY id") == sorted(expected),
                 what="the four cells null on the server, nothing else changed")

        # Shown again from "Configure Columns".
        self.click(self.tid("table-columns", view), what="Columns")
        dialog = self.wait_visible(self.tid("columns-dialog"), what="Configure Columns")
        self.assertEqual(self.text_of_xpath(self.tid("columns-summary")), "3 of 4 columns visible")
        search = self.wait_visible(self.tid("columns-search"))
        search.send_keys("zzz")
        self.wait_visible("//*[@data-testid='columns-none'][normalize-space()='No columns found matching \"zzz\"']",
                          what="the no-match note")
        search.send_keys(Keys.CONTROL, "a")
        search.send_keys(Keys.BACKSPACE)
        self.click(f"{self.tid('columns-item')}[@data-field='id']//button", what="the switch of id")
        self.assertEqual(self.text_of_xpath(self.tid("columns-summary")), "4 of 4 columns visible")
        self.click(self.tid("columns-apply"), what="Apply")
        self.wait_gone(self.tid("columns-dialog"), what="the dialog to close")
        wait_for(lambda: headers() == ["id", "a", "b", "c"], what="the key column shown again")
        # Updated rows come back in the server's order, not the page's before.
        self.assertEqual(sorted(self.column_texts(view, "id", 3)), sorted(ids))
        del dialog

    def test_i2_copied_cells_paste_back_as_pending_edits_with_null_and_the_text_null_apart(self):
        view = self.open_table("ws_paste")
        self.addCleanup(self.discard_pending, view)
        self.wait_rows(view, 4)
        viewport = self.els(f"{view}//*[@data-testid='data-grid-viewport']")[0]
        selected = f"{view}//*[@data-testid='grid-cell'][@data-selected='true']"

        # Cells a..b of rows 1 and 2, copied with Ctrl+C: the tab, the line break and the text NULL are quoted.
        self.call("plugin:clipboard-manager|write_text", {"text": "-"})
        def select_range(first, last, count):
            # A click landing while the page is still drawn is lost: select again.
            for attempt in range(3):
                self.cell(view, *first).click()
                ActionChains(self.driver).key_down(Keys.SHIFT).click(self.cell(view, *last)).key_up(Keys.SHIFT).perform()
                try:
                    wait_for(lambda: len(self.visible(selected)) == count, timeout=5, what=f"{count} selected cells")
                    return
                except AssertionError:
                    if attempt == 2:
                        raise

        select_range((0, "a"), (1, "b"), 4)
        viewport.send_keys(Keys.CONTROL, "c")
        text = wait_for(lambda: (lambda t: t if t != "-" else None)(self.call("plugin:clipboard-manager|read_text")),
                        what="the copied cells")
        self.assertEqual(text, 'a\tb\n"NULL"\t"two\nlines"\nNULL\t"tab\there"')

        # Ctrl+V on b3 lays them over b..c of rows 3 and 4; the header line is not pasted.
        self.cell(view, 2, "b").click()
        wait_for(lambda: len(self.visible(selected)) == 1, what="one selected cell")
        viewport.send_keys(Keys.CONTROL, "v")
        wait_for(lambda: self.pending_count(view) == "4 pending", what="four pasted cells pending")

        # Text from elsewhere through the menu: one value over two selected cells fills both.
        self.call("plugin:clipboard-manager|write_text", {"text": "from a sheet"})
        select_range((2, "a"), (3, "a"), 2)
        for attempt in range(3):
            self.right_click(self.cell(view, 3, "a"))
            try:
                self.wait_visible(self.menu_item_xpath("Paste"), timeout=5)
                break
            except AssertionError:
                if attempt == 2:
                    raise
        self.menu_item("Paste")
        wait_for(lambda: self.pending_count(view) == "6 pending", what="six cells pending")
        self.commit(view)

        read = "SELECT id, to_json(a)::text, to_json(b)::text, to_json(c)::text FROM ws_paste ORDER BY id"
        expected = [["1", '"NULL"', '"two\\nlines"', '"c1"'], ["2", None, '"tab\\there"', '"c2"'],
                    ["3", '"from a sheet"', '"NULL"', '"two\\nlines"'], ["4", '"from a sheet"', None, '"tab\\there"']]
        wait_for(lambda: psql(read) == expected, what="the pasted cells on the server")

    def test_j_truncate_with_restart_identity_and_cascade_resets_the_sequence(self):
        item = f"{self.tid('table-list-item')}[@data-table='ws_seq']"
        for attempt in range(3):
            self.right_click(self.wait_visible(item, what="ws_seq in the list"))
            try:
                self.wait_visible(self.menu_item_xpath("Truncate Table"), timeout=5)
                break
            except AssertionError:
                if attempt == 2:
                    raise
        self.menu_item("Truncate Table")
        self.wait_visible(self.tid("table-change-dialog"), what="the truncate dialog")
        options = [e.get_attribute("data-kind") for e in self.visible(self.tid("truncate-option"))]
        self.assertEqual(options, ["restartIdentity", "cascade"])
        self.click(f"{self.tid('truncate-option')}[@data-kind='restartIdentity']//input", what="Restart identity")
        self.click(f"{self.tid('truncate-option')}[@data-kind='cascade']//input", what="Cascade")
        self.click(self.tid("table-change-confirm"), what="Truncate")
        self.wait_gone(self.tid("table-change-dialog"), what="the dialog to close")
        wait_for(lambda: psql("SELECT (SELECT count(*) FROM ws_seq) + (SELECT count(*) FROM ws_seq_child)",
                              single=True) == "0", what="both tables emptied")
        self.assertEqual(psql("INSERT INTO ws_seq (v) VALUES ('again') RETURNING id", single=True), "1")

    def test_k_the_active_tab_is_scrolled_into_an_overflowing_strip(self):
        self.driver.set_window_size(800, 600)
        self.addCleanup(self.driver.set_window_size, 1280, 900)
        opened = []
        self.addCleanup(self.close_tabs, opened)
        while len(opened) < 3 or not self.driver.execute_script(STRIP_OVERFLOWS):
            self.assertLess(len(opened), 30, "the strip never overflowed")
            # Counted in the strip: only the ten tabs used last keep their bodies.
            before = len(self.els(self.tid("workspace-tab")))
            self.click(self.tid("new-query-tab"), what="New Query")
            wait_for(lambda: len(self.els(self.tid("workspace-tab"))) > before, what="a new tab in the strip")
            opened.append(self.driver.execute_script(ACTIVE_TAB_ID))
        wait_for(lambda: self.driver.execute_script(ACTIVE_TAB_IN_STRIP), what="the new last tab in the strip's view")
        # Back to the first of them, scrolled off to the left meanwhile.
        for _ in range(len(opened) - 1):
            self.click("//button[@title='Previous tab']", what="Previous tab")
        wait_for(lambda: self.driver.execute_script(ACTIVE_TAB_ID) == opened[0], what="the first new tab active")
        wait_for(lambda: self.driver.execute_script(ACTIVE_TAB_IN_STRIP), what="the first new tab in the strip's view")

    def close_tabs(self, ids):
        for tab_id in ids:
            self.driver.execute_script(
                "const b = document.querySelector(`[data-testid='workspace-tab'][data-tab-id='${arguments[0]}'] "
                "[data-testid='workspace-tab-close']`); if (b) b.click();", tab_id)


MARIADB_FIXTURE_SQL = """
DROP TABLE IF EXISTS ws_items, ws_nokey;
CREATE TABLE ws_items (id INT PRIMARY KEY, name VARCHAR(40) NOT NULL, qty INT NOT NULL);
INSERT INTO ws_items SELECT seq, CONCAT('item-', LPAD(seq, 4, '0')), (seq * 7919) % 1000 FROM seq_1_to_1200;
CREATE TABLE ws_nokey (a INT, b VARCHAR(10));
INSERT INTO ws_nokey VALUES (1, 'one'), (1, 'one'), (2, 'two');
"""


def running_sleep_count():
    return int(mariadb(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE 'SELECT SLEEP(120)%'", single=True))


class MariadbWorkspaceTest(WorkspaceSession):
    """One program and one MariaDB connection; the tests run in name order and share the workspace."""

    @classmethod
    def setUpClass(cls):
        mariadb(MARIADB_FIXTURE_SQL)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            mariadb("DROP TABLE IF EXISTS ws_items, ws_nokey")

    def setUp(self):
        if not getattr(type(self), "connection", None):
            type(self).connection = self.create_connection("MariaDB workspace", "mariadb", mariadb_config())
            self.open_workspace(self.connection)

    def test_a_the_tree_lists_the_tables(self):
        wait_for(lambda: {"ws_items", "ws_nokey"} <= set(self.table_names()), what="the fixture tables")

    def test_b_a_typed_query_runs_and_pages(self):
        self.new_query_tab()
        self.type_query("SELECT seq AS n, MD5(seq) AS h FROM seq_1_to_1234 ORDER BY seq")
        self.run_query()
        self.wait_rows(self.ACTIVE_QUERY, 500)
        self.assertEqual(self.cell_text(self.ACTIVE_QUERY, 0, "n"), "1")
        pager = self.pager(self.ACTIVE_QUERY)
        self.click(pager + "//*[@data-testid='pager-next']", what="Next page")
        wait_for(lambda: self.wait_visible(pager).get_attribute("data-page") == "2", what="page 2")
        self.wait_cell(self.ACTIVE_QUERY, 0, "n", "501")

    def test_c_cancel_stops_sleep_on_the_server(self):
        self.new_query_tab()
        self.type_query("SELECT SLEEP(120) AS slept")
        self.run_query()
        wait_for(lambda: running_sleep_count() == 1, timeout=30, what="SLEEP to run on the server")
        self.click(self.ACTIVE_QUERY + "//*[@data-testid='query-cancel']", what="Cancel")
        wait_for(lambda: running_sleep_count() == 0, timeout=20, what="the server to stop the SLEEP")
        self.wait_gone(self.ACTIVE_QUERY + "//*[@data-testid='query-cancel']", what="the Cancel button to go")
        self.type_query("SELECT 'after' AS state")
        self.run_query()
        self.wait_cell(self.ACTIVE_QUERY, 0, "state", "after")

    def test_d_a_staged_edit_commits_by_key_also_to_its_own_value(self):
        view = self.open_table("ws_items")
        self.wait_rows(view, 500)
        target = self.cell_text(view, 2, "id")
        same = self.cell_text(view, 4, "id")
        same_name = self.cell_text(view, 4, "name")
        self.edit_cell(view, 2, "name", "renamed by e2e")
        # A cell set to the value it holds: the server finds the row but changes nothing.
        self.edit_cell(view, 4, "name", same_name + "x")
        self.edit_cell(view, 4, "name", same_name)
        self.commit(view)
        wait_for(lambda: mariadb(f"SELECT name FROM ws_items WHERE id = {target}", single=True) == "renamed by e2e",
                 what="the new name on the server")
        self.assertEqual(mariadb("SELECT COUNT(*) FROM ws_items WHERE name = 'renamed by e2e'", single=True), "1")
        self.assertEqual(mariadb(f"SELECT name FROM ws_items WHERE id = {same}", single=True), same_name)
        self.assertFalse(self.visible(view + "//*[@data-testid='query-error']"))

    def test_e_a_table_without_a_key_refuses_edits(self):
        view = self.open_table("ws_nokey")
        self.wait_rows(view, 3)
        reason = self.wait_visible(self.tid("grid-read-only-reason", view), what="the read-only reason")
        self.assertIn("no primary key or unique index", reason.text)
        self.assertEqual(self.wait_visible(self.grid(view)).get_attribute("data-read-only"), "true")
        self.assertEqual(mariadb("SELECT COUNT(*) FROM ws_nokey WHERE a = 1 AND b = 'one'", single=True), "2")


class SampleDatabaseTest(WorkspaceSession):
    """A new user's sample database: a SQLite file copied into the fresh data folder."""

    def test_the_sample_database_opens_lists_its_tables_runs_a_query_and_edits_a_row(self):
        path = self.call("connections_ensure_sample_db")
        self.assertTrue(path.startswith(self.data_home), path)
        self.assertTrue(os.path.isfile(path), path)
        with sqlite3.connect(path) as db:
            tables = {name for (name,) in db.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")}
            customers = db.execute("SELECT count(*) FROM customers").fetchone()[0]
        self.assertIn("customers", tables)
        connection = self.create_connection("Sample", "sqlite",
                                            {"type": "sqlite", "filePath": path, "mode": "readwrite",
                                             "foreignKeys": True})
        self.open_workspace(connection)
        wait_for(lambda: tables <= set(self.table_names()), what=f"the tables {sorted(tables)}")

        self.new_query_tab()
        self.type_query("SELECT count(*) AS n, min(id) AS first FROM customers")
        self.run_query()
        self.wait_cell(self.ACTIVE_QUERY, 0, "n", str(customers))

        # A rowid table: the key is its INTEGER PRIMARY KEY.
        view = self.open_table("customers")
        wait_for(lambda: self.grid_row_count(view) > 0, what="customer rows")
        customer = self.cell_text(view, 0, "id")
        self.edit_cell(view, 0, "city", "Edited City")
        statements = self.open_preview(view)
        self.assertEqual(len(statements), 1, statements)
        self.assertIn('UPDATE "customers" SET "city" = ', statements[0])
        self.submit_preview(view)

        # A table WITHOUT ROWID keyed on two columns.
        lines = self.open_table("order_items")
        wait_for(lambda: self.grid_row_count(lines) > 0, what="order lines")
        order, line = self.cell_text(lines, 0, "order_id"), self.cell_text(lines, 0, "line_no")
        self.edit_cell(lines, 0, "quantity", "937")
        self.commit(lines)

        def stored():
            with sqlite3.connect(path) as db:
                return (db.execute("SELECT count(*) FROM customers WHERE city = 'Edited City'").fetchone()[0],
                        db.execute("SELECT city FROM customers WHERE id = ?", (int(customer),)).fetchone()[0],
                        db.execute("SELECT count(*) FROM order_items WHERE quantity = 937").fetchone()[0],
                        db.execute("SELECT quantity FROM order_items WHERE order_id = ? AND line_no = ?",
                                   (int(order), int(line))).fetchone()[0])

        wait_for(lambda: stored() == (1, "Edited City", 1, 937), what="the edits in the sample file")


class SqliteCellsTest(WorkspaceSession):
    """Cells a one-line text input would damage, in a file whose name holds "#" and "%"."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="korvanest-cells-")
        cls.path = os.path.join(cls.folder, "cells #1 100%.db")
        with sqlite3.connect(cls.path) as db:
            db.executescript(
                "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                "INSERT INTO notes VALUES (1, 'first' || char(13, 10) || 'second'), (2, 'plain');"
                "CREATE TABLE blobs (id INTEGER PRIMARY KEY, name TEXT, data BLOB);"
                "INSERT INTO blobs VALUES (1, 'bytes', x'00ff0a0d');")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        if not getattr(type(self), "connection", None):
            connection = self.create_connection(
                "Cells", "sqlite", {"type": "sqlite", "filePath": self.path, "mode": "readwrite"})
            self.open_workspace(connection)
            type(self).connection = connection

    def stored(self, sql):
        with sqlite3.connect(self.path) as db:
            return db.execute(sql).fetchall()

    def test_a_a_multi_line_text_is_edited_with_every_line_break_kept(self):
        view = self.open_table("notes")
        self.wait_rows(view, 2)
        rows = {self.cell_text(view, r, "id"): r for r in range(2)}
        # A text with line breaks opens in a text area; Shift+Enter and Tab are part of the text
        # there, and Enter saves, as in every other cell.
        editor = self.open_cell_editor(view, rows["1"], "body")
        self.assertEqual(editor.tag_name.lower(), "textarea")
        editor.send_keys(Keys.CONTROL, Keys.END)
        editor.send_keys(Keys.SHIFT, Keys.ENTER)
        editor.send_keys(Keys.TAB, "third")
        editor.send_keys(Keys.ENTER)
        self.wait_gone(view + "//*[@data-testid='grid-cell-editor']", what="the editor to close")
        # Shift+Enter in a one-line cell starts a second line.
        editor = self.open_cell_editor(view, rows["2"], "body")
        self.assertEqual(editor.tag_name.lower(), "input")
        editor.send_keys(Keys.END, Keys.SHIFT, Keys.ENTER)
        editor = self.wait_visible(view + "//textarea[@data-testid='grid-cell-editor']", what="the text area")
        editor.send_keys("next")
        editor.send_keys(Keys.CONTROL, Keys.ENTER)
        self.wait_gone(view + "//*[@data-testid='grid-cell-editor']", what="the editor to close")
        self.commit(view)
        wait_for(lambda: self.stored("SELECT id, body FROM notes ORDER BY id")
                 == [(1, "first\r\nsecond\n\tthird"), (2, "plain\nnext")], what="both texts as typed")

    def test_b_a_blob_row_is_shown_as_hex_and_duplicated_with_its_bytes(self):
        view = self.open_table("blobs")
        self.wait_rows(view, 1)
        self.assertEqual(self.cell_text(view, 0, "data"), "\\x00ff0a0d")
        editor = self.open_cell_editor(view, 0, "data")
        self.assertEqual(editor.get_attribute("data-bytes"), "true")
        editor.send_keys(Keys.ESCAPE)
        self.right_click(self.cell(view, 0, "name"))
        self.menu_item("Duplicate Row")
        self.wait_rows(view, 2)
        self.commit(view)
        wait_for(lambda: self.stored("SELECT id, name, typeof(data), hex(data) FROM blobs ORDER BY id")
                 == [(1, "bytes", "blob", "00FF0A0D"), (2, "bytes", "blob", "00FF0A0D")],
                 what="the copy holding the same bytes as a BLOB")
        # Nothing was created beside the file.
        self.assertEqual([n for n in os.listdir(self.folder) if not n.startswith("cells #1 100%.db")], [])


class FilterMemoryTest(WorkspaceSession):
    """The filter bar's rows and their OR logic come back after the program restarts."""

    @classmethod
    def setUpClass(cls):
        psql("DROP TABLE IF EXISTS ws_remembered; CREATE TABLE ws_remembered (id integer PRIMARY KEY, name text);"
             "INSERT INTO ws_remembered VALUES (1, 'apple'), (2, 'avocado'), (3, 'banana');")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            psql("DROP TABLE IF EXISTS ws_remembered")

    @classmethod
    def restart(cls):
        """Ends the program and starts it again on the same data folder."""
        data_home = cls.data_home
        cls.driver.quit()
        wait_for(lambda: not window_test.program_pids(data_home), what="the program to end")
        with mock.patch.object(window_test.tempfile, "mkdtemp", return_value=data_home):
            WorkspaceSession.setUpClass.__func__(cls)

    def filter_rows(self, view):
        return self.els(self.tid("filter-row", view))

    def test_an_or_filter_with_not_like_is_back_after_a_restart(self):
        connection = self.create_connection("PG filters", "postgresql", postgres_config())
        self.open_workspace(connection)
        view = self.open_table("ws_remembered")
        self.wait_rows(view, 3)
        self.click(self.tid("table-filter-toggle", view), what="Filter")
        row = self.wait_visible(self.tid("filter-row", view), what="a filter row")
        Select(row.find_element("xpath", ".//*[@data-testid='filter-column']")).select_by_visible_text("name")
        Select(row.find_element("xpath", ".//*[@data-testid='filter-operator']")).select_by_value("NOT LIKE")
        self.wait_visible(self.tid("filter-value", view)).send_keys("av")
        row.find_element("xpath", ".//button[@title='Add filter after this one']").click()
        wait_for(lambda: len(self.filter_rows(view)) == 2, what="a second filter row")
        second = self.filter_rows(view)[1]
        Select(second.find_element("xpath", ".//*[@data-testid='filter-column']")).select_by_visible_text("id")
        Select(self.wait_visible(f"{view}//select[@aria-label='Match']", what="Match")).select_by_value("OR")
        self.click(self.tid("filter-apply-all", view), what="Apply All")
        key = {"connectionId": connection["id"], "databaseName": pg_server()["database"], "tableName": "ws_remembered"}
        wait_for(lambda: (self.call("table_filters_get", key) or {}).get("filters", {}).get("filterLogic") == "OR",
                 what="the filters to be remembered")

        type(self).restart()
        self.open_workspace(connection)
        view = self.open_table("ws_remembered")
        wait_for(lambda: len(self.filter_rows(view)) == 2, what="the remembered filter rows")
        first = self.filter_rows(view)[0]
        self.assertEqual(first.find_element("xpath", ".//*[@data-testid='filter-operator']").get_attribute("value"),
                         "NOT LIKE")
        self.assertEqual(first.find_element("xpath", ".//*[@data-testid='filter-value']").get_attribute("value"), "av")
        self.assertEqual(self.wait_visible(f"{view}//select[@aria-label='Match']").get_attribute("value"), "OR")


if __name__ == "__main__":
    workspace_driver.run_main()
