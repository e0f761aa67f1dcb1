"""The assistant's chat in the real window, tried as a new user would, on the
sample SQLite database: a question while the fake model calls list_tables,
get_table_schema and execute_statement; the answer streams in, the tool lines
show what ran (a disguised write shows "refused"), the SQL code box inserts
into an "AI Query" tab; "Stop generating" ends a slow answer and keeps its
text; moving to another connection and back restores the first conversation.
A long answer that arrives far faster than the panel can draw it shows its end
first and the rest after: all of it in order, the view still at its end, its
code boxes live, and the same again when the conversation is read back.
"""

import json
import os
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "workspace"))
sys.path.insert(0, HERE)

import workspace_driver  # noqa: E402
from workspace_driver import lit, wait_for  # noqa: E402
from assistant_test import Fake  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "integration", "ai"))
from fake_model_server import answer_deltas  # noqa: E402

ANSWER = "Here is the query:\n\n```sql\nSELECT name, email FROM customers LIMIT 10;\n```\n"


def sse(chunk):
    return "data: " + json.dumps(chunk) + "\n\n"


def text(t):
    return sse({"id": "c1", "choices": [{"index": 0, "delta": {"content": t}, "finish_reason": None}]})


def tool(index, call_id, name, args):
    call = {"index": index, "id": call_id, "type": "function",
            "function": {"name": name, "arguments": json.dumps(args)}}
    return sse({"choices": [{"index": 0, "delta": {"tool_calls": [call]}, "finish_reason": None}]})


def finish(reason):
    return sse({"choices": [{"index": 0, "delta": {}, "finish_reason": reason}]})


DONE = "data: [DONE]\n\n"


def reply(chunks, end="close", delay_ms=20):
    return {"status": 200, "chunks": chunks, "end": end, "delay_ms": delay_ms}


class AssistantChatTest(workspace_driver.WorkspaceSession):

    @classmethod
    def setUpClass(cls):
        cls.fake = Fake()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.fake.stop()

    def script(self, name, replies):
        body = json.dumps({"name": name, "sequence": replies}).encode()
        request = urllib.request.Request(self.fake.url + "/_script", data=body,
                                         headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request).read()

    def ask(self, question):
        field = self.wait_visible(self.tid("assistant-input"), "the message field")
        field.clear()
        field.send_keys(question)
        self.click(self.tid("assistant-send"), "Send")

    def answers(self):
        return self.visible(self.tid("assistant-answer"))

    def test_a_new_user_asks_stops_and_comes_back(self):
        self.script("tool-chat", [
            reply([tool(0, "c1", "list_tables", {}), finish("tool_calls"), DONE]),
            reply([tool(0, "c2", "get_table_schema", {"tables": ["customers"]}),
                   tool(1, "c3", "execute_statement", {"statement": "WITH d AS (DELETE FROM customers RETURNING *) SELECT * FROM d"}),
                   finish("tool_calls"), DONE]),
            reply([text(ANSWER[i:i + 12]) for i in range(0, len(ANSWER), 12)] + [finish("stop"), DONE]),
        ])
        self.script("slow-chat", [reply([text("Counting rows "), text("step by step"), text(" and more")],
                                        end="stall", delay_ms=1500)])
        self.call("assistant_provider_configs_create", {"data": {
            "provider_type": "custom", "display_name": "Fake LLM", "base_url": self.fake.url + "/v1",
            "default_model": "tool-chat", "models": ["tool-chat", "slow-chat"]}})
        path = self.call("connections_ensure_sample_db")
        sample = self.create_connection("Sample", "sqlite", {"type": "sqlite", "filePath": path,
                                                             "mode": "readwrite", "foreignKeys": True})
        other = self.create_connection("Sample copy", "sqlite", {"type": "sqlite", "filePath": path,
                                                                 "mode": "readwrite", "foreignKeys": True})
        self.open_workspace(sample)

        self.click(self.tid("assistant-toggle"), "the assistant button")
        disclaimer = self.wait_visible(self.tid("assistant-disclaimer"), "the disclaimer")
        self.assertIn("sent to the provider", disclaimer.text)
        self.click(self.tid("assistant-disclaimer-dont-show"), "Don't show this again")
        self.click(self.tid("assistant-accept"), "Got it")
        self.wait_visible(self.tid("assistant-empty"), "the empty panel")
        self.assertEqual([e.text for e in self.visible(self.tid("assistant-example"))],
                         ["Show me all users who signed up this month", "Find the top 10 products by revenue",
                          "Explain this query"])

        from selenium.webdriver.support.select import Select
        picker = self.wait_visible(self.tid("assistant-provider-picker"), "the provider picker")
        wait_for(lambda: "Fake LLM" in picker.text, what="the configured provider in the picker")
        Select(picker).select_by_visible_text("Fake LLM")
        self.choose_model("tool-chat")

        # The question: three tool calls, then the streamed answer with its code box.
        self.ask("Show me ten customers")
        answer = wait_for(lambda: (self.answers() or [None])[-1], what="the answer", timeout=60)
        wait_for(lambda: len(self.visible(self.tid("assistant-tool-line", "(//*[@data-testid='assistant-answer'])[last()]"))) == 3,
                 what="three tool lines under the answer")
        lines = [e.text for e in self.visible(self.tid("assistant-tool-line"))]
        self.assertTrue(lines[0].startswith("list_tables"), lines)
        self.assertIn("get_table_schema customers", lines[1])
        self.assertIn("DELETE FROM customers", lines[2])
        self.assertIn("refused", lines[2])
        self.assertIn("Here is the query", answer.text)
        box = self.wait_visible(self.tid("assistant-code-box"), "the SQL code box")
        self.assertIn("SELECT name, email FROM customers LIMIT 10;", box.text)

        # Insert opens "AI Query" with the code.
        self.click(self.tid("assistant-code-insert"), "Insert")
        wait_for(lambda: "AI Query" in self.driver.execute_script(
            "return [...document.querySelectorAll('[data-tab-id]')].map(e => e.textContent).join('|')"),
                 what='the "AI Query" tab')
        wait_for(lambda: "SELECT name, email FROM customers LIMIT 10;" in self.driver.execute_script(
            "return document.querySelector('.cm-content')?.innerText || ''"), what="the code in the editor")

        # A slow answer: "Stop generating" ends it within a second and keeps the partial text.
        self.choose_model("slow-chat")
        self.ask("Count the rows of every table")
        streaming = self.wait_visible(self.tid("assistant-streaming"), "the streaming answer")
        wait_for(lambda: "Counting rows" in streaming.text, what="the first words")
        self.click(self.tid("assistant-stop"), "Stop generating")
        stopped = time.monotonic()
        self.wait_gone(self.tid("assistant-streaming"), "the stream to end", timeout=5)
        # About a second at most, with room for the polling of a loaded machine.
        self.assertLess(time.monotonic() - stopped, 2.0)
        last = self.answers()[-1].text
        self.assertTrue(last.startswith("Counting rows"), last)
        self.assertNotIn("and more", last)

        # Another connection and back: the first conversation comes back.
        self.open_workspace(other)
        self.click(self.tid("assistant-toggle"), "the assistant button")
        self.wait_visible(self.tid("assistant-empty"), "a fresh chat on the other connection")
        self.open_workspace(sample)
        self.click(self.tid("assistant-toggle"), "the assistant button")
        wait_for(lambda: len(self.answers()) == 2, what="the first connection's conversation")
        self.assertIn("Here is the query", self.answers()[0].text)

    # What the page shows of the last answer: its headings, its code boxes' code, where the
    # view is, and whether any part still waits to be drawn.
    LAST_ANSWER = """
const list = document.querySelector('[data-testid="assistant-messages"]');
const answers = list.querySelectorAll('[data-testid="assistant-answer"]');
const answer = answers[answers.length - 1];
if (!answer) return null;
return {
  waiting: answer.querySelectorAll('[data-testid="assistant-answer-waiting"]').length,
  headings: [...answer.querySelectorAll('h2')].map((h) => h.textContent),
  code: [...answer.querySelectorAll('[data-testid="assistant-code-box"] pre')].map((p) => p.textContent),
  text: answer.textContent,
  fromEnd: list.scrollHeight - list.scrollTop - list.clientHeight,
};
"""

    def wait_whole_answer(self, what):
        return wait_for(lambda: (lambda a: a if a and not a["waiting"] else None)(
            self.driver.execute_script(self.LAST_ANSWER)), what=what, timeout=60)

    def test_b_a_long_fast_answer_shows_its_end_first_and_all_of_it_after(self):
        model = "answer-6000-e2e"
        text = "".join(answer_deltas(6000, "e2e"))
        steps = text.count("## Step ")
        sql = [block.split("\n", 1)[1].rstrip("\n") for block in text.split("```sql")[1:]]
        sql = [block.split("```")[0].rstrip("\n") for block in sql]
        self.assertGreater(len(text), 30000)
        self.call("assistant_provider_configs_create", {"data": {
            "provider_type": "custom", "display_name": "Fast LLM", "api_key": "kv-e2e-key-0001",
            "base_url": self.fake.url + "/v1", "default_model": model, "models": [model]}})
        path = self.call("connections_ensure_sample_db")
        sample = self.create_connection("Sample long", "sqlite", {"type": "sqlite", "filePath": path,
                                                                  "mode": "readwrite", "foreignKeys": True})
        self.open_workspace(sample)
        if not self.visible(self.tid("assistant-panel")):
            self.click(self.tid("assistant-toggle"), "the assistant button")
        if self.visible(self.tid("assistant-disclaimer")):
            self.click(self.tid("assistant-accept"), "Got it")
        from selenium.webdriver.support.select import Select
        picker = self.wait_visible(self.tid("assistant-provider-picker"), "the provider picker")
        wait_for(lambda: "Fast LLM" in picker.text, what="the new provider in the picker")
        Select(picker).select_by_visible_text("Fast LLM")
        self.choose_model(model)
        self.ask("Explain the orders table at length")

        shown = self.wait_whole_answer("the whole answer in the page")
        self.assertEqual(shown["headings"], [f"Step {k} of e2e" for k in range(1, steps + 1)])
        self.assertEqual(shown["code"], sql)
        self.assertTrue(shown["text"].rstrip().endswith("End of answer."), shown["text"][-60:])
        # Drawn above the view, the answer's beginning did not move it: the panel still shows its end.
        self.assertLess(shown["fromEnd"], 30, shown["fromEnd"])

        # A code box drawn after the end was shown works as any other.
        middle = len(sql) // 2
        # Parts laid out as they come near the view move what is below them: the box is
        # scrolled to until its button stays inside the list.
        in_view = (
            "const answers = document.querySelectorAll('[data-testid=\"assistant-answer\"]');"
            "const box = answers[answers.length - 1].querySelectorAll('[data-testid=\"assistant-code-box\"]')[arguments[0]];"
            "const button = box.querySelector('[data-testid=\"assistant-code-insert\"]');"
            "const list = document.querySelector('[data-testid=\"assistant-messages\"]').getBoundingClientRect();"
            "const r = button.getBoundingClientRect();"
            "if (r.top >= list.top && r.bottom <= list.bottom && r.height > 0) return button;"
            "box.scrollIntoView({ block: 'center' });"
            "return null;")
        polls = []

        def settled_in_view():
            polls.append(self.driver.execute_script(in_view, middle))
            return polls[-1] if len(polls) > 2 and all(polls[-3:]) else None
        insert = wait_for(settled_in_view, interval=0.2, what="the middle code box in view")
        insert.click()
        wait_for(lambda: sql[middle].splitlines()[0] in self.driver.execute_script(
            "return document.querySelector('.cm-content')?.innerText || ''"), what="the middle code box's code in the editor")

        # Read back from the stored conversation, it is drawn the same way.
        self.open_workspace(sample)
        if not self.visible(self.tid("assistant-panel")):
            self.click(self.tid("assistant-toggle"), "the assistant button")
        again = self.wait_whole_answer("the stored answer read back")
        self.assertEqual(again["headings"], shown["headings"])
        self.assertEqual(again["code"], shown["code"])
        self.assertEqual(again["text"], shown["text"])


if __name__ == "__main__":
    workspace_driver.run_main()
