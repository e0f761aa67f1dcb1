"""The front end on the real program and the real back end, through WebKitWebDriver.

Run under Xvfb with the servers of scripts/test-servers.sh:
  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a /usr/bin/python3 frontend_test.py --binary <korvanest>

Every class starts the program with a data folder of its own. Steps are done
the way a user does them (clicks and typing); the bridge is called only to read
what the back end stored.
"""

import datetime
import json
import os
import sqlite3
import tempfile
import unittest

import app_driver
from app_driver import ORIGIN, AppSession, wait_for


def pg():
    servers = app_driver.ARGS.servers
    if "KORVANEST_TEST_PG_PORT" not in servers:
        raise AssertionError("KORVANEST_TEST_ENV names no PostgreSQL server (start scripts/test-servers.sh)")
    return {
        "host": servers["KORVANEST_TEST_PG_HOST"],
        "port": servers["KORVANEST_TEST_PG_PORT"],
        "user": servers["KORVANEST_TEST_PG_USER"],
        "password": servers["KORVANEST_TEST_PG_PASSWORD"],
        "database": servers["KORVANEST_TEST_PG_DB"],
    }


class EditorSteps(AppSession):
    """What a user does in the connection editor, step by step."""

    def create_postgres(self, name, save_password, password=None):
        server = pg()
        self.open_new_connection_editor()
        self.pick_engine("PostgreSQL")
        self.type_into("conn-name", name)
        self.type_into("conn-host", server["host"])
        self.type_into("conn-port", server["port"])
        self.type_into("conn-database", server["database"])
        self.type_into("conn-username", server["user"])
        self.type_into("conn-password", password if password is not None else server["password"])
        self.set_checkbox("Save password", save_password)
        self.editor_button("Save")
        self.wait_editor_closed()
        self.row(name)
        return wait_for(lambda: self.connection_named(name), what=f"{name} in the store")

    def create_sqlite(self, name, path):
        self.open_new_connection_editor()
        self.pick_engine("SQLite")
        self.type_into("conn-name", name)
        self.type_into("conn-file", path)
        self.editor_button("Save")
        self.wait_editor_closed()
        self.row(name)
        return wait_for(lambda: self.connection_named(name), what=f"{name} in the store")


class HomeScreenTest(EditorSteps):
    def test_a_the_empty_home_shows_the_welcome_panel(self):
        self.wait_text("Get started")
        self.wait_text("Your connections will appear here.")
        for label in ("New connection", "Import connection", "Try a sample database"):
            self.wait_visible(f"//*[@data-testid='welcome-panel']//button[.//*[normalize-space()='{label}']]")
        self.assertEqual(self.all_connections(), [])

    def test_b_the_sample_database_opens_from_the_welcome_panel(self):
        self.wait_visible("//*[@data-testid='welcome-panel']//button[.//*[normalize-space()='Try a sample database']]"
                          ).click()
        wait_for(lambda: self.driver.execute_script("return location.pathname").startswith("/connections/"),
                 what="the workspace route")
        connection_id = self.driver.execute_script("return decodeURIComponent(location.pathname.split('/')[2])")
        record = self.call("connections_get", {"id": connection_id})
        self.assertEqual(record["type"], "sqlite")
        self.assertTrue(os.path.isfile(record["config"]["filePath"]), record["config"])
        # Back home, the library lists it.
        self.driver.get(ORIGIN + "/")
        self.wait_for_home()
        self.row(record["name"])

    def test_zz_a_reload_at_a_connection_path_serves_the_app(self):
        self.driver.get(ORIGIN + "/connections/x")
        wait_for(self.bridge_ready, what="the page after the reload")
        self.assertEqual(self.driver.execute_script("return location.pathname"), "/connections/x")
        # The root layout is drawn (title bar with the version), not a not-found page.
        wait_for(lambda: self.text_of("app-version") == "0.10.0", what="the title bar")
        self.assertFalse(self.visible("//h1[normalize-space()='404']"))
        self.assertEqual(self.invoke("app_get_version"), {"ok": True, "value": "0.10.0"})


class EditorTest(EditorSteps):
    def test_a_postgresql_connection_made_in_the_editor_is_stored_with_its_password(self):
        server = pg()
        record = self.create_postgres("PG saved", save_password=True)
        stored = self.call("connections_get", {"id": record["id"]})
        self.assertEqual(stored["type"], "postgresql")
        config = stored["config"]
        self.assertEqual((config["host"], str(config["port"]), config["database"]),
                         (server["host"], server["port"], server["database"]))
        self.assertEqual(config["auth"]["username"], server["user"])
        self.assertTrue(config["auth"].get("hasPassword"), config["auth"])
        self.assertNotIn(server["password"], json.dumps(stored))  # secrets never come back to the page

    def test_b_save_password_off_leaves_no_password_in_the_store(self):
        record = self.create_postgres("PG unsaved", save_password=False)
        auth = self.call("connections_get", {"id": record["id"]})["config"]["auth"]
        self.assertFalse(auth.get("hasPassword"), auth)
        self.assertNotIn("password", auth)

    def test_c_an_empty_postgresql_form_is_refused_until_it_names_a_database(self):
        self.open_new_connection_editor()
        self.pick_engine("PostgreSQL")
        self.editor_button("Save")
        error = self.wait_visible("//*[@data-testid='form-error']")
        self.assertEqual(error.text, "Database name is required")
        self.type_into("conn-database", "appdb")
        self.type_into("conn-username", "app")
        self.editor_button("Save")
        self.wait_editor_closed()
        record = wait_for(lambda: self.connection_named("My PostgreSQL"), what="My PostgreSQL in the store")
        config = record["config"]
        self.assertEqual((config["host"], config["port"], config["database"]), ("localhost", 5432, "appdb"))

    def test_d_a_sqlite_connection_points_at_the_chosen_file(self):
        folder = tempfile.mkdtemp(prefix="korvanest-e2e-sqlite-")
        path = os.path.join(folder, "shop.sqlite")
        with sqlite3.connect(path) as db:
            db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)")
        record = self.create_sqlite("Shop file", path)
        self.assertEqual(record["type"], "sqlite")
        self.assertEqual(record["config"]["filePath"], path)

    def test_e_copy_as_url_leaves_the_password_out_unless_asked(self):
        server = pg()
        if not self.connection_named("PG saved"):
            self.create_postgres("PG saved", save_password=True)
        for item, with_password in (("Copy as URL", False), ("Copy as URL with Password", True)):
            with self.subTest(item=item):
                self.call("plugin:clipboard-manager|write_text", {"text": "-"})
                self.right_click(self.row("PG saved"))
                self.menu_item(item)
                self.wait_text("Connection URL copied to clipboard")
                copied = wait_for(lambda: (lambda t: t if t != "-" else None)(
                    self.call("plugin:clipboard-manager|read_text")), what="the clipboard")
                self.assertIn(f"{server['user']}", copied)
                self.assertIn(f"{server['port']}/{server['database']}", copied)
                self.assertEqual(server["password"] in copied, with_password, copied)


class TransferTest(EditorSteps):
    """Export and import through the dialogs; the file chooser answers for the user."""

    def export_file(self):
        return os.path.join(self.desktop_root, "library-export.json")

    def open_actions_item(self, label):
        self.click_button("Actions")
        self.menu_item(label)

    def test_a_export_through_the_dialog(self):
        server = pg()
        self.create_postgres("PG export", save_password=True)
        self.create_sqlite("SQLite export", os.path.join(self.desktop_root, "export.sqlite"))
        self.open_actions_item("Export connections")
        dialog = self.dialog_xpath("Export Connections")
        self.dialog("Export Connections")
        self.wait_text("2 connections")
        self.type_into("export-password", "correct horse")
        self.type_into("export-confirm", "correct hors")
        self.wait_text("Passwords do not match.")
        self.assertFalse(self.button("Export", within=dialog + "//").is_enabled())
        self.type_into("export-confirm", "correct horse")
        self.desktop.answer_next_dialog(self.export_file())
        self.click_button("Export", within=dialog + "//")
        self.wait_text("Connections exported successfully")
        self.wait_gone(dialog, what="the export dialog to close")

        request = self.desktop.requests()[-1]
        self.assertEqual(request["method"], "SaveFile")
        self.assertEqual(request["options"].get("current_name"),
                         f"korvanest-connections-{datetime.date.today().isoformat()}.json")
        with open(self.export_file(), encoding="utf-8") as f:
            text = f.read()
        envelope = json.loads(text)
        self.assertTrue({"version", "encryption", "data"} <= envelope.keys(), envelope.keys())
        self.assertNotIn(server["password"], text)
        self.assertNotIn("PG export", text)  # names are inside the encrypted part

    def test_b_import_through_the_dialog(self):
        if not os.path.exists(self.export_file()):
            self.test_a_export_through_the_dialog()  # when run on its own
        self.open_actions_item("Import connections")
        dialog = self.dialog_xpath("Import Connections")
        self.dialog("Import Connections")
        self.desktop.answer_next_dialog(self.export_file())
        self.wait_visible(dialog + "//button[.//*[normalize-space()='Click to select a .json file']]").click()
        self.wait_text("library-export.json")
        self.assertEqual(self.desktop.requests()[-1]["method"], "OpenFile")

        self.type_into("import-password", "wrong horse")
        self.click_button("Import", within=dialog + "//")
        self.wait_text("Incorrect password. Please try again.")
        self.assertEqual(len(self.all_connections()), 2)

        # Into the same library: "Rename imported" keeps both copies of each.
        self.type_into("import-password", "correct horse")
        self.wait_visible(dialog + "//label[.//*[contains(normalize-space(), 'add a suffix to duplicates')]]"
                          "//input[@type='radio']").click()
        self.click_button("Import", within=dialog + "//")
        self.wait_text("Import Complete")
        self.wait_text("2 connections imported")
        self.click_button("Done")
        self.wait_text("Connections: 2 imported")
        connections = self.all_connections()
        self.assertEqual(len(connections), 4)
        copies = [c for c in connections if c["name"] not in ("PG export", "SQLite export")]
        self.assertEqual(sorted(c["type"] for c in copies), ["postgresql", "sqlite"])
        for copy in copies:
            self.row(copy["name"])
        # The imported PostgreSQL copy carries the exported password.
        pg_copy = next(c for c in copies if c["type"] == "postgresql")
        self.assertTrue(self.call("connections_get", {"id": pg_copy["id"]})["config"]["auth"].get("hasPassword"))


def closed_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return str(s.getsockname()[1])  # nothing listens once it is closed


class LifecycleTest(EditorSteps):
    """Testing, connecting and the prompts, against the real PostgreSQL and sshd."""

    def fill_postgres(self, name, password, port=None):
        server = pg()
        self.type_into("conn-name", name)
        self.type_into("conn-host", server["host"])
        self.type_into("conn-port", port or server["port"])
        self.type_into("conn-database", server["database"])
        self.type_into("conn-username", server["user"])
        self.type_into("conn-password", password)

    def run_editor_test(self):
        self.editor_button("Test connection")
        return self.wait_visible("//*[@data-testid='test-result']", what="the test's result", timeout=60)

    def runtime_state(self, connection_id):
        info = self.call("connections_list_runtime_info") or {}
        return (info.get(connection_id) or {}).get("state")

    def wait_connected_in_the_manager(self, record):
        wait_for(lambda: self.runtime_state(record["id"]) == "connected", timeout=60, what="the connection")
        row = self.row(record["name"])
        wait_for(lambda: row.find_element("xpath", ".//*[@role='img']").get_attribute("aria-label") == "Connected",
                 what="the row's status dot to read Connected")

    def test_a_the_editor_test_marks_what_is_wrong(self):
        server = pg()
        self.open_new_connection_editor()
        self.pick_engine("PostgreSQL")
        cases = (
            ("right settings", server["password"], None, "true", ()),
            ("wrong password", "not-the-password", None, "false", ("Check credentials", "Check credentials")),
            ("wrong port", server["password"], closed_port(), "false", ("Unable to connect", "Check host/port")),
        )
        for what, password, port, success, marks in cases:
            with self.subTest(what):
                self.fill_postgres("PG tested", password, port)
                result = self.run_editor_test()
                self.assertEqual(result.get_attribute("data-success"), success, result.text)
                shown = [e.text for e in self.visible(
                    "//*[@data-testid='connection-editor']//p[@role='alert']")]
                self.assertEqual(sorted(shown), sorted(marks))
        self.editor_button("Cancel")
        self.wait_editor_closed()
        self.assertIsNone(self.connection_named("PG tested"))  # testing saves nothing

    def test_b_save_and_connect_shows_it_connected_in_the_manager(self):
        server = pg()
        self.open_new_connection_editor()
        self.pick_engine("PostgreSQL")
        self.fill_postgres("PG live", server["password"])
        self.set_checkbox("Save password", True)
        self.editor_button("Save & Connect")
        wait_for(lambda: self.driver.execute_script("return location.pathname").startswith("/connections/"),
                 what="the workspace route", timeout=60)
        record = wait_for(lambda: self.connection_named("PG live"), what="PG live in the store")
        wait_for(lambda: self.runtime_state(record["id"]) == "connected", timeout=60, what="the connection")
        self.driver.get(ORIGIN + "/")
        self.wait_for_home()
        self.wait_connected_in_the_manager(record)


if __name__ == "__main__":
    app_driver.run_main()
