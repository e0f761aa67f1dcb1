"""A query result as a chart, through the real window.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 chart_test.py --binary <korvanest>

The result of a query on the real PostgreSQL is drawn as bars and as a line;
the number of points is read from what the chart component holds. "PNG" saves
the picture through the stand-in file chooser, "SVG" a vector picture; a
cancelled save writes nothing.
"""

import os

from export_test import DesktopWorkspace
from workspace_driver import png_colours, postgres_config, psql, wait_for
import workspace_driver

QUERY = "SELECT 'item ' || lpad(g::text, 2, '0') AS label, g * 2 AS v, g % 3 AS r FROM generate_series(1, 30) g ORDER BY g"


class ChartTest(DesktopWorkspace):
    @classmethod
    def setUpClass(cls):
        # The workspace opens once its object list shows something.
        psql("DROP TABLE IF EXISTS ch_points; CREATE TABLE ch_points (id int PRIMARY KEY)")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            psql("DROP TABLE IF EXISTS ch_points")

    def setUp(self):
        if not getattr(type(self), "connection", None):
            type(self).connection = self.create_connection("PG chart", "postgresql", postgres_config())
            self.open_workspace(self.connection)

    CHART = DesktopWorkspace.ACTIVE_QUERY + "//*[@data-testid='chart-view']"

    def drawn(self):
        canvas = self.els(self.CHART + "//*[@data-testid='chart-canvas']")
        return canvas[0].get_attribute("data-drawn") if canvas else None

    def test_bars_and_a_line_draw_every_row_and_export(self):
        self.new_query_tab()
        self.type_query(QUERY)
        self.run_query()
        self.wait_rows(self.ACTIVE_QUERY, 30)
        self.click(self.ACTIVE_QUERY + "//*[@data-testid='query-view-chart']", what="Chart")
        self.wait_visible(self.CHART + "[@data-type='bar']", what="the bar chart")
        wait_for(lambda: self.drawn() == "30", what="30 bars drawn")

        self.click(self.CHART + "//*[@data-testid='chart-type-line']", what="Line")
        self.wait_visible(self.CHART + "[@data-type='line']", what="the line chart")
        wait_for(lambda: self.drawn() == "30", what="30 line points drawn")

        png = os.path.join(self.out, "chart.png")
        self.desktop.answer_next_dialog(png)
        self.click(self.CHART + "//*[@data-testid='chart-export']", what="Export")
        self.click(self.tid("chart-export-png"), what="PNG")
        wait_for(lambda: os.path.exists(png) and os.path.getsize(png) > 0, what="the PNG file")
        with open(png, "rb") as f:
            data = f.read()
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
        self.assertGreater(len(png_colours(data)), 2, "the picture is blank")

        svg = os.path.join(self.out, "chart.svg")
        self.desktop.answer_next_dialog(svg)
        self.click(self.CHART + "//*[@data-testid='chart-export']", what="Export")
        self.click(self.tid("chart-export-svg"), what="SVG")
        wait_for(lambda: os.path.exists(svg) and os.path.getsize(svg) > 0, what="the SVG file")
        with open(svg, encoding="utf-8") as f:
            self.assertIn("<svg", f.read())

        self.desktop.answer_next_dialog(None)
        before = sorted(os.listdir(self.out))
        asked = len(self.desktop.requests())
        self.click(self.CHART + "//*[@data-testid='chart-export']", what="Export")
        self.click(self.tid("chart-export-png"), what="PNG")
        wait_for(lambda: len(self.desktop.requests()) > asked, what="the save dialog to be answered")
        self.assertEqual(sorted(os.listdir(self.out)), before)


if __name__ == "__main__":
    workspace_driver.run_main()
