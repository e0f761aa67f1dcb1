"""The Structure view of a table tab, through the real window.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 structure_test.py --binary <korvanest>

On PostgreSQL a user adds a column and a foreign key in the grids, reads the statements in
"DDL Preview" and submits them; drops a column, which needs the destructive
acknowledgement (again after any later edit); and sends a batch that fails,
which leaves the table as it was and the changes pending. psql and sqlite3
then show what the database holds. On the sample SQLite database a column is
renamed, and a type change is shown as unsupported and cannot be submitted; on
MariaDB a rename keeps the whole column definition and an index its type.
"""

import sqlite3

from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

from workspace_driver import WorkspaceSession, lit, mariadb, mariadb_config, postgres_config, psql, wait_for
import workspace_driver

FIXTURE_SQL = """
DROP TABLE IF EXISTS st_orders; DROP TABLE IF EXISTS st_customers; DROP SCHEMA IF EXISTS st_sales CASCADE;
CREATE TABLE st_customers (id int PRIMARY KEY, name text);
INSERT INTO st_customers VALUES (1, 'Ada'), (2, 'Bo');
CREATE TABLE st_orders (id int PRIMARY KEY, customer_id int, note text, total numeric(10,2));
INSERT INTO st_orders VALUES (10, 1, 'first', 1.50), (11, 2, 'second', 2.25);
CREATE SCHEMA st_sales; CREATE TABLE st_sales.lines (id int PRIMARY KEY, qty int);
"""

CLEANUP_SQL = "DROP TABLE IF EXISTS st_orders; DROP TABLE IF EXISTS st_customers; DROP SCHEMA IF EXISTS st_sales CASCADE"

SHOWN = "[not(ancestor-or-self::*[contains(concat(' ', @class, ' '), ' hidden ')])]"
VIEW = f"//*[@data-testid='structure-view']{SHOWN}"


def columns_of(table, schema="public"):
    return psql(f"SELECT string_agg(column_name || ':' || data_type || ':' || is_nullable || ':' || coalesce(column_default, ''), ',' "
                f"ORDER BY ordinal_position) FROM information_schema.columns "
                f"WHERE table_schema = {lit_sql(schema)} AND table_name = {lit_sql(table)}", single=True)


def lit_sql(text):
    return "'" + text.replace("'", "''") + "'"


class StructureSteps(WorkspaceSession):
    """What a user does in the Structure view; shared by the engines' test classes."""

    def show_structure(self, table):
        item = f"//*[@data-testid='table-list-item'][@data-table={lit(table)}]"
        frame = f"//*[@data-testid='table-tab'][@data-table={lit(table)}]{SHOWN}"
        # A double-click landing on a fading overlay is lost: press again.
        for attempt in range(3):
            try:
                self.double_click(self.wait_visible(item, what=f"table {table}"))
                self.wait_visible(frame, what=f"the tab of {table}", timeout=10 if attempt < 2 else 30)
                break
            except AssertionError:
                if attempt == 2:
                    raise
        self.click(f"{frame}//*[@data-testid='table-tab-view-structure']", what="the Structure view button")
        self.wait_visible(f"{VIEW}[@data-loading='false']//*[@data-testid='structure-row']", what="the structure grid")

    def sub_tab(self, name):
        self.click(f"{VIEW}//*[@data-testid='structure-subtab-{name}']", what=f"sub-tab {name}")

    def row(self, name):
        return f"{VIEW}//*[@data-testid='structure-row'][@data-name={lit(name)}]"

    def field(self, name, field):
        return f"{self.row(name)}//*[@data-field={lit(field)}]"

    def type_into(self, name, field, text):
        element = self.click(self.field(name, field), what=f"{field} of {name}")
        element.send_keys(Keys.CONTROL, "a")
        element.send_keys(Keys.BACKSPACE)
        element.send_keys(text)
        element.send_keys(Keys.TAB)

    def choose(self, name, field, label):
        Select(self.wait_visible(self.field(name, field), what=f"{field} of {name}")).select_by_visible_text(label)

    def add_item(self):
        before = {e.get_attribute("data-name") for e in self.els(f"{VIEW}//*[@data-testid='structure-row']")}
        self.click(f"{VIEW}//*[@data-testid='structure-add']", what="Add item")
        wait_for(lambda: len({e.get_attribute("data-name") for e in self.els(f"{VIEW}//*[@data-testid='structure-row']")} - before) == 1,
                 what="the new row")
        (name,) = {e.get_attribute("data-name") for e in self.els(f"{VIEW}//*[@data-testid='structure-row']")} - before
        return name

    def preview(self):
        self.click(f"{VIEW}//*[@data-testid='structure-preview']", what="Preview DDL commands")
        dialog = self.wait_visible(self.tid("ddl-preview"), what="DDL Preview")
        return [e.text for e in dialog.find_elements("xpath", ".//*[@data-testid='ddl-statement' or @data-testid='ddl-unsupported']")]

    def submit_enabled(self):
        return self.wait_visible(self.tid("ddl-submit"), what="Submit").is_enabled()

    def submit(self):
        self.click(self.tid("ddl-submit"), what="Submit")
        self.wait_gone(self.tid("ddl-preview"), what="the preview to close")

    def cancel_preview(self):
        self.click(self.tid("ddl-cancel"), what="Cancel")
        self.wait_gone(self.tid("ddl-preview"), what="the preview to close")

    def pending(self):
        shown = self.visible(f"{VIEW}//*[@data-testid='structure-change-count']")
        return shown[0].text if shown else None

    def wait_applied(self):
        wait_for(lambda: self.pending() is None and self.visible(f"{VIEW}[@data-applying='false'][@data-loading='false']"),
                 what="the changes to be applied and the structure reloaded")

    def pictures(self, name):
        """The window in both themes, to look at as a user would."""
        for mode in ("light", "dark"):
            self.set_theme(mode)
            self.screenshot(f"{name}-{mode}.png")
        self.set_theme("light")

    def undo_all(self):
        for _ in range(50):
            buttons = self.visible(f"{VIEW}//*[@data-testid='structure-rollback']")
            if not buttons or not buttons[0].is_enabled():
                return
            self.driver.execute_script("arguments[0].click()", buttons[0])
        self.fail("structure changes were still pending after 50 undos")


class PostgresStructureTest(StructureSteps):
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
            type(self).connection = self.create_connection("PG structure", "postgresql", postgres_config())
            self.open_workspace(self.connection)

    def test_a_a_column_and_a_cascading_key_are_previewed_and_applied(self):
        self.show_schema("public")
        self.show_structure("st_orders")
        new = self.add_item()
        self.type_into(new, "name", "age")
        self.type_into("age", "dataType", "integer")
        self.click(self.field("age", "nullable"), what="Nullable of age")
        self.type_into("age", "defaultValue", "0")

        self.sub_tab("foreignKeys")
        fk = self.add_item()
        self.type_into(fk, "name", "fk_orders_customer")
        self.type_into("fk_orders_customer", "columns", "customer_id")
        self.type_into("fk_orders_customer", "referencedTable", "st_customers")
        self.type_into("fk_orders_customer", "referencedColumns", "id")
        self.choose("fk_orders_customer", "onDelete", "CASCADE")
        wait_for(lambda: self.pending() == "2 pending", what="two pending changes")

        self.sub_tab("columns")
        self.pictures("structure-pending")
        self.sub_tab("foreignKeys")
        statements = self.preview()
        self.screenshot("structure-preview-light.png")
        self.assertEqual(statements, [
            'ALTER TABLE "public"."st_orders" ADD COLUMN "age" integer NOT NULL DEFAULT 0;',
            'ALTER TABLE "public"."st_orders" ADD CONSTRAINT "fk_orders_customer" FOREIGN KEY ("customer_id") '
            'REFERENCES "st_customers" ("id") ON DELETE CASCADE;',
        ])
        self.assertEqual(self.text_of_xpath(self.tid("ddl-count")), "2 DDL statements to execute")
        self.assertTrue(self.submit_enabled())
        self.submit()
        self.wait_applied()

        self.assertEqual(columns_of("st_orders").split(",")[-1], "age:integer:NO:0")
        self.assertEqual(psql("SELECT confdeltype FROM pg_constraint WHERE conname = 'fk_orders_customer'", single=True), "c")
        # The reloaded grid shows what the database now holds.
        self.sub_tab("columns")
        self.wait_visible(self.row("age"), what="age after the reload")

    def test_b_a_drop_needs_the_acknowledgement_again_after_an_edit(self):
        self.show_structure("st_orders")
        self.click(self.field("note", "name"), what="the note row")
        self.click(f"{VIEW}//*[@data-testid='structure-delete']", what="Delete selected item")
        # Commit shows the preview of a destructive batch instead of running it.
        self.click(f"{VIEW}//*[@data-testid='structure-commit']", what="Commit")
        self.wait_visible(self.tid("ddl-destructive"), what="Destructive changes")
        self.assertFalse(self.submit_enabled())
        self.click(self.tid("ddl-acknowledge") + "//button", what="Acknowledge destructive changes")
        wait_for(self.submit_enabled, what="Submit to be enabled")
        self.screenshot("structure-destructive-light.png")
        self.cancel_preview()

        # Another edit: the statements changed, the acknowledgement is gone.
        self.type_into("total", "comment", "in euros")
        self.click(f"{VIEW}//*[@data-testid='structure-commit']", what="Commit")
        self.wait_visible(self.tid("ddl-destructive"), what="Destructive changes again")
        self.assertFalse(self.submit_enabled())
        self.click(self.tid("ddl-acknowledge") + "//button", what="Acknowledge destructive changes")
        wait_for(self.submit_enabled, what="Submit to be enabled")
        self.submit()
        self.wait_applied()
        self.assertNotIn("note:", columns_of("st_orders"))
        self.assertEqual(psql("SELECT col_description('st_orders'::regclass, 4)", single=True), "in euros")

    def test_c_a_failing_batch_changes_nothing_and_keeps_the_changes(self):
        before = columns_of("st_orders")
        self.show_structure("st_orders")
        first = self.add_item()
        self.type_into(first, "name", "fine")
        second = self.add_item()
        self.type_into(second, "name", "broken")
        self.type_into("broken", "dataType", "nosuchtype")
        self.click(f"{VIEW}//*[@data-testid='structure-commit']", what="Commit")
        notice = self.wait_visible("//*[@role='dialog'][.//*[contains(normalize-space(), 'Failed to apply structure changes')]]",
                                   what="the failure notice")
        self.assertIn("nothing was changed", notice.text)
        self.assertIn("nosuchtype", notice.text)
        self.click("//*[@role='dialog']//button[normalize-space()='Dismiss']", what="Dismiss")
        self.wait_gone("//*[@role='dialog']", what="the notice to close")
        self.assertEqual(columns_of("st_orders"), before)
        self.assertEqual(self.pending(), "2 pending")
        self.undo_all()

    def test_d_a_table_outside_public_is_changed_by_its_own_schema(self):
        self.show_schema("st_sales")
        self.show_structure("st_sales.lines")
        new = self.add_item()
        self.type_into(new, "name", "price")
        self.type_into("price", "dataType", "numeric(8,2)")
        self.assertEqual(self.preview(), ['ALTER TABLE "st_sales"."lines" ADD COLUMN "price" numeric(8,2);'])
        self.submit()
        self.wait_applied()
        self.assertEqual(columns_of("lines", "st_sales"), "id:integer:NO:,qty:integer:YES:,price:numeric:YES:")


class MariadbStructureTest(StructureSteps):
    """A rename keeps the column's whole definition; a FULLTEXT index stays FULLTEXT."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        mariadb("DROP TABLE IF EXISTS st_m; CREATE TABLE st_m (id int PRIMARY KEY, "
                "note varchar(40) NOT NULL DEFAULT 'n/a' COMMENT 'a note', body text) ENGINE=InnoDB")

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            mariadb("DROP TABLE IF EXISTS st_m")

    def test_rename_keeps_the_definition_and_the_index_keeps_its_type(self):
        connection = self.create_connection("MariaDB structure", "mariadb", mariadb_config())
        self.open_workspace(connection)
        self.show_structure("st_m")
        self.type_into("note", "name", "memo")
        self.sub_tab("indexes")
        index = self.add_item()
        self.type_into(index, "name", "ft_body")
        self.type_into("ft_body", "columns", "body")
        self.choose("ft_body", "indexType", "FULLTEXT")
        statements = self.preview()
        self.assertTrue(statements[0].startswith("ALTER TABLE `st_m` CHANGE COLUMN `note` `memo` varchar(40)"), statements)
        # The default MariaDB reports quoted ('n/a') is written back once quoted, not twice.
        self.assertIn("NOT NULL DEFAULT 'n/a' COMMENT 'a note';", statements[0])
        self.assertEqual(statements[1], "CREATE FULLTEXT INDEX `ft_body` ON `st_m` (`body`);")
        # CHANGE COLUMN rewrites the column: it is acknowledged first.
        self.assertFalse(self.submit_enabled())
        self.click(self.tid("ddl-acknowledge") + "//button", what="Acknowledge destructive changes")
        wait_for(self.submit_enabled, what="Submit to be enabled")
        self.submit()
        self.wait_applied()
        column = mariadb("SELECT COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, COLUMN_COMMENT FROM information_schema.COLUMNS "
                         "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'st_m' AND COLUMN_NAME = 'memo'")
        self.assertEqual(column, [["varchar(40)", "NO", "'n/a'", "a note"]])
        self.assertEqual(mariadb("SELECT INDEX_TYPE FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                                 "AND TABLE_NAME = 'st_m' AND INDEX_NAME = 'ft_body'", single=True), "FULLTEXT")


class SqliteStructureTest(StructureSteps):
    """The sample database: a rename runs, a type change cannot."""

    def test_rename_a_column_and_refuse_a_type_change(self):
        path = self.call("connections_ensure_sample_db")
        connection = self.create_connection("Sample", "sqlite", {"type": "sqlite", "filePath": path, "mode": "readwrite"})
        self.open_workspace(connection)
        self.show_structure("customers")
        self.type_into("city", "name", "town")
        self.assertEqual(self.preview(), ['ALTER TABLE "customers" RENAME COLUMN "city" TO "town";'])
        self.submit()
        self.wait_applied()
        with sqlite3.connect(path) as db:
            names = [r[1] for r in db.execute("PRAGMA table_info(customers)")]
        self.assertIn("town", names)
        self.assertNotIn("city", names)

        self.type_into("town", "dataType", "blob")
        statements = self.preview()
        self.assertEqual(statements, ["Column type/constraint changes on town are not supported on SQLite (they require table recreation)."])
        self.wait_visible(self.tid("ddl-unsupported-note"), what="the unsupported note")
        self.assertFalse(self.submit_enabled())
        self.cancel_preview()
        self.undo_all()


if __name__ == "__main__":
    workspace_driver.run_main()
