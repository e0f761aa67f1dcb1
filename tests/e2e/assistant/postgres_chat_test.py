"""The assistant on a real PostgreSQL connection, in the real window, against
the fake model server: one connection, two databases (names with a space and
a dot). A question in A while the model calls list_tables and
execute_statement twice; the tool lines show what ran in A, and a write
dressed as a read (nextval) shows "refused" with the sequence unmoved.
Switching to B gives a fresh chat whose tools answer from B (A's table is
not there); back in A, A's conversation returns. The answer's code boxes: Run of a read statement
runs it at once; Run of a write asks first and shows it, Cancel runs
nothing, and only the confirmation runs it. A select of a view whose
aggregate deletes rows asks too, and the question says why.
"""

import json
import os
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "workspace"))
sys.path.insert(0, HERE)

import workspace_driver  # noqa: E402
from workspace_driver import lit, pg_server, postgres_config, psql, wait_for  # noqa: E402
from assistant_test import Fake  # noqa: E402
from chat_test import DONE, finish, reply, text, tool  # noqa: E402

DB_A = "kv assist.a"
DB_B = "kv assist.b"
READ = "SELECT count(*) AS n FROM alpha_items;"
WRITE = "DELETE FROM alpha_items WHERE id = 3;"
# Writes that read like a select: a quoted built-in and a user function that deletes.
HIDDEN_WRITE = 'SELECT "setval"(\'alpha_seq\', 1000), tidy_items();'
# A write no name shows: the view's aggregate has a state function that deletes.
VIEW_WRITE = "SELECT n FROM culled;"
ANSWER_A = ("Two statements:\n\n```sql\n" + READ + "\n```\n\nand, to remove the third item:\n\n```sql\n" + WRITE +
            "\n```\n\nor tidy up:\n\n```sql\n" + HIDDEN_WRITE + "\n```\n\nor count:\n\n```sql\n" + VIEW_WRITE +
            "\n```\n")
PROBE = "SELECT id, label FROM alpha_items ORDER BY id"
# A write dressed as a read: nextval moves the sequence whatever the transaction.
DISGUISED = "SELECT nextval('alpha_seq') AS n, label FROM alpha_items"


def psql_in(database, sql, *, single=False):
    """psql on one database of the test server; rows as lists of texts."""
    server = pg_server()
    binary = next((p for p in workspace_driver.PSQL_CANDIDATES if os.path.exists(p)), "psql")
    env = dict(os.environ, PGPASSWORD=server["password"])
    out = subprocess.run(
        [binary, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-F", "\x1f",
         "-h", server["host"], "-p", str(server["port"]), "-U", server["user"], "-d", database, "-c", sql],
        env=env, check=True, capture_output=True, text=True).stdout
    rows = [line.split("\x1f") for line in out.split("\n") if line != ""]
    return (rows[0][0] if rows else None) if single else rows


def drop_databases():
    for name in (DB_A, DB_B):
        psql(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


def tool_results(requests):
    """The tool messages the model was sent in its last request, by call id."""
    body = json.loads(requests[-1]["body"] or "{}")
    return {m.get("tool_call_id"): m.get("content") or "" for m in body.get("messages", []) if m.get("role") == "tool"}


def listed_tables(results):
    listing = json.loads(results["list_tables-0"])
    return sorted(t["name"] for t in listing["tables"])


class AssistantPostgresTest(workspace_driver.WorkspaceSession):

    @classmethod
    def setUpClass(cls):
        drop_databases()
        psql(f'CREATE DATABASE "{DB_A}"')
        psql(f'CREATE DATABASE "{DB_B}"')
        psql_in(DB_A, "CREATE TABLE alpha_items (id int PRIMARY KEY, label text, price numeric(10,2));"
                      "INSERT INTO alpha_items VALUES (1, 'one', 1.10), (2, E'two\\nlines', 2.00), (3, 'three', NULL);"
                      "CREATE SEQUENCE alpha_seq;"
                      "CREATE FUNCTION tidy_items() RETURNS int LANGUAGE sql"
                      " AS 'DELETE FROM alpha_items WHERE id = 1; SELECT 0'")
        psql_in(DB_B, "CREATE TABLE beta_orders (id uuid PRIMARY KEY, note text);"
                      "CREATE TABLE beta_lines (order_id uuid, qty int);"
                      "INSERT INTO beta_orders VALUES ('7f1c7a5e-5c1d-4c8e-9f57-0d5a6d0b2a11', 'b')")
        cls.fake = Fake()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            try:
                cls.fake.stop()
            finally:
                drop_databases()

    def script(self, name, replies):
        body = json.dumps({"name": name, "sequence": replies}).encode()
        request = urllib.request.Request(self.fake.url + "/_script", data=body,
                                         headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request).read()

    def requests_for(self, model):
        return [r for r in self.fake.log() if r["path"].endswith("/chat/completions")
                and json.loads(r["body"] or "{}").get("model") == model]

    def ask(self, question):
        field = self.wait_visible(self.tid("assistant-input"), "the message field")
        field.clear()
        field.send_keys(question)
        self.click(self.tid("assistant-send"), "Send")

    def answers(self):
        return self.visible(self.tid("assistant-answer"))

    def tool_lines(self):
        return [e.text for e in self.visible(self.tid("assistant-tool-line"))]

    def wait_answer(self, count, lines):
        wait_for(lambda: len(self.answers()) == count and not self.visible(self.tid("assistant-streaming")),
                 what=f"answer {count}", timeout=60)
        last = f"({self.tid('assistant-answer')})[last()]"
        wait_for(lambda: len(self.visible(self.tid("assistant-tool-line", last))) == lines
                 and all(self.outcome_in_view(e) for e in self.visible(self.tid("assistant-tool-line", last))),
                 what=f"{lines} tool lines with their outcomes in view under answer {count}")
        return [e.text for e in self.visible(self.tid("assistant-tool-line", last))]

    def outcome_in_view(self, line):
        """The line's outcome is shown whole inside its line, however long the statement."""
        return self.driver.execute_script(
            "const o = arguments[0].querySelector('[data-testid=\"assistant-tool-outcome\"]');"
            "const s = arguments[0].querySelector('summary');"
            "if (!o || !o.textContent.trim()) return false;"
            "const a = o.getBoundingClientRect(), b = s.getBoundingClientRect();"
            "return a.width > 0 && a.left >= b.left - 0.5 && a.right <= b.right + 0.5;", line)

    def switch_database(self, name):
        from selenium.webdriver.support.select import Select
        Select(self.wait_visible(self.tid("database-select"), "the database select")).select_by_value(name)
        wait_for(lambda: self.wait_visible(self.tid("database-select")).get_attribute("value") == name,
                 what=f"the workspace on {name}")
        self.wait_visible(self.tid("table-list-item"), what=f"the tables of {name}")

    def tab_titles(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('[data-tab-id]')].map(e => e.textContent.trim())")

    def test_two_databases_and_the_run_confirmation(self):
        tools_then = lambda calls, answer: [  # noqa: E731
            reply([tool(i, f"{calls[i][0]}-{i}", calls[i][0], calls[i][1]) for i in range(len(calls))]
                  + [finish("tool_calls"), DONE]),
            reply([text(answer[i:i + 16]) for i in range(0, len(answer), 16)] + [finish("stop"), DONE]),
        ]
        self.script("pg-a", tools_then([("list_tables", {}), ("execute_statement", {"statement": PROBE}),
                                        ("execute_statement", {"statement": DISGUISED})], ANSWER_A))
        self.script("pg-b", tools_then([("list_tables", {}), ("execute_statement", {"statement": PROBE})],
                                       "B has no alpha_items."))
        self.call("assistant_provider_configs_create", {"data": {
            "provider_type": "custom", "display_name": "Fake LLM", "base_url": self.fake.url + "/v1",
            "default_model": "pg-a", "models": ["pg-a", "pg-b"]}})
        config = dict(postgres_config(), database=DB_A)
        connection = self.create_connection("PG assistant", "postgresql", config)
        self.open_workspace(connection)
        wait_for(lambda: self.wait_visible(self.tid("database-select")).get_attribute("value") == DB_A,
                 what="the workspace on A")

        self.click(self.tid("assistant-toggle"), "the assistant button")
        self.click(self.tid("assistant-disclaimer-dont-show"), "Don't show this again")
        self.click(self.tid("assistant-accept"), "Got it")
        self.wait_visible(self.tid("assistant-empty"), "the empty panel")
        from selenium.webdriver.support.select import Select
        picker = self.wait_visible(self.tid("assistant-provider-picker"), "the provider picker")
        wait_for(lambda: "Fake LLM" in picker.text, what="the configured provider in the picker")
        Select(picker).select_by_visible_text("Fake LLM")
        self.choose_model("pg-a")

        # A: the tools see A's one table and read its three rows; the disguised
        # write is refused and the sequence has not moved.
        self.ask("What is in alpha_items?")
        lines = self.wait_answer(1, 3)
        self.assertTrue(lines[0].startswith("list_tables"), lines)
        self.assertIn("1 table", lines[0])
        self.assertIn(PROBE, lines[1])
        self.assertIn("3 rows", lines[1])
        self.assertIn("nextval", lines[2])
        self.assertIn("refused", lines[2])
        self.assertEqual(psql_in(DB_A, "SELECT last_value || ' ' || is_called FROM alpha_seq", single=True),
                         "1 false")
        sent_a = tool_results(self.requests_for("pg-a"))
        self.assertEqual(listed_tables(sent_a), ["alpha_items"])
        rows = json.loads(sent_a["execute_statement-1"])["rows"]
        self.assertEqual(rows, [[1, "one"], [2, "two\nlines"], [3, "three"]])

        # B: a fresh chat, and the same statement fails there, as B has no such table.
        self.switch_database(DB_B)
        self.wait_visible(self.tid("assistant-empty"), "a fresh chat on B")
        self.choose_model("pg-b")
        self.ask("And here?")
        lines = self.wait_answer(1, 2)
        self.assertIn("2 tables", lines[0])
        self.assertIn("error", lines[1])
        sent_b = tool_results(self.requests_for("pg-b"))
        self.assertEqual(listed_tables(sent_b), ["beta_lines", "beta_orders"])
        self.assertIn("alpha_items", sent_b["execute_statement-1"])
        self.assertIn("does not exist", sent_b["execute_statement-1"])
        self.assertIn("B has no alpha_items.", self.answers()[0].text)

        # Back to A: A's conversation, with its tool lines from the stored answer.
        self.switch_database(DB_A)
        # The answers read once a try: the list can change between two reads.
        def a_back():
            answers = self.answers()
            return len(answers) == 1 and "Two statements" in answers[0].text
        wait_for(a_back, what="A's conversation back")
        self.assertIn("What is in alpha_items?",
                      " ".join(e.text for e in self.visible(self.tid("assistant-user-message"))))
        wait_for(lambda: any("3 rows" in line for line in self.tool_lines()), what="A's stored tool lines")

        # Run of the read statement runs it at once, in an "AI Query" tab on A.
        boxes = self.visible(self.tid("assistant-code-box"))
        self.assertEqual(len(boxes), 4)
        self.assertIn(READ, boxes[0].text)
        self.assertIn(WRITE, boxes[1].text)
        self.assertIn(HIDDEN_WRITE, boxes[2].text)
        self.click(f"({self.tid('assistant-code-run')})[1]", "Run of the read statement")
        self.assertFalse(self.visible(self.tid("assistant-run-confirm")))
        wait_for(lambda: "AI Query" in " ".join(self.tab_titles()), what='the "AI Query" tab')
        query = self.ACTIVE_QUERY
        wait_for(lambda: self.visible(self.grid(query)) and self.cell_text(query, 0, "n") == "3",
                 what="the count in the result grid")

        # Run of the write asks first, showing the statement; Cancel runs nothing.
        self.click(f"({self.tid('assistant-code-run')})[2]", "Run of the write")
        confirm = self.wait_visible(self.tid("assistant-run-confirm"), "the confirmation")
        self.assertIn("Run this statement?", confirm.text)
        self.assertIn(WRITE, confirm.text)
        self.click(self.tid("assistant-run-cancel"), "Cancel")
        self.wait_gone(self.tid("assistant-run-confirm"), "the confirmation to close")
        self.assertNotIn("DELETE", self.driver.execute_script(
            "return document.querySelector('.cm-content')?.innerText || ''"))
        self.assertEqual(psql_in(DB_A, "SELECT count(*) FROM alpha_items", single=True), "3")

        # A select that calls writing functions asks too (the core's classifier
        # reads the catalogue), and Cancel leaves the sequence and the rows.
        self.click(f"({self.tid('assistant-code-run')})[3]", "Run of the hidden write")
        confirm = self.wait_visible(self.tid("assistant-run-confirm"), "the confirmation")
        self.assertIn(HIDDEN_WRITE, confirm.text)
        self.click(self.tid("assistant-run-cancel"), "Cancel")
        self.wait_gone(self.tid("assistant-run-confirm"), "the confirmation to close")
        self.assertEqual(psql_in(DB_A, "SELECT last_value || ' ' || is_called FROM alpha_seq", single=True),
                         "1 false")
        self.assertEqual(psql_in(DB_A, "SELECT count(*) FROM alpha_items", single=True), "3")

        # A view whose aggregate deletes asks, and says what would run and how
        # (made now, so that the listings above saw A's one table).
        psql_in(DB_A, "CREATE TABLE victims (id int); INSERT INTO victims SELECT generate_series(1, 6);"
                      "CREATE FUNCTION cull_step(s int, v int) RETURNS int LANGUAGE plpgsql"
                      " AS $$BEGIN DELETE FROM victims WHERE id = v; RETURN coalesce(s, 0) + 1; END$$;"
                      "CREATE AGGREGATE cull(int) (SFUNC = cull_step, STYPE = int);"
                      "CREATE VIEW culled AS SELECT cull(id) AS n FROM victims")
        self.click(f"({self.tid('assistant-code-run')})[4]", "Run of the view")
        confirm = self.wait_visible(self.tid("assistant-run-confirm"), "the confirmation")
        self.assertIn(VIEW_WRITE, confirm.text)
        reason = self.wait_visible(self.tid("assistant-run-reason"), "the reason").text
        self.assertIn("public.cull_step", reason)
        self.assertIn("aggregate public.cull", reason)
        self.assertIn("view public.culled", reason)
        self.click(self.tid("assistant-run-cancel"), "Cancel")
        self.wait_gone(self.tid("assistant-run-confirm"), "the confirmation to close")
        self.assertEqual(psql_in(DB_A, "SELECT count(*) FROM victims", single=True), "6")

        # Confirmed, it runs on A, and only there.
        self.click(f"({self.tid('assistant-code-run')})[2]", "Run of the write")
        self.wait_visible(self.tid("assistant-run-confirm"), "the confirmation")
        self.click(self.tid("assistant-run-confirm-button"), "Run in the confirmation")
        wait_for(lambda: psql_in(DB_A, "SELECT count(*) FROM alpha_items", single=True) == "2",
                 what="the confirmed statement to run")
        self.assertEqual(psql_in(DB_A, "SELECT string_agg(id::text, ',' ORDER BY id) FROM alpha_items", single=True),
                         "1,2")


if __name__ == "__main__":
    workspace_driver.run_main()
