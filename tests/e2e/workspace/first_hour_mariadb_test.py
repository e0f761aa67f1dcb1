"""What a first hour on MariaDB trips over, in the real window against the real
MariaDB of scripts/test-servers.sh: statements of MariaDB's own test suite typed
into a query tab, as its `mariadb` client answers them, and a connection whose
password is not saved.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 first_hour_mariadb_test.py --binary <korvanest>

Connections are made through the bridge (set-up); everything after is typing
and clicks. What the server holds is read with the mariadb client.
"""

from selenium.webdriver.common.keys import Keys

import workspace_driver
from workspace_driver import WorkspaceSession, lit, mariadb, mariadb_config, wait_for

TABLE = "fh_t"
PROCEDURE = "fh_three"


def words(text):
    """The text as the page lays it out: runs of blanks are one space."""
    return " ".join(text.split())


class QueryTabTest(WorkspaceSession):
    """One tab, its statements in name order, as a session of the suite runs them."""

    @classmethod
    def setUpClass(cls):
        mariadb(f"DROP TABLE IF EXISTS {TABLE}; CREATE TABLE {TABLE} (a INT PRIMARY KEY);"
                f"INSERT INTO {TABLE} VALUES (1),(2),(3),(4),(5),(6),(7),(8),(9),(10);"
                f"DROP PROCEDURE IF EXISTS {PROCEDURE}; DROP PROCEDURE IF EXISTS fh_never")
        mariadb(f"DELIMITER //\nCREATE PROCEDURE {PROCEDURE}() BEGIN SELECT 1 AS x; "
                f"SELECT 'two' AS y, 2 AS z UNION ALL SELECT 'three', 3; END//")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            mariadb(f"DROP TABLE IF EXISTS {TABLE}; DROP PROCEDURE IF EXISTS {PROCEDURE}")

    def setUp(self):
        if not getattr(type(self), "connection", None):
            type(self).connection = self.create_connection("MariaDB first hour", "mariadb", mariadb_config())
            self.open_workspace(self.connection)
            self.new_query_tab()

    TAB = WorkspaceSession.ACTIVE_QUERY

    def type_lines(self, text):
        """Types the text line by line, closing the completion list before each line break (an
        Enter there would take the completion instead)."""
        editor = self.wait_visible(self.TAB + "//*[@data-testid='query-editor-input']", what="the editor")
        editor.click()
        editor.send_keys(Keys.CONTROL, "a")
        editor.send_keys(Keys.BACKSPACE)
        for i, line in enumerate(text.split("\n")):
            if i:
                editor.send_keys(Keys.ENTER)
            editor.send_keys(line, Keys.ESCAPE)
        lines = lambda: self.driver.execute_script(
            "return [...arguments[0].querySelectorAll('.cm-line')].map((l) => l.textContent).join('\\n')", editor)
        wait_for(lambda: words(lines().replace("\u00a0", " ")) == words(text), what=f"the editor to hold {text!r}")

    def run_text(self, sql, script=False):
        """Puts the text in the editor and runs it (Run, or Run script)."""
        self.type_lines(sql)
        button = "query-run-script" if script else "query-run"
        self.click(self.TAB + f"//*[@data-testid='{button}']", what=button)
        shown = (self.TAB + "//*[@data-testid='query-error' or @data-testid='query-no-rows' or @data-testid='data-grid'"
                 " or @data-testid='script-outcomes']")
        wait_for(lambda: self.visible(shown) and not self.visible(self.TAB + "//*[@data-testid='query-running']"),
                 what=f"{sql!r} to run")

    def error_text(self):
        return self.wait_visible(self.TAB + "//*[@data-testid='query-error']//pre", what="the error").text

    def test_a_the_sessions_own_select_limit_caps_the_rows_the_automatic_limit_never_raises_it(self):
        self.run_text("SET SQL_SELECT_LIMIT = 4")
        self.run_text(f"SELECT a FROM {TABLE} ORDER BY a")
        self.wait_rows(self.TAB, 4)
        self.assertEqual(self.column_texts(self.TAB, "a", 4), ["1", "2", "3", "4"])
        self.run_text("SET SQL_SELECT_LIMIT = DEFAULT")
        self.run_text(f"SELECT a FROM {TABLE} ORDER BY a")
        self.wait_rows(self.TAB, 10)

    def test_b_a_delimiter_script_is_not_sent_and_the_tab_says_why(self):
        # The tab holds a connection of its own after test a's SET: the text must not reach it either.
        script = ("DELIMITER //\nCREATE PROCEDURE fh_never() BEGIN SELECT 1; SELECT 2; END//\nDELIMITER ;\n"
                  "CALL fh_never();")
        for as_script in (True, False):
            with self.subTest(script=as_script):
                self.run_text(script, script=as_script)
                text = self.error_text()
                self.assertTrue(text.startswith("DELIMITER is a command of the mysql client"), text)
                self.assertNotIn("Multi-statement", text)
                self.assertNotIn("SQL syntax", text)
        self.assertEqual(mariadb("SELECT count(*) FROM information_schema.ROUTINES WHERE ROUTINE_NAME = 'fh_never'",
                                 single=True), "0")

    def test_c_a_syntax_error_names_the_place_in_the_statement_as_typed(self):
        self.run_text(f"SELECT * FROM {TABLE} WHERE")
        text = self.error_text()
        self.assertTrue(text.endswith("near '' at line 1"), text)
        self.assertNotIn("LIMIT", text)
        self.run_text(f"SELECT a\nFROM {TABLE}\nWHERE a = 1 AND")
        self.assertTrue(self.error_text().endswith("near '' at line 3"), self.error_text())

    def test_d_an_update_says_what_it_matched_and_what_it_changed(self):
        self.run_text(f"UPDATE {TABLE} SET a = a")
        note = self.wait_visible(self.TAB + "//*[@data-testid='query-no-rows-note']", what="the count")
        self.assertEqual(words(note.text), "Rows matched: 10 Changed: 0 Warnings: 0")
        self.assertNotIn("10 rows affected", self.driver.find_element("xpath", self.TAB).text)

    def test_e_a_call_shows_each_result_set_its_procedure_selects(self):
        self.run_text(f"CALL {PROCEDURE}()")
        sets = self.TAB + "//*[@data-testid='result-set']"
        wait_for(lambda: len(self.visible(sets)) == 2, what="two result sets")
        self.assertEqual([words(e.text) for e in self.visible(sets)], ["Result 1 · 1 row", "Result 2 · 2 rows"])
        self.assertEqual(self.cell_text(self.TAB, 0, "x"), "1")
        self.click(sets + "[@data-index='1']", what="Result 2")
        self.wait_rows(self.TAB, 2)
        self.assertEqual(self.column_texts(self.TAB, "y", 2), ["two", "three"])
        self.assertEqual(self.column_texts(self.TAB, "z", 2), ["2", "3"])

    def test_f_a_run_closes_the_completion_list_it_left_open(self):
        self.type_lines("SELECT 1 AS one;")
        editor = self.wait_visible(self.TAB + "//*[@data-testid='query-editor-input']", what="the editor")
        editor.send_keys(Keys.END, Keys.ENTER, "SELECT a FROM fh")
        completion = "//*[contains(@class, 'cm-tooltip-autocomplete')]"
        wait_for(lambda: self.visible(completion), what="the completion list")
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.driver).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys(Keys.ENTER) \
            .key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()
        wait_for(lambda: self.visible(self.TAB + "//*[@data-testid='script-outcomes']"), what="the script's outcomes")
        self.wait_gone(completion, what="the completion list to close")


class PagingTest(WorkspaceSession):
    @classmethod
    def setUpClass(cls):
        mariadb("DROP TABLE IF EXISTS fh_pages; CREATE TABLE fh_pages (n INT PRIMARY KEY);"
                " INSERT INTO fh_pages SELECT seq FROM seq_1_to_1200")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            mariadb("DROP TABLE IF EXISTS fh_pages")

    def setUp(self):
        if not getattr(type(self), "connection", None):
            type(self).connection = self.create_connection("MariaDB pages", "mariadb", mariadb_config())
            self.open_workspace(self.connection)

    def test_rows_kept_while_a_page_loads_keep_their_own_numbers(self):
        # The last page takes its time: while it loads, the first page's rows stay, numbered as they are.
        self.new_query_tab()
        self.type_query("SELECT n, IF(n > 1000, SLEEP(0.01), 0) AS s FROM fh_pages ORDER BY n")
        self.run_query()
        tab = self.ACTIVE_QUERY
        self.wait_rows(tab, 500)
        number = tab + "//*[@data-testid='grid-row-number'][@data-row-index='0']"
        self.assertEqual(self.text_of_xpath(number), "1")
        self.click(self.pager(tab) + "//*[@data-testid='pager-last']", what="Last page")
        seen = set()

        def settled():
            # The number is read before and after the cell: a sample the page changed under is left out.
            before = self.text_of_xpath(number)
            first = self.cell_text(tab, 0, "n")
            if self.text_of_xpath(number) == before:
                seen.add((before, first))
            return first == "1001"
        wait_for(settled, timeout=60, interval=0.05, what="the last page")
        self.assertEqual({shown for shown, first in seen if first == "1"}, {"1"}, seen)
        self.assertEqual(self.text_of_xpath(number), "1001")


class TableEditsTest(WorkspaceSession):
    """The table view's edits as a new user makes them, on a MariaDB table of 100 rows."""

    @classmethod
    def setUpClass(cls):
        mariadb("DROP TABLE IF EXISTS fh_edit; CREATE TABLE fh_edit (id INT PRIMARY KEY, name VARCHAR(20),"
                " flags BIT(8), place POINT); INSERT INTO fh_edit (id, name, flags, place)"
                " SELECT seq, CONCAT('row ', seq), b'101', POINT(seq, seq) FROM seq_1_to_100")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            mariadb("DROP TABLE IF EXISTS fh_edit")

    def setUp(self):
        if not getattr(type(self), "connection", None):
            type(self).connection = self.create_connection("MariaDB edits", "mariadb", mariadb_config())
            self.open_workspace(self.connection)
        self.view = self.open_table("fh_edit")
        self.wait_rows(self.view, 100)
        # The tab stays open from test to test: each starts at the top of the rows.
        self.driver.execute_script("arguments[0].scrollTop = 0",
                                   self.wait_visible(self.view + "//*[@data-testid='data-grid-viewport']"))

    def tearDown(self):
        self.discard_pending(self.view)
        super().tearDown()

    def notice(self, fragment):
        xpath = f"//*[@data-toast-type][contains(normalize-space(.), {lit(fragment)})]"
        return self.wait_visible(xpath, what=f"a notice with {fragment!r}").text

    def test_a_bit_and_spatial_columns_are_not_offered_for_editing(self):
        editor = self.view + "//*[@data-testid='grid-cell-editor']"
        self.open_cell_editor(self.view, 0, "name")
        self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.wait_gone(editor, what="the name's editor to close")
        for field in ("flags", "place"):
            with self.subTest(field=field):
                for _ in range(2):  # a double-click a busy machine splits is pressed again
                    self.double_click(self.cell(self.view, 0, field))
                self.assertFalse(self.visible(editor), f"{field} opened an editor")

    def test_b_an_added_row_is_scrolled_into_view(self):
        # Two rows selected first: their figures lie over the grid's corner.
        self.cell(self.view, 0, "id").click()
        self.driver.switch_to.active_element.send_keys(Keys.SHIFT, Keys.ARROW_DOWN)
        self.click(self.tid("table-add-row", self.view), what="Add")
        new = self.cell_xpath(self.view, 100, "name")
        viewport = self.view + "//*[@data-testid='data-grid-viewport']"
        inside = """
            const [cell, viewport] = arguments;
            const c = cell.getBoundingClientRect(), v = viewport.getBoundingClientRect();
            const bar = viewport.offsetHeight - viewport.clientHeight;
            const figures = document.querySelector('[data-testid="grid-figures"]');
            const f = figures ? figures.getBoundingClientRect() : null;
            return c.top >= v.top && c.bottom <= v.bottom - bar && (!f || c.bottom <= f.top || c.right <= f.left);"""
        wait_for(lambda: self.els(new) and self.driver.execute_script(inside, self.els(new)[0], self.els(viewport)[0]),
                 what="the new row in full view")

    def test_c_delete_on_a_marked_row_says_it_is_marked(self):
        self.cell(self.view, 3, "name").click()
        self.driver.switch_to.active_element.send_keys(Keys.DELETE)
        wait_for(lambda: self.pending_count(self.view) == "1 pending", what="the row marked")
        self.cell(self.view, 3, "name").click()
        self.driver.switch_to.active_element.send_keys(Keys.DELETE)
        text = self.notice("already marked for deletion")
        self.assertNotIn("Please select", text)
        self.assertEqual(self.pending_count(self.view), "1 pending")

    def test_d_a_failed_insert_says_it_was_an_insert(self):
        self.click(self.tid("table-add-row", self.view), what="Add")
        self.edit_cell(self.view, 100, "id", "7")
        self.edit_cell(self.view, 100, "name", "again")
        self.click(self.tid("pending-commit", self.view), what="Commit")
        failure = self.wait_visible("//*[contains(text(), 'Duplicate entry')]", what="the failure")
        self.assertIn("Insert execution failed", failure.text)
        self.assertNotIn("Update execution failed", failure.text)
        self.click("//*[@role='dialog' or @role='alertdialog']//button[normalize-space()='Dismiss']", what="Dismiss")

    def test_e_clear_all_empties_the_filter_bar(self):
        from selenium.webdriver.support.select import Select
        self.click(self.tid("table-filter-toggle", self.view), what="Filter")
        row = self.wait_visible(self.tid("filter-row", self.view), what="a filter row")
        Select(row.find_element("xpath", ".//*[@data-testid='filter-column']")).select_by_visible_text("name")
        field = self.wait_visible(self.tid("filter-value", self.view))
        field.send_keys("row 7")
        self.click(self.tid("filter-apply", self.view), what="Apply")
        self.wait_rows(self.view, 1)
        self.click(self.tid("filter-clear-all", self.view), what="Clear All")
        self.wait_rows(self.view, 100)
        values = [e.get_attribute("value") for e in self.visible(self.tid("filter-value", self.view))]
        self.assertEqual([v for v in values if v], [], "the filter bar still holds what was typed")


class PasswordPromptTest(WorkspaceSession):
    """A connection whose password is not saved: Cancel at the prompt logs in nowhere."""

    @staticmethod
    def failed_logins():
        return int(mariadb("SHOW GLOBAL STATUS LIKE 'Aborted_connects'")[0][1])

    def setUp(self):
        if not getattr(type(self), "connection", None):
            config = mariadb_config()
            config["auth"] = {"type": "password", "username": config["auth"]["username"]}
            type(self).connection = self.create_connection("MariaDB no password", "mariadb", config)

    PROMPT = "//*[@role='dialog'][.//*[normalize-space()='Password required']]"

    def cancel_prompt(self):
        self.click(self.PROMPT + "//button[normalize-space()='Cancel']", what="Cancel")
        self.wait_gone(self.PROMPT, what="the prompt to close")

    def test_a_cancel_tries_nothing_and_a_retry_asks_before_trying(self):
        self.go_home()
        row = f"//*[@data-row-kind='connection'][.//*[normalize-space()={lit(self.connection['name'])}]]"
        before = self.failed_logins()
        self.double_click(self.wait_visible(row))
        self.wait_visible(self.PROMPT, what="the password prompt", timeout=30)
        # The first connect found that the server wants a password: one refused login.
        self.assertEqual(self.failed_logins(), before + 1)
        self.cancel_prompt()
        message = self.wait_visible(self.tid("table-list-error-message"), what="the workspace's message").text
        self.assertTrue(message.startswith("Not connected: no password was given."), message)
        # Retry asks first; Cancel there logs in nowhere.
        self.click(self.tid("table-list-retry"), what="Retry")
        self.wait_visible(self.PROMPT, what="the prompt again")
        self.cancel_prompt()
        self.assertEqual(self.failed_logins(), before + 1)

    def test_b_the_restore_dialogs_cancel_lists_no_databases(self):
        self.go_home()
        self.click(f"//*[@data-row-kind='connection'][.//*[normalize-space()={lit(self.connection['name'])}]]",
                   what="the connection's row")
        before = self.failed_logins()
        self.click(self.tid("connection-restore"), what="Restore")
        self.wait_visible(self.PROMPT, what="the password prompt")
        self.cancel_prompt()
        dialog = self.wait_visible(self.tid("restore-dialog"), what="the restore dialog")
        wait_for(lambda: "no password was given" in dialog.text, what="the dialog to say no password was given")
        self.assertEqual(self.failed_logins(), before)
        self.click(self.tid("restore-close"), what="Close")


if __name__ == "__main__":
    workspace_driver.run_main()
