"""Pictures of each screen at 800 x 600 and 1400 x 900, light and dark, for a
person to look at (not a test; nothing compares them). The layout faults the
window test measures are printed beside each picture.

  xvfb-run -a -s "-screen 0 1600x1200x24" /usr/bin/python3 take_layout_screenshots.py \
      --binary <korvanest> --artifacts /tmp/korvanest-layout-shots

Uses the sample database of a new user (no server needed): the home screen,
the editor of a saved connection, the workspace with a table view holding a
pending edit, and a query tab with its result.
"""

from selenium.webdriver.common.keys import Keys

import workspace_driver
from workspace_driver import WorkspaceSession, lit, wait_for
from workspace_flows_test import layout_faults

SIZES = ((800, 600), (1400, 900))
THEMES = ("light", "dark")


class LayoutScreenshots(WorkspaceSession):
    def shoot(self, name):
        for width, height in SIZES:
            self.driver.set_window_size(width, height)
            wait_for(lambda: self.driver.execute_script("return window.innerWidth") == width, what="the new size")
            for theme in THEMES:
                # Through the page, not a click: the pictures are of the screens, not of the switch.
                if self.is_dark() != (theme == "dark"):
                    self.driver.execute_script(
                        "document.querySelector('button[aria-label=\"Toggle theme\"], button[title=\"Toggle theme\"]').click()")
                wait_for(lambda: self.is_dark() == (theme == "dark"), what=f"the {theme} theme")
                shot = f"{name}-{width}x{height}-{theme}.png"
                self.screenshot(shot)
                print(shot, layout_faults(self) or "fits", flush=True)

    def test_pictures(self):
        path = self.call("connections_ensure_sample_db")
        connection = self.create_connection("Sample bookshop", "sqlite",
                                            {"type": "sqlite", "filePath": path, "mode": "readwrite",
                                             "foreignKeys": True})
        self.go_home()
        self.shoot("home")
        self.right_click(self.wait_visible(
            f"//*[@data-row-kind='connection'][.//*[normalize-space()={lit(connection['name'])}]]"))
        self.menu_item("Edit")
        self.wait_visible("//*[@data-testid='connection-editor']", what="the editor")
        self.shoot("editor")
        self.click("//*[@data-testid='connection-editor']//button[normalize-space()='Cancel']", what="Cancel")
        self.wait_gone("//*[@data-testid='connection-editor']", what="the editor to close")

        self.open_workspace(connection)
        view = self.open_table("customers")
        wait_for(lambda: self.grid_row_count(view) > 0, what="customer rows")
        self.edit_cell(view, 1, "email", "renamed@example.com")
        # A new row and a deleted one, to see their colours.
        self.click(self.tid("table-add-row", view), what="Add")
        self.click(self.cell_xpath(view, 3, "email"), what="a cell of row 4")
        self.driver.switch_to.active_element.send_keys(Keys.DELETE)
        wait_for(lambda: self.pending_count(view) == "3 pending", what="three pending changes")
        self.click(self.cell_xpath(view, 5, "email"), what="another cell")
        self.shoot("workspace-table")
        self.new_query_tab()
        self.type_query("SELECT id, first_name, last_name, email, city FROM customers ORDER BY id")
        self.run_query()
        wait_for(lambda: self.grid_row_count(self.ACTIVE_QUERY) > 0, what="the result")
        self.shoot("workspace-query")


if __name__ == "__main__":
    workspace_driver.run_main()
