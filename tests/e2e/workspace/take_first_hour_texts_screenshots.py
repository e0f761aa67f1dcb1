"""Pictures of the texts and layouts a new user's first hour meets, light and dark,
at 800 x 600 and 1,920 x 1,080 (not a test; nothing compares them): the title
strip with the desktop's own window buttons, the connection editor's Database
field (required on PostgreSQL, a number on Redis), the home screen's menu with the
sample database, a workspace's way home and its object list with the heading and
the schema's diagram button, the query tab's footer note, an UPDATE's counts, a
CALL's result sets, a refused DELIMITER script, the assistant's pickers, the
settings' data editing section and the restore dialog before a file is chosen.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1920x1200x24" /usr/bin/python3 \
      take_first_hour_texts_screenshots.py --binary <korvanest> --artifacts <folder>
"""

from selenium.webdriver.common.keys import Keys

import workspace_driver
from workspace_driver import WorkspaceSession, lit, mariadb, mariadb_config, postgres_config, psql, wait_for

SIZES = ((800, 600), (1920, 1080))
THEMES = ("light", "dark")


class FirstHourTextScreenshots(WorkspaceSession):
    def shoot(self, name, before=None):
        for width, height in SIZES:
            self.driver.set_window_rect(0, 0, width, height)
            wait_for(lambda: self.driver.execute_script("return window.innerWidth") == width, what="the new size")
            for theme in THEMES:
                # Through the page, not a click: a dialog in front would take the click.
                if self.is_dark() != (theme == "dark"):
                    self.driver.execute_script(
                        "document.querySelector('button[aria-label=\"Toggle theme\"], button[title=\"Toggle theme\"]').click()")
                wait_for(lambda: self.is_dark() == (theme == "dark"), what=f"the {theme} theme")
                if before:
                    before()
                self.screenshot(f"{name}-{width}x{height}-{theme}.png")
                if before:
                    self.escape()  # a menu opened for the picture closes before the next

    def escape(self):
        self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)

    def editor_for(self, engine):
        editor = "//*[@data-testid='connection-editor']"
        self.click("//button[normalize-space()='New connection' or @aria-label='New connection']", what="New connection")
        self.click(editor + f"//button[@role='option'][.//span[normalize-space()={lit(engine)}]]", what=engine)
        self.click(editor + "//button[normalize-space()='Continue']", what="Continue")
        self.wait_visible("//*[@id='conn-database']", what="the Database field")
        return editor

    def close_editor(self, editor):
        self.escape()
        confirm = "//*[@role='dialog'][.//*[normalize-space()='Discard Changes']]"
        if self.visible(confirm):
            self.click(confirm + "//button[normalize-space()='Discard']", what="Discard")
        self.wait_gone(editor)

    def run_lines(self, text):
        editor = self.wait_visible(self.ACTIVE_QUERY + "//*[@data-testid='query-editor-input']", what="the editor")
        editor.click()
        editor.send_keys(Keys.CONTROL, "a")
        editor.send_keys(Keys.BACKSPACE)
        for i, line in enumerate(text.split("\n")):
            if i:
                editor.send_keys(Keys.ENTER)
            editor.send_keys(line, Keys.ESCAPE)
        self.run_query()
        done = (self.ACTIVE_QUERY + "//*[@data-testid='query-error' or @data-testid='query-no-rows'"
                " or @data-testid='data-grid']")
        wait_for(lambda: self.visible(done), what=f"{text!r} to run")

    def test_pictures(self):
        self.go_home()
        self.shoot("texts-home-title-buttons")

        # The Database field: required on PostgreSQL, its error told there; a number on Redis.
        for width, height in SIZES:
            self.driver.set_window_rect(0, 0, width, height)
            for theme in THEMES:
                self.set_theme(theme)
                editor = self.editor_for("PostgreSQL")
                self.click(editor + "//button[normalize-space()='Save']", what="Save")
                self.wait_visible("//*[@id='conn-database-error']", what="the field's error")
                self.screenshot(f"texts-editor-postgresql-database-{width}x{height}-{theme}.png")
                self.close_editor(editor)
                editor = self.editor_for("Redis")
                self.screenshot(f"texts-editor-redis-database-{width}x{height}-{theme}.png")
                self.close_editor(editor)

        mariadb("DROP TABLE IF EXISTS shot_t; CREATE TABLE shot_t (a INT PRIMARY KEY, doc JSON, flags BIT(8));"
                "INSERT INTO shot_t (a) VALUES (1),(2),(3); DROP PROCEDURE IF EXISTS shot_p")
        mariadb("DELIMITER //\nCREATE PROCEDURE shot_p() BEGIN SELECT 1 AS x; SELECT 2 AS y, 3 AS z; END//")
        psql("DROP SCHEMA IF EXISTS shots CASCADE; CREATE SCHEMA shots;"
             "CREATE TABLE shots.orders (id int PRIMARY KEY, placed date);"
             "CREATE TABLE shots.lines (id int PRIMARY KEY, order_id int REFERENCES shots.orders);"
             "CREATE VIEW shots.recent AS SELECT * FROM shots.orders")
        try:
            my = self.create_connection("MariaDB shots", "mariadb", mariadb_config())
            pg = self.create_connection("PG shots", "postgresql", postgres_config())
            self.go_home()
            self.shoot("texts-home-add-menu", lambda: self.click(
                "//button[@aria-label='Add' or normalize-space()='Add']", what="the Add menu"))

            self.open_workspace(pg)
            self.show_schema("shots")
            self.shoot("texts-workspace-object-list")

            self.open_workspace(my)
            self.new_query_tab()
            self.run_lines("UPDATE shot_t SET a = a")
            self.shoot("texts-query-update-counts")
            self.run_lines("CALL shot_p()")
            self.shoot("texts-query-call-result-sets")
            self.run_lines("DELIMITER //\nSELECT 1//\nDELIMITER ;")
            self.shoot("texts-query-delimiter-refused")

            self.click(self.tid("open-settings"), what="Settings")
            self.wait_visible(self.tid("settings-dialog"))
            self.shoot("texts-settings-general")
            self.click(self.tid("settings-close"), what="Close")

            self.driver.set_window_rect(0, 0, 1000, 700)
            self.call("settings_set", {"key": "ai.disclaimer_accepted", "value": "true"})
            toggle = self.visible(self.tid("assistant-toggle"))
            if toggle:
                toggle[0].click()
                self.wait_visible(self.tid("assistant-panel"), what="the assistant")
                self.screenshot("texts-assistant-pickers-1000x700.png")
                toggle[0].click()

            self.go_home()
            self.click(f"//*[@data-row-kind='connection'][.//*[normalize-space()={lit(pg['name'])}]]", what="PG")
            self.click(self.tid("connection-restore"), what="Restore")
            self.wait_visible(self.tid("restore-dialog"))
            wait_for(lambda: self.visible(self.tid("cli-tool-name")), timeout=30, what="the tool panel")
            self.shoot("texts-restore-before-a-file")
            self.click(self.tid("restore-close"), what="Cancel")
        finally:
            mariadb("DROP TABLE IF EXISTS shot_t; DROP PROCEDURE IF EXISTS shot_p")
            psql("DROP SCHEMA IF EXISTS shots CASCADE")


if __name__ == "__main__":
    workspace_driver.run_main()
