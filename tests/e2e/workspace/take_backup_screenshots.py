"""Pictures of the backup and restore dialogs in an 800 x 600 window, for a
person to look at (not a test; nothing compares them): each state a user
meets (choosing, running, cancelled, failed, done; the restore's file, new
database and failure) for PostgreSQL, and the option tables of SQLite. What
would make a dialog unusable is printed beside each picture: the dialog
leaving the window, a control that cannot be brought into view, a body that
scrolls sideways.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \\
      /usr/bin/python3 take_backup_screenshots.py --binary <korvanest> --artifacts /tmp/shots-backup
"""

import os

from selenium.webdriver.support.select import Select

import backup_test
import workspace_driver
from backup_test import SOURCE, psql_in
from workspace_driver import postgres_config, wait_for

WIDTH, HEIGHT = 800, 600

# Every control of the open dialog is scrolled into view the way a user
# would reach it, then must lie inside the window and be the element found
# at its own centre (nothing covers it).
DIALOG_FAULTS_JS = """
const faults = [];
const w = window.innerWidth, h = window.innerHeight;
const dialog = document.querySelector('[role="dialog"]');
if (!dialog) return ['no dialog'];
const inside = (r) => r.left >= -0.5 && r.top >= -0.5 && r.right <= w + 0.5 && r.bottom <= h + 0.5;
const d = dialog.getBoundingClientRect();
if (!inside(d)) faults.push(`the dialog leaves the window (${Math.round(d.top)}..${Math.round(d.bottom)} of ${h})`);
for (const el of dialog.querySelectorAll('*')) {
  if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'visible' &&
      !el.classList.contains('truncate'))
    faults.push(`${el.dataset.testid || el.tagName.toLowerCase()} scrolls sideways`);
}
for (const el of dialog.querySelectorAll('button, select, input, textarea')) {
  const first = el.getBoundingClientRect();
  if (first.width === 0 && first.height === 0) continue;
  el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  const r = el.getBoundingClientRect();
  const name = el.dataset.testid || el.textContent.trim() || el.getAttribute('placeholder') || el.tagName.toLowerCase();
  if (!inside(r)) { faults.push(`${name} cannot be brought into the window`); continue; }
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  // A disabled button lets the pointer through to what is under it.
  if (!el.disabled && hit && hit !== el && !el.contains(hit)) faults.push(`${name} is covered`);
}
const body = dialog.querySelector('[data-testid$="-dialog"]');
if (body) body.scrollTop = 0;
return faults;
"""


class BackupScreenshots(backup_test.BackupDialogTest):
    test_backup_cancel_and_restore_into_a_new_database = None

    def shoot(self, name, scroll_to_end=False):
        faults = self.driver.execute_script(DIALOG_FAULTS_JS)
        self.screenshot(f"{name}.png")
        if scroll_to_end:
            self.driver.execute_script(
                "const b = document.querySelector('[role=\"dialog\"] [data-testid$=\"-dialog\"]'); if (b) b.scrollTop = b.scrollHeight;")
            self.screenshot(f"{name}-end.png")
        print(f"{name}.png", faults or "fits", flush=True)

    def test_pictures(self):
        self.driver.set_window_size(WIDTH, HEIGHT)
        wait_for(lambda: self.driver.execute_script("return window.innerWidth") == WIDTH, what="the new size")
        name = "Backup PG"
        self.create_connection(name, "postgresql", dict(postgres_config(), database=SOURCE))

        _, first = self.open_backup(name, "first.dump")
        panel = self.tid("cli-tool-panel", "//*[@data-testid='backup-dialog']")
        wait_for(lambda: self.visible(panel + "//*[@data-testid='cli-tool-badge']"), what="the tool check")
        self.shoot("01-backup-choose", scroll_to_end=True)
        # Plain SQL offers the compression choice too: the tallest form.
        Select(self.wait_visible(self.tid("backup-option-format"))).select_by_value("plain")
        self.wait_visible(self.tid("backup-compression"), what="the compression choice")
        self.shoot("02-backup-choose-plain", scroll_to_end=True)
        self.click(self.tid("backup-start"), what="Start Backup")
        self.wait_visible(self.tid("backup-result"), timeout=120, what="the backup result")
        self.shoot("03-backup-done")
        self.click(self.tid("backup-close"), what="Close")
        self.wait_gone(self.tid("backup-dialog"))

        holder = psql_in(SOURCE, "BEGIN; LOCK TABLE orders IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120);", wait=False)
        try:
            wait_for(lambda: psql_in(SOURCE, "SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND "
                                             "relation = 'orders'::regclass").strip() == "1", what="the table lock")
            self.open_backup(name, "held.dump")
            self.click(self.tid("backup-start"), what="Start Backup")
            wait_for(lambda: self.content_of(self.tid("backup-progress-object")).startswith("pg_dump"),
                     timeout=60, what="the current object")
            self.shoot("04-backup-running")
            self.click(self.tid("backup-cancel"), what="Cancel")
            self.wait_visible(self.tid("backup-cancelled"), timeout=60, what="the cancelled state")
            self.shoot("05-backup-cancelled")
        finally:
            holder.kill()
            holder.wait()
            psql_in(SOURCE, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database()"
                            " AND query LIKE '%pg_sleep(120)%' AND pid <> pg_backend_pid()")
        self.click(self.tid("backup-close"), what="Cancel")
        self.wait_gone(self.tid("backup-dialog"))

        # A failure with a long message: the output's folder is a file.
        blocker = os.path.join(self.out, "not-a-folder")
        with open(blocker, "w") as f:
            f.write("x")
        self.open_backup(name, os.path.join("not-a-folder", "x" * 60, "failed.dump"))
        self.click(self.tid("backup-start"), what="Start Backup")
        self.wait_visible(self.tid("backup-error"), timeout=60, what="the failure")
        self.shoot("06-backup-failed")
        self.click(self.tid("backup-close"), what="Close")
        self.wait_gone(self.tid("backup-dialog"))

        self.open_card(name)
        self.click(self.tid("connection-restore"), what="Restore")
        self.wait_visible(self.tid("restore-dialog"), what="the restore dialog")
        wait_for(lambda: self.visible(self.tid("cli-tool-badge")), what="the tool check")
        self.shoot("07-restore-choose", scroll_to_end=True)
        self.desktop.answer_next_dialog(first)
        self.click(self.tid("restore-pick-file"), what="Select backup file...")
        self.wait_visible(self.tid("restore-file-info"), what="the file's format")
        # A name that exists already: the creation's error shows under the field.
        self.wait_visible(self.tid("restore-new-database")).send_keys(SOURCE)
        self.click(self.tid("restore-create-database"), what="Create")
        self.wait_visible(self.tid("restore-create-error"), timeout=60, what="the creation's error")
        self.shoot("08-restore-file-chosen", scroll_to_end=True)
        garbage = os.path.join(self.out, "not-a-backup.dump")
        with open(garbage, "wb") as f:
            f.write(b"PGDMP" + b"\0" * 64)
        self.desktop.answer_next_dialog(garbage)
        self.click(self.tid("restore-pick-file"), what="Select backup file...")
        wait_for(lambda: self.wait_visible(self.tid("restore-file-path")).get_attribute("title") == garbage,
                 what="the chosen file")
        self.click(self.tid("restore-start"), what="Start Restore")
        self.wait_visible(self.tid("restore-error"), timeout=60, what="the restore failure")
        self.shoot("09-restore-failed")
        self.click(self.tid("restore-close"), what="Close")
        self.wait_gone(self.tid("restore-dialog"))

        lite = os.path.join(self.out, "shop.db")
        self.create_connection("Shop file", "sqlite", {"type": "sqlite", "filePath": lite, "mode": "readwrite"})
        self.open_card("Shop file")
        self.click(self.tid("connection-backup"), what="Backup")
        self.wait_visible(self.tid("backup-dialog"), what="the backup dialog")
        self.shoot("10-sqlite-backup-choose", scroll_to_end=True)
        self.click(self.tid("backup-close"), what="Cancel")
        self.wait_gone(self.tid("backup-dialog"))
        self.click(self.tid("connection-restore"), what="Restore")
        self.wait_visible(self.tid("restore-dialog"), what="the restore dialog")
        self.shoot("11-sqlite-restore-choose", scroll_to_end=True)


if __name__ == "__main__":
    workspace_driver.run_main()
