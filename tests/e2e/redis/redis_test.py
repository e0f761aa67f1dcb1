"""A Redis connection made in the connection editor and used in the query
editor, on the real program in the real window under Xvfb, against the test
Redis of scripts/test-servers.sh (its TLS port and the test CA).

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \\
      /usr/bin/python3 redis_test.py --binary <korvanest>

Everything is done the way a user does it; what the server holds afterwards is
read with redis-cli.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "frontend"))
sys.path.insert(0, os.path.join(HERE, "..", "workspace"))

import app_driver  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402
import page_driver  # noqa: E402
import workspace_driver  # noqa: E402
from app_driver import AppSession, wait_for, xpath_literal  # noqa: E402

WS = workspace_driver.WorkspaceSession


def redis_server():
    servers = app_driver.ARGS.servers
    if "KORVANEST_TEST_REDIS_TLS_PORT" not in servers:
        raise AssertionError("KORVANEST_TEST_ENV names no Redis with a TLS port (start scripts/test-servers.sh)")
    return {"host": servers["KORVANEST_TEST_REDIS_HOST"], "port": servers["KORVANEST_TEST_REDIS_PORT"],
            "tls_port": servers["KORVANEST_TEST_REDIS_TLS_PORT"], "password": servers["KORVANEST_TEST_REDIS_PASSWORD"],
            "ca": servers["KORVANEST_TEST_REDIS_CA_FILE"]}


def redis_cli(db, *args):
    server = redis_server()
    env = dict(os.environ, REDISCLI_AUTH=server["password"])
    return subprocess.run(["redis-cli", "--raw", "-h", server["host"], "-p", server["port"], "-n", str(db), *args],
                          env=env, check=True, capture_output=True, text=True).stdout.rstrip("\n")


class RedisEditorTest(AppSession):
    """One program; the steps run in name order and share the connection."""

    # The query editor and grid helpers of the workspace driver.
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
    ACTIVE_QUERY = WS.ACTIVE_QUERY

    KEY = "e2e:redis:k"
    HASH = "e2e:redis:h"
    COUNTER = "e2e:redis:counter"

    @classmethod
    def setUpClass(cls):
        redis_cli(5, "DEL", cls.KEY, cls.HASH, cls.COUNTER)
        super().setUpClass()

    def pick_option(self, trigger_id, label):
        """Opens a list and picks an entry; a click that lands while the list still opens is tried again."""
        trigger = f"//*[@id={xpath_literal(trigger_id)}]"
        option = f"//*[@role='option'][normalize-space()={xpath_literal(label)}]"
        self.click(trigger, what=f"the {trigger_id} list")

        def picked():
            try:
                self.wait_visible(option, what=f"option {label!r}").click()
                return True
            except WebDriverException:
                return False
        wait_for(picked, what=f"option {label!r} to take the click")
        wait_for(lambda: not self.visible(option) and self.visible(
            f"//*[@data-testid='connection-editor']//*[normalize-space()={xpath_literal(label)}]"),
            what=f"{label!r} chosen")

    def test_a_a_tls_connection_made_in_the_editor_tests_saves_and_connects_on_db5(self):
        server = redis_server()
        self.open_new_connection_editor()
        self.pick_engine("Redis")
        self.type_into("conn-name", "Redis TLS")
        self.type_into("conn-host", server["host"])
        self.type_into("conn-port", server["tls_port"])
        self.type_into("conn-database", "5")
        self.type_into("conn-password", server["password"])
        self.set_checkbox("Save password", True)
        self.editor_button("SSL/TLS")
        self.pick_option("ssl-mode", "Verify Full (chain and host name)")
        self.desktop.answer_next_dialog(server["ca"])
        self.click("//*[@id='ssl-ca']/following::button[1]", what="Browse for the CA file")
        wait_for(lambda: self.wait_visible("//*[@id='ssl-ca']").get_attribute("value") == server["ca"],
                 what="the CA path in the pane")
        self.editor_button("Test connection")
        result = self.wait_visible("//*[@data-testid='test-result']", what="the test's result", timeout=60)
        self.assertEqual(result.get_attribute("data-success"), "true", result.text)
        self.editor_button("Save & Connect")
        record = wait_for(lambda: self.connection_named("Redis TLS"), what="the saved connection")
        self.assertEqual(record["config"]["ssl"]["mode"], "verify-full")
        self.assertEqual(record["config"]["ssl"]["caCert"], server["ca"])
        type(self).connection = record
        picker = self.wait_visible("//*[@data-testid='database-select']", what="the database picker", timeout=60)
        wait_for(lambda: picker.get_attribute("value") == "db5", what="db5 in the picker")

    def test_b_commands_typed_in_a_query_tab_run_on_db5(self):
        self.new_query_tab()
        self.type_query(f"HSET {self.HASH} a 1 b 2")
        self.run_query()
        wait_for(lambda: redis_cli(5, "HGET", self.HASH, "b") == "2", what="the hash on db5")
        self.type_query(f"HGETALL {self.HASH}")
        self.run_query()
        self.wait_rows(self.ACTIVE_QUERY, 2)
        self.assertEqual([self.cell_text(self.ACTIVE_QUERY, r, "field") for r in (0, 1)], ["a", "b"])
        self.assertEqual([self.cell_text(self.ACTIVE_QUERY, r, "value") for r in (0, 1)], ["1", "2"])
        self.type_query(f'SET {self.KEY} "a b"')
        self.run_query()
        wait_for(lambda: redis_cli(5, "GET", self.KEY) == "a b", what="the quoted value stored exactly")
        # A write's answer is its value, exact beyond 2^53, and no row count.
        redis_cli(5, "SET", self.COUNTER, "9007199254740992")
        self.type_query(f"INCR {self.COUNTER}")
        self.run_query()
        self.wait_rows(self.ACTIVE_QUERY, 1)
        self.assertEqual(self.cell_text(self.ACTIVE_QUERY, 0, "result"), "9007199254740993")

    def test_c_a_server_error_and_a_refused_subscribe_show_in_the_tab(self):
        self.new_query_tab()
        self.type_query(f"HGETALL {self.KEY}")
        self.run_query()
        error = self.wait_visible(self.ACTIVE_QUERY + "//*[@data-testid='query-error']", what="the error")
        self.assertIn("WRONGTYPE", error.text)
        self.type_query("SUBSCRIBE x")
        self.run_query()
        wait_for(lambda: "SUBSCRIBE" in self.wait_visible(
            self.ACTIVE_QUERY + "//*[@data-testid='query-error']").text, what="the refusal")
        self.type_query(f"GET {self.KEY}")
        self.run_query()
        self.wait_rows(self.ACTIVE_QUERY, 1)
        self.assertEqual(self.cell_text(self.ACTIVE_QUERY, 0, "value"), "a b")


if __name__ == "__main__":
    args, rest = page_driver.parse_args("/tmp/korvanest-e2e-redis")
    app_driver.ARGS = args
    workspace_driver.ARGS = args
    page_driver.run_tests(rest)
