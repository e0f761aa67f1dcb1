"""Importing CSV, JSON and SQL files into a table, exporting tables and changing
settings in the real window, against the real PostgreSQL and MariaDB of
scripts/test-servers.sh, the file choosers answered by the stand-in portal of
tests/e2e/frontend.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 import_test.py --binary <korvanest>
"""

import json
import os
import shutil
import sqlite3
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "frontend"))

from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

import workspace_driver  # noqa: E402
from export_test import DesktopWorkspace  # noqa: E402
from workspace_driver import lit, mariadb, mariadb_config, postgres_config, psql, wait_for  # noqa: E402

TABLE = "my.items x"
QUOTED = '"my.items x"'

FIXTURE_SQL = f"""
DROP TABLE IF EXISTS public.{QUOTED}, imp_slow, ex_one, ex_two, ex_three, imp_json, imp_dump, imp_dump_t CASCADE;
DROP FUNCTION IF EXISTS imp_dump_f(integer);
CREATE TABLE public.{QUOTED} (id uuid PRIMARY KEY, amount numeric, doc jsonb, note text, code varchar(5));
CREATE TABLE imp_slow (n integer PRIMARY KEY, v text);
CREATE FUNCTION imp_slow_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.002); RETURN NEW; END $$;
CREATE TRIGGER imp_slow_row BEFORE INSERT ON imp_slow FOR EACH ROW EXECUTE FUNCTION imp_slow_row();
CREATE TABLE ex_one (id integer); CREATE TABLE ex_two (id integer); CREATE TABLE ex_three (id integer);
INSERT INTO ex_one VALUES (1); INSERT INTO ex_two VALUES (2); INSERT INTO ex_three VALUES (3);
CREATE TABLE imp_json (id uuid PRIMARY KEY, amount numeric, doc jsonb, note text, code text);
CREATE TABLE imp_dump (n integer PRIMARY KEY);
DROP SCHEMA IF EXISTS imp_est CASCADE;
CREATE SCHEMA imp_est;
-- Without autovacuum its statistics stay the 3,000 rows of the ANALYZE below.
CREATE TABLE imp_est.orders (id integer PRIMARY KEY) WITH (autovacuum_enabled = false);
INSERT INTO imp_est.orders SELECT g FROM generate_series(1, 3000) g;
ANALYZE imp_est.orders;
INSERT INTO imp_est.orders SELECT g FROM generate_series(3001, 4000) g;
"""

# Items with keys in different orders and some missing; numerics given as text
# keep their digits, a nested object goes whole into the jsonb column.
GOOD_JSON = json.dumps([
    {"id": "6f1c2a9e-1b7d-4c55-9a53-0d2f7e1c9b01", "amount": "12345678901234567890.5",
     "doc": {"a": [1, {"b": None}], "c": "x\ny", "d": {"e": True}}, "note": "first line\nsecond \"quoted\" line",
     "code": "007"},
    {"note": "", "id": "0b8f3d4c-2e6a-4f1b-8c7d-9e0a1b2c3d4e", "amount": "1.5000"},
    {"id": "3c2b1a09-8f7e-4d6c-9b5a-a1b2c3d4e5f6", "amount": 42.25, "doc": [1, "two"], "code": None},
], indent=2, ensure_ascii=False)

# A function whose dollar-quoted body holds semicolons and a line feed in a
# string, a table and rows; all of it or nothing.
GOOD_DUMP = """-- made by hand
CREATE TABLE imp_dump_t (n integer, label text);

CREATE FUNCTION imp_dump_f(x integer) RETURNS text LANGUAGE plpgsql AS $body$
DECLARE
  s text := 'a;b';
BEGIN
  RETURN s || ';' || x::text;
END
$body$;
INSERT INTO imp_dump_t VALUES (1, imp_dump_f(1)), (2, 'two
lines');
"""

# The fourth statement (line 6) refers to a table that does not exist.
FAILING_DUMP = """INSERT INTO imp_dump VALUES (1);
INSERT INTO imp_dump VALUES (2);
CREATE TABLE imp_dump_gone (x int);

-- the bad one
INSERT INTO imp_dump_nowhere VALUES (3);
INSERT INTO imp_dump VALUES (4);
"""

GOOD_CSV = (
    'id,amount,doc,note,code\n'
    '6f1c2a9e-1b7d-4c55-9a53-0d2f7e1c9b01,12345678901234567890.5,"{""a"": [1, 2], ""b"": ""x""}",'
    '"first line, with a comma\nsecond ""quoted"" line",007\n'
    '0b8f3d4c-2e6a-4f1b-8c7d-9e0a1b2c3d4e,1.5000,,"",\n'
)

# The third record has one field too many; the first is good and must not stay.
RAGGED_CSV = (
    'id,amount,doc,note,code\n'
    '11111111-1111-4111-8111-111111111111,1,,a,b\n'
    '22222222-2222-4222-8222-222222222222,2,,b,c,extra\n'
)


class ImportDialogSession(DesktopWorkspace):
    """The import dialog's steps as a user takes them; a connection per class."""

    CONNECTION = None  # (name, type, config function)

    def setUp(self):
        if not getattr(type(self), "connection", None):
            name, kind, config = self.CONNECTION
            type(self).connection = self.create_connection(name, kind, config())
            self.open_workspace(self.connection)
        elif getattr(type(self), "reopen", False):
            type(self).reopen = False
            self.open_workspace(self.connection)

    def tearDown(self):
        super().tearDown()
        # A test that failed half way leaves no dialog in front of the next one.
        for close in ("import-close", "table-export-close", "table-export-done", "settings-close"):
            for button in self.visible(self.tid(close)):
                try:
                    button.click()
                except Exception:  # noqa: BLE001  (gone while clicking)
                    pass

    def write(self, name, text):
        path = os.path.join(self.out, name)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        return path

    def table_menu(self, name, item):
        # The list is drawn again after an import: a right-click on the row
        # being replaced opens no menu, so press again.
        for attempt in range(3):
            row = self.wait_visible(f"//*[@data-testid='table-list-item'][@data-name={lit(name)}]",
                                    what=f"table {name}")
            try:
                self.right_click(row)
                self.wait_visible(self.menu_item_xpath(item), what=f"menu item {item!r}", timeout=10)
                break
            except (AssertionError, StaleElementReferenceException):
                if attempt == 2:
                    raise
                ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()
        self.menu_item(item)

    def open_import(self, table, path, format="csv"):
        self.table_menu(table, "Import Data...")
        self.wait_visible(self.tid("import-dialog"), what="the import dialog")
        if format != "csv":
            self.click(self.tid(f"import-format-{format}"), what=f"the {format} tab")
            wait_for(lambda: self.wait_visible(self.tid(f"import-format-{format}")).get_attribute("aria-selected")
                     == "true", what=f"the {format} tab to be chosen")
        self.desktop.answer_next_dialog(path)
        self.click(self.tid("import-pick-file"), what="Choose file…")
        wait_for(lambda: [e.get_attribute("title") for e in self.els(self.tid("import-file-path"))] == [path],
                 what="the chosen file")

    def start_import(self):
        self.click(self.tid("import-start"), what="Import")

    def notice_text(self, fragment, timeout=60):
        xpath = f"//*[@role='dialog' or @role='alertdialog' or @role='status' or @data-testid][contains(., {lit(fragment)})]"
        return wait_for(lambda: (self.visible(xpath) or [None])[0], timeout=timeout, what=f"a notice with {fragment!r}").text

    def dismiss_notice(self):
        ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()

    def import_and_wait_for_result(self):
        self.start_import()
        wait_for(lambda: self.visible(self.tid("import-result")), timeout=120, what="the import summary")
        text = self.text_of_xpath(self.tid("import-result"))
        self.click(self.tid("import-close"), what="Close")
        return text


class ImportDialogTest(ImportDialogSession):
    CONNECTION = ("PG import", "postgresql", postgres_config)

    @classmethod
    def setUpClass(cls):
        psql(FIXTURE_SQL)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            psql(f"DROP TABLE IF EXISTS public.{QUOTED}, imp_slow, ex_one, ex_two, ex_three, imp_json, imp_dump,"
                 " imp_dump_t, imp_dump_gone CASCADE; DROP SCHEMA IF EXISTS imp_est CASCADE;"
                 " DROP FUNCTION IF EXISTS imp_slow_row(); DROP FUNCTION IF EXISTS imp_dump_f(integer)")

    def test_a_csv_with_users_data_lands_exactly(self):
        path = self.write("items.csv", GOOD_CSV)
        self.open_import(TABLE, path)
        wait_for(lambda: len(self.visible(self.tid("import-preview-row"))) == 2, what="the two preview rows")
        self.assertEqual(self.text_of_xpath(self.tid("import-mapping-summary")),
                         "2 rows, 5 columns → 5 matched to 5 table columns")
        self.start_import()
        wait_for(lambda: self.visible(self.tid("import-result")), timeout=120, what="the import summary")
        self.assertIn(f'2 rows imported into "{TABLE}"', self.text_of_xpath(self.tid("import-result")))
        self.click(self.tid("import-close"), what="Close")
        # One JSON text, so that the line feed inside a value cannot split a row.
        got = json.loads(psql(f"SELECT json_agg(json_build_array(id, amount::text, doc::text, note, code)"
                              f" ORDER BY amount) FROM public.{QUOTED}", single=True))
        self.assertEqual(got, [
            ["0b8f3d4c-2e6a-4f1b-8c7d-9e0a1b2c3d4e", "1.5000", None, "", None],
            ["6f1c2a9e-1b7d-4c55-9a53-0d2f7e1c9b01", "12345678901234567890.5", '{"a": [1, 2], "b": "x"}',
             'first line, with a comma\nsecond "quoted" line', "007"],
        ])

    def test_b_a_ragged_file_names_its_line_and_leaves_the_table(self):
        before = psql(f"SELECT count(*) FROM public.{QUOTED}", single=True)
        path = self.write("ragged.csv", RAGGED_CSV)
        self.open_import(TABLE, path)
        wait_for(lambda: self.visible(self.tid("import-preview")), what="the preview")
        self.start_import()
        text = self.notice_text("line 3")
        self.assertIn("Import Error", text)
        self.dismiss_notice()
        self.assertEqual(psql(f"SELECT count(*) FROM public.{QUOTED}", single=True), before)

    def test_c_a_cancelled_import_leaves_nothing(self):
        lines = ["n,v"] + [f"{i},value {i}" for i in range(1, 20001)]
        path = self.write("slow.csv", "\n".join(lines) + "\n")
        self.open_import("imp_slow", path)
        wait_for(lambda: self.visible(self.tid("import-preview")), what="the preview")
        self.start_import()
        wait_for(lambda: any("rows imported" in e.text and not e.text.startswith("0% — 0 ")
                             for e in self.visible(self.tid("import-progress-line"))),
                 timeout=120, what="the import to make progress")
        self.click(self.tid("import-cancel"), what="Cancel")
        self.notice_text("Import cancelled. Nothing was imported.")
        self.assertEqual(psql("SELECT count(*) FROM imp_slow", single=True), "0")
        self.assertTrue(self.visible(self.tid("import-start")))
        self.click(self.tid("import-close"), what="Cancel")

    def test_d_three_existing_files_are_asked_about_once(self):
        folder = os.path.join(self.out, "three")
        os.makedirs(folder, exist_ok=True)
        for name in ("ex_one", "ex_two", "ex_three"):
            self.write(os.path.join("three", f"{name}_export.csv"), "old\n")
        items = [self.wait_visible(f"//*[@data-testid='table-list-item'][@data-name={lit(n)}]", what=n)
                 for n in ("ex_one", "ex_two", "ex_three")]
        items[0].click()
        ActionChains(self.driver).key_down(Keys.CONTROL).click(items[1]).click(items[2]).key_up(Keys.CONTROL).perform()
        self.right_click(items[2])
        self.menu_item("Export Data... (3 tables)")
        self.wait_visible(self.tid("table-export-dialog"), what="the export dialog")
        self.desktop.answer_next_dialog(folder)
        self.click(self.tid("table-export-choose-folder"), what="Choose…")
        wait_for(lambda: self.wait_visible(self.tid("table-export-folder")).get_attribute("title") == folder,
                 what="the chosen folder")
        self.click(self.tid("table-export-start"), what="Export")
        message = self.text_of_xpath(self.tid("table-export-overwrite-message"))
        self.assertEqual(message.splitlines(), ["3 files already exist:", "ex_one_export.csv", "ex_three_export.csv",
                                                "ex_two_export.csv", "Overwrite?"])
        self.click(self.tid("table-export-overwrite-replace"), what="Replace")
        wait_for(lambda: self.visible(self.tid("table-export-success")), timeout=60, what="Export Complete")
        self.assertIn("Exported 3 tables as CSV", self.text_of_xpath(self.tid("table-export-success")))
        for name, value in (("ex_one", "1"), ("ex_two", "2"), ("ex_three", "3")):
            with open(os.path.join(folder, f"{name}_export.csv"), encoding="utf-8", newline="") as f:
                self.assertEqual(f.read(), f"id\r\n{value}\r\n")
        self.click(self.tid("table-export-done"), what="Close")

    def test_e_batch_size_and_a_rebound_shortcut(self):
        self.click(self.tid("open-settings"), what="the settings button")
        self.click(self.tid("settings-tab-advanced"), what="Advanced")
        field = self.wait_visible(self.tid("settings-batch-size"))
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("20", Keys.TAB)
        wait_for(lambda: field.get_attribute("value") == "100", what="the field to show 100")
        self.assertEqual(self.call("settings_list", {}).get("export.chunk_size"), "100")

        self.click(self.tid("settings-tab-shortcuts"), what="Shortcuts")
        row = f"//*[@data-testid='shortcut-row'][@data-shortcut-id='global.open-settings']"
        self.click(row + "//*[@data-testid='shortcut-rebind']", what="Rebind")
        ActionChains(self.driver).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("y") \
            .key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()
        wait_for(lambda: self.visible(row + "//*[@data-testid='shortcut-reset']"), what="the binding to change")
        self.click(self.tid("settings-close"), what="Close")
        self.wait_gone(self.tid("settings-dialog"), what="the settings dialog to close")

        # A new page reads the binding back from the store.
        self.go_home()
        ActionChains(self.driver).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("y") \
            .key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()
        self.wait_visible(self.tid("settings-dialog"), what="the settings dialog from the new keys")
        self.click(self.tid("settings-tab-shortcuts"), what="Shortcuts")
        self.click(row + "//*[@data-testid='shortcut-reset']", what="Reset")
        self.click(self.tid("settings-close"), what="Close")
        type(self).reopen = True  # the next test opens the workspace again

    def test_f_a_json_file_lands_exactly(self):
        path = self.write("items.json", GOOD_JSON)
        self.open_import("imp_json", path, "json")
        wait_for(lambda: len(self.visible(self.tid("import-preview-row"))) == 3, what="the three preview rows")
        self.assertIn('3 rows imported into "imp_json"', self.import_and_wait_for_result())
        got = json.loads(psql("SELECT json_agg(json_build_array(id, amount::text, doc::text, note, code)"
                              " ORDER BY amount) FROM imp_json", single=True))
        self.assertEqual(got, [
            ["0b8f3d4c-2e6a-4f1b-8c7d-9e0a1b2c3d4e", "1.5000", None, "", None],
            ["3c2b1a09-8f7e-4d6c-9b5a-a1b2c3d4e5f6", "42.25", '[1, "two"]', None, None],
            ["6f1c2a9e-1b7d-4c55-9a53-0d2f7e1c9b01", "12345678901234567890.5",
             '{"a": [1, {"b": null}], "c": "x\\ny", "d": {"e": true}}', 'first line\nsecond "quoted" line', "007"],
        ])

    def test_g_a_sql_dump_with_a_dollar_quoted_function(self):
        path = self.write("good.sql", GOOD_DUMP)
        self.open_import("imp_dump", path, "sql")
        wait_for(lambda: "imp_dump_f" in self.text_of_xpath(self.tid("import-sql-preview")),
                 what="the start of the file")
        self.import_and_wait_for_result()
        self.assertEqual(psql("SELECT imp_dump_f(7)", single=True), "a;b;7")
        got = json.loads(psql("SELECT json_agg(json_build_array(n, label) ORDER BY n) FROM imp_dump_t", single=True))
        self.assertEqual(got, [[1, "a;b;1"], [2, "two\nlines"]])

    def test_h_a_failing_dump_names_its_line_and_rolls_back(self):
        path = self.write("bad.sql", FAILING_DUMP)
        self.open_import("imp_dump", path, "sql")
        wait_for(lambda: self.visible(self.tid("import-sql-preview")), what="the SQL preview")
        self.start_import()
        text = self.notice_text("line 6")
        self.assertIn("statement 4 (line 6)", text)
        self.assertIn("imp_dump_nowhere", text)
        self.dismiss_notice()
        self.assertEqual(psql("SELECT count(*) FROM imp_dump", single=True), "0")
        self.assertEqual(psql("SELECT count(*) FROM pg_tables WHERE tablename = 'imp_dump_gone'", single=True), "0")

    def test_i_a_table_exports_progress_counts_against_the_tables_estimate(self):
        # The table's statistics say 3,000 rows (4,000 are there): the progress reads against
        # that estimate, as the grid shows it, asked in the table's own schema.
        self.show_schema("imp_est")
        self.driver.execute_script("""
            window.__exportProgress = [];
            window.__KORVANEST__.listen('export://progress', (e) => window.__exportProgress.push(e.payload));""")
        self.table_menu("orders", "Export Data...")
        self.wait_visible(self.tid("table-export-dialog"), what="the export dialog")
        folder = os.path.join(self.out, "estimate")
        os.makedirs(folder, exist_ok=True)
        self.desktop.answer_next_dialog(folder)
        self.click(self.tid("table-export-choose-folder"), what="Choose…")
        wait_for(lambda: self.wait_visible(self.tid("table-export-folder")).get_attribute("title") == folder,
                 what="the chosen folder")
        self.click(self.tid("table-export-start"), what="Export")
        wait_for(lambda: self.visible(self.tid("table-export-success")), timeout=60, what="Export Complete")
        events = self.driver.execute_script("return window.__exportProgress")
        self.assertTrue(events, "no progress came")
        self.assertEqual(events[0]["totalRows"], 3000, events[:3])
        self.assertEqual(events[-1]["rowsExported"], 4000, events[-3:])
        with open(os.path.join(folder, "orders_export.csv"), encoding="utf-8") as f:
            self.assertEqual(len(f.read().splitlines()), 4001)
        self.click(self.tid("table-export-done"), what="Close")
        self.show_schema("public")


MY_FIXTURE_SQL = """
DROP TABLE IF EXISTS imp_my_json, imp_my_dump;
CREATE TABLE imp_my_json (id uuid PRIMARY KEY, amount decimal(30,4), doc json, note text, code varchar(5))
  ENGINE=InnoDB;
CREATE TABLE imp_my_dump (n int PRIMARY KEY) ENGINE=InnoDB;
"""

MY_JSON = json.dumps([
    {"id": "6f1c2a9e-1b7d-4c55-9a53-0d2f7e1c9b01", "amount": "12345678901234567890.5000",
     "doc": {"a": [1, {"b": None}], "c": "x\ny"}, "note": "first line\nsecond 'quoted' line", "code": "007"},
    {"note": "", "id": "0b8f3d4c-2e6a-4f1b-8c7d-9e0a1b2c3d4e", "amount": "1.5000"},
], indent=2)

# Rows of an InnoDB table go back with the transaction when the third
# statement (line 4) fails.
MY_FAILING_DUMP = """INSERT INTO imp_my_dump VALUES (1);
INSERT INTO imp_my_dump VALUES (2);

INSERT INTO imp_my_dump VALUES (1);
"""


class MariadbImportDialogTest(ImportDialogSession):
    CONNECTION = ("MariaDB import", "mariadb", mariadb_config)

    @classmethod
    def setUpClass(cls):
        mariadb(MY_FIXTURE_SQL)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            mariadb("DROP TABLE IF EXISTS imp_my_json, imp_my_dump")

    def test_a_a_json_file_lands_exactly(self):
        path = self.write("items.json", MY_JSON)
        self.open_import("imp_my_json", path, "json")
        wait_for(lambda: len(self.visible(self.tid("import-preview-row"))) == 2, what="the two preview rows")
        self.assertIn('2 rows imported into "imp_my_json"', self.import_and_wait_for_result())
        got = json.loads(mariadb("SELECT JSON_ARRAYAGG(JSON_ARRAY(id, CAST(amount AS char), doc, note, code)"
                                 " ORDER BY amount) FROM imp_my_json", single=True))
        self.assertEqual([row[:2] + row[3:] for row in got], [
            ["0b8f3d4c-2e6a-4f1b-8c7d-9e0a1b2c3d4e", "1.5000", "", None],
            ["6f1c2a9e-1b7d-4c55-9a53-0d2f7e1c9b01", "12345678901234567890.5000", "first line\nsecond 'quoted' line",
             "007"],
        ])
        # The json column holds the text of the nested object; null where the key was missing.
        self.assertIsNone(got[0][2])
        doc = got[1][2]
        self.assertEqual(json.loads(doc) if isinstance(doc, str) else doc, {"a": [1, {"b": None}], "c": "x\ny"})

    def test_b_a_failing_dump_names_its_line_and_rolls_back(self):
        path = self.write("bad.sql", MY_FAILING_DUMP)
        self.open_import("imp_my_dump", path, "sql")
        wait_for(lambda: self.visible(self.tid("import-sql-preview")), what="the SQL preview")
        self.start_import()
        text = self.notice_text("line 4")
        self.assertIn("statement 3 (line 4)", text)
        self.assertIn("Duplicate entry", text)
        self.dismiss_notice()
        self.assertEqual(mariadb("SELECT count(*) FROM imp_my_dump", single=True), "0")


class SqliteImportDialogTest(ImportDialogSession):
    """A CSV into a SQLite table: the file is the database (no schema to name), and a
    refused row says where it lies once."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="korvanest-e2e-import-lite-")
        cls.path = os.path.join(cls.folder, "people.db")
        with sqlite3.connect(cls.path) as db:
            db.execute("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT)")
        cls.CONNECTION = ("SQLite import", "sqlite",
                          lambda: {"type": "sqlite", "filePath": cls.path, "mode": "readwrite"})
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            shutil.rmtree(cls.folder, ignore_errors=True)

    def rows(self):
        with sqlite3.connect(self.path) as db:
            return db.execute("SELECT id, name, note FROM people ORDER BY id").fetchall()

    def test_a_a_csv_lands_in_the_file(self):
        path = self.write("people.csv", 'id,name,note\n1,Zoë,"two\nlines"\n2,O\'Neil,\n')
        self.open_import("people", path)
        wait_for(lambda: len(self.visible(self.tid("import-preview-row"))) == 2, what="the two preview rows")
        self.assertIn('2 rows imported into "people"', self.import_and_wait_for_result())
        self.assertEqual(self.rows(), [(1, "Zoë", "two\nlines"), (2, "O'Neil", None)])

    def test_b_a_refused_row_names_its_place_once_and_nothing_stays(self):
        before = self.rows()
        path = self.write("dup.csv", "id,name,note\n9,new,\n1,again,\n")
        self.open_import("people", path)
        wait_for(lambda: self.visible(self.tid("import-preview")), what="the preview")
        self.start_import()
        text = self.notice_text("Row 2 (line 3)")
        self.assertIn("UNIQUE constraint failed", text)
        self.assertNotIn("Row 0", text)
        self.assertNotIn("Default", text)
        self.dismiss_notice()
        self.assertEqual(self.rows(), before)


if __name__ == "__main__":
    workspace_driver.run_main()
