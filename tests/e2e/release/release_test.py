"""One short sitting with the program as `scripts/run.sh` builds it, in the real window against the real
PostgreSQL of scripts/test-servers.sh, the file chooser answered by the stand-in portal of tests/e2e/frontend.

In order, each step a test of its own, and after each one the program is still running and answering:
a connection and a query; a CSV and a JSON export of the query's rows and of a table (through the table's
Export dialog, opened twice), each file checked byte for byte; another query; a kept answer with the
automatic limit off, scrolled to its last row; a script of three statements.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 release_test.py --binary <korvanest>
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "workspace"))

import workspace_driver  # noqa: E402
from export_test import DesktopWorkspace  # noqa: E402
from window_test import program_pids  # noqa: E402
from workspace_driver import lit, postgres_config, psql, wait_for  # noqa: E402

TABLE = "release_items"
FIXTURE_SQL = f"""
DROP TABLE IF EXISTS {TABLE};
CREATE TABLE {TABLE} (id integer PRIMARY KEY, name text, price numeric(10,2), note text);
INSERT INTO {TABLE} VALUES (1, 'plain', 1.25, NULL), (2, E'comma, "quoted"\\nsecond line', 20.50, 'kept');
"""
QUERY = f"select id, name, price, note from {TABLE} order by id"

# What every export of the table's two rows holds: CSV with CR LF lines (NULL as an empty field, the
# multi-line text quoted), JSON as an array of one object a row (NULL as null, numeric as written).
CSV = 'id,name,price,note\r\n1,plain,1.25,\r\n2,"comma, ""quoted""\nsecond line",20.50,kept\r\n'
JSON = ('[\n{\n  "id": 1,\n  "name": "plain",\n  "price": 1.25,\n  "note": null\n},\n'
        '{\n  "id": 2,\n  "name": "comma, \\"quoted\\"\\nsecond line",\n  "price": 20.50,\n  "note": "kept"\n}\n]')
KEPT_ROWS = 10000


class ReleaseSittingTest(DesktopWorkspace):
    @classmethod
    def setUpClass(cls):
        psql(FIXTURE_SQL)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            psql(f"DROP TABLE IF EXISTS {TABLE}")

    ended_in = None  # the step after which the program was gone

    def setUp(self):
        if self.ended_in:
            self.fail(f"the program ended in {self.ended_in}")

    def tearDown(self):
        super().tearDown()
        # Checked once a step has passed as well as when it failed: a step that ends the program
        # is named by its own failure, not by the next step's.
        if not self.ended_in:
            self.assert_alive()

    def assert_alive(self):
        if not program_pids(self.data_home):
            type(self).ended_in = self.id().split(".")[-1]
            self.fail("the program has ended")
        self.assertEqual(self.invoke("app_get_version")["ok"], True, "the program does not answer")

    def read(self, name):
        with open(os.path.join(self.out, name), encoding="utf-8", newline="") as f:
            return f.read()

    def run_query_here(self, sql):
        """Types and runs `sql` in the tab shown and waits for its answer (its export menu)."""
        self.type_query(sql)
        self.run_query()
        wait_for(lambda: self.els(self.ACTIVE_QUERY + "//*[@data-testid='query-export-menu']"), timeout=60,
                 what="the result and its export menu")

    def export_query_as(self, item, name):
        path = os.path.join(self.out, name)
        self.desktop.answer_next_dialog(path)
        self.open_export_menu()
        self.click(self.tid(item), what=item)
        self.wait_title("Export Complete")
        self.close_progress()
        return self.read(name)

    def export_table_as(self, format_id):
        """The table's Export Data… dialog, from its context menu, writing `format_id` into the out folder."""
        item = f"//*[@data-testid='table-list-item'][@data-table={lit(TABLE)}]"
        self.right_click(self.wait_visible(item, what=f"table {TABLE}"))
        self.menu_item("Export Data...")
        self.wait_visible(self.tid("table-export-dialog"), what="the table's export dialog")
        self.click(self.tid(f"table-export-format-{format_id}"), what=f"the {format_id} format")
        if self.wait_visible(self.tid("table-export-folder")).get_attribute("title") != self.out:
            self.desktop.answer_next_dialog(self.out)
            self.click(self.tid("table-export-choose-folder"), what="Choose…")
            wait_for(lambda: self.wait_visible(self.tid("table-export-folder")).get_attribute("title") == self.out,
                     what="the chosen folder")
        name = self.wait_visible(self.tid("table-export-file-name")).get_attribute("value")
        self.assertEqual(name, f"{TABLE}_export.{format_id}")
        self.click(self.tid("table-export-start"), what="Export")
        self.wait_visible(self.tid("table-export-success"), what="Export Complete")
        self.click(self.tid("table-export-done"), what="Close")
        self.wait_gone(self.tid("table-export-dialog"), what="the export dialog to close")
        return self.read(name)

    def test_a_a_connection_and_a_query(self):
        connection = self.create_connection("PG release", "postgresql", postgres_config())
        self.open_workspace(connection)
        self.new_query_tab()
        self.run_query_here(QUERY)
        self.wait_rows(self.ACTIVE_QUERY, 2)
        self.wait_cell(self.ACTIVE_QUERY, 1, "note", "kept")

    def test_b_the_query_exported_as_csv_and_as_json(self):
        self.assertEqual(self.export_query_as("export-csv", "query.csv"), CSV)
        self.assertEqual(self.export_query_as("export-json", "query.json"), JSON)

    def test_c_the_table_exported_as_csv_then_as_json_from_its_dialog_opened_again(self):
        self.assertEqual(self.export_table_as("csv"), CSV)
        self.assertEqual(self.export_table_as("json"), JSON)

    def test_d_another_query(self):
        self.run_query_here(f"select name from {TABLE} where id = 1")
        self.wait_rows(self.ACTIVE_QUERY, 1)
        self.wait_cell(self.ACTIVE_QUERY, 0, "name", "plain")

    def turn_the_automatic_limit_off(self):
        self.click(self.tid("open-settings"), what="the settings button")
        self.click(self.tid("settings-tab-general"), what="General")
        switch = self.click("//button[@aria-label='Auto-limit result rows']", what="Auto-limit result rows")
        wait_for(lambda: switch.get_attribute("aria-checked") == "false", what="the automatic limit to be off")
        wait_for(lambda: self.call("settings_list", {}).get("auto_limit.enabled") == "false", what="the setting kept")
        self.click(self.tid("settings-close"), what="Close")
        self.wait_gone(self.tid("settings-dialog"), what="the settings dialog to close")

    def test_e_a_kept_answer_scrolled_to_its_end(self):
        self.turn_the_automatic_limit_off()
        self.new_query_tab()
        tab = self.ACTIVE_QUERY
        self.type_query(f"select g, 'row ' || g as t from generate_series(1, {KEPT_ROWS}) g order by g")
        self.run_query()
        span = tab + "//*[@data-testid='query-kept-count']"
        wait_for(lambda: (self.els(span) or [None])[0] is not None
                 and self.els(span)[0].get_attribute("data-streaming") == "false", timeout=120, what="the whole answer")
        self.assertEqual(int(self.els(span)[0].get_attribute("data-rows")), KEPT_ROWS)
        viewport = tab + "//*[@data-testid='data-grid-viewport']"
        self.driver.execute_script("arguments[0].scrollTop = arguments[0].scrollHeight;", self.els(viewport)[0])
        self.wait_cell(tab, KEPT_ROWS - 1, "t", f"row {KEPT_ROWS}")
        self.wait_cell(tab, KEPT_ROWS - 2, "g", str(KEPT_ROWS - 1))

    def test_f_a_script_of_three_statements(self):
        self.new_query_tab()
        tab = self.ACTIVE_QUERY
        self.type_query(f"update {TABLE} set note = 'seen' where id = 1; select 'second' as s; "
                        f"select count(note) as n from {TABLE}")
        self.click(self.tid("query-run-script", tab), what="Run script")
        wait_for(lambda: len(self.els(self.tid("script-outcome", tab))) == 3
                 and not self.visible(self.tid("script-running", tab)), what="three outcomes")
        self.assertEqual([e.get_attribute("data-status") for e in self.els(self.tid("script-outcome", tab))],
                         ["ok", "ok", "ok"])
        self.wait_cell(tab, 0, "n", "2")  # the grid holds the last statement's rows
        self.assertEqual(psql(f"SELECT note FROM {TABLE} WHERE id = 1", single=True), "seen")


if __name__ == "__main__":
    workspace_driver.run_main()
