"""Exporting a query result and analysing a query in the real window, against
the real PostgreSQL of scripts/test-servers.sh (and a SQLite file), the file
chooser answered by the stand-in portal of tests/e2e/frontend.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 export_test.py --binary <korvanest>
"""

import csv
import json
import os
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "frontend"))

import app_driver  # noqa: E402  (the private desktop with its file chooser)
import workspace_driver  # noqa: E402
from workspace_driver import WorkspaceSession, postgres_config, psql, wait_for  # noqa: E402

FIXTURE_SQL = """
DROP TABLE IF EXISTS ex_items CASCADE;
CREATE TABLE ex_items (id integer PRIMARY KEY, name text, price numeric(10,2), ok boolean);
INSERT INTO ex_items SELECT g, 'item, "' || g || '"', g * 1.25, g % 2 = 0 FROM generate_series(1, 1200) g;
"""

SLOW_QUERY = "SELECT g, pg_sleep(0.002) FROM generate_series(1, 20000) g"


def png_facts(path):
    """Width, height and the number of distinct byte values of the decoded pixel rows."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, width, height, idat = 8, 0, 0, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    return width, height, len(set(zlib.decompress(idat)))


def set_immutable(path, on):
    """chattr +i / -i; False where the file system or the process cannot."""
    return subprocess.run(["chattr", "+i" if on else "-i", path], capture_output=True).returncode == 0


class DesktopWorkspace(WorkspaceSession):
    """A workspace session whose native file dialogs the stand-in portal answers."""

    @classmethod
    def setUpClass(cls):
        cls.desktop_root = tempfile.mkdtemp(prefix="korvanest-e2e-export-desktop-")
        cls.desktop = app_driver.PrivateDesktop(cls.desktop_root)
        cls.saved_env = {k: os.environ.get(k) for k in cls.desktop.environment()}
        os.environ.update(cls.desktop.environment())
        cls.out = tempfile.mkdtemp(prefix="korvanest-e2e-export-")
        try:
            super().setUpClass()
        except BaseException:
            cls.desktop.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.desktop.stop()
            app_driver.restore_environment(cls.saved_env)
            shutil.rmtree(cls.desktop_root, ignore_errors=True)
            shutil.rmtree(cls.out, ignore_errors=True)

    def wait_title(self, title, timeout=60.0):
        wait_for(lambda: self.els(f"//*[@role='dialog']//*[normalize-space(text())={workspace_driver.lit(title)}]"),
                 timeout=timeout, what=f"the dialog title {title!r}")

    def close_progress(self):
        self.click(self.tid("export-close"), what="Close")
        workspace_driver.wait_for(lambda: not self.els(self.tid("export-progress")), what="the progress dialog to close")

    def run_in_new_tab(self, sql):
        tab = self.new_query_tab()
        self.type_query(sql)
        self.run_query()
        wait_for(lambda: self.els(self.ACTIVE_QUERY + "//*[@data-testid='query-export-menu']"), timeout=60,
                 what="the result and its export menu")
        return tab

    def open_export_menu(self):
        self.click(self.ACTIVE_QUERY + "//*[@data-testid='query-export-menu']", what="the export menu")


class PostgresExportTest(DesktopWorkspace):
    @classmethod
    def setUpClass(cls):
        psql(FIXTURE_SQL)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            psql("DROP TABLE IF EXISTS ex_items CASCADE")

    def setUp(self):
        if not getattr(type(self), "connection", None):
            type(self).connection = self.create_connection("PG export", "postgresql", postgres_config())
            self.open_workspace(self.connection)

    def test_a_csv_from_the_menu(self):
        self.run_in_new_tab("SELECT * FROM ex_items ORDER BY id")
        path = os.path.join(self.out, "items.csv")
        self.desktop.answer_next_dialog(path)
        self.open_export_menu()
        self.click(self.tid("export-csv"), what="CSV (.csv)")
        self.wait_title("Export Complete")
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
        self.assertEqual(len(rows), 1201)  # every row, not only the page on screen
        self.assertEqual(rows[1], ["1", 'item, "1"', "1.25", "false"])
        self.assertEqual(self.desktop.requests()[-1]["method"], "SaveFile")
        self.click(self.tid("export-open-folder"), what="Open Folder")
        self.close_progress()
        # Without a file manager here the folder's path is copied or shown in a toast instead.
        toast = "//*[starts-with(normalize-space(text()), 'Exported to:') or normalize-space(text())='Path copied to clipboard']"
        workspace_driver.wait_for(lambda: not self.els(toast), timeout=30, what="the Open Folder toast to go")

    def test_b_xlsx_from_the_export_data_dialog(self):
        self.run_in_new_tab("SELECT * FROM ex_items ORDER BY id")
        path = os.path.join(self.out, "items.xlsx")
        self.desktop.answer_next_dialog(path)
        self.open_export_menu()
        self.click(self.tid("export-advanced"), what="Advanced Export...")
        self.click(self.tid("export-tab-excel"), what="the Excel tab")
        self.click(self.tid("export-submit"), what="Export")
        self.wait_title("Export Complete")
        read = subprocess.run(
            ["/usr/bin/python3", "-c",
             "import json,sys,openpyxl; ws=openpyxl.load_workbook(sys.argv[1]).worksheets[0];"
             "print(json.dumps([ws.max_row, [c.value for c in ws[2]], ws['C2'].number_format]))", path],
            capture_output=True, text=True, check=True)
        self.assertEqual(json.loads(read.stdout), [1201, [1, 'item, "1"', 1.25, False], "0.00"])
        self.close_progress()

    def test_c_a_cancelled_export_leaves_no_file(self):
        self.run_in_new_tab(SLOW_QUERY)
        path = os.path.join(self.out, "slow.csv")
        self.desktop.answer_next_dialog(path)
        self.open_export_menu()
        self.click(self.tid("export-csv"), what="CSV (.csv)")
        wait_for(lambda: "Writing" in (self.els(self.tid("export-progress-line")) or [None])[0].text
                 if self.els(self.tid("export-progress-line")) else False, timeout=60, what="Writing {n} rows…")
        self.click(self.tid("export-cancel"), what="Cancel Export")
        self.wait_title("Export Cancelled")
        self.assertTrue(self.els(self.tid("export-cancelled")))
        self.assertFalse(os.path.exists(path))
        self.assertEqual([n for n in os.listdir(self.out) if n.startswith(".")], [])
        self.close_progress()

    def test_c2_the_shown_statement_alone_and_never_a_write(self):
        # Typed in lower case and without shifted characters: typing may drop Shift here.
        try:
            self.new_query_tab()
            self.type_query("update ex_items set price = price - 1 where id = 1; "
                            "select id, price from ex_items where id between 1 and 2 order by id")
            self.click(self.ACTIVE_QUERY + "//*[@data-testid='query-run-script']", what="Run script")
            wait_for(lambda: self.els(self.ACTIVE_QUERY + "//*[@data-testid='query-export-menu']"), timeout=60,
                     what="the script's result and its export menu")
            path = os.path.join(self.out, "script.csv")
            self.desktop.answer_next_dialog(path)
            self.open_export_menu()
            self.click(self.tid("export-csv"), what="CSV (.csv)")
            self.wait_title("Export Complete")
            with open(path, newline="", encoding="utf-8") as f:
                self.assertEqual(list(csv.reader(f)), [["id", "price"], ["1", "0.25"], ["2", "2.50"]])
            self.close_progress()
            self.assertEqual(psql("SELECT price FROM ex_items WHERE id = 1", single=True), "0.25")  # the UPDATE ran once

            self.run_in_new_tab("update ex_items set price = price - 1 where id = 2 returning id, price")
            mine = os.path.join(self.out, "mine.csv")
            with open(mine, "w", encoding="utf-8") as f:
                f.write("my own file\n")
            self.desktop.answer_next_dialog(mine)
            self.open_export_menu()
            self.click(self.tid("export-csv"), what="CSV (.csv)")
            self.wait_title("Export Failed")
            self.assertIn("exporting it would run it again", self.els(self.tid("export-error"))[0].text)
            with open(mine, encoding="utf-8") as f:
                self.assertEqual(f.read(), "my own file\n")
            self.assertEqual(psql("SELECT price FROM ex_items WHERE id = 2", single=True), "1.50")
            self.close_progress()
        finally:
            psql("UPDATE ex_items SET price = id * 1.25 WHERE id <= 2")

    def test_d_analyse_draws_the_plan(self):
        self.run_in_new_tab("SELECT * FROM ex_items WHERE id > 10 ORDER BY name")
        self.click(self.ACTIVE_QUERY + "//*[@data-testid='query-analyse']", what="Analyse")
        self.click(self.ACTIVE_QUERY + "//*[@data-testid='analyse-plan']", what="Plan only")
        wait_for(lambda: len(self.els(self.ACTIVE_QUERY + "//*[@data-testid='plan-node']")) >= 2, timeout=60,
                 what="the plan diagram's boxes")
        self.click(self.ACTIVE_QUERY + "//*[@data-testid='query-analyse']", what="Analyse")
        self.assertTrue(self.els(self.ACTIVE_QUERY + "//*[@data-testid='analyse-measure']"))

    PNG_BUTTON = DesktopWorkspace.ACTIVE_QUERY + "//*[@data-testid='plan-export-png']"

    def analyse_plan(self):
        self.run_in_new_tab("SELECT * FROM ex_items WHERE id > 10 ORDER BY name")
        self.click(self.ACTIVE_QUERY + "//*[@data-testid='query-analyse']", what="Analyse")
        self.click(self.ACTIVE_QUERY + "//*[@data-testid='analyse-plan']", what="Plan only")
        wait_for(lambda: len(self.els(self.ACTIVE_QUERY + "//*[@data-testid='plan-node']")) >= 2, timeout=60,
                 what="the plan diagram's boxes")

    def test_e_the_plan_diagram_saved_as_png(self):
        self.analyse_plan()
        path = os.path.join(self.out, "plan.png")
        self.desktop.answer_next_dialog(path)
        self.click(self.PNG_BUTTON, what="PNG")
        # Renamed into place once whole: its being there means it is complete.
        wait_for(lambda: os.path.exists(path), timeout=60, what="the plan's PNG")
        self.assertEqual(self.desktop.requests()[-1]["method"], "SaveFile")
        width, height, shades = png_facts(path)
        # The diagram's area as the page draws it, at twice its pixels.
        area = self.els(self.ACTIVE_QUERY + "//*[@data-testid='plan-view']/div[last()]")[0]
        shown = self.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect(); return [r.width, r.height];", area)
        self.assertAlmostEqual(width, 2 * shown[0], delta=2)
        self.assertAlmostEqual(height, 2 * shown[1], delta=2)
        self.assertGreater(shades, 16, "the picture is blank")

    def test_f_a_failed_png_write_keeps_the_old_file(self):
        path = os.path.join(self.out, "kept.png")
        with open(path, "wb") as f:
            f.write(b"the picture saved before")
        # Immutable, the old file can be neither replaced nor removed.
        if not set_immutable(path, True):
            self.skipTest("chattr +i is not available on this file system")
        try:
            self.analyse_plan()
            self.desktop.answer_next_dialog(path)
            self.click(self.PNG_BUTTON, what="PNG")
            shown = "//*[starts-with(normalize-space(text()), 'Export failed: failed to write')]"
            wait_for(lambda: self.els(shown), timeout=60, what="the failure shown")
            self.click("//button[normalize-space()='Dismiss']", what="Dismiss")
        finally:
            set_immutable(path, False)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"the picture saved before")
        self.assertEqual([n for n in os.listdir(self.out) if n.startswith(".")], [])


class SqliteAnalyseTest(DesktopWorkspace):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="korvanest-e2e-export-lite-")
        cls.path = os.path.join(cls.folder, "plan.db")
        with sqlite3.connect(cls.path) as db:
            db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
            db.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            shutil.rmtree(cls.folder, ignore_errors=True)

    def test_run_and_measure_is_not_offered(self):
        connection = self.create_connection("Plan lite", "sqlite", {"type": "sqlite", "filePath": self.path,
                                                                    "mode": "readwrite"})
        self.open_workspace(connection)
        self.run_in_new_tab("SELECT * FROM t WHERE v = 'a'")
        self.click(self.ACTIVE_QUERY + "//*[@data-testid='query-analyse']", what="Analyse")
        self.assertTrue(self.els(self.ACTIVE_QUERY + "//*[@data-testid='analyse-plan']"))
        self.assertFalse(self.els(self.ACTIVE_QUERY + "//*[@data-testid='analyse-measure']"))


if __name__ == "__main__":
    workspace_driver.run_main()
