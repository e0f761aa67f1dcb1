"""A whole MariaDB answer of many rows (200,000 by default, KORVANEST_KEPT_ROWS for more) in the query tab,
with the automatic limit off, in the real window against the real MariaDB of scripts/test-servers.sh; the file
chooser answered by the stand-in portal of tests/e2e/frontend.

The core keeps the rows as it does for every engine, and the grid reads the rows it shows. Checked over
one answer: it streams to its end; scrolled to its last row, the last rows show the server's values; a
range of cells selected there copies as the server's values (NULL included); the whole answer exports to CSV,
line for line what the mariadb client reads (NULL as an empty field); closing the tab lets go of
the kept result and leaves nothing in the cache folder. The web process's memory before, with and after
the answer (each read once the page's memory was collected) is printed, not asserted.
  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 kept_answer_mariadb_test.py --binary <korvanest>
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "frontend"))
sys.path.insert(0, os.path.join(HERE, "..", "window"))

import workspace_driver  # noqa: E402
from export_test import DesktopWorkspace  # noqa: E402
from kept_answer_test import (  # noqa: E402
    assert_export_is_the_servers, close_and_check_the_answer_is_gone, settled_memory)
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from workspace_driver import mariadb, mariadb_config, mariadb_server, wait_for  # noqa: E402

ROWS = int(os.environ.get("KORVANEST_KEPT_ROWS", "200000"))
COLUMNS = ("g, md5(g) AS u, g / 7 AS n, CASE WHEN g % 2 = 0 THEN NULL ELSE CONCAT('line ', g) END AS t, "
           "18446744073709551615 - g AS big")
# The server's sequence tables: a recursive query stops at max_recursive_iterations.
STATEMENT = "SELECT " + COLUMNS + " FROM (SELECT seq AS g FROM seq_1_to_{n}) s ORDER BY g"


class KeptMariadbAnswerTest(DesktopWorkspace):
    def setUp(self):
        if not getattr(type(self), "connection", None):
            # The workspace opens on a database with at least one table.
            mariadb("CREATE TABLE IF NOT EXISTS kept_answer_marker (id int)")
            self.call("settings_set", {"key": "auto_limit.enabled", "value": "false"})
            type(self).connection = self.create_connection("MariaDB kept", "mariadb", mariadb_config())
            self.open_workspace(self.connection)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            mariadb("DROP TABLE IF EXISTS kept_answer_marker")

    def memory(self):
        return settled_memory(self)

    def test_a_large_answer_scrolled_copied_exported_and_closed(self):
        before = self.memory()
        self.new_query_tab()
        tab = self.ACTIVE_QUERY
        self.type_query(STATEMENT.format(n=ROWS))
        self.run_query()
        span = tab + "//*[@data-testid='query-kept-count']"
        wait_for(lambda: (self.els(span) or [None])[0] is not None
                 and self.els(span)[0].get_attribute("data-streaming") == "false", timeout=240,
                 what="the whole answer")
        self.assertEqual(int(self.els(span)[0].get_attribute("data-rows")), ROWS)
        self.assertEqual(self.grid_row_count(tab), ROWS)
        result_id = self.els(span)[0].get_attribute("data-result-id")
        self.assertTrue(result_id)
        with_rows = self.memory()

        viewport = tab + "//*[@data-testid='data-grid-viewport']"
        self.driver.execute_script("arguments[0].scrollTop = arguments[0].scrollHeight;", self.els(viewport)[0])
        last = ROWS - 1
        wait_for(lambda: (lambda c: c and c[0].get_attribute("textContent").strip() == str(ROWS))(
            self.els(self.cell_xpath(tab, last, "g"))), timeout=60, what="the last row's value")

        # Cells g..big of the last two rows, copied with Ctrl+C.
        self.call("plugin:clipboard-manager|write_text", {"text": "-"})
        self.cell(tab, last - 1, "g").click()
        ActionChains(self.driver).key_down(Keys.SHIFT).click(self.cell(tab, last, "big")).key_up(Keys.SHIFT).perform()
        selected = tab + "//*[@data-testid='grid-cell'][@data-selected='true']"
        wait_for(lambda: len(self.els(selected)) == 10, what="the ten selected cells")
        self.els(viewport)[0].send_keys(Keys.CONTROL, "c")
        text = wait_for(lambda: (lambda t: t if t != "-" else None)(self.call("plugin:clipboard-manager|read_text")),
                        what="the copied cells")
        expected = mariadb(f"SELECT {COLUMNS} FROM (SELECT seq AS g FROM seq_{ROWS - 1}_to_{ROWS}) s ORDER BY g")
        lines = ["\t".join("NULL" if v is None else v for v in row) for row in expected]
        self.assertEqual(text, "\n".join(["g\tu\tn\tt\tbig"] + lines))

        # The whole answer, exported.
        path = os.path.join(self.out, "kept.csv")
        self.desktop.answer_next_dialog(path)
        self.click(tab + "//*[@data-testid='query-export-menu']", what="the export menu")
        self.click(self.tid("export-csv"), what="CSV (.csv)")
        self.wait_title("Export Complete", timeout=240)
        server = mariadb_server()
        lines = assert_export_is_the_servers(
            self, path, ["mariadb", "--no-defaults", "--batch", "--quick", "--raw", "--skip-ssl", "-h", server["host"],
                         "-P", str(server["port"]), "-u", server["user"], "-D", server["database"],
                         "-e", STATEMENT.format(n=ROWS)],
            dict(os.environ, MYSQL_PWD=server["password"]),
            lambda line: ",".join("" if v == "NULL" else v for v in line.split("\t")))
        self.assertEqual(lines, ROWS + 1)  # the header line and every row
        os.remove(path)
        self.close_progress()

        close_and_check_the_answer_is_gone(self, span, result_id)
        after = self.memory()
        print(f"\nkept MariaDB answer of {ROWS:,} rows, PSS MB (program / web process): before "
              f"{before['program']:.0f} / {before['web']:.0f}, with the answer {with_rows['program']:.0f} / "
              f"{with_rows['web']:.0f}, after closing {after['program']:.0f} / {after['web']:.0f}", flush=True)


if __name__ == "__main__":
    workspace_driver.run_main()
