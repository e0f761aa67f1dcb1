"""Query history and saved queries through the real window: statements run in
the editor appear in the History panel, search there and in the Query
Manager, re-run and open from History, save into a folder made in the Save
dialog, drag queries between folders and to the root, rename inline, delete a
folder with everything below it, and find it all again after a restart on the
same data folder. On the sample SQLite database and on PostgreSQL.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 saved_queries_test.py --binary <korvanest>
"""

from selenium import webdriver
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.webkitgtk.options import Options

import workspace_driver  # first: it puts the window helpers on the path
import window_test  # noqa: E402
from workspace_driver import WorkspaceSession, lit, postgres_config, psql, wait_for

# Synthetic HTML5 drag events: the driver's pointer actions do not start one.
DRAG_SCRIPT = """
const [source, target, where] = arguments;
const box = target.getBoundingClientRect();
const y = where === 'above' ? box.top + 1 : where === 'below' ? box.bottom - 1 : box.top + box.height / 2;
const data = new DataTransfer();
const fire = (el, type) => el.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true,
    dataTransfer: data, clientX: box.left + 5, clientY: y}));
fire(source, 'dragstart');
fire(target, 'dragover');
fire(target, 'drop');
fire(source, 'dragend');
"""

ROOT_DROP_SCRIPT = """
const [source] = arguments;
const data = new DataTransfer();
const fire = (el, type) => el.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: data}));
fire(source, 'dragstart');
return true;
"""

FINISH_ROOT_DROP_SCRIPT = """
const [source, zone] = arguments;
const data = new DataTransfer();
const fire = (el, type) => el.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: data}));
fire(zone, 'dragover');
fire(zone, 'drop');
fire(source, 'dragend');
"""


class HistoryAndSavedQueries(WorkspaceSession):
    """Shared by the two engines: run, look in History, search, re-run, open."""

    def history_entries(self):
        return self.els(self.tid("history-entry"))

    def show_history(self):
        if not self.visible(self.tid("history-panel")):
            self.click(self.tid("toggle-history"), what="Query History")
        self.wait_visible(self.tid("history-panel"))

    def show_queries(self):
        if self.visible(self.tid("history-panel")):
            self.click(self.tid("toggle-history"), what="Query History")
        self.click(self.tid("left-panel-queries"), what="Queries")
        self.wait_visible(self.tid("query-manager"))

    def run_in_new_tab(self, text):
        self.new_query_tab()
        self.type_query(text)
        self.run_query()

    def history_flow(self, good, bad, term):
        before = len(self.call("history_list", {"connectionId": self.connection["id"], "limit": 1000}))
        self.run_in_new_tab(good)
        self.run_in_new_tab(bad)
        wait_for(lambda: len(self.call("history_list", {"connectionId": self.connection["id"], "limit": 1000}))
                 == before + 2, what="two history rows")
        self.show_history()
        wait_for(lambda: len(self.history_entries()) >= before + 2, what="the entries in the panel")
        today = self.wait_visible(f"{self.tid('history-group')}[@data-label='Today']")
        self.assertIn("Today", today.text)
        first = self.history_entries()[0]
        self.assertEqual(first.get_attribute("data-status"), "error")
        self.assertIn("error", first.text)
        good_entry = self.history_entries()[1]
        self.assertEqual(good_entry.get_attribute("data-status"), "success")
        self.assertTrue(good_entry.find_elements("xpath", ".//*[@data-testid='history-duration']"))
        self.assertTrue(good_entry.find_elements("xpath", ".//*[@data-testid='history-rows']"))

        # Search: the header's field narrows to matching statements.
        field = self.wait_visible(self.tid("history-search"))
        field.send_keys(term)
        wait_for(lambda: len(self.history_entries()) == 1, what="one match")
        self.assertIn(term.lower(), self.history_entries()[0].get_attribute("textContent").lower())
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)
        wait_for(lambda: len(self.history_entries()) >= before + 2, what="every entry again")

        # Re-run adds an entry; open in a new tab opens the statement.
        count = len(self.history_entries())
        entry = self.history_entries()[1]
        ActionChains(self.driver).move_to_element(entry).perform()
        self.driver.execute_script("arguments[0].click()",
                                   entry.find_element("xpath", ".//*[@data-testid='history-rerun']"))
        wait_for(lambda: len(self.history_entries()) == count + 1, what="the re-run's entry")
        entry = self.history_entries()[0]
        self.driver.execute_script("arguments[0].click()",
                                   entry.find_element("xpath", ".//*[@data-testid='history-open']"))
        wait_for(lambda: any("Query from History" in (t.get_attribute("textContent") or "")
                             for t in self.els(self.tid("workspace-tab"))), what="the tab from History")


class SqliteSavedQueries(HistoryAndSavedQueries):
    """The sample database; the tests run in name order and share one program."""

    def setUp(self):
        if not getattr(type(self), "connection", None):
            path = self.call("connections_ensure_sample_db")
            type(self).connection = self.create_connection(
                "Sample bookshop", "sqlite", {"type": "sqlite", "filePath": path, "mode": "readwrite",
                                              "foreignKeys": True})
            self.open_workspace(self.connection)

    def tree(self):
        return self.call("queries_get_tree", {})

    def item(self, kind, name):
        return self.wait_visible(f"{self.tid('query-tree-item')}[@data-kind={lit(kind)}][@data-name={lit(name)}]",
                                 what=f"{kind} {name!r}")

    def query_named(self, name):
        return next(q for q in self.tree()["queries"] if q["name"] == name)

    def folder_named(self, name):
        return next(f for f in self.tree()["folders"] if f["name"] == name)

    def test_a_history(self):
        self.history_flow("SELECT 1 AS one", "SELECT * FROM no_such_table_here", "no_such_table")

    def test_b_save_into_a_folder_made_in_the_save_dialog(self):
        self.new_query_tab()
        self.type_query("SELECT 42 AS answer")
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys("s").key_up(Keys.CONTROL).perform()
        name = self.wait_visible(self.tid("save-query-name"), what="the Save dialog")
        name.send_keys(Keys.CONTROL, "a")
        name.send_keys("Answer")
        self.driver.execute_script(
            "const s = arguments[0]; s.value = '__create__'; s.dispatchEvent(new Event('change', {bubbles: true}));",
            self.wait_visible(self.tid("save-query-folder")))
        self.wait_visible(self.tid("create-folder-name")).send_keys("Reports")
        self.click(self.tid("create-folder-submit"), what="Create Folder")
        self.wait_gone(self.tid("create-folder-dialog"))
        self.click(self.tid("save-query-submit"), what="Save Query")
        self.wait_gone(self.tid("save-query-dialog"))
        wait_for(lambda: any(q["name"] == "Answer" for q in self.tree()["queries"]), what="the saved query")
        self.assertEqual(self.query_named("Answer")["folderId"], self.folder_named("Reports")["id"])
        self.assertEqual(self.query_named("Answer")["query"], "SELECT 42 AS answer")

    def test_c_search_drag_rename(self):
        reports = self.folder_named("Reports")["id"]
        other = self.call("queries_folders_create", {"data": {"name": "Other"}})["id"]
        for name in ("Alpha", "Beta"):
            self.call("queries_create", {"data": {"name": name, "query": f"SELECT '{name}'", "folderId": other}})
        self.show_queries()
        self.click(self.tid("query-manager-refresh"))
        for folder in ("Reports", "Other"):
            self.item("folder", folder).click()
        # Search: a match whose folder is filtered out shows at the root.
        search = self.wait_visible(self.tid("query-manager-search"))
        search.send_keys("alpha")
        wait_for(lambda: [e.get_attribute("data-name") for e in self.els(self.tid("query-tree-item"))] == ["Alpha"],
                 what="only Alpha")
        self.assertFalse(self.visible(self.tid("query-tree-no-match")))
        search.send_keys("zz")  # "alphazz" matches nothing: the pane says so instead of staying empty
        self.assertEqual(self.wait_visible(self.tid("query-tree-no-match")).text, "No queries match")
        self.assertEqual(self.els(self.tid("query-tree-item")), [])
        search.send_keys(Keys.CONTROL, "a")
        search.send_keys(Keys.BACKSPACE)
        self.wait_gone(self.tid("query-tree-no-match"))

        # Into another folder, then above and below another query, then to the root.
        self.driver.execute_script(DRAG_SCRIPT, self.item("query", "Answer"), self.item("folder", "Other"), "inside")
        wait_for(lambda: self.query_named("Answer").get("folderId") == other, what="Answer in Other")
        self.driver.execute_script(DRAG_SCRIPT, self.item("query", "Answer"), self.item("query", "Alpha"), "above")
        wait_for(lambda: self.query_named("Answer").get("position", 99) < self.query_named("Alpha").get("position", 99),
                 what="Answer above Alpha")
        self.driver.execute_script(DRAG_SCRIPT, self.item("query", "Answer"), self.item("query", "Beta"), "below")
        wait_for(lambda: self.query_named("Answer").get("position", 0) > self.query_named("Beta").get("position", 0),
                 what="Answer below Beta")
        for q in self.tree()["queries"]:
            if "position" in q:
                self.assertIsInstance(q["position"], int)
        source = self.item("query", "Answer")
        self.driver.execute_script(ROOT_DROP_SCRIPT, source)
        zone = self.wait_visible(self.tid("query-tree-root-drop"))
        self.assertEqual(zone.text, "Drop query here to remove from folder")
        self.driver.execute_script(FINISH_ROOT_DROP_SCRIPT, source, zone)
        wait_for(lambda: "folderId" not in self.query_named("Answer"), what="Answer at the root")

        # Inline rename.
        self.right_click(self.item("query", "Beta"))
        self.menu_item("Rename")
        field = self.wait_visible(self.tid("query-manager-rename"))
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("Beta renamed", Keys.ENTER)
        wait_for(lambda: any(q["name"] == "Beta renamed" for q in self.tree()["queries"]), what="the new name")
        self.assertEqual(reports, self.folder_named("Reports")["id"])

    def test_d_delete_a_folder_with_everything_below(self):
        top = self.call("queries_folders_create", {"data": {"name": "Doomed"}})["id"]
        sub = self.call("queries_folders_create", {"data": {"name": "Doomed child", "parentId": top}})["id"]
        self.call("queries_create", {"data": {"name": "in top", "query": "SELECT 1", "folderId": top}})
        self.call("queries_create", {"data": {"name": "in child", "query": "SELECT 2", "folderId": sub}})
        self.click(self.tid("query-manager-refresh"))
        self.right_click(self.item("folder", "Doomed"))
        self.menu_item("Delete")
        dialog = self.wait_visible("//*[@role='dialog' or @role='alertdialog'][.//*[normalize-space()='Delete Folder']]")
        self.assertIn("Are you sure you want to delete Doomed? All subfolders and queries inside will be "
                      "permanently removed.", " ".join(dialog.text.split()))
        self.click("//*[@role='dialog' or @role='alertdialog']//button[normalize-space()='Delete']", what="Delete")
        wait_for(lambda: not any(f["name"].startswith("Doomed") for f in self.tree()["folders"]), what="gone")
        names = [q["name"] for q in self.tree()["queries"]]
        self.assertNotIn("in top", names)
        self.assertNotIn("in child", names)

    def test_e_everything_is_there_after_a_restart(self):
        before_tree = self.tree()
        before_history = self.call("history_list", {"connectionId": self.connection["id"], "limit": 1000})
        cls = type(self)
        cls.driver.quit()
        wait_for(lambda: not window_test.program_pids(cls.data_home), what="the program to end")
        options = Options()
        options.binary_location = window_test.ARGS.binary
        options.add_argument("--automation")
        for legacy in ("platform", "version"):
            options._caps.pop(legacy, None)
        options.set_capability("browserName", "korvanest")
        cls.driver = webdriver.WebKitGTK(executable_path=window_test.DRIVER, options=options)
        cls.driver.set_script_timeout(60)
        wait_for(cls.bridge_ready, what="the page's bridge after the restart")
        self.assertEqual(self.tree(), before_tree)
        self.assertEqual(self.call("history_list", {"connectionId": self.connection["id"], "limit": 1000}),
                         before_history)


class PostgresSavedQueries(HistoryAndSavedQueries):
    def setUp(self):
        if not getattr(type(self), "connection", None):
            psql("CREATE TABLE IF NOT EXISTS history_probe (id uuid PRIMARY KEY, note text)")
            type(self).connection = self.create_connection("PG history", "postgresql", postgres_config())
            self.open_workspace(self.connection)

    def test_history(self):
        self.history_flow("SELECT gen_random_uuid() AS id, 1.5::numeric AS n",
                          "SELECT * FROM missing_relation_xyz", "missing_relation")


if __name__ == "__main__":
    workspace_driver.run_main()
