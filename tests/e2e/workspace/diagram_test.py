"""The schema diagram of the sample database through the real window, the
file chooser answered by the stand-in portal of tests/e2e/frontend.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 diagram_test.py --binary <korvanest>

Every table and view is a box and every foreign key a line; each layout runs;
"Export as PNG" writes a 3,840 x 2,160 picture that is not blank; SVG, JSON
and DBML are written; a cancelled save writes nothing.
"""

import json
import os
import sqlite3

from export_test import DesktopWorkspace, png_facts
from workspace_driver import lit, wait_for
import workspace_driver

DIAGRAM = "//*[@data-testid='schema-diagram'][not(ancestor::*[contains(@class,'hidden')])]"
DIAGRAM_PANE = ".svelte-flow"

# True when every box of the shown diagram lies inside its pane and no two boxes overlap on screen.
BOXES_IN_VIEW = """
const pane = [...document.querySelectorAll(arguments[0])].find((p) => p.offsetParent !== null);
if (!pane) return false;
const p = pane.getBoundingClientRect();
const boxes = [...pane.querySelectorAll('.svelte-flow__node')].map((n) => n.getBoundingClientRect());
if (boxes.length === 0) return false;
const inside = boxes.every((b) => b.left >= p.left - 0.5 && b.top >= p.top - 0.5 && b.right <= p.right + 0.5 && b.bottom <= p.bottom + 0.5);
const apart = boxes.every((a, i) => boxes.every((b, j) => j <= i || a.right <= b.left + 0.5 || b.right <= a.left + 0.5 || a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5));
return inside && apart;
"""

# Where each box of the shown diagram stands, by its name.
POSITIONS = """
return Object.fromEntries([...document.querySelectorAll('.svelte-flow__node')].filter((n) => n.offsetParent !== null)
    .map((n) => [n.getAttribute('data-id'), n.style.transform]));
"""


# The open menu's rows: the label, the line beneath it, and whether the label is drawn cut short.
MENU_ROWS = """
return [...document.querySelectorAll('[role=menuitem]')].filter((m) => m.offsetParent !== null).map((m) => {
  const spans = m.querySelectorAll('span span');
  const label = spans[0] || m.querySelector('span');
  return { label: label.textContent.trim(), description: spans[1] ? spans[1].textContent.trim() : '',
           labelCut: label.scrollWidth > label.clientWidth + 1 || label.clientWidth < 30 };
});
"""


class SchemaDiagramTest(DesktopWorkspace):
    """A PostgreSQL database with several schemas: the diagram shows the schema the list shows."""

    SCHEMAS = ("diag_a", "diag b.x")

    @classmethod
    def setUpClass(cls):
        workspace_driver.psql('DROP SCHEMA IF EXISTS diag_a CASCADE; DROP SCHEMA IF EXISTS "diag b.x" CASCADE;'
                              'CREATE SCHEMA diag_a; CREATE SCHEMA "diag b.x";'
                              'CREATE TABLE diag_a.parent (id int PRIMARY KEY);'
                              'CREATE TABLE diag_a.child (id int PRIMARY KEY, parent_id int REFERENCES diag_a.parent);'
                              'CREATE TABLE "diag b.x"."other table" (id int PRIMARY KEY);')
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            workspace_driver.psql('DROP SCHEMA IF EXISTS diag_a CASCADE; DROP SCHEMA IF EXISTS "diag b.x" CASCADE;')

    def test_the_diagram_of_all_tables_keeps_to_the_chosen_schema(self):
        connection = self.create_connection("PG diagram", "postgresql", workspace_driver.postgres_config())
        self.open_workspace(connection)
        for schema, expected in (("diag_a", {"diag_a.parent", "diag_a.child"}), ("diag b.x", {"diag b.x.other table"})):
            with self.subTest(schema=schema):
                self.show_schema(schema)
                wait_for(lambda: {e.get_attribute("data-schema") for e in self.els(self.tid("table-list-item"))} == {schema},
                         what=f"the list of {schema}")
                self.click(self.tid("open-diagram"), what="View diagram (all tables)")
                wait_for(lambda: self.els(DIAGRAM + "[@data-status='ready']"), timeout=60, what="the diagram to load")
                names = lambda: {e.get_attribute("data-name") for e in self.els(DIAGRAM + "//*[@data-testid='diagram-node']")}
                wait_for(lambda: names() == expected, what=f"the boxes of {schema} only, not {names()}")


class SampleDiagramTest(DesktopWorkspace):
    """The tests run in name order on one diagram tab."""

    def setUp(self):
        if not getattr(type(self), "connection", None):
            path = self.call("connections_ensure_sample_db")
            with sqlite3.connect(path) as db:
                type(self).objects = {n for (n,) in db.execute(
                    "SELECT name FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite_%'")}
                type(self).keys = db.execute(
                    "SELECT count(DISTINCT m.name || '/' || f.id) FROM sqlite_master m, pragma_foreign_key_list(m.name) f"
                    " WHERE m.type = 'table'").fetchone()[0]
            type(self).connection = self.create_connection(
                "Sample diagram", "sqlite", {"type": "sqlite", "filePath": path, "mode": "readwrite", "foreignKeys": True})
            self.open_workspace(self.connection)
            self.click(self.tid("open-diagram"), what="View diagram (all tables)")
        wait_for(lambda: self.els(DIAGRAM + "[@data-status='ready']"), timeout=60, what="the diagram to load")

    def test_a_every_table_and_view_is_a_box_and_every_key_a_line(self):
        names = lambda: {e.get_attribute("data-name") for e in self.els(DIAGRAM + "//*[@data-testid='diagram-node']")}
        wait_for(lambda: names() == self.objects, what=f"a box for each of {sorted(self.objects)}")
        wait_for(lambda: len(self.els(DIAGRAM + "//*[@data-testid='diagram-edge']")) == self.keys,
                 what=f"{self.keys} lines")
        # Each line carries a crow's-foot mark at both ends, by the cardinality of its key.
        for edge in self.els(DIAGRAM + "//*[@data-testid='diagram-edge']"):
            marks = {m.get_attribute("data-end"): m.get_attribute("data-cardinality")
                     for m in edge.find_elements("xpath", ".//*[@data-testid='diagram-end-mark']")}
            self.assertEqual(set(marks), {"source", "target"}, edge.get_attribute("data-edge-id"))
            self.assertIn(marks["source"], ("one", "zero-one"))
            self.assertIn(marks["target"], ("zero-one", "one-many", "zero-many"))
        views = {e.get_attribute("data-name") for e in self.els(DIAGRAM + "//*[@data-testid='diagram-node'][@data-kind='view']")}
        self.assertEqual(views, {"order_totals", "books_overview"})
        if workspace_driver.ARGS.artifacts:
            self.screenshot("diagram-dark.png")

    def test_b_each_layout_runs(self):
        # The menu names each layout in full, with what it does beneath.
        self.click(DIAGRAM + "//*[@data-testid='diagram-layout']", what="Auto-arrange layout")
        items = self.driver.execute_script(MENU_ROWS)
        self.assertEqual([i["label"].split(" · ")[0] for i in items], ["Left-right", "Snowflake", "Compact"], items)
        for item in items:
            self.assertTrue(item["description"], item)
            self.assertFalse(item["labelCut"], f"{item['label']!r} is cut short")
        self.driver.find_element("xpath", "//body").send_keys("\ue00c")  # Escape
        for label, layout in (("Left-right", "left-right"), ("Snowflake", "snowflake"), ("Compact", "compact")):
            with self.subTest(layout=layout):
                self.click(DIAGRAM + "//*[@data-testid='diagram-layout']", what="Auto-arrange layout")
                self.click(f"//*[@role='menuitem'][starts-with(normalize-space(), {lit(label)})]", what=label)
                wait_for(lambda: self.els(DIAGRAM + f"[@data-layout='{layout}']"), timeout=30, what=f"the {label} layout")
                # Laid out off the page's thread: the page's policy lets the packed worker start.
                self.assertEqual(self.wait_visible(DIAGRAM).get_attribute("data-layout-thread"), "worker")
                wait_for(lambda: len(self.els(DIAGRAM + "//*[@data-testid='diagram-node']")) == len(self.objects),
                         what="every box drawn")
                # The drawing is kept and fitted anew: every box in sight, none over another.
                wait_for(lambda: self.driver.execute_script(BOXES_IN_VIEW, DIAGRAM_PANE), what=f"every box in view after {label}")

    def test_b2_a_layout_after_layouts_moves_the_same_boxes(self):
        # Marks on the drawn boxes survive a layout: the boxes are moved, not drawn again from scratch.
        self.driver.execute_script(
            "document.querySelectorAll('.svelte-flow__node').forEach((n) => { n.__mark = true; });")
        before = self.driver.execute_script(POSITIONS)
        self.click(DIAGRAM + "//*[@data-testid='diagram-layout']", what="Auto-arrange layout")
        self.click("//*[@role='menuitem'][starts-with(normalize-space(), 'Left-right')]", what="Left-right")
        wait_for(lambda: self.els(DIAGRAM + "[@data-layout='left-right']"), timeout=30, what="the Left-right layout")
        wait_for(lambda: self.driver.execute_script(POSITIONS) != before, what="the boxes moved")
        self.assertTrue(self.driver.execute_script(
            "return [...document.querySelectorAll('.svelte-flow__node')].every((n) => n.__mark === true);"))
        wait_for(lambda: self.driver.execute_script(BOXES_IN_VIEW, DIAGRAM_PANE), what="every box in view")

    def export(self, label, path):
        self.desktop.answer_next_dialog(path)
        self.click(DIAGRAM + "//*[@data-testid='diagram-export']", what="Export diagram")
        self.click(f"//*[@role='menuitem'][normalize-space()={lit(label)}]", what=label)

    def test_c_png_is_3840_by_2160_and_not_blank(self):
        path = os.path.join(self.out, "picture.png")
        self.export("Export as PNG", path)
        wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, timeout=60, what="the PNG written")
        wait_for(lambda: png_facts(path)[:2] == (3840, 2160), timeout=10, what="the whole PNG")
        self.assertGreater(png_facts(path)[2], 16, "the picture is blank")

    def test_d_svg_json_and_dbml_are_written_and_a_cancel_writes_nothing(self):
        files = {"svg": "Export as SVG", "json": "Export as JSON", "dbml": "Export as DBML"}
        for ext, label in files.items():
            path = os.path.join(self.out, f"diagram.{ext}")
            self.export(label, path)
            wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, timeout=60, what=f"the {ext} file")
        with open(os.path.join(self.out, "diagram.json"), encoding="utf-8") as f:
            saved = json.load(f)
        self.assertEqual({n["id"] for n in saved["nodes"]}, self.objects)
        self.assertEqual(len(saved["edges"]), self.keys)
        with open(os.path.join(self.out, "diagram.dbml"), encoding="utf-8") as f:
            dbml = f.read()
        self.assertIn("Table books {", dbml)
        self.assertNotIn("TBD", dbml)
        self.assertEqual(dbml.count("\nRef: "), self.keys)
        with open(os.path.join(self.out, "diagram.svg"), encoding="utf-8") as f:
            self.assertIn("<svg", f.read(2000))
        before = sorted(os.listdir(self.out))
        self.export("Export as PNG", None)
        wait_for(lambda: len(self.desktop.requests()) >= 5, what="the cancelled dialog")
        self.assertEqual(sorted(os.listdir(self.out)), before)


if __name__ == "__main__":
    workspace_driver.run_main()
