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
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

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
        # The field says it is required, and its error is told there, not at the foot of the form.
        label = self.wait_visible("//label[@for='conn-database']")
        self.assertEqual(label.text.replace(" ", ""), "Database*")
        self.editor_button("Save")
        error = self.wait_visible("//*[@id='conn-database-error']")
        self.assertEqual(error.text, "Database name is required")
        self.assertFalse(self.visible("//*[@data-testid='form-error']"))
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


    def test_f_an_edited_saved_connection_keeps_its_new_name_and_file(self):
        folder = tempfile.mkdtemp(prefix="korvanest-e2e-edit-")
        first, second = os.path.join(folder, "first.sqlite"), os.path.join(folder, "second file.sqlite")
        for path in (first, second):
            sqlite3.connect(path).close()
        record = self.create_sqlite("Before edit", first)

        self.wait_interactive()
        self.right_click(self.row("Before edit"))
        self.menu_item("Edit")
        self.wait_visible("//*[@data-testid='connection-editor']//*[normalize-space()='Edit Connection']",
                          what="the editor in edit mode")
        # Each keystroke stays: the field ends up holding all that was typed.
        name = self.type_into("conn-name", "After edit")
        wait_for(lambda: name.get_attribute("value") == "After edit", what="the typed name to stay")
        path = self.type_into("conn-file", second)
        wait_for(lambda: path.get_attribute("value") == second, what="the typed path to stay")
        # Other panes open and the typed values survive the trip.
        for pane in ("Organize", "Advanced", "General"):
            self.click_button(pane, within="//*[@data-testid='connection-editor']//nav//")
            wait_for(lambda: self.visible(
                f"//*[@data-testid='connection-editor']//nav//button[@aria-current='page'][normalize-space()='{pane}']"),
                what=f"the {pane} pane")
        self.assertEqual(self.wait_visible("//*[@id='conn-name']").get_attribute("value"), "After edit")
        self.editor_button("Save")
        self.wait_editor_closed()

        saved = wait_for(lambda: self.connection_named("After edit"), what="the renamed record")
        self.assertEqual(saved["id"], record["id"])
        self.assertEqual(saved["config"]["filePath"], second)
        self.assertIsNone(self.connection_named("Before edit"))
        # Reopened, the editor shows what was saved.
        self.right_click(self.row("After edit"))
        self.menu_item("Edit")
        wait_for(lambda: self.wait_visible("//*[@id='conn-name']").get_attribute("value") == "After edit",
                 what="the saved name in the reopened editor")
        self.assertEqual(self.wait_visible("//*[@id='conn-file']").get_attribute("value"), second)
        self.editor_button("Cancel")
        self.wait_editor_closed()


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


def ssh_server():
    servers = app_driver.ARGS.servers
    if "KORVANEST_TEST_SSH_PORT" not in servers:
        raise AssertionError("KORVANEST_TEST_ENV names no sshd (start scripts/test-servers.sh)")
    return {
        "host": servers["KORVANEST_TEST_SSH_HOST"],
        "port": servers["KORVANEST_TEST_SSH_PORT"],
        "user": servers["KORVANEST_TEST_SSH_USER"],
        "key": os.path.join(servers["KORVANEST_TEST_SSH_KEY_DIR"], "id_ed25519"),
        "host_key": servers["KORVANEST_TEST_SSH_HOST_KEY"] + ".pub",
    }


class OwnHomeSession(EditorSteps):
    """A program with a home folder of its own: no password file of the machine's
    user reaches libpq, and SSH host keys are recorded in a known_hosts of ours."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="korvanest-e2e-home-")
        cls.saved_home = {k: os.environ.get(k) for k in ("HOME", "PGPASSWORD", "PGPASSFILE")}
        os.environ["HOME"] = cls.home
        os.environ.pop("PGPASSWORD", None)
        os.environ.pop("PGPASSFILE", None)
        try:
            super().setUpClass()
        except BaseException:
            cls.restore_home()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.restore_home()

    @classmethod
    def restore_home(cls):
        app_driver.restore_environment(cls.saved_home)
        shutil.rmtree(cls.home, ignore_errors=True)

    def runtime_record(self, connection_id):
        info = self.call("connections_list_runtime_info") or {}
        return info.get(connection_id) or {}

    def status_of_row(self, name):
        return self.row(name).find_element("xpath", ".//*[@role='img']").get_attribute("aria-label")

    def wait_row_status(self, name, predicate, what, timeout=60):
        return wait_for(lambda: (lambda s: s if predicate(s) else None)(self.status_of_row(name)),
                        timeout=timeout, what=what)

    def row_menu(self, name, item):
        self.wait_interactive()
        self.right_click(self.row(name))
        self.menu_item(item)

    def connect_from_the_row(self, name):
        self.row_menu(name, "Connect")

    def disconnect_from_the_row(self, name):
        self.row_menu(name, "Disconnect")
        self.wait_row_status(name, lambda s: s in ("Disconnected", "Not connected"), f"{name} to disconnect")

    def store_rows(self):
        """The connections table of the program's store file, read beside the running program."""
        found = [os.path.join(folder, "korvanest.db")
                 for folder, _, files in os.walk(self.data_home) if "korvanest.db" in files]
        self.assertEqual(len(found), 1, found)
        with sqlite3.connect(f"file:{found[0]}?mode=ro", uri=True) as db:
            rows = db.execute("SELECT name, config FROM connections").fetchall()
        return found[0], {name: json.loads(config) for name, config in rows}


class PasswordPromptTest(OwnHomeSession):
    """A connection saved without its password works through the password prompt."""

    def prompt_dialog(self):
        return self.dialog_xpath("Password required")

    def test_a_an_unsaved_password_is_asked_for_and_never_stored(self):
        server = pg()
        # No password typed in the editor: a typed one would be kept for the session and asked for by nobody.
        record = self.create_postgres("PG prompted", save_password=False, password="")
        self.connect_from_the_row("PG prompted")
        dialog = self.prompt_dialog()
        self.wait_visible(dialog, what="the password prompt")
        self.wait_text("Enter the password for PG prompted. It's kept for this session only, not saved.")
        self.type_into("prompt-password", server["password"])
        self.click_button("Connect", within=dialog + "//")
        self.wait_gone(dialog, what="the prompt to close")
        self.wait_row_status("PG prompted", lambda s: s == "Connected", "PG prompted to be connected")
        self.assertEqual(self.runtime_record(record["id"]).get("state"), "connected")

        # Nothing of the password reached the store: not in what the page reads,
        # not in the row, not anywhere in the store's files.
        auth = self.call("connections_get", {"id": record["id"]})["config"]["auth"]
        self.assertFalse(auth.get("hasPassword"), auth)
        path, rows = self.store_rows()
        config = rows["PG prompted"]
        self.assertNotIn("password", config.get("auth", {}), config)
        self.assertFalse(config.get("connectionString"), config)
        for name in os.listdir(os.path.dirname(path)):
            if name.startswith("korvanest.db"):
                with open(os.path.join(os.path.dirname(path), name), "rb") as f:
                    self.assertNotIn(server["password"].encode(), f.read(), name)

    def test_b_after_a_disconnect_the_password_is_asked_for_again(self):
        if not self.connection_named("PG prompted"):
            self.test_a_an_unsaved_password_is_asked_for_and_never_stored()
        record = self.connection_named("PG prompted")
        self.disconnect_from_the_row("PG prompted")
        # The runtime password went with the connection: the next connect asks again.
        self.connect_from_the_row("PG prompted")
        dialog = self.prompt_dialog()
        self.wait_visible(dialog, what="the password prompt again")
        self.click_button("Cancel", within=dialog + "//")
        self.wait_gone(dialog, what="the prompt to close")
        wait_for(lambda: self.runtime_record(record["id"]).get("state") != "connecting",
                 what="the cancelled connect to end")
        self.assertNotEqual(self.runtime_record(record["id"]).get("state"), "connected")
        self.assertNotEqual(self.status_of_row("PG prompted"), "Connected")


class SshHostKeyPromptTest(OwnHomeSession):
    """PostgreSQL through the test sshd, whose host key this home has never seen."""

    def known_hosts(self):
        return os.path.join(self.home, ".ssh", "known_hosts")

    def create_tunnelled(self, name):
        ssh = ssh_server()
        server = pg()
        self.open_new_connection_editor()
        self.pick_engine("PostgreSQL")
        self.type_into("conn-name", name)
        self.type_into("conn-host", server["host"])
        self.type_into("conn-port", server["port"])
        self.type_into("conn-database", server["database"])
        self.type_into("conn-username", server["user"])
        self.type_into("conn-password", server["password"])
        self.set_checkbox("Save password", True)
        self.click_button("SSH Tunnel", within="//nav[@aria-label='Panes']//")
        switch = self.wait_visible("//button[@id='ssh-enabled']", what="the SSH switch")
        switch.click()
        wait_for(lambda: switch.get_attribute("aria-checked") == "true", what="the SSH tunnel to be on")
        self.type_into("ssh-host", ssh["host"])
        self.type_into("ssh-port", ssh["port"])
        self.type_into("ssh-user", ssh["user"])
        self.wait_visible("//*[@role='radiogroup'][@aria-label='SSH auth method']"
                          "//button[normalize-space()='Private Key']").click()
        self.type_into("ssh-key", ssh["key"])
        self.editor_button("Save")
        self.wait_editor_closed()
        self.row(name)
        return wait_for(lambda: self.connection_named(name), what=f"{name} in the store")

    def tunnelled(self, name):
        return self.connection_named(name) or self.create_tunnelled(name)

    def prompt_dialog(self):
        return self.dialog_xpath("Unknown SSH host")

    def wait_prompt(self):
        ssh = ssh_server()
        dialog = self.prompt_dialog()
        self.wait_visible(dialog + "//*[@data-testid='host-key-prompt']", what="the host-key prompt", timeout=60)
        self.wait_visible(dialog + f"//*[normalize-space()={app_driver.xpath_literal(ssh['host'] + ':' + ssh['port'])}]",
                          what="the host and port in the prompt")
        return dialog

    def keygen_fingerprint(self):
        out = subprocess.run(["ssh-keygen", "-lf", ssh_server()["host_key"], "-E", "sha256"],
                             check=True, capture_output=True, text=True).stdout
        return out.split()[1]

    def refusal(self):
        ssh = ssh_server()
        return f"host key for {ssh['host']}:{ssh['port']} was not trusted"

    def wait_refusal_shown_and_dismiss(self):
        """A refused key ends the connect before the connection has a runtime record:
        the user learns of it from the error notice, which says why."""
        notice = self.dialog_xpath(self.refusal())
        self.wait_visible(notice + "//*[normalize-space()='Connection Error']", what="the error notice", timeout=30)
        self.click_when_uncovered(self.button("Dismiss", within=notice + "//"), "Dismiss")
        self.wait_gone(notice, what="the notice to close")

    def click_when_uncovered(self, element, what):
        """Clicks once nothing lies over the element (a closing dialog's overlay fades out first)."""
        wait_for(lambda: element.click() or True, what=f"{what} to take the click")

    def forget_host_keys(self):
        if os.path.exists(self.known_hosts()):
            os.unlink(self.known_hosts())

    def test_a_reject_fails_the_connect(self):
        self.forget_host_keys()
        record = self.tunnelled("PG via SSH")
        self.connect_from_the_row("PG via SSH")
        dialog = self.wait_prompt()
        shown = self.wait_visible(dialog + "//p[contains(@class, 'font-mono')]", what="the fingerprint").text
        self.assertEqual(shown, self.keygen_fingerprint())
        self.click_button("Reject", within=dialog + "//")
        self.wait_gone(dialog + "//*[@data-testid='host-key-prompt']", what="the prompt to close")
        self.wait_refusal_shown_and_dismiss()
        self.assertNotEqual(self.runtime_record(record["id"]).get("state"), "connected")
        self.assertNotEqual(self.status_of_row("PG via SSH"), "Connected")
        self.assertFalse(os.path.exists(self.known_hosts()), "a rejected key is not recorded")

    def test_b_trust_connects_and_records_the_host(self):
        self.forget_host_keys()
        ssh = ssh_server()
        record = self.tunnelled("PG via SSH")
        self.connect_from_the_row("PG via SSH")
        dialog = self.wait_prompt()
        self.click_button("Trust & connect", within=dialog + "//")
        self.wait_gone(dialog, what="the prompt to close")
        self.wait_row_status("PG via SSH", lambda s: s == "Connected", "PG via SSH to be connected")
        self.assertEqual(self.runtime_record(record["id"]).get("state"), "connected")
        with open(self.known_hosts(), encoding="utf-8") as f:
            self.assertIn(f"[{ssh['host']}]:{ssh['port']} ssh-ed25519 ", f.read())
        # A recorded key is not asked about again.
        self.disconnect_from_the_row("PG via SSH")
        self.connect_from_the_row("PG via SSH")
        self.wait_row_status("PG via SSH", lambda s: s == "Connected", "PG via SSH to connect again")
        self.assertFalse(self.visible(dialog))

    def test_c_a_request_that_comes_while_one_is_shown_is_answered_in_turn(self):
        self.forget_host_keys()
        first = self.tunnelled("PG via SSH")
        second = self.tunnelled("PG via SSH too")
        for name in ("PG via SSH", "PG via SSH too"):
            if self.status_of_row(name) == "Connected":
                self.disconnect_from_the_row(name)
        self.connect_from_the_row("PG via SSH")
        dialog = self.wait_prompt()
        # The shown prompt is modal, so the second connect is started by the page's
        # bridge as another screen would; its request queues behind the first.
        self.driver.execute_script("""
            window.__secondConnect = null;
            window.__KORVANEST__.invoke('connections_connect', { id: arguments[0] }).then(
              () => { window.__secondConnect = { ok: true }; },
              (error) => { window.__secondConnect = { ok: false, error }; });
        """, second["id"])
        self.wait_text("1 more waiting", timeout=60)
        self.click_button("Reject", within=dialog + "//")
        self.wait_gone("//*[normalize-space(text())='1 more waiting']", what="the queue to move on")
        self.wait_visible(dialog + "//*[@data-testid='host-key-prompt']", what="the second request's prompt")
        # The second prompt stays on top; the user answers it, then reads the first
        # connect's refusal, which came at once and not at the back end's time-out
        # (90 s, well past the notice's wait).
        self.click_button("Trust & connect", within=dialog + "//")
        self.wait_gone(dialog + "//*[@data-testid='host-key-prompt']", what="the prompt to close")
        self.wait_refusal_shown_and_dismiss()
        outcome = wait_for(lambda: self.driver.execute_script("return window.__secondConnect"), timeout=60,
                           what="the second connect to end")
        self.assertEqual(outcome, {"ok": True})
        self.wait_row_status("PG via SSH too", lambda s: s == "Connected", "the second connection")
        self.assertNotEqual(self.runtime_record(first["id"]).get("state"), "connected")


class HomeScreenFaultsTest(EditorSteps):
    """Faults found on the home screen and in the editor, each with the steps that showed it."""

    def test_a_a_full_library_without_recent_connections_is_not_shown_as_empty(self):
        folder = tempfile.mkdtemp(prefix="korvanest-e2e-library-")
        self.create_sqlite("Doomed", os.path.join(folder, "doomed.sqlite"))
        self.create_sqlite("Kept", os.path.join(folder, "kept.sqlite"))
        self.driver.get(ORIGIN + "/")
        self.wait_for_home()
        self.wait_visible("//*[@data-testid='library-summary']", what="the library summary")
        self.wait_text("New Connection")
        self.assertFalse(self.text_shown("No recent connections"))

    def test_b_the_actions_menu_opens_after_a_delete_from_the_row_menu(self):
        if not self.connection_named("Doomed"):
            self.test_a_a_full_library_without_recent_connections_is_not_shown_as_empty()
        self.right_click(self.row("Doomed"))
        self.menu_item("Delete")
        dialog = self.dialog_xpath("Delete Connection")
        self.dialog("Delete Connection")
        self.click_button("Delete", within=dialog + "//")
        self.wait_gone(dialog, what="the confirmation to close")
        wait_for(lambda: self.connection_named("Doomed") is None, what="the connection to be deleted")
        self.wait_gone("//*[@data-row-kind='connection'][.//*[normalize-space()='Doomed']]")
        for attempt in ("first", "again"):
            with self.subTest(attempt):
                self.click_button("Actions")
                self.wait_visible("//*[@role='menuitem'][normalize-space()='Export connections']",
                                  what="the Actions menu")
                self.driver.find_element("xpath", "//body").send_keys("\ue00c")  # Escape
                self.wait_gone("//*[@role='menu']", what="the menu to close")
        self.row("Kept")

    def test_c_typing_the_password_keeps_the_name_in_view(self):
        self.open_new_connection_editor()
        self.pick_engine("PostgreSQL")
        for field, text in (("conn-name", "orders-primary"), ("conn-host", "db-orders.prod.internal"),
                            ("conn-database", "orders"), ("conn-username", "app"), ("conn-password", "secret")):
            self.type_into(field, text)
        name = self.wait_visible("//*[@id='conn-name']")
        inside = self.driver.execute_script("""
            const field = arguments[0].getBoundingClientRect();
            let pane = arguments[0].parentElement;
            while (pane && getComputedStyle(pane).overflowY !== 'auto') pane = pane.parentElement;
            const view = pane.getBoundingClientRect();
            return field.top >= view.top && field.bottom <= view.bottom;""", name)
        self.assertTrue(inside, "the name field scrolled out of the editor's pane")
        self.editor_button("Cancel")
        self.wait_editor_closed()

    def test_d_the_home_selection_clears_with_its_binding(self):
        if not self.connection_named("Kept"):
            self.test_a_a_full_library_without_recent_connections_is_not_shown_as_empty()
        selected = "//*[@data-row-kind='connection'][@aria-selected='true']"
        body = lambda: self.driver.find_element("xpath", "//body")  # noqa: E731
        self.row("Kept").click()
        self.wait_visible(selected, what="the row selected")
        body().send_keys(Keys.ESCAPE)
        self.wait_gone(selected, what="Escape to clear the selection")

        # A binding stored for "Clear selection" is the one the home screen follows.
        self.call("settings_set", {"key": "shortcuts.overrides",
                                   "value": json.dumps({"workspace.clear-selection": {"keys": "Mod+Shift+L"}})})
        self.addCleanup(lambda: (self.call("settings_set", {"key": "shortcuts.overrides", "value": "{}"}),
                                 self.driver.get(ORIGIN + "/"), self.wait_for_home()))
        self.driver.get(ORIGIN + "/")
        self.wait_for_home()
        self.row("Kept").click()
        self.wait_visible(selected, what="the row selected")
        body().send_keys(Keys.ESCAPE)
        self.assertTrue(self.visible(selected), "Escape cleared the selection though it is bound no more")
        body().send_keys(Keys.CONTROL, Keys.SHIFT, "l")
        self.wait_gone(selected, what="the stored binding to clear the selection")

    def test_e_the_diagnostics_buttons_say_they_are_not_there_yet(self):
        self.driver.get(ORIGIN + "/")
        self.wait_for_home()
        self.wait_interactive()
        self.wait_visible("//*[@data-testid='open-settings']", what="the settings button").click()
        self.wait_visible("//*[@data-testid='settings-tab-advanced']", what="the Advanced page").click()
        for label, title, text in (("Clear", "Coming soon", "Query cache clearing is not yet wired up."),
                                   ("Export…", "Coming soon", "Log export will be available in a future release.")):
            with self.subTest(label):
                self.click_button(label, within="//*[@data-testid='settings-dialog']//")
                notice = self.wait_visible(
                    f"//*[@data-toast-type][.//p[normalize-space()={app_driver.xpath_literal(text)}]]",
                    what=f"the notice of {label!r}")
                self.assertIn(title, notice.text)
        self.wait_visible("//*[@data-testid='settings-close']").click()
        self.wait_gone("//*[@data-testid='settings-dialog']", what="the settings to close")

    def group_named(self, name):
        def walk(groups):
            for group in groups:
                if group["name"] == name:
                    return group
                found = walk(group.get("children", []))
                if found:
                    return found
            return None

        return walk(self.call("connections_get_tree").get("groups", []))

    def test_f_a_group_is_renamed_from_its_menu_each_time(self):
        self.driver.get(ORIGIN + "/")
        self.wait_for_home()
        self.wait_interactive()
        self.right_click(self.wait_visible("//*[@role='tree'][@aria-label='Saved connections']"))
        # "New" opens its submenu as the pointer comes over it.
        ActionChains(self.driver).move_to_element(
            self.wait_visible("//*[@role='menuitem'][normalize-space()='New']", what="menu item 'New'")).perform()
        self.menu_item("Group")
        self.dialog("New Group")
        self.type_into("group-name", "Staging")
        self.click_button("Create", within=self.dialog_xpath("New Group") + "//")
        self.wait_gone(self.dialog_xpath("New Group"), what="the new group dialog to close")
        wait_for(lambda: self.group_named("Staging"), what="the group in the store")
        group_row = lambda name: self.wait_visible(  # noqa: E731
            f"//*[@data-row-kind='group'][.//*[normalize-space()={app_driver.xpath_literal(name)}]]",
            what=f"group row {name!r}")
        # The dialog comes anew for each renaming, with the name the group has then; a
        # cancelled one changes nothing.
        for before, typed, after in (("Staging", "Staging EU", "Staging EU"), ("Staging EU", None, "Staging EU"),
                                     ("Staging EU", "Staging US", "Staging US")):
            with self.subTest(before=before, typed=typed):
                self.wait_interactive()
                self.right_click(group_row(before))
                self.menu_item("Rename")
                dialog = self.dialog_xpath("Rename Group")
                field = self.wait_visible(dialog + "//input[@aria-label='Group name']", what="the name field")
                wait_for(lambda: field.get_attribute("value") == before, what="the field to hold the group's name")
                if typed is None:
                    self.click_button("Cancel", within=dialog + "//")
                else:
                    self.type_into_element(field, typed)
                    self.click_button("Rename", within=dialog + "//")
                self.wait_gone(dialog, what="the rename dialog to close")
                wait_for(lambda: self.group_named(after), what=f"the group named {after!r} in the store")
                group_row(after)

    def type_into_element(self, field, text):
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)
        field.send_keys(text)


class FirstHourTest(OwnHomeSession):
    """What a new user meets first: the editor's focus and Escape, a password typed but not
    saved, and a connection that fails."""

    MODALS = "//*[@role='dialog' or @role='alertdialog']"

    def active_id(self):
        return self.driver.execute_script("return document.activeElement && document.activeElement.id")

    def test_a_the_form_starts_at_the_name_and_escape_asks_before_discarding(self):
        self.open_new_connection_editor()
        self.pick_engine("PostgreSQL")
        wait_for(lambda: self.active_id() == "conn-name", what="the focus in the Name field")
        # Nothing typed: Escape closes at once.
        self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.wait_editor_closed()

        self.open_new_connection_editor()
        self.pick_engine("PostgreSQL")
        wait_for(lambda: self.active_id() == "conn-name", what="the focus in the Name field")
        self.type_into("conn-host", "db.example")
        confirm = self.dialog_xpath("Discard Changes")
        self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.wait_visible(confirm, what="the question before discarding")
        self.click_button("Cancel", within=confirm + "//")
        self.wait_gone(confirm, what="the question to close")
        self.assertEqual(self.wait_visible("//*[@id='conn-host']").get_attribute("value"), "db.example")
        self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.wait_visible(confirm, what="the question again")
        self.click_button("Discard", within=confirm + "//")
        self.wait_editor_closed()

    def test_b_a_password_saved_with_enter_but_not_stored_serves_the_first_open(self):
        server = pg()
        self.open_new_connection_editor()
        self.pick_engine("PostgreSQL")
        for field, value in (("conn-name", "PG typed"), ("conn-host", server["host"]), ("conn-port", server["port"]),
                             ("conn-database", server["database"]), ("conn-username", server["user"])):
            self.type_into(field, value)
        self.set_checkbox("Save password", False)
        self.type_into("conn-password", server["password"]).send_keys(Keys.ENTER)  # Save by Enter
        self.wait_editor_closed()
        record = wait_for(lambda: self.connection_named("PG typed"), what="PG typed in the store")
        self.assertFalse(self.call("connections_get", {"id": record["id"]})["config"]["auth"].get("hasPassword"))
        self.connect_from_the_row("PG typed")
        self.wait_row_status("PG typed", lambda s: s == "Connected", "PG typed to connect without asking")
        self.assertFalse(self.visible(self.dialog_xpath("Password required")))
        _, rows = self.store_rows()
        self.assertNotIn("password", rows["PG typed"].get("auth", {}))

    def test_c_a_refused_connection_is_reported_once_inline_with_retry_and_edit(self):
        server = pg()
        self.open_new_connection_editor()
        self.pick_engine("PostgreSQL")
        for field, value in (("conn-name", "PG refused"), ("conn-host", "127.0.0.1"), ("conn-port", closed_port()),
                             ("conn-database", server["database"]), ("conn-username", server["user"]),
                             ("conn-password", server["password"])):
            self.type_into(field, value)
        self.set_checkbox("Save password", True)
        self.editor_button("Save & Connect")
        error = "//*[@data-testid='table-list-error']"
        shown = self.wait_visible(error, what="the inline connection error", timeout=30)
        self.assertIn("Connection refused", shown.text)
        self.assertEqual(self.visible(self.MODALS), [], "a modal reported the failure as well")
        self.click_button("Retry", within=error + "//")
        wait_for(lambda: "Retrying" not in self.wait_visible(error).text, what="the retry to end")
        self.assertEqual(self.visible(self.MODALS), [], "the retry's failure came in a modal")
        self.assertEqual(len(self.visible(error)), 1)
        self.click_button("Edit", within=error + "//")
        self.wait_visible("//*[@data-testid='connection-editor']//*[normalize-space()='Edit Connection']",
                          what="the connection's editor")
        wait_for(lambda: self.active_id() == "conn-name", what="the focus in the Name field")
        self.editor_button("Cancel")
        self.wait_editor_closed()


if __name__ == "__main__":
    app_driver.run_main()
