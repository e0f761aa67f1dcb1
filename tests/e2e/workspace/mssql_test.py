"""SQL Server through the real window, against the TDS stand-in program (no SQL
Server runs here), over TLS verified with the stand-in's test CA.

  KORVANEST_TDS_STANDIN=<build>/tests/common/tds/tds_standin xvfb-run -a -s "-screen 0 1280x1024x24" \\
      /usr/bin/python3 mssql_test.py --binary <korvanest>

The stand-in serves a demonstration database with one table, dbo.types, and
logs every request it receives as a JSON line; the tests read that log to see
what the program sent (the paging window, the UPDATE's @P values).
"""

import json
import os
import shutil
import subprocess
import tempfile

import workspace_driver
from workspace_driver import WorkspaceSession, wait_for

PASSWORD = "Stand-in#1"


class StandIn:
    """The stand-in program with its own certificates and request log."""

    def __init__(self):
        binary = os.environ.get("KORVANEST_TDS_STANDIN")
        if not binary:
            raise AssertionError("KORVANEST_TDS_STANDIN names no stand-in program")
        self.folder = tempfile.mkdtemp(prefix="korvanest-e2e-tds-")
        self.log_path = os.path.join(self.folder, "requests.jsonl")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([binary, "--port", "0", "--tls-dir", self.folder, "--log", "1"],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "port", line
        self.port = int(line[1])
        self.ca = os.path.join(self.folder, "ca.pem")

    def requests(self):
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.startswith("{")]

    def statements(self):
        return [r["sql"] for r in self.requests()]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class MssqlWorkspaceTest(WorkspaceSession):
    """One program and one SQL Server connection to the stand-in; the tests run in name order."""

    @classmethod
    def setUpClass(cls):
        cls.standin = StandIn()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.standin.stop()

    def setUp(self):
        if not getattr(type(self), "connection", None):
            config = {"type": "mssql", "host": "127.0.0.1", "port": self.standin.port, "database": "shop",
                      "options": {}, "ssl": {"mode": "verify-ca", "caCert": self.standin.ca},
                      "auth": {"type": "password", "username": "sa", "password": PASSWORD}}
            type(self).connection = self.create_connection("Stand-in SQL Server", "mssql", config)
            self.open_workspace(self.connection)

    def requests_since(self, mark):
        return self.standin.requests()[mark:]

    def test_a_the_tree_lists_the_table(self):
        wait_for(lambda: self.visible("//*[@data-testid='table-list-item'][@data-schema='dbo'][@data-name='types']"),
                 what="dbo.types in the object list")
        self.assertEqual(self.call("connections_runtime_state", {"connectionId": self.connection["id"]}), "connected")
        # The whole session came over TLS, verified with the stand-in's CA.
        with open(self.standin.log_path) as f:
            self.assertIn("login user=sa tls=session", f.read())

    def test_b_a_typed_query_pages_and_shows_exact_values(self):
        mark = len(self.standin.requests())
        self.new_query_tab()
        self.type_query("SELECT stamp_tz, price, small_price, qty, delta, uid, big, stamp FROM dbo.types")
        self.run_query()
        self.wait_rows(self.ACTIVE_QUERY, 2)
        shown = {f: self.cell_text(self.ACTIVE_QUERY, 0, f)
                 for f in ("stamp_tz", "price", "small_price", "qty", "delta", "uid", "big", "stamp")}
        # Every digit the server sent: 100 ns and the offset, money's four
        # places, a bigint beyond a double's 2^53.
        self.assertEqual(shown, {
            "stamp_tz": "2024-01-02T03:04:05.123456700+05:30",
            "price": "12.5000",
            "small_price": "-214748.3648",
            "qty": "7.0",
            "delta": "-1.50",
            "uid": "6f9619ff-8b86-d011-b42d-00c04fc964ff",
            "big": "9007199254740993",
            "stamp": "2024-01-02 03:04:05.123456700",
        })
        sent = [r["sql"] for r in self.requests_since(mark) if "dbo.types" in r["sql"]]
        self.assertTrue(any("OFFSET 0 ROWS FETCH NEXT" in s for s in sent), sent)

    def test_b2_a_result_shows_its_warnings(self):
        # A code page 1252 byte with no character: the row comes with "?" and
        # the result says so beside its rows; the next result has no warning.
        self.new_query_tab()
        self.type_query("SELECT latin, n FROM legacy")
        self.run_query()
        self.wait_rows(self.ACTIVE_QUERY, 2)
        self.assertEqual(self.cell_text(self.ACTIVE_QUERY, 0, "latin"), "a€?éz")
        strip = self.wait_visible(self.ACTIVE_QUERY + "//*[@data-testid='result-warnings']", what="the warnings")
        self.assertEqual(strip.text.strip(),
                         "Some characters could not be converted from their column's code page and are shown as '?'")
        self.click(self.ACTIVE_QUERY + "//*[@data-testid='query-view-logs']", what="Logs")
        logs = self.wait_visible(self.ACTIVE_QUERY + "//*[@data-testid='query-logs']", what="the run log")
        self.assertIn("Warning: Some characters could not be converted", logs.text)
        self.click(self.ACTIVE_QUERY + "//*[@data-testid='query-view-data']", what="Data")
        self.type_query("SELECT id, big FROM dbo.types")
        self.run_query()
        self.wait_cell(self.ACTIVE_QUERY, 0, "big", "9007199254740993")
        self.assertFalse(self.visible(self.ACTIVE_QUERY + "//*[@data-testid='result-warnings']"))

    def test_c_cancel_sends_an_attention(self):
        mark = len(self.standin.requests())
        self.new_query_tab()
        self.type_query("WAITFOR DELAY '00:00:30'")
        self.run_query()
        wait_for(lambda: any("WAITFOR" in r["sql"] for r in self.requests_since(mark)), what="the statement to arrive")
        self.click(self.ACTIVE_QUERY + "//*[@data-testid='query-cancel']", what="Cancel")
        wait_for(lambda: any(r["kind"] == "attention" for r in self.requests_since(mark)), timeout=20,
                 what="an attention at the stand-in")
        note = self.wait_visible(self.ACTIVE_QUERY + "//*[@data-testid='query-cancelled']", what="the cancel note")
        self.assertIn("Query cancelled", note.text)
        self.assertFalse(any("KILL" in r["sql"] for r in self.requests_since(mark)))

    def test_d_a_table_opens_and_an_edit_commits_an_update_with_values(self):
        view = self.open_table("dbo.types")
        self.wait_rows(view, 2)
        self.assertEqual(self.cell_text(view, 0, "big"), "9007199254740993")
        self.assertEqual(self.cell_text(view, 0, "price"), "12.5000")
        mark = len(self.standin.requests())
        self.edit_cell(view, 0, "big", "9007199254740995")
        wait_for(lambda: self.cell(view, 0, "big").get_attribute("data-modified") == "true", what="a modified mark")
        self.commit(view)
        updates = wait_for(lambda: [r for r in self.requests_since(mark) if r["sql"].startswith("UPDATE")] or None,
                           what="the UPDATE at the stand-in")
        self.assertEqual(len(updates), 1, updates)
        update = updates[0]
        # Names bracket-quoted, values bound (never in the text), inside one
        # transaction on one session.
        self.assertEqual(update["kind"], "rpc")
        self.assertEqual(update["sql"], "UPDATE [shop].[dbo].[types] SET [big] = @P1 WHERE [id] = @P2")
        self.assertEqual(update["params"], ["9007199254740995", "1"])
        wait_for(lambda: "COMMIT TRANSACTION" in [r["sql"] for r in self.requests_since(mark)], what="the COMMIT")
        session = [r["sql"] for r in self.requests_since(mark) if r["spid"] == update["spid"] and r["sql"] != "SELECT 1"]
        self.assertEqual(session[session.index("BEGIN TRANSACTION"):][:3],
                         ["BEGIN TRANSACTION", update["sql"], "COMMIT TRANSACTION"])


if __name__ == "__main__":
    workspace_driver.run_main()
