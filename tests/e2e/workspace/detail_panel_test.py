"""The row detail panel through the real window, on the real PostgreSQL.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 detail_panel_test.py --binary <korvanest>

A jsonb field and a 100,000-character text are edited in the panel and
committed with the table's other pending edits; psql reads back exactly what
was typed (a big number in the JSON keeps its digits). Markup with a script
and an event handler, shown as html and as markdown, runs nothing. Rows whose
keys are long texts alike in their start are edited and deleted by their
whole keys.
"""

import hashlib

from selenium.webdriver.common.keys import Keys

from workspace_driver import WorkspaceSession, lit, postgres_config, psql, wait_for
import workspace_driver

MARKUP = ('<img src="x" onerror="window.__fieldPwned = 1"><script>window.__fieldPwned = 2</script>'
          '<a href="https://example.com/x" onclick="window.__fieldPwned = 3">link</a>'
          '<iframe src="https://example.com"></iframe><p style="color:red">**bold** text</p>')

# Two keys of 306 characters alike in their first 300: the grid is given only their start.
KEY_FIRST = "k" * 300 + "-first"
KEY_OTHER = "k" * 300 + "-other"

FIXTURE_SQL = f"""
DROP TABLE IF EXISTS detail_rows;
CREATE TABLE detail_rows (id int PRIMARY KEY, doc jsonb, body text, markup text);
INSERT INTO detail_rows VALUES (1, '{{"a": 1}}', 'short', '{MARKUP.replace("'", "''")}');
DROP TABLE IF EXISTS long_keys;
CREATE TABLE long_keys (k text PRIMARY KEY, note text);
INSERT INTO long_keys VALUES ('{KEY_FIRST}', 'first'), ('{KEY_OTHER}', 'second');
"""


class DetailPanelTest(WorkspaceSession):

    @classmethod
    def setUpClass(cls):
        psql(FIXTURE_SQL)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            psql("DROP TABLE IF EXISTS detail_rows; DROP TABLE IF EXISTS long_keys")

    def setUp(self):
        if not getattr(type(self), "connection", None):
            type(self).connection = self.create_connection("PG detail", "postgresql", postgres_config())
            self.open_workspace(self.connection)
            self.show_schema("public")
            self.click(self.tid("toggle-detail-panel"), what="Toggle detail panel")
            self.wait_visible(self.tid("detail-panel"), what="the detail panel")
        self.view = self.open_table("detail_rows")
        self.wait_rows(self.view, 1)
        self.select_row()

    def select_row(self):
        """Clicks the row until the panel lists its fields: a click while the first page is
        still being settled (the page size read from the settings) is reset with the page."""
        for attempt in range(3):
            if self.visible(self.field("id")):
                return
            self.cell(self.view, 0, "id").click()
            try:
                self.wait_visible(self.field("id"), what="the row's fields in the detail panel", timeout=8)
            except AssertionError:
                if attempt == 2:
                    raise

    def field(self, name):
        return f"//*[@data-testid='detail-field'][@data-field={lit(name)}]"

    def edit_field(self, name, text, *, bulk=False):
        # The selection made in setUp may still be reset by the first page settling,
        # before or between the presses of the double-click: select again and retry.
        value = self.field(name) + "//*[@data-testid='detail-value']"
        for attempt in range(3):
            self.select_row()
            try:
                editor = self.double_click_until(value, self.field(name) + "//*[@data-testid='detail-edit']",
                                                 what=f"the {name} editor", tries=2, target_timeout=8.0)
                break
            except AssertionError:
                if attempt == 2:
                    raise
        editor.send_keys(Keys.CONTROL, "a")
        editor.send_keys(Keys.BACKSPACE)
        if bulk:
            # The bulk of a long text goes in at once; its last characters are typed.
            self.driver.execute_script(
                "arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input', {bubbles: true}))",
                editor, text[:-3])
            editor.send_keys(text[-3:])
        else:
            editor.send_keys(text)
        editor.send_keys(Keys.CONTROL, Keys.ENTER)
        self.wait_gone(self.field(name) + "//*[@data-testid='detail-edit']", what=f"the {name} editor to close")

    def test_a_edits_of_jsonb_and_a_long_text_are_committed_exactly(self):
        doc = '{"n": 12345678901234567890, "s": "line\\nbreak"}'
        body = "".join(chr(ord("a") + i % 26) if i % 1000 != 500 else "\n" for i in range(100_000))
        self.edit_field("doc", doc)
        self.wait_visible(self.field("doc") + "[@data-modified='true']//*[@data-testid='detail-pending']",
                          what="the jsonb field marked pending")
        self.edit_field("body", body, bulk=True)
        self.wait_visible(self.field("body") + "[@data-modified='true']", what="the text field marked pending")
        self.assertEqual(self.pending_count(self.view), "2 pending")
        self.commit(self.view)
        wait_for(lambda: psql("SELECT doc = '" + doc + "'::jsonb FROM detail_rows", single=True) == "t",
                 what="the jsonb value committed")
        self.assertEqual(psql("SELECT doc->>'n' FROM detail_rows", single=True), "12345678901234567890")
        self.assertEqual(psql("SELECT length(body) || ' ' || md5(body) FROM detail_rows", single=True),
                         f"{len(body)} {hashlib.md5(body.encode()).hexdigest()}")

    def test_b_markup_shown_as_html_and_markdown_runs_nothing(self):
        self.right_click(self.wait_visible(self.field("markup"), what="the markup field"))
        self.menu_item("View Details")
        viewer = self.wait_visible("//*[@data-testid='field-viewer'][@data-field='markup']", what="the field viewer")
        for fmt in ("html", "markdown"):
            with self.subTest(format=fmt):
                self.click(f"//*[@data-testid='field-format'][@data-format='{fmt}']", what=f"the {fmt} format")
                rendered = self.wait_visible("//*[@data-testid='field-viewer'][@data-format=" + lit(fmt) + "]"
                                             "//*[@data-testid='field-rendered']", what=f"the {fmt} rendering")
                html = rendered.get_attribute("innerHTML")
                for bad in ("<script", "onerror", "onclick", "<iframe", "style=", " href=", " src="):
                    self.assertNotIn(bad, html)
                links = rendered.find_elements("xpath", ".//a")
                self.assertTrue(links and links[0].get_attribute("data-href") == "https://example.com/x", html)
                self.assertIsNone(self.driver.execute_script("return window.__fieldPwned ?? null"))
        if workspace_driver.ARGS.artifacts:
            self.screenshot("detail-panel-viewer.png")
        self.assertTrue(viewer.is_displayed())
        self.click("//*[@data-testid='field-back']", what="Back to row")
        self.wait_visible(self.field("markup"), what="the field list again")

    def test_c_a_long_value_is_shown_by_its_start_and_read_whole_where_it_is_needed(self):
        # 300,000 characters over many lines: the grid is given its first characters and its size, the panel
        # and a copy read it whole from the core.
        body = "".join(("é" if i % 7 == 0 else chr(ord("a") + i % 26)) if i % 997 else "\n" for i in range(300_000))
        psql("UPDATE detail_rows SET body = (SELECT string_agg(CASE WHEN i % 997 = 0 THEN E'\\n' WHEN i % 7 = 0 "
             "THEN 'é' ELSE chr(97 + i % 26) END, '' ORDER BY i) FROM generate_series(0, 299999) i)")
        self.click(self.tid("table-refresh", self.view), what="Refresh")
        cell = self.cell_xpath(self.view, 0, "body")
        # The value committed before is long too: the one read after the refresh is told by its size.
        size = str(len(body.encode()))
        wait_for(lambda: (lambda c: c and c[0].get_attribute("data-large") == size)(self.els(cell)),
                 what="the long value given as its start, with its size")
        shown = self.els(cell)[0].get_attribute("textContent")
        self.assertLessEqual(len(shown), 201)
        self.assertTrue(shown.endswith("…") and body.startswith(shown[:-1]), shown)

        self.select_row()
        value = self.field("body") + "//*[@data-testid='detail-value']"
        wait_for(lambda: (lambda v: v and len(v[0].get_attribute("textContent")) == len(body))(self.els(value)),
                 timeout=30, what="the whole value in the panel")
        self.assertEqual(self.els(value)[0].get_attribute("textContent"), body)

        # The body cell (at the view's edge beside the panel) is reached from the key cell with the arrows.
        self.call("plugin:clipboard-manager|write_text", {"text": "-"})
        self.cell(self.view, 0, "id").click()
        grid = self.els(self.view + "//*[@data-testid='data-grid-viewport']")[0]
        grid.send_keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
        grid.send_keys(Keys.CONTROL, "c")
        copied = wait_for(lambda: (lambda t: t if t != "-" else None)(self.call("plugin:clipboard-manager|read_text")),
                          what="the copied value")
        self.assertEqual(copied, body)

    def test_d_rows_keyed_by_long_texts_are_edited_and_deleted_by_their_whole_keys(self):
        view = self.open_table("long_keys")
        self.wait_rows(view, 2)
        wait_for(lambda: (lambda c: c and c[0].get_attribute("data-large"))(self.els(self.cell_xpath(view, 0, "k"))),
                 what="the key given as its start")
        notes = lambda: [self.cell_text(view, r, "note") for r in range(2)]
        stored = lambda: psql("SELECT string_agg(note, ',' ORDER BY k) FROM long_keys", single=True)
        self.edit_cell(view, notes().index("second"), "note", "edited")
        wait_for(lambda: self.pending_count(view) == "1 pending", what="one pending edit")
        self.commit(view)
        wait_for(lambda: stored() == "first,edited", what="the edit on the row of the whole key")

        # The second row of the grid is marked and deleted, never the first, whose key begins alike.
        wait_for(lambda: sorted(notes()) == ["edited", "first"], what="the table loaded again")
        gone = self.cell_text(view, 1, "note")
        self.wait_visible(f"{view}//*[@data-testid='grid-row-number'][@data-row-index='1']", what="row 1").click()
        self.driver.switch_to.active_element.send_keys(Keys.DELETE)
        wait_for(lambda: self.pending_count(view) == "1 pending", what="one pending delete")
        deleted = lambda r: self.wait_visible(f"{view}//*[@data-testid='grid-row'][@data-row-index='{r}']",
                                              what=f"row {r}").get_attribute("data-deleted")
        self.assertEqual([deleted(0), deleted(1)], [None, "true"])
        self.commit(view)
        left = "first" if gone == "edited" else "edited"
        wait_for(lambda: stored() == left, what="exactly the marked row deleted")
        key = KEY_FIRST if left == "first" else KEY_OTHER
        self.assertEqual(psql(f"SELECT k = '{key}' FROM long_keys", single=True), "t")


if __name__ == "__main__":
    workspace_driver.run_main()
