"""Driving the workspace of the real program: a session per test class with its
own data folder, the servers' env file, psql for checking what the server holds,
and helpers that click and type the way a user does in the query editor, the
results grid and the table view.

The driver set-up (WebKitWebDriver, the program's capabilities, waiting for the
bridge, ending the program) is the window test's; this module adds to it.
"""

import os
import subprocess
import sys
import tempfile

from selenium.common.exceptions import (ElementClickInterceptedException, ElementNotInteractableException,
                                        StaleElementReferenceException, WebDriverException)
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "window"))

import page_driver  # noqa: E402  (the shared driver set-up)
import window_test  # noqa: E402
from page_driver import read_env_file  # noqa: E402,F401
from page_driver import xpath_literal as lit  # noqa: E402,F401
from window_test import ORIGIN, png_colours, wait_for  # noqa: E402,F401

ARGS = None  # set by run_main()
PSQL_CANDIDATES = ("/usr/bin/psql", "/usr/lib/postgresql/15/bin/psql")


def pg_server():
    servers = ARGS.servers
    if "KORVANEST_TEST_PG_PORT" not in servers:
        raise AssertionError("KORVANEST_TEST_ENV names no PostgreSQL server (start scripts/test-servers.sh)")
    return {
        "host": servers["KORVANEST_TEST_PG_HOST"],
        "port": int(servers["KORVANEST_TEST_PG_PORT"]),
        "user": servers["KORVANEST_TEST_PG_USER"],
        "password": servers["KORVANEST_TEST_PG_PASSWORD"],
        "database": servers["KORVANEST_TEST_PG_DB"],
    }


def psql(sql, *, single=False):
    """Runs SQL through psql on the test server; rows come back as lists of texts (NULL as None)."""
    server = pg_server()
    binary = next((p for p in PSQL_CANDIDATES if os.path.exists(p)), "psql")
    env = dict(os.environ, PGPASSWORD=server["password"])
    # A field separator and a null marker no test value holds.
    out = subprocess.run(
        [binary, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-F", "\x1f", "-P", "null=\x1e",
         "-h", server["host"], "-p", str(server["port"]), "-U", server["user"], "-d", server["database"],
         "-c", sql],
        env=env, check=True, capture_output=True, text=True).stdout
    rows = [[None if v == "\x1e" else v for v in line.split("\x1f")] for line in out.split("\n") if line != ""]
    if single:
        return rows[0][0] if rows else None
    return rows


def postgres_config():
    server = pg_server()
    return {"type": "postgresql", "host": server["host"], "port": server["port"], "database": server["database"],
            "options": {}, "auth": {"type": "password", "username": server["user"], "password": server["password"]}}


def mariadb_server():
    servers = ARGS.servers
    if "KORVANEST_TEST_MARIADB_PORT" not in servers:
        raise AssertionError("KORVANEST_TEST_ENV names no MariaDB server (start scripts/test-servers.sh)")
    return {
        "host": servers["KORVANEST_TEST_MARIADB_HOST"],
        "port": int(servers["KORVANEST_TEST_MARIADB_PORT"]),
        "user": servers["KORVANEST_TEST_MARIADB_USER"],
        "password": servers["KORVANEST_TEST_MARIADB_PASSWORD"],
        "database": servers["KORVANEST_TEST_MARIADB_DB"],
    }


def mariadb(sql, *, single=False):
    """Runs SQL through the mariadb client on the test server; rows as lists of texts (NULL as None)."""
    server = mariadb_server()
    env = dict(os.environ, MYSQL_PWD=server["password"])
    out = subprocess.run(
        ["mariadb", "--no-defaults", "--batch", "--skip-column-names", "--raw", "--skip-ssl",
         "-h", server["host"], "-P", str(server["port"]), "-u", server["user"], "-D", server["database"],
         "-e", sql],
        env=env, check=True, capture_output=True, text=True).stdout
    rows = [[None if v == "NULL" else v for v in line.split("\t")] for line in out.split("\n") if line != ""]
    if single:
        return rows[0][0] if rows else None
    return rows


def mariadb_config():
    server = mariadb_server()
    return {"type": "mariadb", "host": server["host"], "port": server["port"], "database": server["database"],
            "options": {}, "ssl": {"mode": "disable"},
            "auth": {"type": "password", "username": server["user"], "password": server["password"]}}


class WorkspaceSession(page_driver.PageSession):
    """One program per test class: a fresh data folder, the home screen loaded."""

    @classmethod
    def setUpClass(cls):
        window_test.ARGS = ARGS
        os.environ.setdefault("NO_AT_BRIDGE", "1")
        super().setUpClass()
        cls.driver.set_window_size(1280, 900)
        cls.driver.set_script_timeout(60)
        cls.wait_for_home()

    def tearDown(self):
        # A failed step leaves a picture of the window behind, to see what the user saw.
        result = getattr(self._outcome, "result", None)
        failed = result is not None and any(test is self for test, _ in result.failures + result.errors)
        if failed:
            try:
                self.screenshot(f"failed-{self.id().split('.')[-1]}.png")
            except (AssertionError, WebDriverException):
                pass
        super().tearDown()

    @classmethod
    def wait_for_home(cls):
        wait_for(lambda: cls.driver.execute_script(
            "return !!document.querySelector('[aria-label=\"Saved connections\"]')"
            " || !!document.querySelector('[data-testid=\"welcome-panel\"]')"), what="the home screen")

    # ---- the bridge (set-up and reading only) ----

    def create_connection(self, name, kind, config):
        return self.call("connections_create", {"data": {"name": name, "type": kind, "config": config, "tags": []}})

    # ---- finding and acting like a user ----

    def click(self, xpath, what=None):
        element = self.wait_visible(xpath, what)
        wait_for(element.is_enabled, what=f"{what or xpath} to be enabled")
        element.click()
        return element

    def double_click(self, element):
        ActionChains(self.driver).double_click(element).perform()

    def double_click_until(self, target_xpath, shown_xpath, *, what, tries=4, target_timeout=60.0):
        """Double-clicks the target until what it opens shows, and returns that.

        On a loaded machine the two presses can arrive further apart than the
        system's double-click time and count as two single clicks, which only
        select; the double-click is then repeated.
        """
        for attempt in range(tries):
            try:
                self.double_click(self.wait_visible(target_xpath, timeout=target_timeout))
            except (ElementNotInteractableException, ElementClickInterceptedException, StaleElementReferenceException):
                if attempt == tries - 1:
                    raise
                continue
            try:
                return self.wait_visible(shown_xpath, what=what, timeout=8.0)
            except AssertionError:
                if attempt == tries - 1:
                    raise

    def tid(self, name, within=""):
        return f"{within}//*[@data-testid={lit(name)}]"

    def menu_item_xpath(self, label):
        """A context-menu entry by its label (a shortcut shown beside it may follow)."""
        return (f"//*[@role='menuitem'][normalize-space()={lit(label)}"
                f" or starts-with(normalize-space(), concat({lit(label)}, ' '))]")

    def menu_item(self, label):
        self.click(self.menu_item_xpath(label), what=f"menu item {label!r}")

    def text_of_xpath(self, xpath):
        return self.wait_visible(xpath).text

    # ---- home and workspace ----

    def go_home(self):
        self.driver.get(ORIGIN + "/")
        wait_for(self.bridge_ready, what="the page after loading home")
        self.wait_for_home()

    def open_workspace(self, connection):
        """From the home screen, a double-click on the connection's row opens its workspace."""
        self.go_home()
        row_xpath = f"//*[@data-row-kind='connection'][.//*[normalize-space()={lit(connection['name'])}]]"
        workspace = f"//*[@data-testid='workspace'][@data-connection-id={lit(connection['id'])}]"
        # On a busy machine the two clicks can arrive as two single clicks: press again.
        for attempt in range(3):
            try:
                self.double_click(self.wait_visible(row_xpath, what=f"row {connection['name']!r}"))
                self.wait_visible(workspace, what="the workspace", timeout=10 if attempt < 2 else 30)
                break
            except (AssertionError, WebDriverException):
                if self.visible(workspace):
                    break
                if attempt == 2:
                    raise
        self.wait_visible(self.tid("table-list-item"), what="the table list", timeout=60)

    def show_schema(self, schema):
        """Chooses the schema in the object list's picker (shown when the objects span several)."""
        from selenium.webdriver.support.select import Select
        picker = self.visible(self.tid("schema-select"))
        if picker:
            Select(picker[0]).select_by_value(schema or "public")

    def table_names(self):
        return [e.get_attribute("data-table") for e in self.els(self.tid("table-list-item"))]

    def open_table(self, name):
        item_xpath = f"//*[@data-testid='table-list-item'][@data-table={lit(name)}]"
        view = f"//*[@data-testid='table-view'][@data-table={lit(name)}]"
        # A double-click landing on a dialog's fading overlay is lost: press again.
        for attempt in range(3):
            try:
                self.double_click(self.wait_visible(item_xpath, what=f"table {name}"))
                self.wait_visible(view, what=f"the table view of {name}", timeout=10 if attempt < 2 else 30)
                return view
            except (AssertionError, WebDriverException):
                if attempt == 2:
                    raise
        return view

    # ---- query editor ----

    ACTIVE_QUERY = "//*[@data-testid='query-tab'][not(ancestor::*[contains(@class,'hidden')])]"

    def new_query_tab(self):
        before = len(self.els(self.tid("query-tab")))
        self.click(self.tid("new-query-tab"), what="New Query")
        wait_for(lambda: len(self.els(self.tid("query-tab"))) > before, what="a new query tab")
        return self.wait_visible(self.ACTIVE_QUERY, what="the new query tab")

    def type_query(self, text):
        editor = self.wait_visible(self.ACTIVE_QUERY + "//*[@data-testid='query-editor-input']", what="the editor")
        editor.click()
        editor.send_keys(Keys.CONTROL, "a")
        editor.send_keys(Keys.BACKSPACE)
        editor.send_keys(text)
        editor.send_keys(Keys.ESCAPE)  # closes a completion list the typing opened
        shown = lambda: " ".join(editor.text.replace("\u00a0", " ").split())
        wait_for(lambda: shown() == " ".join(text.split()), what=f"the editor to hold {text!r}")

    def run_query(self):
        self.click(self.ACTIVE_QUERY + "//*[@data-testid='query-run']", what="Run")

    def pager(self, within):
        return within + "//*[@data-testid='pager']"

    # ---- the grid ----

    def grid(self, within):
        return within + "//*[@data-testid='data-grid']"

    def grid_row_count(self, within):
        element = self.wait_visible(self.grid(within), what="the results grid")
        return int(element.get_attribute("data-row-count"))

    def wait_rows(self, within, count, timeout=60.0):
        wait_for(lambda: self.grid_row_count(within) == count, timeout=timeout, what=f"{count} rows in the grid")

    def cell_xpath(self, within, row, field):
        return f"{within}//*[@data-testid='grid-cell'][@data-row-index='{row}'][@data-col-field={lit(field)}]"

    def cell(self, within, row, field):
        return self.wait_visible(self.cell_xpath(within, row, field), what=f"cell {row}/{field}")

    def cell_text(self, within, row, field):
        return self.cell(within, row, field).get_attribute("textContent").strip()

    def column_texts(self, within, field, rows):
        return [self.cell_text(within, r, field) for r in range(rows)]

    def open_cell_editor(self, within, row, field):
        """Double-clicks a cell until its editor shows.

        On a loaded machine the two presses can arrive further apart than the
        system's double-click time, or before the grid has learnt that the
        table is editable; each try then leaves only a selected cell, so the
        double-click is repeated.
        """
        xpath = within + "//*[@data-testid='grid-cell-editor']"
        for attempt in range(4):
            self.double_click(self.cell(within, row, field))
            try:
                return self.wait_visible(xpath, what="the cell editor", timeout=8.0)
            except AssertionError:
                if attempt == 3:
                    raise

    def edit_cell(self, within, row, field, text):
        editor = self.open_cell_editor(within, row, field)
        editor.send_keys(Keys.CONTROL, "a")
        editor.send_keys(text)
        editor.send_keys(Keys.ENTER)
        self.wait_gone(within + "//*[@data-testid='grid-cell-editor']", what="the cell editor to close")

    def wait_cell(self, within, row, field, expected, timeout=60.0):
        def matches():
            try:
                return self.cell_text(within, row, field) == expected
            except (AssertionError, StaleElementReferenceException):
                return False
        wait_for(matches, timeout=timeout, what=f"cell {row}/{field} to read {expected!r}")

    def session_activity(self):
        """Each back-end session's last activity, by id."""
        return {s["session_id"]: s["last_activity"] for s in self.call("sessions_list", {})}

    def sessions_now_in(self, state, before):
        """The sessions in `state` that were used since `before` (of session_activity)."""
        return [s["session_id"] for s in self.call("sessions_list", {})
                if s["transaction_state"] == state and before.get(s["session_id"]) != s["last_activity"]]

    # ---- pending edits ----

    def pending_count(self, view):
        shown = self.visible(self.tid("pending-count", view))
        return shown[0].text if shown else None

    def commit(self, view):
        self.click(self.tid("pending-commit", view), what="Commit")
        self.wait_gone(self.tid("pending-count", view), what="the pending edits to be committed")

    def discard_pending(self, view):
        """Closes an open cell editor and undoes every pending change of the view, so that a
        failed case leaves the shared workspace free for the next table's edits."""
        editor = self.tid("grid-cell-editor", view)
        if self.visible(editor):
            self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
            self.wait_gone(editor, what="the cell editor to close")
        undo = self.tid("table-rollback", view)
        for _ in range(50):
            buttons = self.visible(undo)
            if not buttons or not buttons[0].is_enabled():
                return
            # A script click: an error toast may lie over the button.
            self.driver.execute_script("arguments[0].click()", buttons[0])
        self.fail("pending changes were still there after 50 undos")

    def open_preview(self, view):
        self.click(self.tid("pending-preview", view), what="Preview")
        dialog = self.wait_visible(self.tid("pending-preview-dialog"), what="the DML preview")
        return [e.text for e in dialog.find_elements("xpath", ".//*[@data-testid='pending-preview-statement']")]

    def submit_preview(self, view):
        """Submit in the DML preview commits; the dialog closes once the edits are in."""
        submit = self.wait_visible(self.tid("pending-submit"), what="Submit")
        wait_for(submit.is_enabled, what="Submit to be enabled")
        # A script click: the notices of the edits just made may still lie over the button.
        self.driver.execute_script("arguments[0].click()", submit)
        self.wait_gone("//*[@role='dialog']", what="the preview to close")
        self.wait_gone(self.tid("pending-count", view), what="the edits to be committed")

    # ---- the assistant ----

    def choose_model(self, model):
        """Picks a model in the assistant panel's model picker (a list with a search field)."""
        if not self.visible(self.tid("assistant-model-list")):
            self.click(self.tid("assistant-model-picker"), what="the model picker")
        self.click(f"//*[@data-testid='assistant-model-option'][normalize-space()={lit(model)}]", what=f"model {model!r}")
        self.wait_gone(self.tid("assistant-model-list"), what="the model list to close")

    # ---- pictures ----

    def toggle_theme(self):
        self.click("//button[@aria-label='Toggle theme' or @title='Toggle theme']", what="Toggle theme")

    def screenshot(self, name):
        return self.save_screenshot(ARGS.artifacts, name)


def run_main():
    """Parses --binary/--artifacts/--env and runs the unittest classes of __main__."""
    global ARGS
    ARGS, rest = page_driver.parse_args(os.path.join(tempfile.gettempdir(), "korvanest-e2e-workspace"))
    page_driver.run_tests(rest)
