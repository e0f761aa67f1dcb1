"""Pictures of the table view's column tools and the object list's truncate
dialog and load error, at 800 x 600 and 1920 x 1080, light and dark, for a
person to look at (not a test; nothing compares them).

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 2000x1200x24" \
      /usr/bin/python3 take_table_screenshots.py --binary <korvanest> --artifacts <folder>

Uses the PostgreSQL of scripts/test-servers.sh: the header menu, "Configure
Columns", the cell menu of a four-cell selection, the filter bar with its
Export button, the truncate dialog with its options, the last page of a
table of 100,050 rows (six-digit row numbers and the pager's labels), the
object list of a database that went away ("Connection Error").
"""

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import workspace_driver
from workspace_driver import WorkspaceSession, lit, postgres_config, psql, wait_for

SIZES = ((800, 600), (1920, 1080))
THEMES = ("light", "dark")
GONE_DB = "kv_shots_gone"

FIXTURE = """
DROP TABLE IF EXISTS shot_orders CASCADE;
CREATE TABLE shot_orders (id uuid PRIMARY KEY, customer text, amount numeric(12,2), note text, placed_at timestamptz);
INSERT INTO shot_orders SELECT ('00000000-0000-4000-8000-' || lpad(g::text, 12, '0'))::uuid, 'customer ' || g,
  g * 10.5, CASE WHEN g % 3 = 0 THEN NULL ELSE 'line one' END, timestamptz '2026-01-01' + g * interval '1 day'
  FROM generate_series(1, 40) AS g;
DROP TABLE IF EXISTS shot_many;
CREATE TABLE shot_many (id integer PRIMARY KEY, label text);
INSERT INTO shot_many SELECT g, 'row ' || g FROM generate_series(1, 100050) AS g;
ANALYZE shot_many;
"""


class TableScreenshots(WorkspaceSession):
    @classmethod
    def setUpClass(cls):
        psql(FIXTURE)
        psql(f'DROP DATABASE IF EXISTS "{GONE_DB}" WITH (FORCE)')
        psql(f'CREATE DATABASE "{GONE_DB}"')
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            psql("DROP TABLE IF EXISTS shot_orders, shot_many CASCADE")
            psql(f'DROP DATABASE IF EXISTS "{GONE_DB}" WITH (FORCE)')

    def shoot(self, name, prepare=None):
        """One picture per size and theme; `prepare` opens the menu or dialog again for each."""
        for width, height in SIZES:
            self.driver.set_window_size(width, height)
            wait_for(lambda: self.driver.execute_script("return window.innerWidth") == width, what="the new size")
            for theme in THEMES:
                if self.is_dark() != (theme == "dark"):
                    self.driver.find_element("xpath", "//body").send_keys(Keys.ESCAPE)
                    self.driver.execute_script(
                        "document.querySelector('button[aria-label=\"Toggle theme\"], button[title=\"Toggle theme\"]').click()")
                wait_for(lambda: self.is_dark() == (theme == "dark"), what=f"the {theme} theme")
                if prepare:
                    prepare()
                shot = f"{name}-{width}x{height}-{theme}.png"
                self.screenshot(shot)
                print(shot, flush=True)
        self.driver.find_element("xpath", "//body").send_keys(Keys.ESCAPE)

    def menu_open(self, element, entry):
        for attempt in range(3):
            if self.visible(self.menu_item_xpath(entry)):
                return
            self.right_click(element())
            try:
                self.wait_visible(self.menu_item_xpath(entry), timeout=5)
                return
            except AssertionError:
                if attempt == 2:
                    raise

    def test_pictures(self):
        connection = self.create_connection("PG shots", "postgresql", postgres_config())
        self.open_workspace(connection)
        view = self.open_table("shot_orders")
        self.wait_rows(view, 40)
        header = lambda: self.wait_visible(f"{view}//*[@data-testid='grid-header-cell'][@data-field='customer']")
        self.shoot("table-header-menu", lambda: self.menu_open(header, "Hide this column"))

        self.header_hide(view, "note")
        self.shoot("table-columns-dialog", lambda: self.open_columns(view))
        self.wait_gone(self.tid("columns-dialog"))  # Escape after the last picture closed it

        def select_cells():
            if len(self.visible(f"{view}//*[@data-testid='grid-cell'][@data-selected='true']")) != 4:
                self.cell(view, 0, "customer").click()
                ActionChains(self.driver).key_down(Keys.SHIFT).click(self.cell(view, 1, "amount")).key_up(Keys.SHIFT).perform()
            self.menu_open(lambda: self.cell(view, 1, "amount"), "Set NULL (4 cells)")
        self.shoot("table-cell-menu", select_cells)

        self.click(self.tid("table-filter-toggle", view), what="Filter")
        self.wait_visible(self.tid("filter-export", view), what="the filter bar's Export")
        self.shoot("table-filter-bar")

        # The last page: six-digit row numbers, the pager's range and count.
        many = self.open_table("shot_many")
        wait_for(lambda: self.grid_row_count(many) > 0, what="the first page")
        self.click(self.tid("pager-last", many), what="Last page")
        numbers = f"{many}//*[@data-testid='grid-row-number']"
        wait_for(lambda: any(e.text.strip() == "99551" for e in self.visible(numbers)), timeout=120,
                 what="the last page")

        def to_the_end():
            viewport = self.wait_visible(f"{many}//*[@data-testid='data-grid-viewport']")
            self.driver.execute_script("arguments[0].scrollTop = arguments[0].scrollHeight", viewport)
            wait_for(lambda: any(e.text.strip() == "100050" for e in self.visible(numbers)), what="row 100050 on screen")
        self.shoot("table-six-digit-rows", to_the_end)

        item = lambda: self.wait_visible(f"{self.tid('table-list-item')}[@data-table='shot_orders']")

        def truncate_dialog():
            if self.visible(self.tid("table-change-dialog")):
                return
            self.menu_open(item, "Truncate Table")
            self.menu_item("Truncate Table")
            self.wait_visible(self.tid("truncate-options"))
        self.shoot("truncate-dialog", truncate_dialog)

        # A database that went away: the list says so and offers Retry.
        from selenium.webdriver.support.select import Select
        Select(self.wait_visible(self.tid("database-select"))).select_by_value(GONE_DB)
        self.wait_visible(self.tid("table-list-empty"), what="the empty list of the new database")
        psql(f'DROP DATABASE "{GONE_DB}" WITH (FORCE)')
        self.click(self.tid("connection-refresh"), what="Refresh")
        self.wait_visible(self.tid("table-list-retry"), what="Retry", timeout=90)
        self.shoot("object-list-error")

    def header_hide(self, view, field):
        header = lambda: self.wait_visible(f"{view}//*[@data-testid='grid-header-cell'][@data-field={lit(field)}]")
        self.menu_open(header, "Hide this column")
        self.menu_item("Hide this column")

    def open_columns(self, view):
        if not self.visible(self.tid("columns-dialog")):
            self.click(self.tid("table-columns", view), what="Columns")
            self.wait_visible(self.tid("columns-dialog"))


if __name__ == "__main__":
    workspace_driver.run_main()
