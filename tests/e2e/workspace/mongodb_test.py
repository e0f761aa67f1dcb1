"""A MongoDB connection in the workspace, on the real program in the real
window under Xvfb, against the wire-protocol stand-in of
tests/integration/mongodb/peer (MongoDB itself cannot run here):
a collection's documents page in the table view, and a find() typed with
the editor's completion runs.

  KORVANEST_MONGO_PEER=<build>/tests/integration/mongodb/mongo_peer \\
  xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 mongodb_test.py --binary <korvanest>
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pymongo  # noqa: E402
import workspace_driver  # noqa: E402
from workspace_driver import wait_for  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

OPTION = "//*[contains(@class,'cm-tooltip-autocomplete')]//li"


class MongoWorkspaceTest(workspace_driver.WorkspaceSession):
    @classmethod
    def setUpClass(cls):
        program = os.environ.get("KORVANEST_MONGO_PEER")
        if not program:
            raise AssertionError("KORVANEST_MONGO_PEER names no stand-in server")
        cls.peer = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.port = int(cls.peer.stdout.readline())
        client = pymongo.MongoClient("127.0.0.1", cls.port, serverSelectionTimeoutMS=5000)
        client.shop.books.insert_many([{"title": f"Book {i}", "pages": 100 + i, "tags": ["a", "b"]} for i in range(30)])
        # A nested key only some documents have: no column of the page names it.
        client.shop.journals.insert_many([{"title": f"Journal {i}", **({"meta": {"issn": f"0000-{i}"}} if i < 2 else {})}
                                          for i in range(5)])
        super().setUpClass()
        config = {"type": "mongodb", "host": "127.0.0.1", "port": cls.port, "database": "shop", "options": {},
                  "ssl": {"mode": "disable"}}
        answer = cls.invoke(cls, "connections_create", {"data": {"name": "Mongo shop", "type": "mongodb", "config": config, "tags": []}})
        assert answer["ok"], answer["value"]
        cls.connection = answer["value"]

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.peer.stdin.close()
            cls.peer.wait(timeout=10)

    def test_a_a_collection_pages_its_documents_in_the_table_view(self):
        self.open_workspace(self.connection)
        self.assertIn("books", self.table_names())
        view = self.open_table("books")
        self.wait_rows(view, 30)

    def set_field(self, xpath, text):
        """Sets a field's text as typing would end (typing can drop Shift on a busy machine)."""
        field = self.wait_visible(xpath)
        self.driver.execute_script(
            "arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input', {bubbles: true}))",
            field, text)
        wait_for(lambda: field.get_attribute("value") == text, what=f"the field to hold {text!r}")
        return field

    def test_c_a_nested_key_typed_by_the_user_filters_documents(self):
        from selenium.webdriver.support.select import Select
        view = self.open_table("journals")
        self.wait_rows(view, 5)
        self.click(self.tid("table-filter-toggle", view), what="Filter")
        # "has field" takes a free-text key in place of the column picker.
        Select(self.wait_visible(self.tid("filter-operator", view))).select_by_value("exists")
        self.set_field(self.tid("filter-key", view), "meta.issn")
        self.click(self.tid("filter-apply", view), what="Apply")
        self.wait_rows(view, 2)
        Select(self.wait_visible(self.tid("filter-operator", view))).select_by_value("not exists")
        self.click(self.tid("filter-apply", view), what="Apply")
        self.wait_rows(view, 3)

        # "Custom key…" in the picker of a value operator; a "$" key is refused.
        Select(self.wait_visible(self.tid("filter-operator", view))).select_by_value("=")
        Select(self.wait_visible(self.tid("filter-column", view))).select_by_visible_text("Custom key…")
        self.set_field(self.tid("filter-custom-key"), "$where")
        self.assertFalse(self.wait_visible(self.tid("filter-custom-key-use")).is_enabled())
        self.set_field(self.tid("filter-custom-key"), "meta.issn")
        self.click(self.tid("filter-custom-key-use"), what="Use key")
        self.wait_gone(self.tid("filter-custom-key"), what="the dialog to close")
        wait_for(lambda: self.wait_visible(self.tid("filter-column", view)).get_attribute("value") == "meta.issn",
                 what="the picker to show the typed key")
        self.set_field(self.tid("filter-value", view), "0000-1")
        self.click(self.tid("filter-apply", view), what="Apply")
        self.wait_rows(view, 1)
        self.assertEqual(self.cell_text(view, 0, "title"), "Journal 1")

    def pick_option(self, xpath, what):
        # Clicks the offered option itself rather than pressing Enter: on a
        # busy machine the list can still be refreshing when it first shows,
        # and Enter takes whichever option is selected at that moment.
        def click():
            self.driver.find_element(By.XPATH, xpath).click()
            return True
        wait_for(click, what=what)

    def editor_text(self, editor):
        return editor.text.replace("\u00a0", " ")

    def test_b_find_typed_with_completion_runs(self):
        self.new_query_tab()
        editor = self.wait_visible(self.ACTIVE_QUERY + "//*[@data-testid='query-editor-input']", what="the editor")
        editor.click()
        editor.send_keys("db.bo")
        self.pick_option(f"{OPTION}[.//*[normalize-space()='books'] or normalize-space()='books']", what="books offered")
        wait_for(lambda: "db.books" in self.editor_text(editor), what="the collection completed")
        editor.send_keys(".fi")
        self.pick_option(f"{OPTION}[contains(normalize-space(), 'find()')]", what="find() offered")
        try:
            wait_for(lambda: "db.books.find()" in self.editor_text(editor), what="the completed statement")
        except AssertionError as error:
            raise AssertionError(f"{error}; the editor holds {self.editor_text(editor)!r}") from None
        self.run_query()
        self.wait_rows(self.ACTIVE_QUERY, 30)

if __name__ == "__main__":
    workspace_driver.run_main()
