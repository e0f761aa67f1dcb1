"""The Redis key browser, key view and Pub/Sub tab on the real program in the
real window under Xvfb, against the test Redis of scripts/test-servers.sh.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \\
      /usr/bin/python3 key_browser_test.py --binary <korvanest>

Everything is done the way a user does it; what the server holds afterwards is
read with redis-cli. Databases 20 to 23 are this test's own.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "frontend"))
sys.path.insert(0, os.path.join(HERE, "..", "workspace"))
sys.path.insert(0, os.path.join(HERE, "..", "window"))

import workspace_driver  # noqa: E402
from app_driver import wait_for, xpath_literal as lit  # noqa: E402
from selenium.common.exceptions import (ElementClickInterceptedException, ElementNotInteractableException,  # noqa: E402
                                        WebDriverException)
from selenium.webdriver.common.keys import Keys  # noqa: E402

BIG_DB, EDIT_DB, FLUSH_DB, RO_DB = 20, 21, 22, 23
BIG_KEYS = 100_000


def server():
    s = workspace_driver.ARGS.servers
    return {"host": s["KORVANEST_TEST_REDIS_HOST"], "port": s["KORVANEST_TEST_REDIS_PORT"],
            "password": s["KORVANEST_TEST_REDIS_PASSWORD"]}


def cli(db, *args, raw=True, data=None):
    s = server()
    env = dict(os.environ, REDISCLI_AUTH=s["password"])
    command = ["redis-cli", *(["--raw"] if raw else []), "-h", s["host"], "-p", s["port"], "-n", str(db), *args]
    out = subprocess.run(command, env=env, check=True, capture_output=True, input=data)
    return out.stdout.decode("utf-8", "replace").rstrip("\n")


def cli_bytes(db, *args):
    """Arguments as bytes, for key names that are not UTF-8."""
    s = server()
    env = dict(os.environ, REDISCLI_AUTH=s["password"])
    subprocess.run([b"redis-cli", b"-h", s["host"].encode(), b"-p", s["port"].encode(), b"-n", str(db).encode(), *args],
                   env=env, check=True, capture_output=True)


def fill_big_database():
    """100,000 keys "big:{n % 10}:{n}" sent through redis-cli's pipe mode."""
    cli(BIG_DB, "FLUSHDB")
    lines = []
    for n in range(BIG_KEYS):
        k = f"big:{n % 10}:{n}"
        lines.append(f"*3\r\n$3\r\nSET\r\n${len(k)}\r\n{k}\r\n$1\r\nv\r\n")
    cli(BIG_DB, "--pipe", raw=False, data="".join(lines).encode())
    assert cli(BIG_DB, "DBSIZE") == str(BIG_KEYS)


# Records each element count the view of a key shows, from now until stopped.
WATCH_ELEMENT_COUNT = """
const key = arguments[0];
const seen = [];
const count = () => {
  const view = [...document.querySelectorAll('[data-testid="redis-key-view"]')].find((v) => v.dataset.key === key);
  const n = view ? view.querySelectorAll('[data-testid="redis-element"]').length : -1;
  if (seen[seen.length - 1] !== n) seen.push(n);
};
count();
const observer = new MutationObserver(count);
observer.observe(document.body, { childList: true, subtree: true });
window.__elementCounts = { seen, stop: () => observer.disconnect() };
"""


class RedisKeyBrowserTest(workspace_driver.WorkspaceSession):
    """One program; the steps run in name order and share the connections."""

    @classmethod
    def setUpClass(cls):
        fill_big_database()
        for db in (EDIT_DB, FLUSH_DB, RO_DB):
            cli(db, "FLUSHDB")
        cli(EDIT_DB, "HSET", "kb:hash", "a", "1", "b", "two words", "c", "3")
        cli(EDIT_DB, "RPUSH", "kb:list", "l0", "l1", "l2")
        cli(EDIT_DB, "SADD", "kb:set", "m1", "m2")
        cli(EDIT_DB, "ZADD", "kb:zset", "1", "z1", "2", "z2")
        cli(EDIT_DB, "XADD", "kb:stream", "1-1", "f", "v")
        cli(EDIT_DB, "SET", "kb:string", '{"a": 1}')
        cli(EDIT_DB, "SET", "kb:json", '{"id": 12345678901234567890, "tags": ["<b>x</b>", null], "deep": {"a": {"b": 1}}}')
        cli(EDIT_DB, "SET", "kb:taken", "keep me")
        cli_bytes(EDIT_DB, b"SET", b"kb:bin\xff\xfe", b"x")
        cli(FLUSH_DB, "SET", "flush:me", "1")
        cli(RO_DB, "HSET", "ro:hash", "f", "v")
        super().setUpClass()
        s = server()

        def connection(name, db, read_only=False):
            config = {"type": "redis", "host": s["host"], "port": int(s["port"]), "database": str(db), "options": {},
                      "ssl": {"mode": "disable"}, "auth": {"type": "password", "password": s["password"]}}
            data = {"name": name, "type": "redis", "config": config, "tags": []}
            if read_only:
                data["readOnly"] = True
            answer = cls.invoke(cls, "connections_create", {"data": data})
            assert answer["ok"], f"connections_create failed: {answer['value']}"
            return answer["value"]

        cls.big = connection("Redis big", BIG_DB)
        cls.edit = connection("Redis edit", EDIT_DB)
        cls.flush = connection("Redis flush", FLUSH_DB)
        cls.ro = connection("Redis read-only", RO_DB, read_only=True)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            for db in (BIG_DB, EDIT_DB, FLUSH_DB, RO_DB):
                cli(db, "FLUSHDB")

    # ---- helpers ----

    BROWSER = "//*[@data-testid='redis-key-browser']"
    VIEW = "//*[@data-testid='redis-key-view']"

    def open_redis(self, connection, database):
        self.go_home()
        row = f"//*[@data-row-kind='connection'][.//*[normalize-space()={lit(connection['name'])}]]"
        browser = f"{self.BROWSER}"
        for attempt in range(3):
            try:
                self.double_click(self.wait_visible(row, what=f"row {connection['name']!r}"))
                self.wait_visible(browser, what="the key browser", timeout=10 if attempt < 2 else 60)
                break
            except (AssertionError, WebDriverException):
                if self.visible(browser):
                    break
                if attempt == 2:
                    raise
        picker = self.wait_visible(self.tid("database-select"), what="the database picker")
        wait_for(lambda: picker.get_attribute("value") == f"db{database}", what=f"db{database} selected")
        self.wait_scan_done()

    def browser_attr(self, name):
        return self.wait_visible(self.BROWSER).get_attribute(name)

    def wait_scan_done(self, timeout=120):
        wait_for(lambda: self.browser_attr("data-loading") == "false", what="the scan to finish", timeout=timeout)

    def apply_pattern(self, pattern):
        # The browser counts the scan rounds it has ended: waiting for the count
        # to move cannot miss a scan that starts and ends between two looks,
        # nor take the previous scan's end for this one's.
        rounds = int(self.browser_attr("data-rounds"))
        field = self.wait_visible(self.tid("redis-filter"))
        field.clear()
        field.send_keys(pattern, Keys.ENTER)
        wait_for(lambda: int(self.browser_attr("data-rounds")) > rounds, what=f"the scan of {pattern!r}", timeout=120)
        self.wait_scan_done()

    def group(self, path):
        return f"//*[@data-testid='redis-group'][@data-path={lit(path)}]"

    def click(self, xpath, what=None):
        """A click; one that lands while a closing dialog still holds the pointer is tried again."""
        def clicked():
            try:
                workspace_driver.WorkspaceSession.click(self, xpath, what)
                return True
            except (ElementNotInteractableException, ElementClickInterceptedException):
                return False
        wait_for(clicked, what=f"a click on {what or xpath}")

    def element(self, view, name):
        """The first cell of an element's row (rows themselves take no pointer here)."""
        return f"{view}//*[@data-testid='redis-element'][@data-name={lit(name)}]/td[1]"

    def key_row(self, name):
        return f"//*[@data-testid='redis-key'][@data-key={lit(name)}]"

    def flat_keys(self):
        """Every row of the flat list, scrolled through (the list draws only what is in view)."""
        self.click(self.tid("redis-view-toggle"))
        wait_for(lambda: self.wait_visible(self.tid("redis-view-toggle")).get_attribute("title") == "Switch to tree view",
                 what="the flat list")
        names = self.driver.execute_script("""
            const list = document.querySelector('[data-testid="redis-key-list"]');
            const seen = new Set();
            return new Promise((resolve) => {
              const step = () => {
                list.querySelectorAll('[data-testid="redis-key"]').forEach((e) => seen.add(e.dataset.key));
                if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) return resolve([...seen]);
                list.scrollTop += list.clientHeight;
                requestAnimationFrame(() => requestAnimationFrame(step));
              };
              step();
            });""")
        self.click(self.tid("redis-view-toggle"))
        return names

    def open_key(self, name):
        self.click(self.key_row(name), what=f"key {name!r}")
        view = f"{self.VIEW}[@data-key={lit(name)}]"
        self.wait_visible(view, what=f"the view of {name!r}")
        # A tab that comes back reads its key again: its rows are drawn anew once that ends.
        wait_for(lambda: not self.els(f"{view}//*[@title='Stop loading'] | {view}//*[contains(@class, 'animate-spin')]"),
                 what=f"the view of {name!r} to finish loading")
        return view

    def expand(self, *paths):
        for p in paths:
            self.click(self.group(p), what=f"group {p!r}")

    def stage_in_editor(self, **fields):
        for name, text in fields.items():
            el = self.wait_visible(self.tid(f"redis-editor-{name}"))
            el.clear()
            el.send_keys(text)
        self.click(self.tid("redis-editor-stage"))
        self.wait_gone(self.tid("redis-element-editor"))

    def dismiss_notice(self, text):
        """Errors and warnings come as a notice dialog; it is read and put away."""
        notice = f"//*[@role='dialog' or @role='alertdialog'][.//*[contains(normalize-space(), {lit(text)})]]"
        self.wait_visible(notice, what=f"the notice {text!r}")
        self.click(notice + "//button[normalize-space()='Dismiss']", what="Dismiss")
        self.wait_gone(notice, what="the notice gone")

    def save_via_preview(self, view, expected_lines):
        self.click(self.tid("redis-preview", view))
        lines = [e.text for e in self.els(self.tid("redis-preview-line"))]
        self.assertEqual(lines, expected_lines)
        self.click(self.tid("redis-preview-execute"))
        wait_for(lambda: not self.visible(self.tid("redis-unsaved", view)), what="nothing left staged")

    # ---- steps ----

    def test_a_a_pattern_scan_of_100000_keys_lists_what_redis_cli_lists(self):
        self.open_redis(self.big, BIG_DB)
        # The first round brings its target of keys and offers the rest.
        self.assertGreaterEqual(int(self.browser_attr("data-loaded")), 10_000)
        self.wait_visible(self.tid("redis-load-more"), what="Load more")
        self.apply_pattern("big:3:1*")
        expected = set(cli(BIG_DB, "--scan", "--pattern", "big:3:1*").split("\n"))
        self.assertEqual(len(expected), 1111)
        self.assertEqual(self.browser_attr("data-scan-ended"), "true")
        # Grouped: big: > 3: > the keys.
        self.assertEqual(self.wait_visible(self.group("big:")).get_attribute("data-count"), "1111")
        self.expand("big:")
        self.assertEqual(self.wait_visible(self.group("big:3:")).get_attribute("data-count"), "1111")
        self.assertEqual(set(self.flat_keys()), expected)
        # A pattern that matches nothing says so only once the scan has ended.
        self.apply_pattern("nothing:*")
        self.assertEqual(self.browser_attr("data-scan-ended"), "true")
        self.wait_visible(self.tid("redis-no-keys"), what="No keys match.")

    def test_a_b_the_window_answers_while_a_long_scan_runs(self):
        field = self.wait_visible(self.tid("redis-filter"))
        field.clear()
        field.send_keys("*:9999*", Keys.ENTER)
        # While the scan walks all 100,000 keys the page still answers and draws.
        answered = 0
        while self.browser_attr("data-loading") == "true" and answered < 50:
            self.assertEqual(self.driver.execute_script("return 1 + 1"), 2)
            answered += 1
        self.wait_scan_done()
        expected = set(cli(BIG_DB, "--scan", "--pattern", "*:9999*").split("\n"))
        self.assertEqual(set(self.flat_keys()), expected)

    def test_b_each_type_opens_in_its_panel(self):
        self.open_redis(self.edit, EDIT_DB)
        self.expand("kb:")
        for name, kind, count in [("kb:hash", "hash", 3), ("kb:list", "list", 3), ("kb:set", "set", 2),
                                  ("kb:zset", "zset", 2), ("kb:stream", "stream", 1)]:
            view = self.open_key(name)
            wait_for(lambda: self.wait_visible(view).get_attribute("data-type") == kind, what=f"{name} as {kind}")
            wait_for(lambda: len(self.els(self.tid("redis-element", view))) == count, what=f"{count} elements of {name}")
        view = self.open_key("kb:string")
        text = self.wait_visible(self.tid("redis-value-text", view), what="the string value")
        self.assertEqual(text.text, '{"a": 1}')
        # A tab shown again keeps its elements on screen while it reads them again.
        self.driver.execute_script(WATCH_ELEMENT_COUNT, "kb:hash")
        view = self.open_key("kb:hash")
        wait_for(lambda: len(self.els(self.tid("redis-element", view))) == 3, what="the fields again")
        self.assertEqual(self.driver.execute_script("window.__elementCounts.stop(); return window.__elementCounts.seen"),
                         [3], "the element counts the view showed while it came back")

    def test_b_filters_inline_scores_json_tree_and_ttl_texts(self):
        # A key without an expiry says so in the list.
        self.assertEqual(self.wait_visible(self.key_row("kb:hash") + "//*[@data-testid='redis-key-ttl']").text, "no TTL")
        # The filter bar keeps the rows whose cells hold each text.
        view = self.open_key("kb:hash")
        wait_for(lambda: len(self.els(self.tid("redis-element", view))) == 3, what="the fields")
        self.driver.find_element("xpath", "//body").send_keys(Keys.CONTROL, "f")
        field = self.wait_visible(self.tid("redis-filter-input", view) + "[@data-column='Value']", what="the Value filter")
        field.send_keys("WORDS")
        wait_for(lambda: [e.get_attribute("data-name") for e in self.els(self.tid("redis-element", view))] == ["b"],
                 what="only the field whose value holds 'words'")
        self.assertEqual(self.wait_visible(self.tid("redis-filter-count", view)).text, "(1 active)")
        self.click(self.tid("redis-filter-toggle", view))
        wait_for(lambda: len(self.els(self.tid("redis-element", view))) == 3, what="every field again")
        # A score is edited in its cell: a text that is no number stages nothing.
        view = self.open_key("kb:zset")
        score = f"{view}//*[@data-testid='redis-element'][@data-name='z1']/td[1]"
        editor = self.double_click_until(score, self.tid("redis-inline-editor", view), what="the score editor")
        editor.send_keys(Keys.CONTROL, "a")
        editor.send_keys("many", Keys.ENTER)
        self.assertEqual(self.wait_visible(self.tid("redis-inline-error", view)).text, "Score must be a number")
        self.assertFalse(self.visible(self.tid("redis-unsaved", view)))
        # Found again: the tab opened in an earlier test reloads its elements as it comes back, and
        # rows that arrive after the editor opened draw it anew (with its text and its error).
        editor = self.wait_visible(self.tid("redis-inline-editor", view), what="the score editor")
        editor.send_keys(Keys.CONTROL, "a")
        editor.send_keys("7.5", Keys.ENTER)
        self.wait_gone(self.tid("redis-inline-editor", view), what="the editor to close")
        self.save_via_preview(view, ["ZADD kb:zset 7.5 z1"])
        self.assertEqual(cli(EDIT_DB, "ZSCORE", "kb:zset", "z1"), "7.5")
        # A JSON value is a tree that opens and closes; its big number keeps every digit; markup stays text.
        view = self.open_key("kb:json")
        from selenium.webdriver.support.select import Select
        Select(self.wait_visible(self.tid("redis-value-view", view))).select_by_value("json")
        tree = self.wait_visible(self.tid("redis-json-tree", view), what="the JSON tree")
        if workspace_driver.ARGS.artifacts:
            self.screenshot("redis-json-tree.png")
        self.assertIn("id: 12345678901234567890", tree.text)
        self.assertIn('"<b>x</b>"', tree.text)
        self.assertFalse(tree.find_elements("xpath", ".//b"))
        deep = f"{self.tid('redis-json-tree', view)}//*[@data-testid='json-node'][@data-open='false']"
        self.assertIn("{1}", self.wait_visible(deep, what="the closed third level").text)
        self.click(deep + "/*[@data-testid='json-toggle']")
        wait_for(lambda: "b: 1" in self.wait_visible(self.tid("redis-json-tree", view)).text, what="the third level open")

    def test_c_a_non_utf8_key_is_shown_lossy_and_cannot_be_opened(self):
        row = self.wait_visible("//*[@data-testid='redis-key'][@data-lossy='true']", what="the binary key")
        self.assertIn("\ufffd", row.get_attribute("data-key"))
        tabs = len(self.els(self.tid("workspace-tab")))
        row.click()
        time.sleep(0.5)  # nothing is to happen; give it the chance to go wrong
        self.assertEqual(len(self.els(self.tid("workspace-tab"))), tabs)

    def test_d_hash_edits_are_previewed_saved_and_on_the_server(self):
        view = self.open_key("kb:hash")
        wait_for(lambda: len(self.els(self.tid("redis-element", view))) == 3, what="the fields")
        self.click(self.tid("redis-add", view))
        self.stage_in_editor(field="new field", value='say "hi"')
        # Field and Value are edited in their cells; the rest of the row opens the dialog.
        self.double_click_until(f"{view}//*[@data-testid='redis-element'][@data-name='a']/td[3]",
                                self.tid("redis-editor-value"), what="the element editor")
        self.stage_in_editor(value="one")
        self.click(self.element(view, "c"))
        self.click(self.tid("redis-delete-selected", view))
        self.assertEqual(self.wait_visible(self.tid("redis-unsaved", view)).text, "3 unsaved changes")
        self.save_via_preview(view, ['HSET kb:hash "new field" "say \\"hi\\""', "HSET kb:hash a one", "HDEL kb:hash c"])
        stored = cli(EDIT_DB, "HGETALL", "kb:hash").split("\n")
        self.assertEqual(dict(zip(stored[::2], stored[1::2])), {"a": "one", "b": "two words", "new field": 'say "hi"'})

    def edit_in_cell(self, view, name, column, text):
        editor = self.double_click_until(f"{view}//*[@data-testid='redis-element'][@data-name={lit(name)}]/td[{column}]",
                                         self.tid("redis-inline-editor", view), what="the cell editor")
        editor.send_keys(Keys.CONTROL, "a")
        editor.send_keys(text, Keys.ENTER)
        return editor

    def test_dd_hash_field_names_and_stream_entries_are_edited_in_their_cells(self):
        view = self.open_key("kb:hash")
        wait_for(lambda: len(self.els(self.tid("redis-element", view))) == 3, what="the fields")
        # A name another field holds is refused and stages nothing.
        editor = self.edit_in_cell(view, "a", 1, "new field")
        self.assertEqual(self.wait_visible(self.tid("redis-inline-error", view)).text, "Field 'new field' already exists")
        self.assertFalse(self.visible(self.tid("redis-unsaved", view)))
        editor.send_keys(Keys.ESCAPE)
        self.wait_gone(self.tid("redis-inline-editor", view), what="the editor to close")
        self.edit_in_cell(view, "b", 1, 'b "renamed".v2')
        self.wait_gone(self.tid("redis-inline-editor", view), what="the editor to close")
        wait_for(lambda: self.visible(f"{view}//*[@data-testid='redis-element'][@data-name='b'][@data-mark='deleted']"),
                 what="the old name struck through")
        self.save_via_preview(view, ['HSET kb:hash "b \\"renamed\\".v2" ‹value of b›; HDEL kb:hash b'])
        self.assertEqual(cli(EDIT_DB, "HGET", "kb:hash", 'b "renamed".v2'), "two words")
        self.assertEqual(cli(EDIT_DB, "HEXISTS", "kb:hash", "b"), "0")
        self.assertEqual(cli(EDIT_DB, "HLEN", "kb:hash"), "3")

        # A stream entry cannot change: the edited one is appended anew and the old one deleted.
        view = self.open_key("kb:stream")
        wait_for(lambda: len(self.els(self.tid("redis-element", view))) == 1, what="the entry")
        editor = self.edit_in_cell(view, "1-1", 2, "[1]")
        self.assertIn("JSON object", self.wait_visible(self.tid("redis-inline-error", view)).text)
        editor.send_keys(Keys.CONTROL, "a")
        editor.send_keys('{"f": "w", "g": "multi word"}', Keys.ENTER)
        self.wait_gone(self.tid("redis-inline-editor", view), what="the editor to close")
        self.save_via_preview(view, ['XADD kb:stream * f w g "multi word"', "XDEL kb:stream 1-1"])
        entries = cli(EDIT_DB, "XRANGE", "kb:stream", "-", "+").split("\n")
        self.assertEqual(entries[1:], ["f", "w", "g", "multi word"])
        self.assertNotEqual(entries[0], "1-1")
        wait_for(lambda: [e.get_attribute("data-name") for e in self.els(self.tid("redis-element", view))] == [entries[0]],
                 what="the view reloaded with the new entry")

    def test_e_list_pops_only_at_an_edge_and_pushes(self):
        view = self.open_key("kb:list")
        wait_for(lambda: len(self.els(self.tid("redis-element", view))) == 3, what="the items")
        self.click(self.element(view, "1"))
        self.click(self.tid("redis-delete-selected", view))
        self.dismiss_notice("can only be popped from head or tail")
        self.assertFalse(self.visible(self.tid("redis-unsaved", view)), "a middle pop stages nothing")
        self.click(self.element(view, "0"))
        self.click(self.tid("redis-delete-selected", view))
        self.click(self.tid("redis-add", view))
        self.stage_in_editor(value="tail value")
        self.save_via_preview(view, ["LPOP kb:list", 'RPUSH kb:list "tail value"'])
        self.assertEqual(cli(EDIT_DB, "LRANGE", "kb:list", "0", "-1").split("\n"), ["l1", "l2", "tail value"])

    def test_f_rename_is_refused_onto_an_existing_key_and_follows_a_new_name(self):
        view = self.open_key("kb:set")
        self.click(self.tid("redis-rename-key", view))
        field = self.wait_visible(self.tid("redis-rename-input"))
        field.clear()
        field.send_keys("kb:taken", Keys.ENTER)
        refusal = self.wait_visible(self.tid("redis-rename-error"), what="the refusal")
        self.assertIn("Redis key 'kb:taken' already exists", refusal.text)
        self.assertEqual(cli(EDIT_DB, "GET", "kb:taken"), "keep me")
        self.assertEqual(sorted(cli(EDIT_DB, "SMEMBERS", "kb:set").split("\n")), ["m1", "m2"])
        field.clear()
        field.send_keys("kb:set2", Keys.ENTER)
        self.wait_visible(f"{self.VIEW}[@data-key='kb:set2']", what="the tab on the new name")
        self.assertEqual(cli(EDIT_DB, "EXISTS", "kb:set"), "0")
        self.assertEqual(sorted(cli(EDIT_DB, "SMEMBERS", "kb:set2").split("\n")), ["m1", "m2"])
        self.wait_visible(self.key_row("kb:set2"), what="the new name in the browser")

    def set_ttl(self, view, text):
        self.click(f"{view}//*[@data-testid='redis-panels-info']")
        field = self.wait_visible(self.tid("redis-ttl-input", view))
        field.clear()
        field.send_keys(text, Keys.ENTER)

    def test_g_ttl_90s_then_no_expiry(self):
        view = self.open_key("kb:zset")
        self.set_ttl(view, "0")
        self.assertIn("positive integer", self.wait_visible(self.tid("redis-ttl-error", view)).text)
        self.set_ttl(view, "90s")
        self.save_via_preview(view, ["EXPIRE kb:zset 90"])
        wait_for(lambda: 0 < int(cli(EDIT_DB, "TTL", "kb:zset")) <= 90, what="an expiry of 90 s")
        self.set_ttl(view, "no expiry")
        self.save_via_preview(view, ["PERSIST kb:zset"])
        self.assertEqual(cli(EDIT_DB, "TTL", "kb:zset"), "-1")

    def test_h_delete_asks_for_the_typed_name(self):
        view = self.open_key("kb:stream")
        self.click(self.tid("redis-delete-key", view))
        confirm = self.wait_visible(self.tid("redis-delete-confirm"))
        field = self.wait_visible(self.tid("redis-delete-input"))
        field.send_keys("kb:strea")
        self.assertFalse(confirm.is_enabled())
        field.send_keys("m", Keys.ENTER)
        self.wait_gone(f"{self.VIEW}[@data-key='kb:stream']", what="the tab closed")
        self.assertEqual(cli(EDIT_DB, "EXISTS", "kb:stream"), "0")
        wait_for(lambda: not self.visible(self.key_row("kb:stream")), what="the key gone from the browser")

    def test_i_create_form_refuses_a_taken_name_then_creates(self):
        self.click(self.tid("redis-create-key"))
        submit = self.wait_visible(self.tid("redis-create-submit"))
        self.assertEqual(submit.get_attribute("title"), "Key name required")
        self.wait_visible(self.tid("redis-create-name")).send_keys("kb:taken")
        self.wait_visible(self.tid("redis-create-field")).send_keys("f")
        self.wait_visible(self.tid("redis-create-field-value")).send_keys("v")
        self.click(self.tid("redis-create-submit"))
        refusal = self.wait_visible(self.tid("redis-create-error"), what="the refusal")
        self.assertIn("Redis key 'kb:taken' already exists", refusal.text)
        self.assertEqual(cli(EDIT_DB, "GET", "kb:taken"), "keep me")
        name = self.wait_visible(self.tid("redis-create-name"))
        name.clear()
        name.send_keys("kb:created")
        self.wait_visible(self.tid("redis-create-ttl")).send_keys("300")
        self.click(self.tid("redis-create-submit"))
        self.wait_visible(f"{self.VIEW}[@data-key='kb:created']", what="the new key's tab")
        self.assertEqual(cli(EDIT_DB, "HGETALL", "kb:created").split("\n"), ["f", "v"])
        self.assertGreater(int(cli(EDIT_DB, "TTL", "kb:created")), 0)

    def test_j_pubsub_shows_messages_pause_counts_and_closing_unsubscribes(self):
        self.open_redis(self.edit, EDIT_DB)
        self.click(self.tid("redis-open-pubsub"))
        tab = "//*[@data-testid='redis-pubsub'][@data-active='true']"
        self.wait_visible(tab, what="the Pub/Sub tab")
        self.wait_visible(self.tid("pubsub-subscribe-input", tab)).send_keys("kb.news", Keys.ENTER)
        self.click(self.tid("pubsub-mode-pattern", tab))
        self.wait_visible(self.tid("pubsub-subscribe-input", tab)).send_keys("kb.*", Keys.ENTER)
        wait_for(lambda: len(self.els(self.tid("pubsub-chip", tab))) == 2, what="two subscriptions")
        wait_for(lambda: cli(0, "PUBSUB", "NUMSUB", "kb.news").split("\n")[1] == "1", what="the channel subscribed")
        cli(0, "PUBLISH", "kb.news", "<b>hello</b>")
        # The channel and the pattern both match: two rows, the payload shown as text.
        wait_for(lambda: len(self.els(self.tid("pubsub-message", tab))) == 2, what="two rows")
        payloads = [e.text for e in self.els(self.tid("pubsub-message-payload", tab))]
        self.assertEqual(payloads, ["<b>hello</b>", "<b>hello</b>"])
        self.assertEqual(sorted(e.text for e in self.els(self.tid("pubsub-message-pattern", tab))), ["", "kb.*"])
        self.click(self.tid("pubsub-pause", tab))
        cli(0, "PUBLISH", "kb.other", "missed")
        wait_for(lambda: self.wait_visible(self.tid("pubsub-pause", tab)).text == "Paused (1 missed)", what="one missed")
        self.assertEqual(len(self.els(self.tid("pubsub-message", tab))), 2)
        self.click(self.tid("pubsub-pause", tab))
        # Publishing from the tab reaches the subscriptions too.
        self.wait_visible(self.tid("pubsub-publish-channel", tab)).send_keys("kb.news")
        self.wait_visible(self.tid("pubsub-publish-payload", tab)).send_keys("from the tab", Keys.ENTER)
        wait_for(lambda: len(self.els(self.tid("pubsub-message", tab))) == 4, what="the published message")
        close = "//*[@data-testid='workspace-tab'][@data-tab-type='pubsub']//*[@data-testid='workspace-tab-close']"
        self.click(close, what="close the Pub/Sub tab")
        self.wait_gone(tab, what="the Pub/Sub tab closed")
        self.click(self.tid("redis-open-pubsub"))
        self.wait_visible(tab, what="the Pub/Sub tab again")
        # The messages stay for the life of the window; the subscriptions went with the last tab.
        wait_for(lambda: not self.els(self.tid("pubsub-chip", tab)), what="a Pub/Sub tab without subscriptions")
        self.click(close, what="close the Pub/Sub tab")
        wait_for(lambda: cli(0, "PUBSUB", "NUMSUB", "kb.news").split("\n")[1] == "0", what="NUMSUB 0")

    def test_k_flush_empties_only_its_database(self):
        self.open_redis(self.flush, FLUSH_DB)
        self.click(self.tid("redis-flush"))
        confirm = self.wait_visible(self.tid("redis-flush-confirm"))
        field = self.wait_visible(self.tid("redis-flush-confirm-input"))
        field.send_keys("db2")
        self.assertFalse(confirm.is_enabled())
        field.clear()
        field.send_keys(f"db{FLUSH_DB}")
        self.click(self.tid("redis-flush-confirm"))
        wait_for(lambda: cli(FLUSH_DB, "DBSIZE") == "0", what="the database empty")
        self.wait_visible(self.tid("redis-no-keys"), what="No keys match.")
        self.assertEqual(cli(EDIT_DB, "GET", "kb:taken"), "keep me")

    def test_l_a_read_only_connection_offers_no_edits(self):
        self.open_redis(self.ro, RO_DB)
        for control in ("redis-create-key", "redis-flush"):
            self.assertFalse(self.visible(self.tid(control)), control)
        # The group holds one key, so the tree draws the key itself.
        view = self.open_key("ro:hash")
        wait_for(lambda: self.wait_visible(view).get_attribute("data-read-only") == "true", what="the read-only view")
        for control in ("redis-add", "redis-save", "redis-delete-key", "redis-rename-key", "redis-ttl-input"):
            self.assertFalse(self.visible(self.tid(control, view)), control)
        self.assertEqual(cli(RO_DB, "HGETALL", "ro:hash").split("\n"), ["f", "v"])


if __name__ == "__main__":
    workspace_driver.run_main()
