"""A MongoDB connection made in the connection editor from a connection string
and used in the workspace, on the real program in the real window under Xvfb,
against the test peer (tests/integration/mongodb/peer) started here.

  KORVANEST_MONGO_PEER=<mongo_peer> xvfb-run -a -s "-screen 0 1280x1024x24" \\
      /usr/bin/python3 mongodb_test.py --binary <korvanest>

The documents are put in and read back with pymongo, a client that shares no
code with the program; the peer's record shows what the program sent.
"""

import datetime
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "frontend"))
sys.path.insert(0, os.path.join(HERE, "..", "workspace"))

import app_driver  # noqa: E402
import page_driver  # noqa: E402
import workspace_driver  # noqa: E402
from app_driver import AppSession, wait_for, xpath_literal  # noqa: E402

import pymongo  # noqa: E402
from bson import Decimal128, Int64, ObjectId  # noqa: E402

WS = workspace_driver.WorkspaceSession

OPEN_ID = ObjectId("65a1b2c3d4e5f60718293a4b")
LATER_ID = ObjectId("65a1b2c3d4e5f60718293a4c")
WHEN = datetime.datetime(2024, 1, 12, 8, 30, 0, 123000, tzinfo=datetime.timezone.utc)


class Peer:
    """The stand-in server as a program of its own, on a free port."""

    def __init__(self):
        program = os.environ.get("KORVANEST_MONGO_PEER")
        if not program:
            raise AssertionError("KORVANEST_MONGO_PEER names no mongo_peer program")
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.uri = "mongodb://127.0.0.1:%d/shop" % self.port
        self.client = pymongo.MongoClient("127.0.0.1", self.port, serverSelectionTimeoutMS=5000)

    def commands(self):
        """What the peer received so far, pymongo's own commands left out."""
        return [c for c in self.client.admin.command("peerCommands")["commands"]
                if next(iter(c)) not in ("peerCommands", "endSessions")]

    def stop(self):
        self.client.close()
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class MongoEditorTest(AppSession):
    """One program and one peer; the steps run in name order and share the connection."""

    click = WS.click
    tid = WS.tid
    new_query_tab = WS.new_query_tab
    type_query = WS.type_query
    run_query = WS.run_query
    grid = WS.grid
    grid_row_count = WS.grid_row_count
    wait_rows = WS.wait_rows
    cell_xpath = WS.cell_xpath
    cell = WS.cell
    cell_text = WS.cell_text
    open_table = WS.open_table
    open_cell_editor = WS.open_cell_editor
    edit_cell = WS.edit_cell
    wait_cell = WS.wait_cell
    double_click = WS.double_click
    pending_count = WS.pending_count
    commit = WS.commit
    ACTIVE_QUERY = WS.ACTIVE_QUERY

    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()
        shop = cls.peer.client.shop
        shop.orders.insert_many([
            {"_id": OPEN_ID, "status": "open", "ts": WHEN, "total": Decimal128("12.50"),
             "units": Int64(9007199254740993), "note": "two\nlines"},
            {"_id": LATER_ID, "status": "open", "ts": WHEN + datetime.timedelta(days=1),
             "total": Decimal128("0.10"), "units": Int64(1), "note": "later"},
            {"_id": ObjectId("65a1b2c3d4e5f60718293a4d"), "status": "done", "ts": WHEN, "total": Decimal128("1"),
             "units": Int64(2), "note": "closed"},
        ])
        cls.peer.client.archive.old.insert_one({"_id": 1})
        try:
            super().setUpClass()
        except Exception:
            cls.peer.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.peer.stop()

    def header_fields(self, within):
        return [e.get_attribute("data-field") for e in self.els(self.tid("grid-header-cell", self.grid(within)))]

    def test_a_a_connection_string_made_in_the_editor_tests_saves_and_connects(self):
        self.open_new_connection_editor()
        self.pick_engine("MongoDB")
        self.type_into("conn-name", "Peer Mongo")
        self.type_into("conn-string", self.peer.uri)
        self.editor_button("Test connection")
        result = self.wait_visible("//*[@data-testid='test-result']", what="the test's result", timeout=60)
        self.assertEqual(result.get_attribute("data-success"), "true", result.text)
        self.editor_button("Save & Connect")
        record = wait_for(lambda: self.connection_named("Peer Mongo"), what="the saved connection")
        type(self).connection = record
        picker = self.wait_visible("//*[@data-testid='database-select']", what="the database picker", timeout=60)
        wait_for(lambda: picker.get_attribute("value") == "shop", what="shop in the picker")
        options = [o.get_attribute("value") for o in picker.find_elements("xpath", ".//option")]
        self.assertIn("archive", options)
        self.assertIn("shop", options)
        wait_for(lambda: "orders" in [e.get_attribute("data-table") for e in self.els(self.tid("table-list-item"))],
                 what="the orders collection in the list")

    def test_b_a_find_shows_its_documents_exactly_and_is_paged(self):
        self.new_query_tab()
        self.type_query("db.orders.find({status: 'open'}).sort({ts: -1})")
        self.run_query()
        self.wait_rows(self.ACTIVE_QUERY, 2)
        fields = self.header_fields(self.ACTIVE_QUERY)
        self.assertEqual(fields[0], "_id", fields)
        # Newest first; ObjectId, Decimal128, a 64-bit integer past 2^53 and a date as the server holds them.
        self.assertEqual(self.cell_text(self.ACTIVE_QUERY, 1, "_id"), str(OPEN_ID))
        self.assertEqual(self.cell_text(self.ACTIVE_QUERY, 1, "total"), "12.50")
        self.assertEqual(self.cell_text(self.ACTIVE_QUERY, 0, "total"), "0.10")
        self.assertEqual(self.cell_text(self.ACTIVE_QUERY, 1, "units"), "9007199254740993")
        millis = str(int(WHEN.timestamp() * 1000))
        self.assertIn(self.cell_text(self.ACTIVE_QUERY, 1, "ts"), (millis, "2024-01-12T08:30:00.123Z"))
        finds = [c for c in self.peer.commands() if next(iter(c)) == "find" and c.get("filter") == {"status": "open"}]
        self.assertTrue(finds, "no find of the open orders was sent")
        paged = finds[-1]
        self.assertEqual(paged["sort"], {"ts": -1})
        self.assertIsInstance(paged["limit"], Int64)
        self.assertIsInstance(paged.get("skip", Int64(0)), Int64)

    def test_c_show_collections_and_a_bad_statement(self):
        self.new_query_tab()
        self.type_query("show collections")
        self.run_query()
        self.wait_rows(self.ACTIVE_QUERY, 1)
        self.assertEqual(self.cell_text(self.ACTIVE_QUERY, 0, "collection"), "orders")
        self.type_query("db.orders.find() db.orders.find()")
        self.run_query()
        error = self.wait_visible(self.ACTIVE_QUERY + "//*[@data-testid='query-error']", what="the syntax error")
        # The six lines of the syntax error, as the provider wrote them.
        self.assertTrue(error.text.endswith(
            "Invalid MongoDB query:  --> 1:18\n"
            "  |\n"
            "1 | db.orders.find() db.orders.find()\n"
            "  |                  ^---\n"
            "  |\n"
            "  = expected EOI"), error.text)

    def test_d_a_cell_edited_in_the_collection_commits_one_update_by_id(self):
        view = self.open_table("orders")
        self.wait_rows(view, 3, timeout=60)
        self.assertEqual(self.header_fields(view)[0], "_id")
        row = next(r for r in range(3) if self.cell_text(view, r, "_id") == str(LATER_ID))
        before = len(self.peer.commands())
        self.edit_cell(view, row, "note", "edited in the grid")
        wait_for(lambda: self.pending_count(view) is not None, what="the pending edit")
        self.commit(view)
        wait_for(lambda: self.peer.client.shop.orders.find_one({"_id": LATER_ID})["note"] == "edited in the grid",
                 what="the edit stored")
        updates = [c for c in self.peer.commands()[before:] if next(iter(c)) == "update"]
        self.assertEqual(len(updates), 1, updates)
        statement = updates[0]["updates"][0]
        self.assertEqual(statement["q"], {"_id": LATER_ID})
        self.assertEqual(statement["u"], {"$set": {"note": "edited in the grid"}})
        self.assertFalse(statement.get("multi", False))
        # The other documents are unchanged.
        self.assertEqual(self.peer.client.shop.orders.find_one({"_id": OPEN_ID})["note"], "two\nlines")


if __name__ == "__main__":
    args, rest = page_driver.parse_args("/tmp/korvanest-e2e-mongodb")
    app_driver.ARGS = args
    workspace_driver.ARGS = args
    page_driver.run_tests(rest)
