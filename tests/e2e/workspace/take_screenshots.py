"""Pictures of the workspace in the real window for a person to look at (not a test; nothing compares them).

  xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 take_screenshots.py \
      --binary <korvanest> --artifacts /tmp/korvanest-workspace-shots

Uses the sample database of a new user (no server needed). Takes, in the light
and the dark theme: a query tab holding a 10,000-row result, and the table view
of "customers" with a pending edit.
"""

import unittest

import workspace_driver
from workspace_driver import WorkspaceSession, wait_for

THEMES = ("light", "dark")

TEN_THOUSAND = (
    "SELECT oi.order_id, oi.line_no, b.title, c.email, oi.quantity, oi.unit_price, o.status, o.ordered_at "
    "FROM order_items oi JOIN books b ON b.id = oi.book_id JOIN orders o ON o.id = oi.order_id "
    "JOIN customers c ON c.id = o.customer_id ORDER BY oi.order_id, oi.line_no"
)


def set_page_size(session, within, size):
    """Through the pager's menu: "Limit page size to" and Set."""
    pager = session.pager(within)
    session.click(pager + "//*[@data-testid='pager-range']", what="the page size menu")
    field = session.wait_visible(pager + "//input[@aria-label='Limit page size to']")
    field.clear()
    field.send_keys(str(size))
    session.click(pager + "//button[normalize-space()='Set']", what="Set")
    wait_for(lambda: session.wait_visible(pager).get_attribute("data-page-size") == str(size),
             what=f"page size {size}")


def open_sample(session):
    path = session.call("connections_ensure_sample_db")
    connection = session.create_connection("Sample bookshop", "sqlite",
                                           {"type": "sqlite", "filePath": path, "mode": "readwrite",
                                            "foreignKeys": True})
    session.open_workspace(connection)
    return connection


def run_ten_thousand(session):
    session.new_query_tab()
    session.type_query(TEN_THOUSAND)
    session.run_query()
    wait_for(lambda: session.grid_row_count(session.ACTIVE_QUERY) == 500, timeout=60, what="the first page")
    set_page_size(session, session.ACTIVE_QUERY, 10000)
    wait_for(lambda: session.grid_row_count(session.ACTIVE_QUERY) == 10000, timeout=60, what="10,000 rows")


class Screenshots(WorkspaceSession):
    def test_workspace_pictures(self):
        open_sample(self)
        run_ten_thousand(self)
        # Somewhere in the middle, as a user scrolling through would see it.
        self.driver.execute_script(
            "arguments[0].scrollTop = 24 * 4200;",
            self.wait_visible(self.ACTIVE_QUERY + "//*[@data-testid='data-grid-viewport']"))
        self.wait_cell(self.ACTIVE_QUERY, 4200, "line_no", self.cell_text(self.ACTIVE_QUERY, 4200, "line_no"))
        for theme in THEMES:
            self.set_theme(theme)
            self.screenshot(f"workspace-query-10000-{theme}.png")

        view = self.open_table("customers")
        wait_for(lambda: self.grid_row_count(view) > 0, what="customer rows")
        self.edit_cell(view, 2, "city", "Reykjavík")
        self.edit_cell(view, 4, "last_name", "O'Brien-Smith")
        for theme in THEMES:
            self.set_theme(theme)
            self.screenshot(f"workspace-table-pending-{theme}.png")
            self.open_preview(view)
            self.screenshot(f"workspace-table-preview-{theme}.png")
            self.click("//*[@role='dialog']//button[normalize-space()='Cancel']", what="Cancel")
            self.wait_gone("//*[@role='dialog']", what="the preview to close")


if __name__ == "__main__":
    workspace_driver.run_main()
