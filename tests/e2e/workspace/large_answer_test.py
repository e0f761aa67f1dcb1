"""Large query answers through the real window: pieces, the held road and the reply road.

An answer of 1 MiB and more is written into a sealed memory file that the program's
extension in the web view's process hands to the page's bridge; a PostgreSQL read's
rows go there in pieces of about 1 MiB while the server still sends them, and its
answer then only counts them. Smaller answers, and every answer of a window without a
working extension, come back as the call's reply. All must give the page exactly the
same value. Checked here:
- a large PostgreSQL answer of awkward texts (quotes, backslashes, line breaks,
  U+2028/U+2029, a character beyond U+FFFF, controls, "</script>") arrives whole and
  in order in pieces, equal to what Python computes for the same rows and to the same
  rows fetched in pages small enough for the reply road;
- a read that fails after its first pieces went answers with the server's error, and
  a read cancelled while its pieces go answers cancelled; the next large answer
  arrives whole;
- SQLite texts holding NUL arrive with it;
- a reload while a large answer is on its way: the new page is not handed it, and the
  next large answer arrives whole;
- a window whose executable has no extension folder beside it, and one whose folder
  holds a library that cannot load, answer the same large query with the same value
  through the reply road.

Run under Xvfb with the servers of scripts/test-servers.sh (KORVANEST_TEST_ENV):
  xvfb-run -a /usr/bin/python3 large_answer_test.py --binary <korvanest> [--artifacts <dir>]
"""

import hashlib
import os
import shutil
import sqlite3
import tempfile
import time
import uuid

import workspace_driver
from workspace_driver import WorkspaceSession, postgres_config, wait_for

ROWS = 30_000
# Pages of the reply road stay well below the held road's 1 MiB.
PAGE = 2_000

AWKWARD = (
    "select g, "
    "'q''\"\\' || g || E'\\\\\\n\\r\\t' || chr(8232) || chr(8233) || chr(128512) || chr(233) || chr(1) "
    "|| '</script>' || repeat('x', g % 7) as t, "
    "g::bigint * 1000003 as b, md5(g::text)::uuid as u, "
    "jsonb_build_object('k', g, 's', 'é\"\\') as j, g % 3 = 0 as e "
    "from generate_series(1, {n}) g order by g{tail}"
)

EXECUTE = """
const [connectionId, query, done] = arguments;
const k = window.__KORVANEST__;
k.invoke('db_queries_execute', { connectionId, query,
    options: { autoLimit: { mode: 'disabled' }, saveToHistory: false, userAuthored: false } }).then(
  (value) => done({ ok: true, value, held: window.__KORVANEST_IPC__.heldAnswers(),
                    pieces: window.__KORVANEST_IPC__.pieceAnswers() }),
  (error) => done({ ok: false, value: error }));
"""

HELD = "return window.__KORVANEST_IPC__.heldAnswers();"
PIECES = "return window.__KORVANEST_IPC__.pieceAnswers();"


def awkward_row(g):
    text = ("q'\"\\" + str(g) + "\\\n\r\t\u2028\u2029\U0001F600\u00e9\u0001</script>" + "x" * (g % 7))
    digest = hashlib.md5(str(g).encode()).hexdigest()
    return [g, text, g * 1000003, str(uuid.UUID(digest)), {"k": g, "s": "é\"\\"}, g % 3 == 0]


class LargeAnswerSession(WorkspaceSession):
    """Helpers shared by the windows with and without the extension."""

    connection = None

    def connect_postgres(self):
        if type(self).connection is None:
            type(self).connection = self.create_connection("Large PG", "postgresql", postgres_config())
        self.call("connections_connect", {"id": self.connection["id"]})

    def execute(self, query, connection=None):
        answer = self.driver.execute_async_script(EXECUTE, (connection or self.connection)["id"], query)
        self.assertTrue(answer["ok"], answer["value"])
        return answer

    def awkward(self, n=ROWS, tail=""):
        return self.execute(AWKWARD.format(n=n, tail=tail))

    def assert_same_rows(self, rows, expected):
        # Row by row: a diff of two long lists would take minutes to print.
        self.assertEqual(len(rows), len(expected))
        for i, (row, wanted) in enumerate(zip(rows, expected)):
            if row != wanted:
                self.assertEqual(row, wanted, f"row {i + 1}")

    def assert_awkward_rows(self, rows, n=ROWS):
        self.assert_same_rows(rows, [awkward_row(g) for g in range(1, n + 1)])


class HeldAnswerTest(LargeAnswerSession):
    """The window as built: the extension beside the executable takes large answers."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.driver.set_script_timeout(300)

    def setUp(self):
        self.connect_postgres()

    def test_a_large_answer_arrives_whole_in_order_and_equal_to_the_reply_road(self):
        before = self.driver.execute_script(HELD)
        pieces_before = self.driver.execute_script(PIECES)
        answer = self.awkward()
        self.assertEqual(answer["pieces"], pieces_before + 1, "the large answer's rows did not go in pieces")
        self.assertEqual(answer["held"], before, "a counted answer took the held road")
        value = answer["value"]
        self.assert_awkward_rows(value["rows"])
        # The keys count on: the page writes them from the first and the count.
        self.assertEqual(value["rowKeys"], [str(i) for i in range(ROWS)])

        # The same rows in pages small enough for the reply road.
        paged = []
        for offset in range(0, ROWS, PAGE):
            page = self.awkward(tail=f" limit {PAGE} offset {offset}")
            self.assertEqual((page["held"], page["pieces"]), (before, pieces_before + 1),
                             "a small page took the held road or pieces")
            paged.append(page["value"])
        self.assert_same_rows([row for page in paged for row in page["rows"]], value["rows"])
        self.assertEqual([key for page in paged for key in page["rowKeys"]][:PAGE], value["rowKeys"][:PAGE])
        first = paged[0]
        self.assertEqual(list(first.keys()), list(value.keys()))
        for key in value:
            if key not in ("rows", "rowKeys", "totalRows", "rowsInPage", "pageSize", "executionTime"):
                self.assertEqual(first[key], value[key], key)

    def test_a_read_failing_after_its_first_pieces_answers_with_the_error(self):
        pieces_before = self.driver.execute_script(PIECES)
        # Some 3 MiB of rows go before the server reaches the failing one.
        failing = AWKWARD.format(n=ROWS, tail="").replace(
            "g % 3 = 0 as e", "g % 3 = 0 as e, case when g > 20000 then 1 / (g - g) else g end as f")
        answer = self.driver.execute_async_script(EXECUTE, self.connection["id"], failing)
        self.assertFalse(answer["ok"])
        self.assertIn("division by zero", str(answer["value"]))
        self.assertEqual(self.driver.execute_script(PIECES), pieces_before)
        answer = self.awkward()
        self.assertEqual(answer["pieces"], pieces_before + 1)
        self.assert_awkward_rows(answer["value"]["rows"])

    def test_a_cancel_while_pieces_go_answers_cancelled_and_the_next_answer_is_whole(self):
        # Rows keep coming from the abandoned read after the cancel's answer: the bridge takes none of them.
        self.driver.execute_script("""
            const [connectionId, query] = arguments;
            window.__cancelled = null;
            window.__KORVANEST__.invoke('db_queries_execute', { connectionId, query, options: { queryId: 'cancel-pieces',
                autoLimit: { mode: 'disabled' }, saveToHistory: false, userAuthored: false } }).then(
              (value) => { window.__cancelled = { ok: true }; },
              (error) => { window.__cancelled = { ok: false, error }; });
        """, self.connection["id"], AWKWARD.format(n=3_000_000, tail=""))
        wait_for(lambda: workspace_driver.psql(
            "select count(*) from pg_stat_activity where query like 'select g, ''q''%' and state = 'active'",
            single=True) != "0", what="the read to run")
        time.sleep(0.5)
        self.call("db_queries_cancel", {"queryId": "cancel-pieces"})
        wait_for(lambda: self.driver.execute_script("return window.__cancelled;"), what="the cancelled call's answer")
        cancelled = self.driver.execute_script("return window.__cancelled;")
        self.assertFalse(cancelled["ok"])
        self.assertEqual(cancelled["error"]["code"], "QUERY_002")
        pieces_before = self.driver.execute_script(PIECES)
        answer = self.awkward()
        self.assertEqual(answer["pieces"], pieces_before + 1)
        self.assert_awkward_rows(answer["value"]["rows"])

    def test_sqlite_texts_holding_nul_arrive_with_it(self):
        folder = tempfile.mkdtemp(prefix="korvanest-large-answer-")
        path = os.path.join(folder, "nul.db")
        n = 12_000
        with sqlite3.connect(path) as db:
            db.execute("create table t (id integer primary key, v text)")
            db.executemany("insert into t values (?, ?)",
                           ((i, f"a\x00b{i}\x00" + "\u2028" * (i % 3) + "é" * 40) for i in range(1, n + 1)))
        connection = self.create_connection("NUL", "sqlite", {"type": "sqlite", "filePath": path, "mode": "readwrite"})
        self.call("connections_connect", {"id": connection["id"]})
        before = self.driver.execute_script(HELD)
        answer = self.execute("select id, v from t order by id", connection)
        self.assertEqual(answer["held"], before + 1)
        rows = answer["value"]["rows"]
        self.assert_same_rows([row[1] for row in rows],
                              [f"a\x00b{i}\x00" + "\u2028" * (i % 3) + "é" * 40 for i in range(1, n + 1)])
        # The whole rows, ids as SQLite's provider writes them, as the reply road gives them.
        paged = [row for offset in range(0, n, PAGE)
                 for row in self.execute(f"select id, v from t order by id limit {PAGE} offset {offset}",
                                         connection)["value"]["rows"]]
        self.assert_same_rows(rows, paged)
        shutil.rmtree(folder, ignore_errors=True)

    def test_a_reload_during_a_large_answer_hands_the_new_page_nothing(self):
        # The answer leaves the server a second after the call, when the page has reloaded.
        slow = "/* reload probe */ " + AWKWARD.format(n=ROWS, tail="").replace(
            "from generate_series", "from pg_sleep(1), generate_series")
        self.driver.execute_script("""
            const [connectionId, query] = arguments;
            window.__KORVANEST__.invoke('db_queries_execute', { connectionId, query,
                options: { autoLimit: { mode: 'disabled' }, saveToHistory: false, userAuthored: false } });
        """, self.connection["id"], slow)
        self.driver.execute_script("location.reload()")
        wait_for(self.bridge_ready, what="the page after the reload")
        self.wait_for_home()
        wait_for(lambda: workspace_driver.psql(
            "select count(*) from pg_stat_activity where query like '/* reload probe */%' and state = 'active'",
            single=True) == "0", what="the old page's query to end", timeout=120)
        # The next large answer is the first this page takes, whole.
        self.assertEqual(self.driver.execute_script(PIECES), 0)
        answer = self.awkward()
        self.assertEqual(answer["pieces"], 1)
        self.assert_awkward_rows(answer["value"]["rows"])

    def test_the_bridge_holds_nothing_for_another_document(self):
        refused = self.driver.execute_async_script("""
            const [connectionId, done] = arguments;
            const waiting = window.__KORVANEST__.invoke('db_queries_execute', { connectionId,
                query: 'select pg_sleep(0.5)', options: { saveToHistory: false, userAuthored: false } });
            let taken = 0;
            for (let call = 0; call < 10000; call++) {
              if (window.__KORVANEST_IPC__.hold('another document', call, { ok: true, value: 1 })) taken++;
              if (window.__KORVANEST_IPC__.piece('another document', call, { ok: true, value: [[1]] })) taken++;
            }
            waiting.then(() => done(taken), (error) => done(String(error)));
        """, self.connection["id"])
        self.assertEqual(refused, 0)


class ReplyRoadWindow:
    """A window started from a link to the executable in a folder of its own, beside
    which `prepare` puts (or leaves out) an extension folder."""

    @classmethod
    def prepare(cls, folder):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="korvanest-reply-road-", dir=os.path.dirname(workspace_driver.ARGS.binary))
        binary = os.path.join(cls.folder, "korvanest")
        try:
            os.link(workspace_driver.ARGS.binary, binary)
        except OSError:
            shutil.copy2(workspace_driver.ARGS.binary, binary)
        shutil.copytree(os.path.join(os.path.dirname(workspace_driver.ARGS.binary), "resources"),
                        os.path.join(cls.folder, "resources"))
        cls.prepare(cls.folder)
        cls.built_binary = workspace_driver.ARGS.binary
        workspace_driver.ARGS.binary = binary
        try:
            super().setUpClass()
        except BaseException:
            workspace_driver.ARGS.binary = cls.built_binary
            shutil.rmtree(cls.folder, ignore_errors=True)
            raise
        cls.driver.set_script_timeout(300)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            workspace_driver.ARGS.binary = cls.built_binary
            shutil.rmtree(cls.folder, ignore_errors=True)

    def test_a_large_answer_takes_the_reply_road_with_the_same_value(self):
        self.connect_postgres()
        answer = self.awkward()
        self.assertEqual(answer["held"], 0)
        self.assertEqual(answer["pieces"], 0)
        self.assert_awkward_rows(answer["value"]["rows"])
        self.assertEqual(len(answer["value"]["rowKeys"]), ROWS)


class AbsentExtensionTest(ReplyRoadWindow, LargeAnswerSession):
    @classmethod
    def prepare(cls, folder):
        pass


class BrokenExtensionTest(ReplyRoadWindow, LargeAnswerSession):
    @classmethod
    def prepare(cls, folder):
        extensions = os.path.join(folder, "web-extension")
        os.makedirs(extensions)
        with open(os.path.join(extensions, "korvanest-held-answer.so"), "wb") as f:
            f.write(b"not a library")


if __name__ == "__main__":
    workspace_driver.run_main()
