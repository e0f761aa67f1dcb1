"""With the automatic limit off, a query tab's whole answer is read where the tab's session reads, in the
real window against the real PostgreSQL of scripts/test-servers.sh: a table of the same name in two schemas,
`SET search_path` typed in the tab, and the following SELECT shows the rows of the schema it named (the core
sends the statement to the session's own connection instead of streaming it on a pooled one). Before the
SET, the same SELECT is kept in the core as every whole answer is.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 session_answer_test.py --binary <korvanest>
"""
import workspace_driver
from tab_isolation_test import TabSession
from workspace_driver import postgres_config, psql, wait_for

SCHEMA = "ks_e2e_session_s2"
TABLE = "ks_e2e_session_same"


class SessionAnswerTest(TabSession):
    def setUp(self):
        if not getattr(type(self), "connection", None):
            # Before the page first reads the preferences, which it keeps.
            self.call("settings_set", {"key": "auto_limit.enabled", "value": "false"})
            psql(f"DROP SCHEMA IF EXISTS {SCHEMA} CASCADE; CREATE SCHEMA {SCHEMA}; DROP TABLE IF EXISTS {TABLE};"
                 f"CREATE TABLE {TABLE} (label text); INSERT INTO {TABLE} VALUES ('public');"
                 f"CREATE TABLE {SCHEMA}.{TABLE} (label text); INSERT INTO {SCHEMA}.{TABLE} VALUES ('{SCHEMA}')")
            type(self).connection = self.create_connection("PG session answer", "postgresql", postgres_config())
            self.open_workspace(self.connection)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            psql(f"DROP SCHEMA IF EXISTS {SCHEMA} CASCADE; DROP TABLE IF EXISTS {TABLE}")

    def shown_label(self):
        cells = self.els(self.cell_xpath(self.ACTIVE_QUERY, 0, "label"))
        return cells[0].get_attribute("textContent").strip() if cells else None

    def test_a_select_after_set_search_path_shows_the_named_schemas_rows(self):
        self.new_query_tab()
        kept = self.ACTIVE_QUERY + "//*[@data-testid='query-kept-count']"
        self.type_query(f"SELECT label FROM {TABLE}")
        self.run_query()
        wait_for(lambda: self.shown_label() == "public", what="the connection's own rows")
        self.assertTrue(self.els(kept), "a session that holds nothing keeps the whole answer in the core")

        self.run_and_wait(f"SET search_path TO {SCHEMA}")
        self.type_query(f"SELECT label FROM {TABLE}")
        self.run_query()
        wait_for(lambda: self.shown_label() == SCHEMA, what=f"the rows of {SCHEMA}.{TABLE}")


if __name__ == "__main__":
    workspace_driver.run_main()
