"""Pictures of the screens a new user meets first, in both themes at 800 x 600 and 1,920 x 1,080
(not a test; nothing compares them): the connection editor with its discard question, a refused
connection's inline message, the object list of a PostgreSQL database with its pickers, the
diagram's layout menu, saved-query search without a match, and a chart by week.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1920x1200x24" /usr/bin/python3 \
      take_first_hour_screenshots.py --binary <korvanest> --artifacts <folder>
"""

import socket

import workspace_driver
from workspace_driver import WorkspaceSession, wait_for

SIZES = ((800, 600), (1920, 1080))
THEMES = ("light", "dark")


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FirstHourScreenshots(WorkspaceSession):
    def shoot(self, name, before=None, escape=True):
        for width, height in SIZES:
            self.driver.set_window_rect(0, 0, width, height)
            for theme in THEMES:
                self.set_theme(theme)
                if before:
                    before()
                self.screenshot(f"{name}-{width}x{height}-{theme}.png")
                if escape:
                    self.driver.switch_to.active_element.send_keys("\ue00c")  # Escape closes a menu

    def test_pictures(self):
        workspace_driver.psql("DROP SCHEMA IF EXISTS shots CASCADE; CREATE SCHEMA shots;"
                              "CREATE TABLE shots.orders (id int PRIMARY KEY, placed date, amount numeric);"
                              "INSERT INTO shots.orders SELECT g, date '2024-01-01' + g, g * 1.5 FROM generate_series(1, 200) g;"
                              "CREATE TABLE shots.lines (id int PRIMARY KEY, order_id int REFERENCES shots.orders);")
        try:
            pg = self.create_connection("PG shots", "postgresql", workspace_driver.postgres_config())
            self.open_workspace(pg)
            self.show_schema("shots")
            self.shoot("first-hour-object-list")

            self.click(self.tid("open-diagram"), what="View diagram (all tables)")
            diagram = "//*[@data-testid='schema-diagram'][not(ancestor::*[contains(@class,'hidden')])]"
            wait_for(lambda: self.els(diagram + "[@data-status='ready']"), timeout=60, what="the diagram")
            self.shoot("first-hour-diagram-layout-menu",
                       lambda: self.click(diagram + "//*[@data-testid='diagram-layout']", what="Auto-arrange layout"))

            self.new_query_tab()
            self.type_query("SELECT id, placed, amount FROM shots.orders ORDER BY id")
            self.run_query()
            wait_for(lambda: self.grid_row_count(self.ACTIVE_QUERY) > 0, timeout=60, what="the rows")
            self.click(self.ACTIVE_QUERY + "//button[normalize-space()='Chart']", what="the chart view")
            self.shoot("first-hour-chart-by-week")

            self.click("//button[normalize-space()='Queries' or @title='Saved queries' or @aria-label='Saved queries']",
                       what="the saved queries")
            field = self.wait_visible(self.tid("query-manager-search"))
            field.send_keys("no such query")
            self.shoot("first-hour-saved-query-no-match")

            refused = dict(workspace_driver.postgres_config(), port=closed_port())
            bad = self.create_connection("PG refused", "postgresql", refused)
            self.go_home()
            row = f"//*[@data-row-kind='connection'][.//*[normalize-space()='PG refused']]"
            self.double_click(self.wait_visible(row))
            self.wait_visible(self.tid("table-list-error"), what="the inline error", timeout=30)
            self.shoot("first-hour-refused-connection")
            assert bad
        finally:
            workspace_driver.psql("DROP SCHEMA IF EXISTS shots CASCADE;")

        self.go_home()
        editor = "//*[@data-testid='connection-editor']"
        for width, height in SIZES:
            self.driver.set_window_rect(0, 0, width, height)
            for theme in THEMES:
                self.set_theme(theme)
                self.click("//button[normalize-space()='New connection' or @aria-label='New connection']",
                           what="New connection")
                self.click(editor + "//button[@role='option'][.//span[normalize-space()='PostgreSQL']]", what="PostgreSQL")
                self.click(editor + "//button[normalize-space()='Continue']", what="Continue")
                wait_for(lambda: self.driver.execute_script("return document.activeElement.id") == "conn-name",
                         what="the focus in Name")
                self.screenshot(f"first-hour-editor-focus-{width}x{height}-{theme}.png")
                self.wait_visible("//*[@id='conn-host']").send_keys("db.example")
                self.driver.switch_to.active_element.send_keys("\ue00c")
                confirm = "//*[@role='dialog'][.//*[normalize-space()='Discard Changes']]"
                self.wait_visible(confirm)
                self.screenshot(f"first-hour-editor-discard-{width}x{height}-{theme}.png")
                self.click(confirm + "//button[normalize-space()='Discard']", what="Discard")
                self.wait_gone(editor)
                self.wait_gone(confirm)

if __name__ == "__main__":
    workspace_driver.run_main()
