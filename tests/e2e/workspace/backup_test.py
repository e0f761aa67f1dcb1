"""Backing up and restoring a PostgreSQL database from the connection card in
the real window, against the real PostgreSQL of scripts/test-servers.sh, the
file chooser answered by the stand-in portal of tests/e2e/frontend.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 backup_test.py --binary <korvanest>
"""

import os
import re
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "frontend"))

from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.select import Select  # noqa: E402

import workspace_driver  # noqa: E402
from export_test import DesktopWorkspace  # noqa: E402
from workspace_driver import lit, pg_server, postgres_config, psql, wait_for  # noqa: E402

SOURCE = f"e2e_backup_src_{os.getpid()}"
TARGET = f"e2e backup.restored {os.getpid()}"
ROWS_SQL = "SELECT id, amount, doc, note FROM orders ORDER BY id"
FIXTURE_SQL = """
CREATE TABLE orders (id uuid PRIMARY KEY, amount numeric(12,4), doc jsonb, note text);
INSERT INTO orders VALUES
  ('7f1c8a52-2d1e-4e0b-9a57-0d3c1b2a4f10', 1234.5678, '{"a": [1, 2]}', E'two\\nlines'),
  ('0b6f4d1e-8a7c-4c43-b1d2-5e6f7a8b9c0d', -0.0001, NULL, 'it''s "quoted"');
"""


def psql_in(database, sql, *, wait=True):
    """psql against one database of the test server; with wait False, the running process."""
    server = pg_server()
    args = ["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", server["host"], "-p", str(server["port"]),
            "-U", server["user"], "-d", database, "-c", sql]
    env = dict(os.environ, PGPASSWORD=server["password"])
    if not wait:
        return subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout


def drop_databases():
    for name in (SOURCE, TARGET):
        psql(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


class BackupDialogTest(DesktopWorkspace):
    @classmethod
    def setUpClass(cls):
        drop_databases()
        psql(f'CREATE DATABASE "{SOURCE}"')
        psql_in(SOURCE, FIXTURE_SQL)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            drop_databases()

    def content_of(self, xpath):
        return (self.wait_visible(xpath).get_attribute("textContent") or "").strip()

    def open_card(self, name):
        self.go_home()
        self.click(f"//*[@data-row-kind='connection'][.//*[normalize-space()={lit(name)}]]", what=f"row {name!r}")
        self.wait_visible(self.tid("connection-card"), what="the connection card")

    def open_backup(self, name, file_name, *, prompted=False):
        """The backup dialog with the source chosen and the output put into our folder; the default name.

        With prompted, the dialog first asks for the connection's password."""
        self.open_card(name)
        self.click(self.tid("connection-backup"), what="Backup")
        if prompted:
            self.answer_password_prompt()
        self.wait_visible(self.tid("backup-dialog"), what="the backup dialog")
        picker = self.wait_visible(self.tid("backup-database"), what="the database picker")
        wait_for(lambda: SOURCE in [o.get_attribute("value") for o in Select(picker).options], what="the database list")
        Select(picker).select_by_value(SOURCE)
        field = self.wait_visible(self.tid("backup-output-path"))
        wait_for(lambda: SOURCE in (field.get_attribute("value") or ""), what="the file name to follow the database")
        default = os.path.basename(field.get_attribute("value"))
        path = os.path.join(self.out, file_name)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(path)
        return default, path

    def test_backup_cancel_and_restore_into_a_new_database(self):
        # A small window: every control of both dialogs must still be reachable.
        self.driver.set_window_size(800, 600)
        wait_for(lambda: self.driver.execute_script("return window.innerWidth") == 800, what="the small window")
        name = "Backup PG"
        config = dict(postgres_config(), database=SOURCE)
        connection = self.create_connection(name, "postgresql", config)

        # A backup with the default name pattern, written owner-only.
        default, first = self.open_backup(name, "first.dump")
        self.assertRegex(default, rf"^backup_pg_{SOURCE}_\d{{8}}_\d{{6}}\.dump$")
        # The tool panel found this machine's pg_dump, with its version.
        panel = self.tid("cli-tool-panel", "//*[@data-testid='backup-dialog']")
        wait_for(lambda: self.visible(panel + "//*[@data-testid='cli-tool-badge']"), what="the tool check")
        self.assertEqual(self.wait_visible(panel + "//*[@data-testid='cli-tool-name']").text, "pg_dump")
        wait_for(lambda: self.wait_visible(panel + "//*[@data-testid='cli-tool-badge']").text == "Found",
                 what="pg_dump found")
        self.assertRegex(self.wait_visible(panel + "//*[@data-testid='cli-tool-version']").text, r"^v\d+\.\d+")
        # The major the dialog sends with the run is the server's own version number's.
        info = self.call("connections_server_version_info", {"connectionId": connection["id"]})
        self.assertEqual(info["major"], int(psql_in(SOURCE, "SHOW server_version_num")) // 10000)
        self.assertTrue(info["version"].startswith("PostgreSQL "), info)
        self.click(self.tid("backup-start"), what="Start Backup")
        self.wait_visible(self.tid("backup-result"), timeout=120, what="the backup result")
        self.assertEqual(self.text_of_xpath(self.tid("backup-result-file")), first)
        self.assertEqual(stat.S_IMODE(os.stat(first).st_mode), 0o600)
        self.click(self.tid("backup-close"), what="Close")
        self.wait_gone(self.tid("backup-dialog"))

        # A folder typed as the output is refused with a clear message, and keeps every file.
        folder = os.path.join(self.out, "My Documents")
        os.makedirs(os.path.join(folder, "taxes"))
        for rel, text in (("report.odt", "mine"), (os.path.join("taxes", "receipt.pdf"), "receipt")):
            with open(os.path.join(folder, rel), "w") as f:
                f.write(text)
        self.open_backup(name, "My Documents")
        self.click(self.tid("backup-start"), what="Start Backup")
        self.wait_visible(self.tid("backup-error"), timeout=60, what="the refusal")
        self.assertIn("is a folder", self.content_of(self.tid("backup-error")))
        self.assertEqual(sorted(os.listdir(folder)), ["report.odt", "taxes"])
        with open(os.path.join(folder, "taxes", "receipt.pdf")) as f:
            self.assertEqual(f.read(), "receipt")
        self.click(self.tid("backup-close"), what="Close")
        self.wait_gone(self.tid("backup-dialog"))

        # A second one waits on a table lock: its progress shows, and a cancel ends it.
        holder = psql_in(SOURCE, "BEGIN; LOCK TABLE orders IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120);", wait=False)
        try:
            wait_for(lambda: psql_in(SOURCE, "SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND "
                                             "relation = 'orders'::regclass").strip() == "1", what="the table lock")
            _, held = self.open_backup(name, "held.dump")
            self.click(self.tid("backup-start"), what="Start Backup")
            self.wait_visible(self.tid("backup-progress"), what="the progress view")
            wait_for(lambda: psql_in(SOURCE, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                                             " AND application_name = 'pg_dump' AND wait_event_type = 'Lock'")
                     .strip() == "1", timeout=60, what="pg_dump to wait on the lock")
            wait_for(lambda: re.fullmatch(r"\d+%", self.content_of(self.tid("backup-progress-percent"))),
                     what="the percentage")
            wait_for(lambda: self.content_of(self.tid("backup-progress-object")).startswith("pg_dump"),
                     what="the current object")
            self.click(self.tid("backup-cancel"), what="Cancel")
            self.wait_visible(self.tid("backup-cancelled"), timeout=60, what="the cancelled state")
            self.assertFalse(os.path.exists(held))
        finally:
            holder.kill()
            holder.wait()
            psql_in(SOURCE, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database()"
                            " AND query LIKE '%pg_sleep(120)%' AND pid <> pg_backend_pid()")
        self.click(self.tid("backup-close"), what="Cancel")
        self.wait_gone(self.tid("backup-dialog"))

        # Restore the first backup into a database typed and created in the dialog.
        self.open_card(name)
        self.click(self.tid("connection-restore"), what="Restore")
        self.wait_visible(self.tid("restore-dialog"), what="the restore dialog")
        self.desktop.answer_next_dialog(first)
        self.click(self.tid("restore-pick-file"), what="Select backup file...")
        wait_for(lambda: self.wait_visible(self.tid("restore-file-path")).get_attribute("title") == first,
                 what="the chosen file")
        # A custom-format archive is restored by pg_restore, and the panel says so.
        restore_panel = self.tid("cli-tool-panel", "//*[@data-testid='restore-dialog']")
        wait_for(lambda: self.content_of(restore_panel + "//*[@data-testid='cli-tool-name']") == "pg_restore",
                 what="pg_restore named")
        self.wait_visible(self.tid("restore-new-database")).send_keys(TARGET)
        self.click(self.tid("restore-create-database"), what="Create")
        picker = self.wait_visible(self.tid("restore-database"))
        wait_for(lambda: Select(picker).first_selected_option.get_attribute("value") == TARGET,
                 what="the new database to be selected")
        self.click(self.tid("restore-start"), what="Start Restore")
        self.wait_visible(self.tid("restore-result"), timeout=120, what="the restore result")
        self.assertEqual(psql_in(TARGET, ROWS_SQL), psql_in(SOURCE, ROWS_SQL))
        self.click(self.tid("restore-close"), what="Close")

        rows = self.call("backups_history_list", {"connectionId": connection["id"]})
        self.assertEqual([(r["operation"], r["status"]) for r in rows],
                         [("restore", "success"), ("backup", "cancelled"), ("backup", "failed"), ("backup", "success")])
        self.assertEqual(rows[3]["filePath"], first)
        self.assertEqual(rows[1]["filePath"], "")

    REPLACE = f"//*[@role='dialog'][.//*[normalize-space()={lit('Replace “thesis.dump”?')}]]"

    def test_a_file_it_did_not_write_is_replaced_only_when_confirmed(self):
        name = "Backup PG replace"
        self.create_connection(name, "postgresql", dict(postgres_config(), database=SOURCE))
        thesis = os.path.join(self.out, "thesis.dump")
        with open(thesis, "w") as f:
            f.write("my thesis")

        # Asked first; "Cancel" starts nothing and keeps the file.
        self.open_backup(name, "thesis.dump")
        self.click(self.tid("backup-start"), what="Start Backup")
        self.wait_visible(self.REPLACE, what="the Replace question")
        self.assertIn("Korvanest wrote", self.content_of(self.REPLACE + "//p"))
        self.screenshot("backup-replace-question.png")
        self.click(self.REPLACE + "//button[normalize-space()='Cancel']", what="Cancel")
        self.wait_gone(self.REPLACE, what="the question to close")
        self.assertFalse(self.visible(self.tid("backup-progress")))
        with open(thesis) as f:
            self.assertEqual(f.read(), "my thesis")

        # "Replace" runs the backup over it.
        self.click(self.tid("backup-start"), what="Start Backup")
        self.click(self.REPLACE + "//button[normalize-space()='Replace']", what="Replace")
        self.wait_visible(self.tid("backup-result"), timeout=120, what="the backup result")
        with open(thesis, "rb") as f:
            self.assertEqual(f.read(5), b"PGDMP")
        self.click(self.tid("backup-close"), what="Close")
        self.wait_gone(self.tid("backup-dialog"))

        # Now it is this program's own backup of the format: replaced without a question.
        self.open_backup(name, "thesis.dump")
        self.click(self.tid("backup-start"), what="Start Backup")
        self.wait_visible(self.tid("backup-result"), timeout=120, what="the backup result")
        self.assertFalse(self.visible(self.REPLACE))
        self.click(self.tid("backup-close"), what="Close")
        self.wait_gone(self.tid("backup-dialog"))

    PROMPT = "//*[@role='dialog'][.//h2[normalize-space()='Password required']]"

    def answer_password_prompt(self):
        """Types the server's password into the workspace's prompt and sends it."""
        self.wait_visible(self.PROMPT, what="the password prompt")
        field = self.wait_visible("//input[@id='prompt-password']")
        password = pg_server()["password"]
        self.driver.execute_script(
            "arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input', {bubbles: true}))",
            field, password)
        wait_for(lambda: field.get_attribute("value") == password, what="the typed password")
        self.click(self.PROMPT + "//button[normalize-space()='Connect']", what="Connect")
        self.wait_gone(self.PROMPT, what="the prompt to close")

    def backup_succeeds(self, name, file_name, *, prompted=False):
        _, path = self.open_backup(name, file_name, prompted=prompted)
        self.click(self.tid("backup-start"), what="Start Backup")
        self.wait_visible(self.tid("backup-result"), timeout=120, what="the backup result")
        self.assertTrue(os.path.getsize(path) > 0)
        self.click(self.tid("backup-close"), what="Close")
        self.wait_gone(self.tid("backup-dialog"))
        return path

    def test_an_unsaved_password_reaches_the_tools(self):
        config = dict(postgres_config(), database=SOURCE)
        config["auth"] = {"type": "password", "username": pg_server()["user"]}

        # Typed at the workspace's prompt: the backup logs in with it.
        typed = self.create_connection("Backup PG typed", "postgresql", config)
        self.go_home()
        row = f"//*[@data-row-kind='connection'][.//*[normalize-space()={lit(typed['name'])}]]"
        self.double_click(self.wait_visible(row, what="the connection's row"))
        self.answer_password_prompt()
        self.wait_visible(f"//*[@data-testid='workspace'][@data-connection-id={lit(typed['id'])}]", what="the workspace")
        self.backup_succeeds(typed["name"], "typed.dump")

        # Never connected: the Backup dialog asks for it, and the password is held, not saved.
        asked = self.create_connection("Backup PG asked", "postgresql", config)
        self.backup_succeeds(asked["name"], "asked.dump", prompted=True)
        self.assertFalse(self.call("connections_get", {"id": asked["id"]})["config"]["auth"].get("hasPassword"))
        history = self.call("backups_history_list", {"connectionId": asked["id"]})
        self.assertEqual([r["status"] for r in history], ["success"])


if __name__ == "__main__":
    workspace_driver.run_main()
