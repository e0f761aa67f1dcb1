"""The database picker and the clone dialog on the real PostgreSQL, through the real window.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 browser_dialogs_test.py --binary <korvanest>

"Manage databases…" creates a database, renames it and drops it only once
its exact name is typed; psql then shows what the server holds. The clone
dialog copies a table whose name holds a dot, a quote and a space in schema
"sales", with its rows, and two selected tables by a suffix.
"""

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from workspace_driver import WorkspaceSession, lit, postgres_config, psql, wait_for
import workspace_driver

CREATED = "kv picker one"
RENAMED = "kv picker.two"
KEPT = "kv picker keep"


def databases():
    return sorted(r[0] for r in psql("SELECT datname FROM pg_database WHERE datname LIKE 'kv picker%'"))


def drop_databases():
    for name in (CREATED, RENAMED, KEPT):
        psql(f'DROP DATABASE IF EXISTS "{name}"')


class DatabasePickerTest(WorkspaceSession):
    """One program, one PostgreSQL connection; the cases run in name order."""

    @classmethod
    def setUpClass(cls):
        drop_databases()
        psql(f'CREATE DATABASE "{KEPT}"')
        # The workspace opens once its list shows a table.
        psql("CREATE TABLE IF NOT EXISTS kv_picker_t (id int)")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            drop_databases()
            psql("DROP TABLE IF EXISTS kv_picker_t")

    def setUp(self):
        if not getattr(type(self), "connection", None):
            type(self).connection = self.create_connection("PG picker", "postgresql", postgres_config())
            self.open_workspace(self.connection)

    def open_picker(self):
        if not self.visible(self.tid("database-picker")):
            self.click(self.tid("manage-databases"), what="Manage databases…")
        return self.wait_visible(self.tid("database-picker"), what="the database picker")

    def row_menu(self, name, entry):
        self.open_picker()
        row = f"{self.tid('database-item')}[@data-name={lit(name)}]"
        for attempt in range(3):
            self.right_click(self.wait_visible(row, what=f"{name} in the picker"))
            try:
                self.wait_visible(self.menu_item_xpath(entry), what=f"menu item {entry!r}", timeout=5)
                break
            except AssertionError:
                if attempt == 2:
                    raise
        self.menu_item(entry)

    def test_a_create_opens_the_new_database(self):
        self.open_picker()
        self.click(self.tid("database-new"), what="New...")
        field = self.wait_visible(self.tid("database-create-name"), what="the new database's name")
        field.send_keys(f"  {CREATED} ")
        self.click(self.tid("database-create-submit"), what="Create")
        wait_for(lambda: databases() == sorted([CREATED, KEPT]), what="the database to be created")
        # The new one is opened: the header's select shows it.
        wait_for(lambda: self.wait_visible(self.tid("database-select")).get_attribute("value") == CREATED,
                 what="the new database to be the workspace's")

    def test_b_rename_refuses_the_old_name_and_takes_a_new_one(self):
        # The workspace stands on the created database; rename another one's name from elsewhere.
        self.switch_to(postgres_config()["database"])
        self.row_menu(CREATED, "Rename")
        field = self.wait_visible(self.tid("database-rename-name"), what="the new name")
        submit = self.wait_visible(self.tid("database-rename-submit"))
        self.assertFalse(submit.is_enabled(), "Rename with the unchanged name")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("   ")
        self.assertFalse(submit.is_enabled(), "Rename with a blank name")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(RENAMED)
        self.click(self.tid("database-rename-submit"), what="Rename")
        wait_for(lambda: databases() == sorted([RENAMED, KEPT]), what="the database to be renamed")
        self.open_picker()
        self.wait_visible(f"{self.tid('database-item')}[@data-name={lit(RENAMED)}]", what="the new name in the list")

    def test_c_drop_needs_the_exact_name(self):
        self.row_menu(KEPT, "Drop")
        field = self.wait_visible(self.tid("database-drop-confirm"), what="the confirmation field")
        submit = self.wait_visible(self.tid("database-drop-submit"))
        for typed in (KEPT.upper(), KEPT + " ", KEPT[:-1]):
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys(typed)
            self.assertFalse(submit.is_enabled(), f"Drop after typing {typed!r}")
        self.click("//*[@role='dialog']//button[normalize-space()='Cancel']", what="Cancel")
        self.wait_gone(self.tid("database-drop-confirm"), what="the drop dialog to close")
        self.assertEqual(databases(), sorted([RENAMED, KEPT]))

        self.row_menu(RENAMED, "Drop")
        field = self.wait_visible(self.tid("database-drop-confirm"), what="the confirmation field")
        field.send_keys(RENAMED)
        self.click(self.tid("database-drop-submit"), what="Drop")
        wait_for(lambda: databases() == [KEPT], what="the renamed database to be dropped")

    def test_d_the_current_database_is_not_dropped(self):
        current = postgres_config()["database"]
        self.row_menu(current, "Drop")
        self.wait_visible("//*[contains(normalize-space(), 'You cannot drop the current database.')]",
                          what="the refusal")
        self.assertFalse(self.visible(self.tid("database-drop-confirm")))
        self.assertEqual(psql(f"SELECT count(*) FROM pg_database WHERE datname = '{current}'", single=True), "1")

    def switch_to(self, name):
        from selenium.webdriver.support.select import Select
        if self.visible(self.tid("database-picker")):
            self.driver.find_element("xpath", "//body").send_keys(Keys.ESCAPE)
            self.wait_gone(self.tid("database-picker"), what="the picker to close")
        Select(self.wait_visible(self.tid("database-select"))).select_by_value(name)
        self.wait_visible(self.tid("table-list-item") + " | " + self.tid("table-list-empty"), what="the list of " + name)


ODD = 'a.b "c" d'
CLONE_SQL = f"""
DROP SCHEMA IF EXISTS clone_s CASCADE; CREATE SCHEMA clone_s;
CREATE TABLE clone_s."{ODD.replace('"', '""')}" (
  id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, note text NOT NULL DEFAULT 'none' CHECK (note <> ''),
  n serial, twice int GENERATED ALWAYS AS (id * 2) STORED);
INSERT INTO clone_s."{ODD.replace('"', '""')}" (id, note) OVERRIDING SYSTEM VALUE VALUES (1, 'one'), (2, 'line one
line two');
CREATE TABLE clone_s.t1 (id int); INSERT INTO clone_s.t1 VALUES (1);
CREATE TABLE clone_s.t2 (id int); INSERT INTO clone_s.t2 VALUES (2), (3);
"""


class CloneTest(WorkspaceSession):
    """Clones land in the source's schema under exactly the names shown."""

    @classmethod
    def setUpClass(cls):
        psql(CLONE_SQL)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            psql("DROP SCHEMA IF EXISTS clone_s CASCADE")

    def setUp(self):
        if not getattr(type(self), "connection", None):
            type(self).connection = self.create_connection("PG clone", "postgresql", postgres_config())
            self.open_workspace(self.connection)
        self.show_schema("clone_s")

    def item(self, name):
        return f"{self.tid('table-list-item')}[@data-schema='clone_s'][@data-name={lit(name)}]"

    def tables(self):
        return [r[0] for r in psql("SELECT tablename FROM pg_tables WHERE schemaname = 'clone_s' ORDER BY 1")]

    def menu(self, name, entry):
        for attempt in range(3):
            self.right_click(self.wait_visible(self.item(name), what=name))
            try:
                self.wait_visible(self.menu_item_xpath(entry), what=f"menu item {entry!r}", timeout=5)
                break
            except AssertionError:
                if attempt == 2:
                    raise
        self.menu_item(entry)

    def test_a_one_table_with_data_under_a_typed_name(self):
        self.menu(ODD, "Clone Table")
        field = self.wait_visible(self.tid("clone-new-name"), what="New name")
        self.assertEqual(field.get_attribute("value"), ODD + "_copy")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys('copy of "c"')
        self.click("//*[@role='dialog']//label[normalize-space()='Include data']", what="Include data")
        self.click(self.tid("clone-preview-toggle"), what="Preview")
        self.assertTrue(self.wait_visible(self.tid("clone-preview")).text.startswith(
            'CREATE TABLE "clone_s"."copy of ""c""" (LIKE "clone_s"."a.b ""c"" d" INCLUDING ALL);\nDO '))
        self.click(self.tid("clone-submit"), what="Clone")
        self.wait_gone(self.tid("clone-dialog"), what="the dialog to close")
        wait_for(lambda: 'copy of "c"' in self.tables(), what="the clone")
        copy = 'clone_s."copy of ""c"""'
        self.assertEqual(psql(f"SELECT id, replace(note, chr(10), '|'), n, twice FROM {copy} ORDER BY id"),
                         [["1", "one", "1", "2"], ["2", "line one|line two", "2", "4"]])
        # Keys, defaults, checks and the identity came along; the identity goes on past the copied rows.
        self.assertEqual(psql(f"INSERT INTO {copy} DEFAULT VALUES RETURNING id, note, twice"), [["3", "none", "6"]])
        self.assertEqual(psql(f"SELECT string_agg(contype::text, '' ORDER BY contype) FROM pg_constraint "
                              f"WHERE conrelid = '{copy}'::regclass", single=True), "cp")
        self.wait_visible(self.item('copy of "c"'), what="the clone in the list")

    def test_b_two_selected_tables_by_suffix_without_data(self):
        self.wait_visible(self.item("t1")).click()
        ActionChains(self.driver).key_down(Keys.CONTROL).click(self.wait_visible(self.item("t2"))).key_up(Keys.CONTROL).perform()
        self.menu("t2", "Clone Table (2 tables)")
        self.assertIn("Clone 2 Tables", self.text_of_xpath("//*[@role='dialog']"))
        suffix = self.wait_visible(self.tid("clone-suffix"), what="Suffix")
        suffix.send_keys(Keys.CONTROL, "a")
        suffix.send_keys("_bak")
        listed = lambda: [e.get_attribute("textContent").strip() for e in self.els(self.tid("clone-targets") + "/li")]
        wait_for(lambda: listed() == ["clone_s.t1 → clone_s.t1_bak", "clone_s.t2 → clone_s.t2_bak"],
                 what="the new names")
        self.click(self.tid("clone-submit"), what="Clone All")
        self.wait_gone(self.tid("clone-dialog"), what="the dialog to close")
        wait_for(lambda: {"t1_bak", "t2_bak"} <= set(self.tables()), what="both clones")
        self.assertEqual([psql("SELECT count(*) FROM clone_s.t1_bak", single=True),
                          psql("SELECT count(*) FROM clone_s.t2_bak", single=True)], ["0", "0"])

    def test_c_escape_leaves_one_object_of_a_selection(self):
        selected = f"{self.tid('table-list-item')}[@aria-selected='true']"
        self.wait_visible(self.item("t1")).click()
        ActionChains(self.driver).key_down(Keys.CONTROL).click(self.wait_visible(self.item("t2"))).key_up(Keys.CONTROL).perform()
        wait_for(lambda: len(self.els(selected)) == 2, what="two selected objects")
        self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        wait_for(lambda: [e.get_attribute("data-name") for e in self.els(selected)] == ["t2"], what="only t2, the last clicked, selected")


if __name__ == "__main__":
    workspace_driver.run_main()
