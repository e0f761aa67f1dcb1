"""Two query tabs on one saved connection share no server state, through the
real window: on MariaDB a `USE` typed in one tab moves that tab's picker
with it, and every tab's INSERT lands in the database its picker shows; on
PostgreSQL a transaction
opened with modes (`BEGIN ISOLATION LEVEL ...`), a DELETE and a ROLLBACK keep
the rows.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 tab_isolation_test.py --binary <korvanest>

Connections are made through the bridge (set-up); everything after is typing
and clicks. What the servers hold afterwards is read with the mariadb client
and psql.
"""

from selenium.webdriver.support.ui import Select

import workspace_driver
from workspace_driver import WorkspaceSession, mariadb, mariadb_config, postgres_config, psql, wait_for

OTHER_DB = "ks_e2e_tab_other"


class TabSession(WorkspaceSession):
    def run_and_wait(self, sql):
        self.type_query(sql)
        self.run_query()
        done = (self.ACTIVE_QUERY + "//*[@data-testid='query-no-rows' or @data-testid='query-error'"
                " or @data-testid='query-executed-in']")
        wait_for(lambda: self.visible(done), what=f"{sql!r} to run")
        errors = self.els(self.ACTIVE_QUERY + "//*[@data-testid='query-error']")
        self.assertFalse([e for e in errors if e.is_displayed()], f"{sql!r} failed: {[e.text for e in errors]}")

    def picker_database(self):
        return Select(self.wait_visible(self.tid("database-select"), what="the database picker")).first_selected_option \
            .get_attribute("value")

    def a_transaction_opened_with_modes_is_rolled_back(self):
        psql("DROP TABLE IF EXISTS tab_tx; CREATE TABLE tab_tx (id int); INSERT INTO tab_tx VALUES (1), (2), (3)")
        try:
            connection = self.create_connection("PostgreSQL tabs", "postgresql", postgres_config())
            self.open_workspace(connection)
            self.new_query_tab()
            self.run_and_wait("BEGIN ISOLATION LEVEL SERIALIZABLE")
            self.run_and_wait("DELETE FROM tab_tx")
            self.assertEqual(psql("SELECT count(*) FROM tab_tx", single=True), "3")
            self.run_and_wait("ROLLBACK")
            self.assertEqual(psql("SELECT count(*) FROM tab_tx", single=True), "3")
        finally:
            psql("DROP TABLE IF EXISTS tab_tx")


class TabIsolationTest(TabSession):
    def test_mariadb_use_in_one_tab_leaves_the_other_tabs_insert_where_its_picker_says(self):
        home = workspace_driver.mariadb_server()["database"]
        mariadb(f"DROP DATABASE IF EXISTS {OTHER_DB}; CREATE DATABASE {OTHER_DB};"
                f"CREATE TABLE {OTHER_DB}.tab_rows (id INT); DROP TABLE IF EXISTS tab_rows; CREATE TABLE tab_rows (id INT);")
        try:
            connection = self.create_connection("MariaDB tabs", "mariadb", mariadb_config())
            self.open_workspace(connection)
            self.new_query_tab()
            self.assertEqual(self.picker_database(), home)
            self.run_and_wait(f"USE {OTHER_DB}")
            wait_for(lambda: self.picker_database() == OTHER_DB, what="the picker to follow the tab's USE")
            self.run_and_wait("INSERT INTO tab_rows VALUES (1)")
            self.new_query_tab()
            self.assertEqual(self.picker_database(), OTHER_DB)
            self.run_and_wait("INSERT INTO tab_rows VALUES (2)")
            # Picked back for the second tab, which has no connection of its own.
            Select(self.wait_visible(self.tid("database-select"), what="the database picker")).select_by_value(home)
            wait_for(lambda: self.picker_database() == home, what="the picker to show the pick")
            self.new_query_tab()
            self.run_and_wait("INSERT INTO tab_rows VALUES (3)")
            self.assertEqual(mariadb(f"SELECT id FROM {home}.tab_rows"), [["3"]])
            self.assertEqual(mariadb(f"SELECT id FROM {OTHER_DB}.tab_rows ORDER BY id"), [["1"], ["2"]])
        finally:
            mariadb(f"DROP DATABASE IF EXISTS {OTHER_DB}; DROP TABLE IF EXISTS tab_rows")

    def test_postgres_a_transaction_opened_with_modes_is_rolled_back(self):
        self.a_transaction_opened_with_modes_is_rolled_back()


class WholeAnswerTabTransactionTest(TabSession):
    """With the automatic limit off a PostgreSQL tab streams a read's whole
    answer; its typed BEGIN and ROLLBACK still act on the tab's own session."""

    def test_postgres_a_transaction_opened_with_modes_is_rolled_back_with_the_limit_off(self):
        # Before the page first reads its preferences (at a tab's first run).
        self.call("settings_set", {"key": "auto_limit.enabled", "value": "false"})
        self.a_transaction_opened_with_modes_is_rolled_back()


if __name__ == "__main__":
    workspace_driver.run_main()
