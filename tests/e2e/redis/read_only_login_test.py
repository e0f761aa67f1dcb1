"""A read-only Redis connection with the test Redis's read-only ACL login, on the
real program in the real window under Xvfb (scripts/test-servers.sh).

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \\
      /usr/bin/python3 read_only_login_test.py --binary <korvanest>

The login may run reads only: every type the key browser shows opens without a
refusal. A blocking command typed in the editor (a read here, a pop on a
writable connection) holds no connection the browser needs, and the editor's
cancel frees it on the server too. Database 24 is this test's own.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "frontend"))
sys.path.insert(0, os.path.join(HERE, "..", "workspace"))
sys.path.insert(0, os.path.join(HERE, "..", "window"))

import key_browser_test as kb  # noqa: E402
import workspace_driver  # noqa: E402
from app_driver import wait_for  # noqa: E402

DB = 24
# Name: (type, its mark in the list, elements in the view; None for a string).
KEYS = {"ro_string": ("string", "STR", None), "ro_hash": ("hash", "HASH", 2), "ro_list": ("list", "LIST", 3),
        "ro_set": ("set", "SET", 2), "ro_zset": ("zset", "ZSET", 2), "ro_stream": ("stream", "STRM", 2)}


def cli(*args):
    return kb.cli(DB, *args)


def blocked(command=None, user=None):
    """Clients on this test's database blocked (in `command`, lower case, of `user`). Other tests share the
    server and block in the same commands on their own databases (the integration tests' BLPOP on 0)."""
    lines = cli("CLIENT", "LIST").split("\n")
    return [line for line in lines if " flags=b " in line and f" db={DB} " in line
            and (user is None or f" user={user} " in line) and (command is None or f" cmd={command} " in line)]


class RedisReadOnlyLoginTest(workspace_driver.WorkspaceSession):
    """One program; the steps run in name order and share the connection."""

    BROWSER = kb.RedisKeyBrowserTest.BROWSER
    VIEW = kb.RedisKeyBrowserTest.VIEW
    open_redis = kb.RedisKeyBrowserTest.open_redis
    browser_attr = kb.RedisKeyBrowserTest.browser_attr
    wait_scan_done = kb.RedisKeyBrowserTest.wait_scan_done
    apply_pattern = kb.RedisKeyBrowserTest.apply_pattern
    click = kb.RedisKeyBrowserTest.click
    key_row = kb.RedisKeyBrowserTest.key_row
    open_key = kb.RedisKeyBrowserTest.open_key

    NOTICE = "//*[@role='dialog' or @role='alertdialog']"

    @classmethod
    def setUpClass(cls):
        cli("FLUSHDB")
        cli("SET", "ro_string", "plain text")
        cli("HSET", "ro_hash", "a", "1", "b", "2")
        cli("RPUSH", "ro_list", "l0", "l1", "l2")
        cli("SADD", "ro_set", "m1", "m2")
        cli("ZADD", "ro_zset", "1", "z1", "2", "z2")
        cli("XADD", "ro_stream", "1-1", "f", "v")
        cli("XADD", "ro_stream", "1-2", "f", "w")
        super().setUpClass()
        servers = workspace_driver.ARGS.servers
        s = kb.server()
        config = {"type": "redis", "host": s["host"], "port": int(s["port"]), "database": str(DB), "options": {},
                  "ssl": {"mode": "disable"},
                  "auth": {"type": "password", "username": servers["KORVANEST_TEST_REDIS_RO_USER"],
                           "password": servers["KORVANEST_TEST_REDIS_RO_PASSWORD"]}}
        data = {"name": "Redis read-only login", "type": "redis", "config": config, "tags": [], "readOnly": True}
        answer = cls.invoke(cls, "connections_create", {"data": data})
        assert answer["ok"], f"connections_create failed: {answer['value']}"
        cls.connection = answer["value"]

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cli("FLUSHDB")

    def assert_no_refusal(self, view):
        self.assertFalse(self.visible(self.tid("redis-key-error", view)), "the key view's refusal")
        self.assertFalse(self.visible(self.NOTICE), "an error notice")
        self.assertFalse(self.visible(self.tid("redis-load-error")), "the browser's refusal")

    def test_a_every_type_is_listed_and_opens(self):
        self.open_redis(self.connection, DB)
        for name, (_, mark, _) in KEYS.items():
            chip = self.wait_visible(self.key_row(name) + "//*[@data-testid='redis-type-chip']", what=f"{name!r} listed")
            self.assertEqual(chip.text, mark, name)
        for name, (kind, _, count) in KEYS.items():
            view = self.open_key(name)
            wait_for(lambda: self.wait_visible(view).get_attribute("data-type") == kind, what=f"{name} as {kind}")
            if count is None:
                text = self.wait_visible(self.tid("redis-value-text", view), what="the string value")
                self.assertEqual(text.text, "plain text")
            else:
                wait_for(lambda: len(self.els(self.tid("redis-element", view))) == count,
                         what=f"{count} elements of {name}")
            self.assert_no_refusal(view)

    def run_blocking_then_cancel(self, line, command, user):
        """Runs a blocking command in a new query tab, scans with the key browser while it blocks, then cancels it."""
        self.type_query(line)
        self.run_query()
        self.wait_visible(self.ACTIVE_QUERY + "//*[@data-testid='query-cancel']", what="the running query")
        wait_for(lambda: len(blocked(command, user)) == 1, what=f"{command} blocked on the server")
        # It runs on a connection of its own: the browser's scan ends while it still blocks.
        self.apply_pattern("ro_*")
        self.assertEqual(self.browser_attr("data-loaded"), str(len(KEYS)))
        self.assertEqual(len(blocked(command, user)), 1)
        self.click(self.ACTIVE_QUERY + "//*[@data-testid='query-cancel']", what="the editor's cancel")
        self.wait_visible(self.ACTIVE_QUERY + "//*[@data-testid='query-cancelled']", what="the cancelled run")
        # The cancel closed that connection, which unblocked it on the server.
        wait_for(lambda: blocked(command, user) == [], what=f"no blocked {command} left")
        wait_for(lambda: blocked() == [], what="no client blocked on the database")
        self.apply_pattern("*")
        self.assertEqual(self.browser_attr("data-loaded"), str(len(KEYS)))
        view = self.open_key("ro_hash")
        wait_for(lambda: len(self.els(self.tid("redis-element", view))) == 2, what="the hash's fields")
        self.assert_no_refusal(view)

    def test_b_a_blocking_read_is_cancelled_and_the_browser_answers_throughout(self):
        user = workspace_driver.ARGS.servers["KORVANEST_TEST_REDIS_RO_USER"]
        self.new_query_tab()
        # A blocking pop writes: the read-only connection refuses it before it is sent.
        self.type_query("BLPOP nolist 3600")
        self.run_query()
        self.wait_visible(self.ACTIVE_QUERY + "//*[@data-testid='query-error']", what="the refusal")
        self.assertEqual(blocked("blpop", user), [])
        self.run_blocking_then_cancel("XREAD BLOCK 3600000 STREAMS nostream $", "xread", user)

    def test_c_a_blocking_pop_on_a_writable_connection_is_cancelled_alike(self):
        s = kb.server()
        config = {"type": "redis", "host": s["host"], "port": int(s["port"]), "database": str(DB), "options": {},
                  "ssl": {"mode": "disable"}, "auth": {"type": "password", "password": s["password"]}}
        answer = self.invoke("connections_create", {"data": {"name": "Redis writable", "type": "redis",
                                                             "config": config, "tags": []}})
        assert answer["ok"], f"connections_create failed: {answer['value']}"
        self.open_redis(answer["value"], DB)
        self.new_query_tab()
        self.run_blocking_then_cancel("BLPOP nolist 3600", "blpop", "default")

if __name__ == "__main__":
    workspace_driver.run_main()
