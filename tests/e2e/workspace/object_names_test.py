"""Names with dots and values JSON has no number for, through the real window.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 object_names_test.py --binary <korvanest>

Each of public."a.b" and a.b opens its own tab, whose Data view reads and
edits only its own table. The object list drops and renames public."a.b" (beside b in schema a) and
sales.orders the way a user does it, by its context menu; psql then shows that
exactly the chosen object changed. A query and a SQLite table show NaN, the
infinities and a negative zero as such, never as NULL. The schema picker shows
each schema picked after schemas went away or moved under it.
"""

import os
import sqlite3

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from workspace_driver import WorkspaceSession, lit, postgres_config, psql, wait_for
import workspace_driver

FIXTURE_SQL = """
DROP SCHEMA IF EXISTS a CASCADE; DROP SCHEMA IF EXISTS sales CASCADE; DROP TABLE IF EXISTS public."a.b";
CREATE SCHEMA a; CREATE TABLE a.b (id int PRIMARY KEY, v int); INSERT INTO a.b VALUES (1, 1);
CREATE TABLE public."a.b" (id int PRIMARY KEY, v int); INSERT INTO public."a.b" VALUES (1, 2);
CREATE SCHEMA sales; CREATE TABLE sales.orders (id int); INSERT INTO sales.orders VALUES (3);
"""

CLEANUP_SQL = 'DROP SCHEMA IF EXISTS a CASCADE; DROP SCHEMA IF EXISTS sales CASCADE; DROP TABLE IF EXISTS public."a.b"'

FIXTURE_TABLES = [["a", "b"], ["public", "a.b"], ["sales", "orders"]]


def fixture_tables():
    return psql("SELECT schemaname, tablename FROM pg_tables WHERE schemaname IN ('a', 'sales')"
                " OR (schemaname = 'public' AND tablename = 'a.b') ORDER BY 1, 2")


class ObjectListTest(WorkspaceSession):
    """One program and one PostgreSQL connection; the tests run in name order."""

    @classmethod
    def setUpClass(cls):
        psql(FIXTURE_SQL)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            psql(CLEANUP_SQL)

    def setUp(self):
        if not getattr(type(self), "connection", None):
            type(self).connection = self.create_connection("PG names", "postgresql", postgres_config())
            self.open_workspace(self.connection)

    def item(self, schema, name):
        return (f"//*[@data-testid='table-list-item'][@data-schema={lit(schema)}]"
                f"[@data-name={lit(name)}]")

    def menu_on(self, schema, name, entry):
        self.show_schema(schema)
        # A right click landing on a closing dialog's fading overlay is lost: press again.
        for attempt in range(3):
            self.right_click(self.wait_visible(self.item(schema, name), what=f"{schema}.{name} in the list"))
            try:
                self.wait_visible(self.menu_item_xpath(entry), what=f"menu item {entry!r}", timeout=5)
                break
            except AssertionError:
                if attempt == 2:
                    raise
        self.menu_item(entry)

    def confirm(self, label):
        self.click(f"//*[@role='dialog']//button[normalize-space()={lit(label)}]", what=f"{label} in the dialog")
        self.wait_gone("//*[@role='dialog']", what="the dialog to close")

    def test_a_both_objects_one_text_could_name_are_listed(self):
        keys = set()
        for schema, name in FIXTURE_TABLES:
            self.show_schema(schema)
            keys.add(self.wait_visible(self.item(schema, name), what=f"{schema}.{name} in the list").get_attribute("data-key"))
        # Each object has a key of its own, though one text could name both.
        self.assertEqual(len(keys), 3)

    def open_from_list(self, schema, name):
        self.show_schema(schema)
        view = (f"//*[@data-testid='table-view'][@data-schema={lit(schema)}][@data-name={lit(name)}]"
                "[not(ancestor::*[contains(@class,'hidden')])]")
        for attempt in range(3):
            self.double_click(self.wait_visible(self.item(schema, name), what=f"{schema}.{name} in the list"))
            try:
                self.wait_visible(view, what=f"the Data view of {schema}.{name}", timeout=15)
                return view
            except AssertionError:
                if attempt == 2:
                    raise
        return view

    def test_ab_each_object_one_text_names_opens_its_own_tab(self):
        dotted = self.open_from_list("public", "a.b")
        self.wait_cell(dotted, 0, "v", "2")
        nested = self.open_from_list("a", "b")
        self.wait_cell(nested, 0, "v", "1")
        titles = [e.get_attribute("textContent").strip()
                  for e in self.els("//*[@data-testid='workspace-tab'][@data-tab-type='table']")]
        self.assertEqual(titles.count("a.b"), 2, titles)
        # An edit in the tab of public."a.b" reaches that table and no other.
        dotted = self.open_from_list("public", "a.b")
        self.edit_cell(dotted, 0, "v", "22")
        self.commit(dotted)
        wait_for(lambda: psql('SELECT v FROM public."a.b"', single=True) == "22", what='public."a.b" edited')
        self.assertEqual(psql("SELECT v FROM a.b", single=True), "1")
        self.wait_cell(self.open_from_list("a", "b"), 0, "v", "1")

    def test_b_drop_from_the_list_removes_public_a_b_only(self):
        self.menu_on("public", "a.b", "Drop Table")
        self.confirm("Drop")
        wait_for(lambda: fixture_tables() == [["a", "b"], ["sales", "orders"]], what="public.\"a.b\" to be dropped")
        self.wait_gone(self.item("public", "a.b"), what="public.\"a.b\" to leave the list")
        self.show_schema("a")
        self.wait_visible(self.item("a", "b"), what="a.b to stay in the list")
        self.assertEqual(psql("SELECT v FROM a.b", single=True), "1")

    def test_c_rename_from_the_list_renames_sales_orders(self):
        self.menu_on("sales", "orders", "Rename Table")
        field = self.wait_visible(self.tid("table-rename-input"), what="the new name")
        field.clear()
        field.send_keys("orders.2024")
        self.click(self.tid("table-rename-submit"), what="Rename")
        self.wait_gone("//*[@role='dialog']", what="the rename dialog to close")
        wait_for(lambda: fixture_tables() == [["a", "b"], ["sales", "orders.2024"]], what="sales.orders renamed")
        self.wait_visible(self.item("sales", "orders.2024"), what="the renamed table in the list")
        self.assertEqual(psql('SELECT id FROM sales."orders.2024"', single=True), "3")

    def test_d_nan_infinities_and_negative_zero_show_as_values(self):
        self.new_query_tab()
        self.type_query("SELECT 'NaN'::numeric AS n_nan, '-Infinity'::numeric AS n_ninf, 'Infinity'::float8 AS d_inf,"
                        " '-Infinity'::float4 AS r_ninf, 'NaN'::float8 AS d_nan, '-0'::float8 AS d_nzero")
        self.run_query()
        self.wait_rows(self.ACTIVE_QUERY, 1)
        expected = {"n_nan": "NaN", "n_ninf": "-Infinity", "d_inf": "Infinity", "r_ninf": "-Infinity",
                    "d_nan": "NaN", "d_nzero": "-0"}
        for field, text in expected.items():
            with self.subTest(field=field):
                self.assertEqual(self.cell_text(self.ACTIVE_QUERY, 0, field), text)
                self.assertNotEqual(self.cell(self.ACTIVE_QUERY, 0, field).get_attribute("data-null"), "true")


class SelectionTest(WorkspaceSession):
    """Several rows selected in the list: one action reaches each of them, and nothing else."""

    TABLES = ["sel_a", "sel b", 'sel"c', "sel_keep"]

    @classmethod
    def setUpClass(cls):
        psql("".join(f'DROP TABLE IF EXISTS "{n.replace(chr(34), chr(34) * 2)}"; CREATE TABLE "{n.replace(chr(34), chr(34) * 2)}" '
                     f"(id int PRIMARY KEY); INSERT INTO \"{n.replace(chr(34), chr(34) * 2)}\" VALUES (1), (2);" for n in cls.TABLES))
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            psql("".join(f'DROP TABLE IF EXISTS "{n.replace(chr(34), chr(34) * 2)}";' for n in cls.TABLES))

    def setUp(self):
        if not getattr(type(self), "connection", None):
            type(self).connection = self.create_connection("PG selection", "postgresql", postgres_config())
            self.open_workspace(self.connection)
            self.show_schema("public")
        self.input = self.wait_visible("//input[@aria-label='Filter tables']", what="the filter")
        self.input.clear()
        self.input.send_keys("sel")
        wait_for(lambda: sorted(self.table_names()) == sorted(self.TABLES), what="the four sel tables")

    def row(self, name):
        return self.wait_visible(f"{self.tid('table-list-item')}[@data-name={lit(name)}]", what=name)

    def counts(self):
        return [psql(f'SELECT count(*) FROM "{n.replace(chr(34), chr(34) * 2)}"', single=True) for n in self.TABLES]

    def test_a_copy_create_script_of_two_tables(self):
        self.call("plugin:clipboard-manager|write_text", {"text": "-"})
        self.row("sel_a").click()
        ActionChains(self.driver).key_down(Keys.CONTROL).click(self.row("sel b")).key_up(Keys.CONTROL).perform()
        self.right_click(self.row("sel b"))
        self.menu_item("Copy CREATE Script (2 tables)")
        text = wait_for(lambda: (lambda t: t if t != "-" else None)(self.call("plugin:clipboard-manager|read_text")),
                        what="the scripts in the clipboard")
        self.assertIn("\n\n-- ----------------\n\n", text)
        # In list order, each table's own DDL.
        first, second = text.split("\n\n-- ----------------\n\n")
        self.assertIn('CREATE TABLE "sel b"', first)
        self.assertIn("sel_a", second)

    def test_b_truncate_three_selected_tables(self):
        names = [e.get_attribute("data-name") for e in self.els(self.tid("table-list-item"))]
        # Click the first of the three, Shift-click the third: a range in list order.
        three = [n for n in names if n != "sel_keep"]
        self.row(three[0]).click()
        ActionChains(self.driver).key_down(Keys.SHIFT).click(self.row(three[-1])).key_up(Keys.SHIFT).perform()
        self.right_click(self.row(three[1]))
        self.menu_item("Truncate Table (3 tables)")
        dialog = self.wait_visible(self.tid("table-change-dialog"), what="the truncate dialog")
        self.assertIn("Truncate 3 tables", self.text_of_xpath("//*[@role='dialog']"))
        listed = [e.text.lstrip("• ") for e in dialog.find_elements("xpath", ".//li")]
        self.assertEqual(listed, three)
        self.click(self.tid("table-change-confirm"), what="Truncate 3 tables")
        self.wait_gone("//*[@role='dialog']", what="the dialog to close")
        wait_for(lambda: self.counts() == ["0", "0", "0", "2"], what="exactly the three tables emptied")


class SchemaPickerTest(WorkspaceSession):
    """The schema picker after the list changed under it: each pick shows the schema picked."""

    SCHEMAS = ["pick_b_gone", "pick_b_new", "pick_c_next"]

    @classmethod
    def setUpClass(cls):
        psql("".join(f"DROP SCHEMA IF EXISTS {s} CASCADE;" for s in cls.SCHEMAS)
             + "CREATE SCHEMA pick_b_gone; CREATE TABLE pick_b_gone.in_gone (id int);"
             + "CREATE SCHEMA pick_c_next; CREATE TABLE pick_c_next.in_next (id int);"
             + "CREATE TABLE IF NOT EXISTS public.pick_keep (id int);")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            psql("".join(f"DROP SCHEMA IF EXISTS {s} CASCADE;" for s in cls.SCHEMAS) + "DROP TABLE IF EXISTS public.pick_keep")

    def pick(self, schema, table):
        self.show_schema(schema)
        self.wait_visible(f"{self.tid('table-list-item')}[@data-schema={lit(schema)}][@data-name={lit(table)}]",
                          what=f"{schema}.{table} in the list", timeout=15)

    def refresh(self, sql, schemas):
        psql(sql)
        self.click(self.tid("connection-refresh"), what="Refresh")
        wait_for(lambda: [o.get_attribute("value") for o in self.els(self.tid("schema-select") + "//option")
                          if o.get_attribute("value").startswith("pick_")] == schemas, what=f"the picker to offer {schemas}")

    def test_a_pick_where_the_last_pick_stood(self):
        connection = self.create_connection("PG picker", "postgresql", postgres_config())
        self.open_workspace(connection)
        self.pick("pick_b_gone", "in_gone")
        # The shown schema goes away: the list falls back to public, and the next schema takes its place.
        self.refresh("DROP SCHEMA pick_b_gone CASCADE", ["pick_c_next"])
        self.wait_visible(f"{self.tid('schema-select')}//option[@value='public']")
        self.pick("pick_c_next", "in_next")
        # A new schema moves in front of the shown one, into the place of the last pick.
        self.refresh("CREATE SCHEMA pick_b_new; CREATE TABLE pick_b_new.in_new (id int)", ["pick_b_new", "pick_c_next"])
        self.pick("pick_b_new", "in_new")


class SqliteRealTest(WorkspaceSession):
    """SQLite REAL infinities in a table opened from the list; a name with a dot is one name."""

    def test_infinite_reals_show_as_values_and_the_dotted_table_drops_alone(self):
        path = os.path.join(self.data_home, "reals.db")
        with sqlite3.connect(path) as db:
            db.execute('CREATE TABLE "m.r" (id INTEGER PRIMARY KEY, v REAL)')
            db.execute("CREATE TABLE r (id INTEGER PRIMARY KEY, v REAL)")
            db.execute("CREATE VIEW rv AS SELECT v FROM r")
            db.executemany("INSERT INTO r VALUES (?, ?)", [(1, float("inf")), (2, float("-inf")), (3, 1.5)])
        connection = self.create_connection("Reals", "sqlite", {"type": "sqlite", "filePath": path,
                                                                "mode": "readwrite", "foreignKeys": True})
        self.open_workspace(connection)
        view = self.open_table("r")
        self.wait_rows(view, 3)
        self.assertEqual(self.column_texts(view, "v", 3), ["Infinity", "-Infinity", "1.5"])
        self.assertEqual(self.wait_visible(self.tid("table-list-item") + "[@data-name='rv']").get_attribute(
            "data-type"), "view")

        self.right_click(self.wait_visible(self.tid("table-list-item") + "[@data-name='m.r']", what="m.r"))
        self.menu_item("Drop Table")
        self.click("//*[@role='dialog']//button[normalize-space()='Drop']", what="Drop in the confirmation")

        def names():
            with sqlite3.connect(path) as db:
                return sorted(n for (n,) in db.execute("SELECT name FROM sqlite_master WHERE type IN ('table', 'view')"))

        wait_for(lambda: names() == ["r", "rv"], what='"m.r" to be dropped alone')


if __name__ == "__main__":
    workspace_driver.run_main()
