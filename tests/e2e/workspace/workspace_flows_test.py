"""The workspace as a user meets it, through the real window: selections that
follow their rows across a sort, several rows deleted in one commit, Mod+S with
a cell editor open, one tab per Mod+T, the Refresh buttons and Mod+R, a
read-only connection and a view without edit controls, a script run statement
by statement and Ctrl+Enter on the statement under the cursor, and a filtered
1,000,000-row PostgreSQL table counted by its filter.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 workspace_flows_test.py --binary <korvanest>

Connections are made through the bridge (set-up); everything after is clicks
and keys. What the database holds afterwards is read with sqlite3 or psql.
"""

import json
import os
import sqlite3
import tempfile

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

import workspace_driver
from workspace_driver import WorkspaceSession, lit, postgres_config, psql, wait_for

# Created out of name order: the object list sorts them. "score" is REAL holding
# integers and reals, as SQLite stores them.
SQLITE_FIXTURE = """
CREATE TABLE zeta_notes (id INTEGER PRIMARY KEY, body TEXT);
CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL);
INSERT INTO people (id, name, score) VALUES
  (1, 'Ada', 3), (2, 'Brian', 2.5), (3, 'Chloé', 10), (4, 'Dmitri', 0.125), (5, 'Eve', NULL),
  (6, 'Farah', 7), (7, 'Gus', 1.5), (8, 'Hana', 4);
CREATE VIEW adult_people AS SELECT id, name FROM people WHERE score > 2;
CREATE TABLE "Alpha list" (id INTEGER PRIMARY KEY, label TEXT);
CREATE TABLE pets (id INTEGER PRIMARY KEY, owner_id INTEGER REFERENCES people(id), name TEXT);
INSERT INTO pets VALUES (1, 7, 'Rex'), (2, NULL, 'Stray'), (3, 8, 'Tom');
"""


def ctrl(session, key):
    ActionChains(session.driver).key_down(Keys.CONTROL).send_keys(key).key_up(Keys.CONTROL).perform()


class SqliteFlowsTest(WorkspaceSession):
    """One program and one SQLite file; the tests run in name order and share the workspace."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="korvanest-e2e-flows-")
        cls.path = os.path.join(cls.folder, "people.sqlite")
        with sqlite3.connect(cls.path) as db:
            db.executescript(SQLITE_FIXTURE)
        super().setUpClass()

    def setUp(self):
        if not getattr(type(self), "connection", None):
            type(self).connection = self.create_connection(
                "People file", "sqlite", {"type": "sqlite", "filePath": self.path, "mode": "readwrite",
                                          "foreignKeys": True})
            self.open_workspace(self.connection)

    def ids(self):
        with sqlite3.connect(self.path) as db:
            return [i for (i,) in db.execute("SELECT id FROM people ORDER BY id")]

    def row_ids_shown(self, view):
        rows = self.grid_row_count(view)
        return [self.cell_text(view, r, "id") for r in range(rows)]

    def press(self, key):
        self.driver.switch_to.active_element.send_keys(key)

    def test_a_the_object_list_is_sorted_by_name_with_the_view_marked(self):
        wait_for(lambda: len(self.table_names()) == 5, what="five objects")
        # Tables, then views, each by name whatever the letter case.
        self.assertEqual(self.table_names(), ["Alpha list", "people", "pets", "zeta_notes", "adult_people"])
        groups = [e.get_attribute("data-group") for e in self.els(self.tid("object-group"))]
        self.assertEqual(groups, ["tables", "views"])
        item = self.wait_visible(f"{self.tid('table-list-item')}[@data-table='adult_people']")
        self.assertEqual(item.get_attribute("data-object-type"), "view")
        self.assertTrue(item.find_elements("xpath", ".//*[@data-testid='table-list-view-icon']"))
        # No Switch database for an engine without databases.
        self.assertFalse(self.visible("//button[@aria-label='Switch database']"))

    def test_b_numbers_of_a_real_column_align_right_integers_and_reals_alike(self):
        view = self.open_table("people")
        self.wait_rows(view, 8)
        align = lambda r: self.driver.execute_script(
            "return getComputedStyle(arguments[0]).textAlign", self.cell(view, r, "score"))
        self.assertEqual([align(0), align(1)], ["right", "right"])  # 3 and 2.5
        self.assertNotEqual(self.driver.execute_script(
            "return getComputedStyle(arguments[0]).textAlign", self.cell(view, 0, "name")), "right")

    def test_c_a_selected_row_stays_selected_across_a_sort_and_delete_removes_exactly_it(self):
        view = self.open_table("people")
        self.wait_rows(view, 8)
        self.wait_cell(view, 0, "id", "1")
        self.click(self.cell_xpath(view, 0, "name"), what="Ada's name")
        header = f"{view}//*[@data-testid='grid-header-cell'][@data-field='id']"
        for sort in ("ascending", "descending"):
            self.click(header, what="the id header")
            wait_for(lambda: self.wait_visible(header).get_attribute("aria-sort") == sort, what=f"{sort} sort")
        self.wait_cell(view, 0, "id", "8")
        # The selection went with Ada to the bottom; the row now on top is not selected.
        selected = lambda: [e.get_attribute("data-row-id") for e in self.els(
            f"{view}//*[@data-testid='grid-row'][@aria-selected='true']")]
        wait_for(lambda: len(selected()) == 1, what="one selected row")
        self.assertEqual(self.cell_text(view, 7, "name"), "Ada")
        self.assertEqual(self.wait_visible(f"{view}//*[@data-testid='grid-row'][@data-row-index='7']")
                         .get_attribute("aria-selected"), "true")
        self.press(Keys.DELETE)
        wait_for(lambda: self.pending_count(view) == "1 pending", what="one pending delete")
        self.assertEqual(self.wait_visible(f"{view}//*[@data-testid='grid-row'][@data-row-index='7']")
                         .get_attribute("data-deleted"), "true")
        self.commit(view)
        wait_for(lambda: self.ids() == [2, 3, 4, 5, 6, 7, 8], what="exactly id 1 deleted")
        # Back to unsorted for the next test.
        self.click(header, what="the id header")
        wait_for(lambda: self.wait_visible(header).get_attribute("aria-sort") == "none", what="no sort")

    def test_d_shift_click_selects_three_rows_and_one_commit_deletes_them(self):
        view = self.open_table("people")
        self.wait_rows(view, 7)
        self.wait_cell(view, 0, "id", "2")
        number = lambda r: self.wait_visible(f"{view}//*[@data-testid='grid-row-number'][@data-row-index='{r}']")
        number(1).click()
        ActionChains(self.driver).key_down(Keys.SHIFT).click(number(3)).key_up(Keys.SHIFT).perform()
        wait_for(lambda: len(self.els(f"{view}//*[@data-testid='grid-row'][@aria-selected='true']")) == 3,
                 what="three selected rows")
        # The figures sum the selected numbers: ids 3, 4, 5 and scores 10, 0.125 (and a NULL).
        self.assertEqual(self.wait_visible(self.tid("grid-figure-value", view)).text, "22.125")
        self.press(Keys.DELETE)
        wait_for(lambda: self.pending_count(view) == "3 pending", what="three pending deletes")
        self.commit(view)
        wait_for(lambda: self.ids() == [2, 6, 7, 8], what="ids 3, 4 and 5 deleted in one commit")

    def test_e_ctrl_s_with_an_open_cell_editor_commits_that_cell(self):
        view = self.open_table("people")
        self.wait_rows(view, 4)
        self.wait_cell(view, 0, "id", "2")
        editor = self.open_cell_editor(view, 0, "name")
        editor.send_keys(Keys.CONTROL, "a")
        editor.send_keys("Brian O'Neil")
        ctrl(self, "s")
        self.wait_gone(view + "//*[@data-testid='grid-cell-editor']", what="the editor to close")

        def stored():
            with sqlite3.connect(self.path) as db:
                return db.execute("SELECT name FROM people WHERE id = 2").fetchone()[0]
        wait_for(lambda: stored() == "Brian O'Neil", what="the edited name in the file")

    def test_f_ctrl_t_opens_exactly_one_query_tab_and_what_is_typed_goes_into_its_editor(self):
        count = lambda: len(self.els(self.tid("query-tab")))
        before = count()
        self.driver.find_element("xpath", "//body").click()
        ctrl(self, "t")
        wait_for(lambda: count() > before, what="a new query tab")
        self.assertEqual(count(), before + 1)
        # The new tab's editor has the focus: typing needs no click.
        editor = self.ACTIVE_QUERY + "//*[@data-testid='query-editor-input']"
        wait_for(lambda: self.driver.execute_script(
            "return document.activeElement === arguments[0]", self.wait_visible(editor)), what="the editor's focus")
        ActionChains(self.driver).send_keys("select 42").perform()
        wait_for(lambda: self.wait_visible(editor).text.strip() == "select 42", what="the typed text in the editor")
        # The New Query button's tab too.
        self.new_query_tab()
        wait_for(lambda: self.driver.execute_script(
            "return document.activeElement === arguments[0]", self.wait_visible(editor)),
            what="the editor's focus after New Query")

    def test_g_each_refresh_lists_a_table_made_in_a_query_tab(self):
        presses = [
            ("title bar", lambda: self.click("//button[@aria-label='Refresh tables']", what="Refresh tables")),
            ("header", lambda: self.click(self.tid("connection-refresh"), what="the header's Refresh")),
            ("Ctrl+R", lambda: (self.driver.find_element("xpath", "//body").click(), ctrl(self, "r"))),
        ]
        for i, (how, press) in enumerate(presses):
            with self.subTest(how=how):
                name = f"made_by_query_{i}"
                self.new_query_tab()
                self.type_query(f"CREATE TABLE {name} (id INTEGER PRIMARY KEY)")
                self.run_query()
                wait_for(lambda: self.visible(self.ACTIVE_QUERY + "//*[@data-testid='query-no-rows']")
                         or self.visible(self.ACTIVE_QUERY + "//*[@data-testid='query-error']"), what="the CREATE to run")
                press()
                wait_for(lambda: name in self.table_names(), what=f"{name} in the list after the {how} refresh")

    def test_h_a_view_shows_its_own_banner_and_no_edit_controls(self):
        view = self.open_table("adult_people")
        wait_for(lambda: self.grid_row_count(view) > 0, what="the view's rows")
        reason = self.wait_visible(self.tid("grid-read-only-reason", view), what="the view's banner")
        self.assertIn("view", reason.text)
        self.assertNotIn("primary key", reason.text)
        for control in ("table-add-row", "table-delete-row", "pending-commit", "pending-preview"):
            self.assertFalse(self.visible(self.tid(control, view)), control)

    def test_i_a_read_only_connection_shows_no_edit_controls(self):
        self.click("//button[@aria-label='Enable read-only mode']", what="the read-only switch")
        wait_for(lambda: self.visible("//button[@aria-label='Disable read-only mode'][@aria-pressed='true']"),
                 what="read-only on")
        try:
            view = self.open_table("people")
            wait_for(lambda: self.grid_row_count(view) > 0, what="the rows")
            self.wait_visible(self.tid("table-read-only", view), what="the read-only note")
            for control in ("table-add-row", "table-delete-row", "pending-commit", "pending-preview"):
                self.assertFalse(self.visible(self.tid(control, view)), control)
            self.assertEqual(self.wait_visible(self.grid(view)).get_attribute("data-read-only"), "true")
            self.double_click(self.cell(view, 0, "name"))
            self.right_click(self.cell(view, 0, "name"))
            self.wait_visible(self.menu_item_xpath("Copy"))
            self.assertFalse(self.visible(self.tid("grid-cell-editor", view)))
            for entry in ("Set NULL", "Duplicate Row", "Delete Row"):
                self.assertFalse(self.visible(self.menu_item_xpath(entry)), entry)
            self.driver.find_element("xpath", "//body").send_keys(Keys.ESCAPE)
        finally:
            self.click("//button[@aria-label='Disable read-only mode']", what="the read-only switch")
            wait_for(lambda: self.visible("//button[@aria-label='Enable read-only mode']"), what="read-only off")

    def test_j_a_foreign_key_cell_links_to_the_referenced_row(self):
        view = self.open_table("pets")
        self.wait_rows(view, 3)
        links = lambda r: self.cell(view, r, "owner_id").find_elements("xpath", ".//*[@data-testid='grid-fk-link']")
        wait_for(lambda: links(0), what="a link in Rex's owner cell")
        self.assertFalse(links(1), "a NULL owner is no link")
        links(2)[0].click()
        people = "//*[@data-testid='table-view'][@data-table='people'][not(ancestor::*[contains(@class,'hidden')])]"
        self.wait_rows(people, 1)
        self.wait_cell(people, 0, "name", "Hana")

    def test_k_a_script_shows_every_outcome_and_ctrl_enter_runs_the_statement_under_the_cursor(self):
        first = "UPDATE pets SET name = name || '!' WHERE id = 1;"
        second = "SELECT 'only the second' AS second;"
        script = f"{first} {second} SELECT count(*) AS n FROM pets"
        self.new_query_tab()
        tab = self.ACTIVE_QUERY
        self.type_query(script)
        self.click(self.tid("query-run-script", tab), what="Run script")
        outcome = lambda i: f"{tab}//*[@data-testid='script-outcome'][@data-index='{i}']"
        wait_for(lambda: len(self.els(self.tid("script-outcome", tab))) == 3
                 and not self.visible(self.tid("script-running", tab)), what="three outcomes")
        self.assertEqual([e.get_attribute("data-status") for e in self.els(self.tid("script-outcome", tab))],
                         ["ok", "ok", "ok"])
        shown = lambda i, part: self.wait_visible(
            outcome(i) + f"//*[@data-testid='script-outcome-{part}']").get_attribute("textContent").strip()
        self.assertEqual([shown(i, "summary") for i in range(3)], ["1 row affected", "1 row returned", "1 row returned"])
        self.assertEqual(shown(0, "sql"), "UPDATE pets SET name = name || '!' WHERE id = 1")
        # The grid holds the last result set.
        self.wait_cell(tab, 0, "n", "3")
        with sqlite3.connect(self.path) as db:
            self.assertEqual(db.execute("SELECT name FROM pets WHERE id = 1").fetchone()[0], "Rex!")

        # The cursor inside the second statement, nothing selected: Ctrl+Enter runs it alone.
        editor = self.wait_visible(tab + "//*[@data-testid='query-editor-input']", what="the editor")
        editor.click()
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys(Keys.HOME).key_up(Keys.CONTROL).perform()
        editor.send_keys(Keys.ARROW_RIGHT * (len(first) + 1 + len("SELECT 'on")))
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys(Keys.ENTER).key_up(Keys.CONTROL).perform()
        self.wait_cell(tab, 0, "second", "only the second")
        self.assertFalse(self.visible(self.tid("script-outcomes", tab)), "a single statement shows no outcome list")
        with sqlite3.connect(self.path) as db:
            self.assertEqual(db.execute("SELECT name FROM pets WHERE id = 1").fetchone()[0], "Rex!",
                             "the UPDATE before the cursor did not run again")


    # ---- the query editor's own controls ----

    def editor_font_px(self, tab):
        return self.driver.execute_script(
            "const e = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;"
            "return e ? parseFloat(getComputedStyle(e.querySelector('.cm-editor')).fontSize) : null;",
            tab + "//*[@data-testid='query-editor']")

    def editor_text(self, tab):
        """The editor's lines as typed, leading blanks included."""
        return self.driver.execute_script(
            "const e = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;"
            "return e ? [...e.querySelectorAll('.cm-line')].map((l) => l.textContent).join('\\n') : null;",
            tab + "//*[@data-testid='query-editor-input']").replace("\u00a0", " ")

    def focus_is_in_editor(self, tab):
        return self.driver.execute_script(
            "const e = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;"
            "return !!e && e.contains(document.activeElement);", tab + "//*[@data-testid='query-editor']")

    def test_l_zoom_keys_and_the_zoom_group_keep_the_size_in_the_settings(self):
        self.new_query_tab()
        tab = self.ACTIVE_QUERY
        self.type_query("SELECT 1")
        self.assertEqual(self.editor_font_px(tab), 14)
        ctrl(self, "=")
        ctrl(self, "=")
        wait_for(lambda: self.editor_font_px(tab) == 16, what="the editor at 16 px")
        self.assertEqual(self.text_of_xpath(self.tid("editor-zoom-size", tab)), "16px")
        self.click(self.tid("editor-zoom-out", tab), what="Zoom out")
        wait_for(lambda: self.editor_font_px(tab) == 15, what="the editor at 15 px")
        stored = lambda: json.loads(self.driver.execute_script(
            "return localStorage.getItem('korvanest.settings.v1')") or "{}").get("editorFontSize")
        self.assertEqual(stored(), 15)

        # A new page (as after a restart) reads the size back.
        self.open_workspace(self.connection)
        self.new_query_tab()
        tab = self.ACTIVE_QUERY
        wait_for(lambda: self.editor_font_px(tab) == 15, what="the stored size after reloading")
        self.assertEqual(self.text_of_xpath(self.tid("editor-zoom-size", tab)), "15px")
        # The size resets by its own key, and the group goes away with the size.
        self.type_query("SELECT 1")
        ctrl(self, "0")
        wait_for(lambda: self.editor_font_px(tab) == 14, what="the default size")
        self.assertFalse(self.visible(self.tid("editor-zoom", tab)))
        self.assertIsNone(stored())

    def test_m_the_right_click_menu_runs_only_the_selection(self):
        self.new_query_tab()
        tab = self.ACTIVE_QUERY
        self.type_query("SELECT 'first' AS one;")
        editor = self.wait_visible(tab + "//*[@data-testid='query-editor-input']", what="the editor")
        editor.send_keys(Keys.END, Keys.ENTER)
        editor.send_keys("SELECT 'picked' AS two", Keys.ESCAPE)
        wait_for(lambda: self.editor_text(tab) == "SELECT 'first' AS one;\nSELECT 'picked' AS two", what="two lines")
        lines = self.els(tab + "//*[contains(@class,'cm-line')]")
        # The second line selected by the keyboard; a busy machine can drop Shift, so press again.
        for _ in range(4):
            lines[-1].click()
            ActionChains(self.driver).send_keys(Keys.END).key_down(Keys.SHIFT).send_keys(Keys.HOME) \
                .key_up(Keys.SHIFT).perform()
            if self.driver.execute_script("return String(getSelection())").strip() == "SELECT 'picked' AS two":
                break
        self.right_click(lines[-1])
        for label in ("Cut", "Copy", "Paste", "Reformat code", "Explain"):
            self.wait_visible(self.menu_item_xpath(label), what=f"menu item {label!r}")
        self.menu_item("Run selection")
        self.wait_cell(tab, 0, "two", "picked")
        self.assertFalse(self.visible(self.tid("script-outcomes", tab)), "only the selected statement ran")

        # Without a selection the entry is there but disabled.
        editor.send_keys(Keys.END)
        # The lines are drawn anew after the run: find them again.
        self.right_click(self.els(tab + "//*[contains(@class,'cm-line')]")[-1])
        item = self.wait_visible(self.menu_item_xpath("Run selection"), what="Run selection")
        self.assertTrue(item.get_attribute("disabled") is not None or item.get_attribute("aria-disabled") == "true")
        ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()
        self.wait_gone(self.menu_item_xpath("Run selection"), what="the menu to close")

    def test_n_format_keeps_the_focus_so_ctrl_enter_runs_at_once(self):
        self.new_query_tab()
        tab = self.ACTIVE_QUERY
        self.type_query("select 'fmt' as f, 12345678901234567890 as big")
        self.click(self.tid("query-format", tab), what="Format")
        wait_for(lambda: self.editor_text(tab) == "SELECT\n  'fmt' AS f,\n  12345678901234567890 AS big",
                 what="the formatted text")
        wait_for(lambda: self.focus_is_in_editor(tab), what="the focus back in the editor")
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys(Keys.ENTER).key_up(Keys.CONTROL).perform()
        self.wait_cell(tab, 0, "f", "fmt")
        # The transaction mode of a SQL engine, next to the export menu, which nothing covers.
        mode = self.wait_visible(self.tid("query-transaction-mode", tab), what="the transaction mode")
        self.assertEqual(mode.get_attribute("data-mode"), "on")
        self.assertTrue(mode.get_attribute("title").startswith("Transactional"))
        # The language button changes the tab's language; a language the connection does not speak blocks Run.
        for language, mismatch in (("redis", True), ("sql", False)):
            self.click(self.tid("query-language", tab), what="the language button")
            self.click(self.tid(f"query-language-{language}", tab), what=language)
            if mismatch:
                self.assertIn("This query is written in Redis",
                              self.wait_visible(self.tid("query-mismatch", tab), what="the mismatch").text)
                self.assertFalse(self.wait_visible(self.tid("query-run", tab)).is_enabled())
            else:
                self.wait_gone(self.tid("query-mismatch", tab), what="the mismatch to go")

    def test_o_the_title_bar_switch_opens_the_assistant_and_nothing_floats_over_the_footer(self):
        tab = self.ACTIVE_QUERY
        export = self.wait_visible(self.tid("query-export-menu", tab), what="the export menu")
        hit = self.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect();"
            "return arguments[0].contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));",
            export)
        self.assertTrue(hit, "the export button is not covered")
        switch = self.wait_visible("//*[@data-korvanest-drag-region]" + self.tid("assistant-toggle"),
                                   what="the title bar's assistant switch")
        self.assertEqual(switch.get_attribute("title"), "AI Assistant (Ctrl+K)")
        self.click(self.tid("assistant-toggle"), what="AI Assistant")
        self.wait_visible(self.tid("assistant-panel"), what="the assistant panel")
        wait_for(lambda: switch.get_attribute("aria-pressed") == "true", what="the switch pressed")
        self.driver.find_element("xpath", "//body").click()
        ctrl(self, "k")
        self.wait_gone(self.tid("assistant-panel"), what="the panel closed by Ctrl+K")
        self.assertEqual(switch.get_attribute("aria-pressed"), "false")

        detail = self.wait_visible(self.tid("toggle-detail-panel"), what="Toggle detail panel")
        before = detail.get_attribute("aria-pressed")
        shift_ctrl_i = lambda: ActionChains(self.driver).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("i") \
            .key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()
        shift_ctrl_i()
        wait_for(lambda: detail.get_attribute("aria-pressed") != before, what="Ctrl+Shift+I to toggle the detail panel")
        shift_ctrl_i()
        wait_for(lambda: detail.get_attribute("aria-pressed") == before, what="Ctrl+Shift+I to toggle it back")


# What a user would see as broken layout, measured in the page: a page that
# scrolls sideways, title-bar parts that overlap or leave the window, and the
# named controls outside the window.
LAYOUT_FAULTS_JS = """
const faults = [];
const w = window.innerWidth, h = window.innerHeight;
for (const el of [document.documentElement, document.body, document.querySelector('main')]) {
  if (el && el.scrollWidth > el.clientWidth + 1)
    faults.push(`${el.tagName.toLowerCase()} scrolls sideways (${el.scrollWidth} > ${el.clientWidth})`);
}
const shown = (el) => { const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0 ? r : null; };
const bar = document.querySelector('[data-korvanest-drag-region]');
const pill = bar && bar.querySelector('[data-testid="titlebar-centre"] .rounded-full.border');
const parts = bar ? [...bar.querySelectorAll('button')].filter((b) => !(pill && pill.contains(b))) : [];
if (pill) parts.push(pill);
const icon = bar && bar.querySelector('[data-testid="titlebar-icon"]');
if (icon) parts.push(icon);
const rects = parts.map((el) => [el, shown(el)]).filter(([, r]) => r);
for (const [el, r] of rects) {
  if (r.left < -0.5 || r.right > w + 0.5) faults.push(`title bar: ${el.title || el.getAttribute('aria-label') || 'pill'} leaves the window`);
}
for (let i = 0; i < rects.length; i++)
  for (let j = i + 1; j < rects.length; j++) {
    const [a, ra] = rects[i], [b, rb] = rects[j];
    if (a.contains(b) || b.contains(a)) continue;
    if (ra.left < rb.right - 0.5 && rb.left < ra.right - 0.5 && ra.top < rb.bottom - 0.5 && rb.top < ra.bottom - 0.5)
      faults.push(`title bar: ${a.title || a.getAttribute('aria-label') || 'pill'} overlaps ${b.title || b.getAttribute('aria-label') || 'pill'}`);
  }
for (const selector of arguments[0]) {
  for (const el of document.querySelectorAll(selector)) {
    const r = shown(el);
    if (r && (r.right > w + 0.5 || r.bottom > h + 0.5 || r.left < -0.5)) faults.push(`${selector} is off-screen`);
  }
}
return faults;
"""

CONTROLS = ['[data-testid="pending-commit"]', '[data-testid="pending-preview"]', '[data-testid="table-refresh"]',
            '[data-testid="pager-last"]', '[data-testid="query-run"]', '[data-testid="new-query-tab"]',
            '[data-testid="connection-editor"] button[type="submit"]']


def layout_faults(session):
    return session.driver.execute_script(LAYOUT_FAULTS_JS, CONTROLS)


class NarrowWindowLayoutTest(WorkspaceSession):
    """At 800 x 600 every screen fits: nothing scrolls sideways, overlaps or leaves the window."""

    def test_each_screen_fits_an_800_by_600_window(self):
        self.driver.set_window_size(800, 600)
        path = self.call("connections_ensure_sample_db")
        connection = self.create_connection("Sample bookshop", "sqlite",
                                            {"type": "sqlite", "filePath": path, "mode": "readwrite",
                                             "foreignKeys": True})
        self.go_home()
        self.assertEqual(layout_faults(self), [], "home")
        self.right_click(self.wait_visible(f"//*[@data-row-kind='connection'][.//*[normalize-space()={lit(connection['name'])}]]"))
        self.menu_item("Edit")
        self.wait_visible("//*[@data-testid='connection-editor']", what="the editor")
        self.assertEqual(layout_faults(self), [], "editor")
        self.click("//*[@data-testid='connection-editor']//button[normalize-space()='Cancel']", what="Cancel")
        self.wait_gone("//*[@data-testid='connection-editor']", what="the editor to close")

        self.open_workspace(connection)
        self.driver.set_window_size(800, 600)
        view = self.open_table("customers")
        wait_for(lambda: self.grid_row_count(view) > 0, what="customer rows")
        self.edit_cell(view, 0, "email", "narrow@example.com")
        wait_for(lambda: self.pending_count(view) == "1 pending", what="a pending edit")
        wait_for(lambda: layout_faults(self) == [], timeout=10, what=f"a table view that fits: {layout_faults(self)}")
        self.click(self.tid("table-rollback", view), what="Undo")
        self.new_query_tab()
        self.type_query("SELECT * FROM customers")
        self.run_query()
        wait_for(lambda: self.grid_row_count(self.ACTIVE_QUERY) > 0, what="the result")
        wait_for(lambda: layout_faults(self) == [], timeout=10, what=f"a query tab that fits: {layout_faults(self)}")


MILLION_SQL = """
DROP TABLE IF EXISTS ws_million;
CREATE TABLE ws_million (id integer PRIMARY KEY, grp integer NOT NULL);
INSERT INTO ws_million SELECT g, g % 100 FROM generate_series(1, 1000000) AS g;
ANALYZE ws_million;
"""


class FilteredMillionTest(WorkspaceSession):
    """A 1,000,000-row PostgreSQL table filtered to 10,000 rows."""

    @classmethod
    def setUpClass(cls):
        psql(MILLION_SQL)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            psql("DROP TABLE IF EXISTS ws_million")

    def test_the_count_of_a_filtered_table_is_the_filters(self):
        connection = self.create_connection("PG million", "postgresql", postgres_config())
        self.open_workspace(connection)
        view = self.open_table("ws_million")
        self.wait_rows(view, 500, timeout=60)
        pager = self.pager(view)
        count = lambda: self.wait_visible(pager + "//*[@data-testid='pager-count']").text
        wait_for(lambda: "~" in count(), what="the whole table's estimate")

        self.click(self.tid("table-filter-toggle", view), what="Filter")
        row = self.wait_visible(self.tid("filter-row", view), what="a filter row")
        Select(row.find_element("xpath", ".//*[@data-testid='filter-column']")).select_by_visible_text("grp")
        Select(row.find_element("xpath", ".//*[@data-testid='filter-operator']")).select_by_value("=")
        self.wait_visible(self.tid("filter-value", view)).send_keys("7")
        self.click(self.tid("filter-apply", view), what="Apply")
        wait_for(lambda: self.cell_text(view, 0, "grp") == "7", what="the filtered rows")
        # Not the table's estimate: the page is full, so "501+" until counted.
        wait_for(lambda: count() == "of 501+", what="the filtered count label")
        self.click(pager + "//button[@data-testid='pager-count']", what="the count")
        wait_for(lambda: count() == "of 10,000", timeout=60, what="the filter's own count")
        # Paging goes by the filter's count: the last page is 20.
        self.click(pager + "//*[@data-testid='pager-last']", what="Last page")
        wait_for(lambda: self.wait_visible(pager).get_attribute("data-page") == "20", what="page 20")


if __name__ == "__main__":
    workspace_driver.run_main()
